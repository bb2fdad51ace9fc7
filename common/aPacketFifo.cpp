// Thread-safe packet queues named by 64-bit handles.
//
// Handles resolve through one process-wide table; every operation holds its own
// shared_ptr to the queue for its whole length, so a queue destroyed while
// another thread waits on it stays alive until that wait has ended. The table
// lock is only held for the add, lookup or removal of a handle, never while a
// queue's own lock is taken.
//
// Entries keep their packet by value: the queue owns its copy outright, and a put
// costs no allocation beyond the deque's own block growth.
#include "aPacketFifo.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <memory>
#include <mutex>
#include <unordered_map>

namespace {

using Clock = std::chrono::steady_clock;

constexpr size_t kCapacity = 1000;

struct sEntry {
    aPacket packet;     // the queue's own complete copy
    uint64_t sequence;  // nextSequence at the time of the put
};

struct sFifo {
    std::mutex lock;                         // guards queue and waiters; held while filters run
    std::condition_variable wake;            // notified after a put that keeps the cap, and on destroy
    std::deque<sEntry> queue;                // guarded by lock
    uint32_t waiters = 0;                    // threads inside a timed wait; guarded by lock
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
    f.oldestSequence.store(f.queue.empty() ? f.nextSequence.load(std::memory_order_relaxed)
                                           : f.queue.front().sequence,
                           std::memory_order_relaxed);
}

// Hands the caller a new packet made from the entry and removes the entry; if the
// new packet cannot be made nothing is removed. Called with the lock held.
aPacket* sTake(sFifo& f, std::deque<sEntry>::iterator it) {
    aPacket* out = aPacket_Copy(&it->packet);
    if (!out) return nullptr;
    if (it == f.queue.begin()) {
        f.queue.pop_front();
    } else {
        f.queue.erase(it);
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

}  // namespace

uint64_t aPacketFifo_Create(void) {
    try {
        auto fifo = std::make_shared<sFifo>();
        sTable& t = sGetTable();
        std::lock_guard<std::mutex> guard(t.lock);
        for (;;) {
            const uint64_t handle = sNextHandle.fetch_add(1, std::memory_order_relaxed);
            // After a full wrap a number may still be in use; take the next one then.
            if (handle != 0 && t.map.emplace(handle, fifo).second) return handle;
        }
    } catch (...) {
        return 0;
    }
}

aErr aPacketFifo_Destroy(uint64_t* fifo) {
    if (!fifo) return aErrParam;
    try {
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
    } catch (...) {
        return aErrUnknown;
    }
}

aErr aPacketFifo_Put(uint64_t fifo, const aPacket* packet) {
    try {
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
            try {
                f->queue.emplace_back();
            } catch (const std::bad_alloc&) {
                return aErrResource;
            }
            sEntry& e = f->queue.back();
            sCopyInto(e.packet, *packet);
            e.sequence = sequence;
            if (f->queue.size() <= kCapacity) {
                f->oldestSequence.store(f->queue.front().sequence, std::memory_order_relaxed);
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
    } catch (...) {
        return aErrResource;
    }
}

aPacket* aPacketFifo_Get(uint64_t fifo) {
    try {
        std::shared_ptr<sFifo> f = sLookup(fifo);
        if (!f) return nullptr;
        std::lock_guard<std::mutex> guard(f->lock);
        if (f->queue.empty()) return nullptr;
        return sTake(*f, f->queue.begin());
    } catch (...) {
        return nullptr;
    }
}

aPacket* aPacketFifo_GetFirst(uint64_t fifo, aPacketFilter filter, const void* ref) {
    if (!filter) return nullptr;
    try {
        std::shared_ptr<sFifo> f = sLookup(fifo);
        if (!f) return nullptr;
        std::lock_guard<std::mutex> guard(f->lock);
        for (auto it = f->queue.begin(); it != f->queue.end(); ++it) {
            if (filter(&it->packet, ref)) return sTake(*f, it);
        }
        return nullptr;
    } catch (...) {
        return nullptr;
    }
}

aPacket* aPacketFifo_Await(uint64_t fifo, uint32_t timeout) {
    try {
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
        return sTake(*f, f->queue.begin());
    } catch (...) {
        return nullptr;
    }
}

aPacket* aPacketFifo_AwaitFirst(uint64_t fifo, aPacketFilter filter, const void* ref, uint32_t timeout) {
    if (!filter) return nullptr;
    try {
        std::shared_ptr<sFifo> f = sLookup(fifo);
        if (!f) return nullptr;
        const Clock::time_point deadline = sDeadline(timeout);
        std::unique_lock<std::mutex> lock(f->lock);
        // Everything already queued is newer than this mark, so it is all offered once.
        uint64_t lastSeen = f->oldestSequence.load(std::memory_order_relaxed) - 1;
        for (;;) {
            for (auto it = f->queue.begin(); it != f->queue.end(); ++it) {
                if (!sNewer(it->sequence, lastSeen)) continue;
                lastSeen = it->sequence;
                if (filter(&it->packet, ref)) return sTake(*f, it);
            }
            if (!f->running.load(std::memory_order_relaxed)) return nullptr;
            if (Clock::now() >= deadline) return nullptr;
            sWaiting waiting(*f);
            f->wake.wait_until(lock, deadline);
        }
    } catch (...) {
        return nullptr;
    }
}

uint64_t aPacketFifo_DrainPackets(uint64_t fifo, aPacketFilter filter, const void* ref) {
    if (!filter) return 0;
    try {
        std::shared_ptr<sFifo> f = sLookup(fifo);
        if (!f) return 0;
        std::lock_guard<std::mutex> guard(f->lock);
        const size_t before = f->queue.size();
        // Stable compaction: each packet is offered once, oldest first.
        auto keep = f->queue.begin();
        auto it = f->queue.begin();
        try {
            for (; it != f->queue.end(); ++it) {
                if (filter(&it->packet, ref)) continue;
                if (keep != it) *keep = *it;
                ++keep;
            }
        } catch (...) {
            // A throwing filter: drop only the gap, so nothing unseen is lost or doubled.
            f->queue.erase(keep, it);
            sUpdateOldest(*f);
            throw;
        }
        f->queue.erase(keep, f->queue.end());
        sUpdateOldest(*f);
        return before - f->queue.size();
    } catch (...) {
        return 0;
    }
}

uint64_t aPacketFifo_GetLength(uint64_t fifo) {
    try {
        std::shared_ptr<sFifo> f = sLookup(fifo);
        if (!f) return 0;
        std::lock_guard<std::mutex> guard(f->lock);
        return f->queue.size();
    } catch (...) {
        return 0;
    }
}
