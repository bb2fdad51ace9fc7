// Thread-safe packet queues named by 64-bit handles.
//
// Handles resolve through one process-wide table; every operation holds its own
// shared_ptr to the queue for its whole length, so a queue destroyed while
// another thread waits on it stays alive until that wait has ended. The table
// lock is only held for the add, lookup or removal of a handle, never while a
// queue's own lock is taken.
//
// Entries keep their packet by value in a ring buffer: the queue owns its copy
// outright, a put allocates nothing once the ring has grown to the queue's
// working size, and a removal allocates only the packet it hands out.
#include "aPacketFifo.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <memory>
#include <mutex>
#include <new>
#include <unordered_map>

#include "common/core/core_internal.h"

using namespace orvex;

namespace {

using Clock = std::chrono::steady_clock;

constexpr size_t kCapacity = 1000;

struct sEntry {
    aPacket packet;    // the queue's own complete copy
    uint64_t sequence; // nextSequence at the time of the put
};

// Entries in put order; grows by doubling (a power of two, so indices wrap by mask).
class sRing {
  public:
    size_t size() const { return size_; }
    bool empty() const { return size_ == 0; }
    sEntry& at(size_t i) { return buf_[(head_ + i) & mask_]; }

    // Appends an uninitialised entry; false when the ring cannot grow.
    bool pushBack() {
        if (size_ == cap_ && !grow()) return false;
        ++size_;
        return true;
    }

    void popFront() {
        head_ = (head_ + 1) & mask_;
        --size_;
    }

    // Removes entry i, moving whichever side of it is shorter.
    void erase(size_t i) {
        if (i < size_ / 2) {
            for (size_t k = i; k > 0; --k) at(k) = at(k - 1);
            popFront();
        } else {
            for (size_t k = i; k + 1 < size_; ++k) at(k) = at(k + 1);
            --size_;
        }
    }

    // Index of the first entry from `from` on that pred accepts, or size() when none.
    // Works on local copies of the ring's fields: pred is opaque to the compiler,
    // which would otherwise reload them around every call.
    template <class Pred>
    size_t find(size_t from, Pred pred) const {
        const sEntry* buf = buf_.get();
        const size_t head = head_, mask = mask_, size = size_;
        for (size_t i = from; i < size; ++i) {
            if (pred(buf[(head + i) & mask])) return i;
        }
        return size;
    }

    // Keeps the first n entries.
    void truncate(size_t n) {
        if (n < size_) size_ = n;
    }

    // Empties the ring; a ring grown large by a stalled reader gives its memory back.
    void clear() {
        head_ = 0;
        size_ = 0;
        if (cap_ > kKeep) {
            buf_.reset();
            cap_ = 0;
            mask_ = 0;
        }
    }

  private:
    static constexpr size_t kFirst = 16;
    static constexpr size_t kKeep = 64;

    bool grow() {
        const size_t cap = cap_ ? cap_ * 2 : kFirst;
        std::unique_ptr<sEntry[]> buf(new (std::nothrow) sEntry[cap]);
        if (!buf) return false;
        for (size_t i = 0; i < size_; ++i) buf[i] = at(i);
        buf_ = std::move(buf);
        cap_ = cap;
        mask_ = cap - 1;
        head_ = 0;
        return true;
    }

    std::unique_ptr<sEntry[]> buf_;
    size_t cap_ = 0;
    size_t mask_ = 0;
    size_t head_ = 0;
    size_t size_ = 0;
};

struct sFifo {
    std::mutex lock;                         // guards queue and waiters; held while filters run
    std::condition_variable wake;            // notified after a put that keeps the cap, and on destroy
    sRing queue;                             // guarded by lock
    uint32_t waiters = 0;                    // threads inside a timed wait; guarded by lock
    uint64_t kicks = 0;                      // fifoKick calls so far; guarded by lock
    std::atomic<bool> running{true};         // cleared once, under lock, by destroy
    std::atomic<uint64_t> oldestSequence{0}; // front entry's number, nextSequence when empty; written under lock
    std::atomic<uint64_t> nextSequence{0};   // number of the next put; written under lock
};

struct sTable {
    std::mutex lock;                                          // guards map
    std::unordered_map<uint64_t, std::shared_ptr<sFifo>> map; // guarded by lock
};

// Never destroyed: a thread may still reach a queue while the process exits.
sTable& sGetTable() {
    static sTable* table = new sTable;
    return *table;
}

// Next handle to hand out; 0 is skipped when it wraps.
std::atomic<uint64_t> sNextHandle{1};

std::shared_ptr<sFifo> sLookup(uint64_t handle) {
    if (handle == 0) return nullptr;
    sTable& t = sGetTable();
    std::lock_guard<std::mutex> guard(t.lock);
    auto it = t.map.find(handle);
    return it == t.map.end() ? nullptr : it->second;
}

// Sequence numbers are compared by the sign of their difference, which stays right across a wrap.
bool sNewer(uint64_t a, uint64_t b) {
    return static_cast<int64_t>(a - b) > 0;
}

// A complete, normalised copy: bytes beyond dataSize are 0, the counter marks it complete.
void sCopyInto(aPacket& dst, const aPacket& src) {
    dst.check = aPACKET_CHECK;
    dst.address = src.address;
    dst.dataSize = src.dataSize;
    dst.byteCount = static_cast<uint8_t>(src.dataSize + 2);
    memcpy(dst.data, src.data, src.dataSize);
    memset(dst.data + src.dataSize, 0, aMAX_PACKET_DATA - src.dataSize);
}

// Called with the lock held.
void sUpdateOldest(sFifo& f) {
    f.oldestSequence.store(f.queue.empty() ? f.nextSequence.load(std::memory_order_relaxed) : f.queue.at(0).sequence,
                           std::memory_order_relaxed);
}

// Hands the caller a new packet made from entry i and removes the entry; if the
// new packet cannot be made nothing is removed. Called with the lock held.
aPacket* sTake(sFifo& f, size_t i) {
    aPacket* out = aPacket_Copy(&f.queue.at(i).packet);
    if (!out) return nullptr;
    if (i == 0) {
        f.queue.popFront();
    } else {
        f.queue.erase(i);
    }
    sUpdateOldest(f);
    return out;
}

// Counts a thread as waiting for the length of one timed wait.
struct sWaiting {
    explicit sWaiting(sFifo& f) : fifo(f) { ++fifo.waiters; }
    ~sWaiting() { --fifo.waiters; }
    sFifo& fifo;
};

Clock::time_point sDeadline(uint32_t timeout) {
    return Clock::now() + std::chrono::milliseconds(timeout);
}

} // namespace

uint64_t aPacketFifo_Create(void) {
    return core::guarded<uint64_t>(0, [&]() -> uint64_t {
        auto fifo = std::make_shared<sFifo>();
        sTable& t = sGetTable();
        std::lock_guard<std::mutex> guard(t.lock);
        for (;;) {
            const uint64_t handle = sNextHandle.fetch_add(1, std::memory_order_relaxed);
            // After a full wrap a number may still be in use; take the next one then.
            if (handle != 0 && t.map.emplace(handle, fifo).second) return handle;
        }
    });
}

aErr aPacketFifo_Destroy(uint64_t* fifo) {
    if (!fifo) return aErrParam;
    return core::guarded<aErr>(aErrUnknown, [&]() -> aErr {
        std::shared_ptr<sFifo> f;
        {
            sTable& t = sGetTable();
            std::lock_guard<std::mutex> guard(t.lock);
            auto it = t.map.find(*fifo);
            if (it == t.map.end()) return aErrNotFound;
            f = std::move(it->second);
            t.map.erase(it);
        }
        {
            std::lock_guard<std::mutex> guard(f->lock);
            f->queue.clear();
            f->oldestSequence.store(f->nextSequence.load(std::memory_order_relaxed), std::memory_order_relaxed);
            f->running.store(false, std::memory_order_relaxed);
        }
        f->wake.notify_all();
        *fifo = 0;
        return aErrNone;
    });
}

aErr aPacketFifo_Put(uint64_t fifo, const aPacket* packet) {
    return core::guarded<aErr>(aErrResource, [&]() -> aErr {
        std::shared_ptr<sFifo> f = sLookup(fifo);
        if (!f || !aVALIDPACKET(packet)) return aErrParam;
        bool notify;
        {
            std::lock_guard<std::mutex> guard(f->lock);
            // A put that looked the handle up just before a destroy must not refill the queue.
            if (!f->running.load(std::memory_order_relaxed)) return aErrParam;
            // The number is taken before the copy, so a refused copy still consumes one.
            const uint64_t sequence = f->nextSequence.load(std::memory_order_relaxed);
            f->nextSequence.store(sequence + 1, std::memory_order_relaxed);
            if (packet->dataSize > aMAX_PACKET_DATA) return aErrParam;
            if (!f->queue.pushBack()) return aErrResource;
            sEntry& e = f->queue.at(f->queue.size() - 1);
            sCopyInto(e.packet, *packet);
            e.sequence = sequence;
            if (f->queue.size() <= kCapacity) {
                f->oldestSequence.store(f->queue.at(0).sequence, std::memory_order_relaxed);
                notify = f->waiters != 0;
            } else {
                // Overflow: nobody is draining this queue, so start over empty.
                f->queue.clear();
                f->oldestSequence.store(f->nextSequence.load(std::memory_order_relaxed), std::memory_order_relaxed);
                notify = false;
            }
        }
        // Outside the lock, so a woken waiter does not block on it at once; our
        // reference keeps the queue alive even if it is destroyed meanwhile.
        if (notify) f->wake.notify_all();
        return aErrNone;
    });
}

aPacket* aPacketFifo_Get(uint64_t fifo) {
    return core::guarded<aPacket*>(nullptr, [&]() -> aPacket* {
        std::shared_ptr<sFifo> f = sLookup(fifo);
        if (!f) return nullptr;
        std::lock_guard<std::mutex> guard(f->lock);
        if (f->queue.empty()) return nullptr;
        return sTake(*f, 0);
    });
}

aPacket* aPacketFifo_GetFirst(uint64_t fifo, aPacketFilter filter, const void* ref) {
    if (!filter) return nullptr;
    return core::guarded<aPacket*>(nullptr, [&]() -> aPacket* {
        std::shared_ptr<sFifo> f = sLookup(fifo);
        if (!f) return nullptr;
        std::lock_guard<std::mutex> guard(f->lock);
        const size_t hit = f->queue.find(0, [&](const sEntry& e) { return filter(&e.packet, ref) != 0; });
        return hit < f->queue.size() ? sTake(*f, hit) : nullptr;
    });
}

aPacket* aPacketFifo_Await(uint64_t fifo, uint32_t timeout) {
    return core::guarded<aPacket*>(nullptr, [&]() -> aPacket* {
        std::shared_ptr<sFifo> f = sLookup(fifo);
        if (!f) return nullptr;
        const Clock::time_point deadline = sDeadline(timeout);
        std::unique_lock<std::mutex> lock(f->lock);
        while (f->queue.empty() && f->running.load(std::memory_order_relaxed)) {
            if (Clock::now() >= deadline) return nullptr;
            sWaiting waiting(*f);
            f->wake.wait_until(lock, deadline);
        }
        if (f->queue.empty()) return nullptr;
        return sTake(*f, 0);
    });
}

bool orvex::core::fifoAwaitAnyUnlessKicked(uint64_t fifo, uint32_t timeout, uint64_t kicksSeen) {
    return core::guarded<bool>(false, [&]() -> bool {
        std::shared_ptr<sFifo> f = sLookup(fifo);
        if (!f) return false;
        const Clock::time_point deadline = sDeadline(timeout);
        std::unique_lock<std::mutex> lock(f->lock);
        while (f->queue.empty() && f->running.load(std::memory_order_relaxed) && f->kicks == kicksSeen) {
            if (Clock::now() >= deadline) return false;
            sWaiting waiting(*f);
            f->wake.wait_until(lock, deadline);
        }
        return !f->queue.empty();
    });
}

bool orvex::core::fifoAwaitAny(uint64_t fifo, uint32_t timeout) {
    return core::guarded<bool>(false, [&]() -> bool {
        std::shared_ptr<sFifo> f = sLookup(fifo);
        if (!f) return false;
        const Clock::time_point deadline = sDeadline(timeout);
        std::unique_lock<std::mutex> lock(f->lock);
        while (f->queue.empty() && f->running.load(std::memory_order_relaxed)) {
            if (Clock::now() >= deadline) return false;
            sWaiting waiting(*f);
            f->wake.wait_until(lock, deadline);
        }
        return !f->queue.empty();
    });
}

namespace {

// The wait of aPacketFifo_AwaitFirst on a queue already looked up. With kicksSeen
// it also ends, null and *kicked true, once the queue's kick count differs from it.
aPacket* sAwaitFirst(sFifo& f, aPacketFilter filter, const void* ref, uint32_t timeout, const uint64_t* kicksSeen,
                     bool* kicked) {
    const Clock::time_point deadline = sDeadline(timeout);
    std::unique_lock<std::mutex> lock(f.lock);
    // Everything already queued is newer than this mark, so it is all offered once.
    uint64_t lastSeen = f.oldestSequence.load(std::memory_order_relaxed) - 1;
    bool firstScan = true;
    for (;;) {
        // Numbers rise from front to back, so the entries not yet offered are a
        // suffix of the queue: on a rescan, walk back from the end to find it.
        size_t i = f.queue.size();
        if (firstScan) {
            i = 0;
            firstScan = false;
        } else {
            while (i > 0 && sNewer(f.queue.at(i - 1).sequence, lastSeen)) --i;
        }
        const size_t n = f.queue.size();
        const size_t hit = f.queue.find(i, [&](const sEntry& e) { return filter(&e.packet, ref) != 0; });
        if (hit < n) return sTake(f, hit);
        if (i < n) lastSeen = f.queue.at(n - 1).sequence;
        if (!f.running.load(std::memory_order_relaxed)) return nullptr;
        if (kicksSeen && f.kicks != *kicksSeen) {
            *kicked = true;
            return nullptr;
        }
        if (Clock::now() >= deadline) return nullptr;
        sWaiting waiting(f);
        f.wake.wait_until(lock, deadline);
    }
}

} // namespace

aPacket* aPacketFifo_AwaitFirst(uint64_t fifo, aPacketFilter filter, const void* ref, uint32_t timeout) {
    if (!filter) return nullptr;
    return core::guarded<aPacket*>(nullptr, [&]() -> aPacket* {
        std::shared_ptr<sFifo> f = sLookup(fifo);
        if (!f) return nullptr;
        return sAwaitFirst(*f, filter, ref, timeout, nullptr, nullptr);
    });
}

aPacket* orvex::core::fifoAwaitFirstUnlessKicked(uint64_t fifo, aPacketFilter filter, const void* ref, uint32_t timeout,
                                                 uint64_t kicksSeen, bool* kicked) {
    *kicked = false;
    if (!filter) return nullptr;
    return core::guarded<aPacket*>(nullptr, [&]() -> aPacket* {
        std::shared_ptr<sFifo> f = sLookup(fifo);
        if (!f) return nullptr;
        return sAwaitFirst(*f, filter, ref, timeout, &kicksSeen, kicked);
    });
}

uint64_t orvex::core::fifoKicks(uint64_t fifo) {
    return core::guarded<uint64_t>(0, [&]() -> uint64_t {
        std::shared_ptr<sFifo> f = sLookup(fifo);
        if (!f) return 0;
        std::lock_guard<std::mutex> guard(f->lock);
        return f->kicks;
    });
}

void orvex::core::fifoKick(uint64_t fifo) {
    core::guarded<bool>(false, [&]() -> bool {
        std::shared_ptr<sFifo> f = sLookup(fifo);
        if (!f) return false;
        {
            std::lock_guard<std::mutex> guard(f->lock);
            ++f->kicks;
            if (f->waiters == 0) return true;
        }
        f->wake.notify_all();
        return true;
    });
}

uint64_t aPacketFifo_DrainPackets(uint64_t fifo, aPacketFilter filter, const void* ref) {
    if (!filter) return 0;
    return core::guarded<uint64_t>(0, [&]() -> uint64_t {
        std::shared_ptr<sFifo> f = sLookup(fifo);
        if (!f) return 0;
        std::lock_guard<std::mutex> guard(f->lock);
        sRing& q = f->queue;
        const size_t before = q.size();
        // Stable compaction: each packet is offered once, oldest first.
        size_t keep = 0;
        size_t i = 0;
        try {
            for (; i < before; ++i) {
                if (filter(&q.at(i).packet, ref)) continue;
                if (keep != i) q.at(keep) = q.at(i);
                ++keep;
            }
        } catch (...) {
            // A throwing filter: close only the gap, so nothing unseen is lost or doubled.
            for (size_t k = i; k < before; ++k) q.at(keep + (k - i)) = q.at(k);
            q.truncate(keep + (before - i));
            sUpdateOldest(*f);
            throw;
        }
        q.truncate(keep);
        sUpdateOldest(*f);
        return before - keep;
    });
}

uint64_t aPacketFifo_GetLength(uint64_t fifo) {
    return core::guarded<uint64_t>(0, [&]() -> uint64_t {
        std::shared_ptr<sFifo> f = sLookup(fifo);
        if (!f) return 0;
        std::lock_guard<std::mutex> guard(f->lock);
        return f->queue.size();
    });
}
