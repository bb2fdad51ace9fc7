// Value streaming inside one Link: keys, the table with the value cache, the
// delivery ring and the dispatch thread. See stream_table.h for who may call what.
#include "cpp/stream_table.h"

#include <chrono>

#include "aUEI.h"

namespace {

using namespace orvex;

// The order follows the StreamKeyElement numbers and also the pattern array in keyMatches.
// Subindex comes last with shift 32, because it sits above the module in the key.
constexpr int kKeyShift[5] = {24, 16, 8, 0, 32}; // by StreamKeyElement

std::atomic<bool> sPollForTest{false}; // set by benchmarks only (setDispatchPollForTest)
// Benchmarks only (setDispatchMeasureForTest): the switch, set by the benchmark; the figures, raised by every
// dispatch thread and cleared by the benchmark.
std::atomic<bool> sMeasureForTest{false};
std::atomic<int64_t> sMaxWaitNs{0};
std::atomic<uint32_t> sMaxPending{0};

int64_t sNowNs() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

template <class T>
void sRaise(std::atomic<T>& to, T value) {
    T seen = to.load(std::memory_order_relaxed);
    while (value > seen && !to.compare_exchange_weak(seen, value, std::memory_order_relaxed)) {}
}

// The 15 wildcard masks in the order deliveries go out: every non-empty set of index (bit 0), option (bit 1),
// command (bit 2) and subindex (bit 3), counted up. The module address is never wildcarded.
uint64_t sMasked(uint64_t key, unsigned mask) {
    // ORing with 0xFF makes a field 255 whatever it held. Mask 5 (index and command) turns key
    // 0x000224 2F01, written without the gap, into 0x0002FF2FFF.
    if (mask & 1u) key |= 0xFFull;
    if (mask & 2u) key |= 0xFFull << 8;
    if (mask & 4u) key |= 0xFFull << 16;
    if (mask & 8u) key |= 0xFFull << 32;
    return key;
}

uint8_t sByte(uint64_t key, int shift) {
    return static_cast<uint8_t>(key >> shift);
}

// The result is 32 bits wide, so width must not exceed 4. With width 2 the bytes 01 02 give
// 0x0102, which is 258.
uint32_t sBigEndian(const uint8_t* p, int width) {
    uint32_t v = 0;
    for (int i = 0; i < width; ++i) v = (v << 8) | p[i];
    return v;
}

// The default also catches kinds that carry no sample value, so callers must sort those out first,
// as decodeStreamSample does.
int sValueWidth(uint8_t kind) {
    switch (kind) {
        case cpp::kKindU8:
        case cpp::kKindSubU8: return 1;
        case cpp::kKindU16:
        case cpp::kKindSubU16: return 2;
        default: return 4;
    }
}

} // namespace

// ---- keys and packets -----------------------------------------------------------

uint64_t orvex::cpp::makeStreamKey(uint8_t module, uint8_t cmd, uint8_t option, uint8_t index, uint8_t subindex) {
    // Each field is widened before its shift: a uint8_t would otherwise be promoted to int, which
    // is too narrow for a shift by 32.
    return (uint64_t{subindex} << 32) | (uint64_t{module} << 24) | (uint64_t{cmd} << 16) | (uint64_t{option} << 8) |
           uint64_t{index};
}

uint8_t orvex::cpp::streamKeyElement(uint64_t key, int element) {
    if (element < 0 || element > 4) return 0;
    return sByte(key, kKeyShift[element]);
}

// The module byte is tested too, although sMasked leaves it alone.
bool orvex::cpp::isWildcardKey(uint64_t key) {
    for (int shift : kKeyShift)
        if (sByte(key, shift) == kStreamWildcard) return true;
    return false;
}

// The wildcard works in one direction. Pattern index 255 accepts a key with index 3, but a key
// whose index is 255 is matched only by pattern index 255, not by pattern index 3.
bool orvex::cpp::keyMatches(uint64_t key, uint8_t module, uint8_t cmd, uint8_t option, uint8_t index,
                            uint8_t subindex) {
    const uint8_t pattern[5] = {module, cmd, option, index, subindex};
    for (int e = 0; e < 5; ++e)
        if (pattern[e] != kStreamWildcard && pattern[e] != sByte(key, kKeyShift[e])) return false;
    return true;
}

bool orvex::cpp::isStreamPacket(const aPacket* packet) {
    return aUEI_isStreamPacket(packet);
}

bool orvex::cpp::isByteSequencePacket(const aPacket* packet) {
    // The stream check must come first: it rejects null, and it guarantees enough data bytes for
    // reading the last one.
    return isStreamPacket(packet) && packet->data[packet->dataSize - 1] != 0;
}

uint8_t orvex::cpp::streamPacketKind(const aPacket* packet) {
    if (!isStreamPacket(packet)) return kKindUnknown;
    // The trailer is tested before byte 3, because a chunk of a byte sequence may carry payload
    // there that happens to look like a kind. A packet with a zero trailer and 4 in byte 3 still
    // comes out as kKindBytes through the range check below.
    if (isByteSequencePacket(packet)) return kKindBytes;
    const uint8_t kind = packet->data[3];
    return kind >= kKindU8 && kind <= kKindSubU32 ? kind : uint8_t{kKindUnknown};
}

bool orvex::cpp::isSubindexKind(uint8_t kind) {
    return kind >= kKindSubU8 && kind <= kKindSubU32;
}

// The lengths add up 3 UEI bytes, the kind byte, a subindex byte for the Sub kinds, 8 timestamp
// bytes, the value and the trailer. For kKindU16 that is 3 + 1 + 8 + 2 + 1 = 15; for kKindSubU8 it
// is 3 + 1 + 1 + 8 + 1 + 1 = 15 as well, so length alone does not tell the kind.
uint8_t orvex::cpp::sampleLength(uint8_t kind) {
    switch (kind) {
        case kKindU8: return 14;
        case kKindU16: return 15;
        case kKindU32: return 17;
        case kKindSubU8: return 15;
        case kKindSubU16: return 16;
        case kKindSubU32: return 18;
        default: return 0;
    }
}

aErr orvex::cpp::decodeStreamSample(const aPacket* packet, uint64_t* timestamp, uint32_t* value, uint8_t* subindex) {
    if (!isStreamPacket(packet)) return aErrPacket;
    const uint8_t kind = streamPacketKind(packet);
    if (kind == kKindUnknown) return aErrPacket;
    if (kind == kKindBytes) return aErrSize;
    // The exact length is what keeps the fixed offsets below inside the packet's data.
    if (packet->dataSize != sampleLength(kind)) return aErrPacket;
    const uint8_t* d = packet->data;
    const bool sub = isSubindexKind(kind);
    // A subindex byte at d[4] pushes the timestamp and the value back by one. For kKindU32 the
    // value then fills bytes 12 to 15, just before the trailer at 16.
    const uint8_t* ts = d + (sub ? 5 : 4);
    if (timestamp) *timestamp = (uint64_t{sBigEndian(ts, 4)} << 32) | sBigEndian(ts + 4, 4);
    if (value) *value = sBigEndian(ts + 8, sValueWidth(kind));
    if (subindex) *subindex = sub ? d[4] : 0;
    return aErrNone;
}

uint64_t orvex::cpp::streamPacketKey(const aPacket* packet) {
    if (!isStreamPacket(packet)) return 0;
    const uint8_t* d = packet->data;
    const uint8_t subindex = isSubindexKind(streamPacketKind(packet)) ? d[4] : 0;
    uint8_t option = 0;
    uint8_t index = 0;
    (void)aPacket_GetOption(packet, &option); // a stream packet carries both bytes
    (void)aPacket_GetIndex(packet, &index);
    return makeStreamKey(packet->address, d[0], option, index, subindex);
}

// ---- delivery ring ------------------------------------------------------------

bool orvex::cpp::DispatchCore::push(const std::shared_ptr<Registration>& reg, const aPacket& packet) {
    const uint16_t w = write.load(std::memory_order_relaxed);
    const uint16_t next = static_cast<uint16_t>(w + 1 == kDeliveryRingSlots ? 0 : w + 1);
    if (next == readSeen) {
        readSeen = read.load(std::memory_order_acquire);
        if (next == readSeen) return false;
    }
    Slot& slot = slots[next];
    slot.reg = reg;
    slot.packet = aPacket{};
    slot.packet.check = aPACKET_CHECK;
    slot.packet.address = packet.address;
    slot.packet.dataSize = packet.dataSize <= aMAX_PACKET_DATA ? packet.dataSize : aMAX_PACKET_DATA;
    slot.packet.byteCount = static_cast<uint8_t>(slot.packet.dataSize + 2);
    for (uint8_t i = 0; i < slot.packet.dataSize; ++i) slot.packet.data[i] = packet.data[i];
    slot.queuedNs = sMeasureForTest.load(std::memory_order_relaxed) ? sNowNs() : 0;
    // Publish, then wake the consumer only if it is (about to be) waiting: seq_cst on both sides, so either it
    // sees the new position before it waits or we see its flag.
    write.store(next, std::memory_order_seq_cst);
    if (sleeping.load(std::memory_order_seq_cst)) wakeConsumer();
    return true;
}

void orvex::cpp::DispatchCore::wakeConsumer() {
    {
        // Setting the flag under the mutex means it cannot slip in between the consumer's test of
        // its wait condition and its going to sleep, where the notification would be lost.
        std::lock_guard<std::mutex> lock(sleepMutex);
        wakePending = true;
    }
    sleepCv.notify_one();
}

void orvex::cpp::DispatchCore::run() {
    threadId.store(std::this_thread::get_id());
    for (;;) {
        if (stop.load(std::memory_order_acquire)) return;
        const uint16_t r = read.load(std::memory_order_relaxed);
        if (r == writeSeen) writeSeen = write.load(std::memory_order_acquire);
        if (r == writeSeen) {
            if (sPollForTest.load(std::memory_order_relaxed)) {
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
                continue;
            }
            // Nothing pending: wait for the producer or the stop signal instead of polling.
            sleeping.store(true, std::memory_order_seq_cst);
            if (r == write.load(std::memory_order_seq_cst) && !stop.load(std::memory_order_seq_cst)) {
                std::unique_lock<std::mutex> lock(sleepMutex);
                sleepCv.wait(lock, [&] {
                    return wakePending || stop.load(std::memory_order_seq_cst) ||
                           r != write.load(std::memory_order_seq_cst);
                });
                wakePending = false;
            }
            sleeping.store(false, std::memory_order_relaxed);
            continue;
        }
        const uint16_t next = static_cast<uint16_t>(r + 1 == kDeliveryRingSlots ? 0 : r + 1);
        // The slot at the read position is never written by the producer, so it is ours until we move on.
        read.store(next, std::memory_order_release);
        Slot& slot = slots[next];
        if (sMeasureForTest.load(std::memory_order_relaxed) && slot.queuedNs != 0) {
            sRaise(sMaxWaitNs, sNowNs() - slot.queuedNs);
            const uint16_t w = write.load(std::memory_order_acquire);
            sRaise(sMaxPending, uint32_t((w + kDeliveryRingSlots - r) % kDeliveryRingSlots));
        }
        std::shared_ptr<Registration> reg = std::move(slot.reg);
        if (!reg) continue;
        running.store(reg.get(), std::memory_order_seq_cst);
        if (reg->live.load(std::memory_order_seq_cst) && reg->callback) {
            try {
                (void)reg->callback(&slot.packet, reg->ref);
            } catch (...) {
                // A callback's failure is its own; the other deliveries still go out.
            }
        }
        running.store(nullptr, std::memory_order_seq_cst);
        reg.reset(); // may be the last owner of the callable: released here, never on the reader thread
    }
}

void orvex::cpp::setDispatchMeasureForTest(bool measure) {
    sMaxWaitNs.store(0);
    sMaxPending.store(0);
    sMeasureForTest.store(measure);
}

orvex::cpp::DispatchMeasure orvex::cpp::dispatchMeasureForTest() {
    DispatchMeasure m;
    m.maxWaitNs = sMaxWaitNs.load();
    m.maxPending = sMaxPending.load();
    return m;
}

void orvex::cpp::setDispatchPollForTest(bool poll) {
    sPollForTest.store(poll);
}

// ---- the stream table ----------------------------------------------------------

orvex::cpp::StreamState::StreamState() = default;

orvex::cpp::StreamState::~StreamState() {
    // Stopping comes first: when this is not the dispatch thread, the join means no callback is
    // running any more when clear retires the registrations.
    stopDispatch();
    clear();
}

// The caller holds the stream lock, which guards core_ and also makes it the ring's only producer
// at that moment.
void orvex::cpp::StreamState::queue(const Entry& entry, const aPacket& packet) {
    if (!entry.reg || !entry.reg->callback) return;
    // With no dispatch thread the delivery is counted as dropped, just as with a full ring.
    if (!core_ || !core_->push(entry.reg, packet)) dropped_.fetch_add(1, std::memory_order_relaxed);
}

uint8_t orvex::cpp::StreamState::filter(const aPacket* packet, const void* ref) {
    auto* self = static_cast<StreamState*>(const_cast<void*>(ref));
    if (!self || streamPacketKind(packet) == kKindUnknown) return 0;
    const uint64_t key = streamPacketKey(packet);
    uint32_t sampleValue = 0;
    // Byte-sequence chunks and samples of the wrong length fail to decode. They are still queued
    // to matching entries but leave the cached values untouched.
    const bool sample = decodeStreamSample(packet, nullptr, &sampleValue, nullptr) == aErrNone;

    std::lock_guard<std::mutex> lock(self->mutex_);
    // This iterator is used again after the wildcard loop. It stays valid because the lock is held
    // and nothing is inserted or erased in between.
    auto own = self->table_.find(key);
    if (own != self->table_.end()) {
        self->queue(own->second, *packet);
        if (sample) {
            own->second.value = sampleValue;
            own->second.fresh = true;
        }
    }
    // A key whose command or subindex is itself 255 masks to the same key more than once; look each up once.
    const bool mayRepeat = isWildcardKey(key);
    // Room for the key itself and its 15 masked forms.
    uint64_t seen[16];
    size_t seenCount = 0;
    seen[seenCount++] = key;
    bool wildcardMatched = false;
    for (unsigned mask = 1; mask <= 15; ++mask) {
        const uint64_t masked = sMasked(key, mask);
        if (mayRepeat) {
            bool repeat = false;
            // Example: if only the subindex is already 255, mask 8 gives the key itself and mask 9
            // the same key as mask 1, so just masks 1 to 7 are looked up.
            for (size_t i = 0; i < seenCount; ++i) repeat = repeat || seen[i] == masked;
            if (repeat) continue;
            seen[seenCount++] = masked;
        }
        auto it = self->table_.find(masked);
        if (it == self->table_.end()) continue;
        wildcardMatched = true;
        self->queue(it->second, *packet);
    }
    // The first sample that only wildcard entries match gets a concrete entry of its own, so value
    // and status can find it by key. It has no registration, so later samples refresh it here
    // without an additional delivery. A wildcard entry without a callback is enough to cause this.
    if (own == self->table_.end() && wildcardMatched && sample) {
        Entry cached;
        cached.fresh = true;
        cached.value = sampleValue;
        self->table_.emplace(key, std::move(cached));
    }
    // The packet is taken even when no entry matched it.
    return 1;
}

// ---- registration -----------------------------------------------------------------

void orvex::cpp::StreamState::insertLocked(uint64_t key, StreamCallback callback, void* ref, StreamCleanup& cleanup) {
    std::shared_ptr<Registration> reg;
    // Not make_shared: the reference count, which the reader and the dispatch thread both write for every
    // delivery, stays off the cache line that holds the callable.
    if (callback) reg = std::shared_ptr<Registration>(new Registration(std::move(callback), ref));
    // The registration is built before the lock is taken, so the allocation does not hold up the
    // reader thread in filter.
    std::lock_guard<std::mutex> lock(mutex_);
    Entry& entry = table_[key];
    // The replaced registration is handed over instead of being destroyed here: finish must first
    // wait for its running callback, and its callable should not be destroyed under the stream
    // lock.
    if (entry.reg) cleanup.retired.push_back(std::move(entry.reg));
    entry.reg = std::move(reg);
}

size_t orvex::cpp::StreamState::removeMatchingLocked(uint8_t module, uint8_t cmd, uint8_t option, uint8_t index,
                                                     uint8_t subindex, StreamCleanup& cleanup) {
    std::lock_guard<std::mutex> lock(mutex_);
    size_t removed = 0;
    // The keys are collected first because erasing the current element would break a walk over the
    // map itself. The last argument must be true: the lock is already held, and std::mutex cannot
    // be locked twice by one thread. Since it stays held, each find below succeeds.
    for (uint64_t key : matchingKeys(module, cmd, option, index, subindex, true)) {
        auto it = table_.find(key);
        if (it->second.reg) cleanup.retired.push_back(std::move(it->second.reg));
        table_.erase(it);
        ++removed;
    }
    return removed;
}

void orvex::cpp::StreamState::clearLocked(StreamCleanup& cleanup) {
    std::lock_guard<std::mutex> lock(mutex_);
    for (auto& [key, entry] : table_)
        if (entry.reg) cleanup.retired.push_back(std::move(entry.reg));
    table_.clear();
}

aErr orvex::cpp::StreamState::startDispatchLocked() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // The stream lock may be released after this test, because the caller's registration lock
        // keeps any other start or stop out until the end.
        if (core_) return aErrNone;
    }
    std::shared_ptr<DispatchCore> core;
    try {
        core = std::make_shared<DispatchCore>();
        // The thread's lambda co-owns the core, so the ring outlives this StreamState if a
        // callback destroys it. thread_ must not be joinable here, since assigning over a joinable
        // thread ends the program; stopDispatchLocked ensures that by moving it out.
        thread_ = std::thread([core] { core->run(); });
    } catch (...) {
        return aErrResource;
    }
    std::lock_guard<std::mutex> lock(mutex_);
    // Published only once the thread exists, so the filter cannot queue into a ring nobody
    // empties. If thread creation failed, core_ is still null and a later call can try again.
    core_ = std::move(core);
    return aErrNone;
}

void orvex::cpp::StreamState::stopDispatchLocked(StreamCleanup& cleanup) {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (!core_) return;
        // From here on filter finds no core, so nothing more enters the old ring.
        cleanup.core = std::move(core_);
    }
    cleanup.thread = std::move(thread_);
    // Stop must be set before the wake, so that the woken consumer finds it and leaves its loop.
    cleanup.core->stop.store(true, std::memory_order_seq_cst);
    cleanup.core->wakeConsumer();
}

void orvex::cpp::StreamState::finish(StreamCleanup& cleanup) {
    const std::thread::id self = std::this_thread::get_id();
    if (!cleanup.retired.empty()) {
        // All are marked before any wait begins, so while one is waited for, no callback of the
        // others can newly start.
        for (auto& reg : cleanup.retired) reg->live.store(false, std::memory_order_seq_cst);
        // The cores that may be running one of them: the current one and the one just stopped.
        std::shared_ptr<DispatchCore> cores[2] = {cleanup.core, nullptr};
        {
            std::lock_guard<std::mutex> lock(mutex_);
            cores[1] = core_;
        }
        // A callback of a removed registration that already runs finishes before we return, so its reference may
        // be freed afterwards. On the dispatch thread that callback is our caller: waiting would never end.
        for (const auto& core : cores) {
            if (!core || core->threadId.load() == self) continue;
            // Comparing raw pointers is sound because retired still owns these registrations, so
            // none of their addresses can have been reused for a new one.
            for (auto& reg : cleanup.retired)
                while (core->running.load(std::memory_order_seq_cst) == reg.get())
                    std::this_thread::sleep_for(std::chrono::microseconds(200));
        }
        cleanup.retired.clear(); // released here unless a queued delivery still holds one (it will not run)
    }
    if (cleanup.thread.joinable()) {
        if (cleanup.thread.get_id() == self)
            cleanup.thread.detach(); // a callback stopping its own thread: it ends when the callback returns
        else
            cleanup.thread.join();
    }
    // A detached thread still holds its own reference to the core, so letting go here does not
    // pull the ring from under it.
    cleanup.core.reset();
}

void orvex::cpp::StreamState::insert(uint64_t key, StreamCallback callback, void* ref) {
    StreamCleanup cleanup;
    {
        std::lock_guard<std::mutex> lock(registration_);
        insertLocked(key, std::move(callback), ref, cleanup);
    }
    // Called outside the block above, so a callback that is waited for can still take the
    // registration lock.
    finish(cleanup);
}

size_t orvex::cpp::StreamState::removeMatching(uint8_t module, uint8_t cmd, uint8_t option, uint8_t index,
                                               uint8_t subindex) {
    StreamCleanup cleanup;
    size_t removed = 0;
    {
        std::lock_guard<std::mutex> lock(registration_);
        removed = removeMatchingLocked(module, cmd, option, index, subindex, cleanup);
    }
    finish(cleanup);
    return removed;
}

// Only the entries go; a running dispatch thread keeps running until stopDispatch.
void orvex::cpp::StreamState::clear() {
    StreamCleanup cleanup;
    {
        std::lock_guard<std::mutex> lock(registration_);
        clearLocked(cleanup);
    }
    finish(cleanup);
}

aErr orvex::cpp::StreamState::startDispatch() {
    // No finish is needed: starting retires no registration and leaves no thread to join.
    std::lock_guard<std::mutex> lock(registration_);
    return startDispatchLocked();
}

void orvex::cpp::StreamState::stopDispatch() {
    StreamCleanup cleanup;
    {
        std::lock_guard<std::mutex> lock(registration_);
        stopDispatchLocked(cleanup);
    }
    finish(cleanup);
}

// ---- reading ----------------------------------------------------------------------

std::vector<uint64_t> orvex::cpp::StreamState::matchingKeys(uint8_t module, uint8_t cmd, uint8_t option, uint8_t index,
                                                            uint8_t subindex, bool lockHeld) const {
    std::unique_lock<std::mutex> lock(mutex_, std::defer_lock);
    if (!lockHeld) lock.lock();
    std::vector<uint64_t> keys;
    // The subindex occupies the highest bits, so it leads the order: subindex 0 of module 6 comes
    // before subindex 1 of module 2. Wildcard entries are listed as well when the pattern has 255
    // in those fields.
    for (const auto& [key, entry] : table_)
        if (keyMatches(key, module, cmd, option, index, subindex)) keys.push_back(key);
    return keys;
}

bool orvex::cpp::StreamState::empty() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return table_.empty();
}

aErr orvex::cpp::StreamState::value(uint64_t key, uint32_t* value) {
    if (!value) return aErrParam;
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = table_.find(key);
    if (it == table_.end()) return aErrNotFound;
    *value = it->second.value;
    if (!it->second.fresh) return aErrStreamStale;
    // Reading uses up the freshness. After a sample of 7, the first call gives 7 with aErrNone and
    // the next gives 7 with aErrStreamStale until another sample arrives. An entry that has had no
    // sample gives 0 as stale.
    it->second.fresh = false;
    return aErrNone;
}

aErr orvex::cpp::StreamState::status(uint8_t module, uint8_t cmd, uint8_t option, uint8_t index, uint8_t subindex,
                                     uint64_t max, std::vector<std::pair<uint64_t, uint32_t>>* rows) const {
    if (!rows || max == 0) return aErrParam;
    rows->clear();
    std::lock_guard<std::mutex> lock(mutex_);
    for (const auto& [key, entry] : table_) {
        if (!keyMatches(key, module, cmd, option, index, subindex) || isWildcardKey(key)) continue;
        // Tested only when a further row is about to be added, so an exact fit is no error. With
        // max 2, two matches give aErrNone, while three give aErrSize with the first two rows
        // kept.
        if (rows->size() >= max) return aErrSize;
        rows->emplace_back(key, entry.value);
    }
    return aErrNone;
}

bool orvex::cpp::StreamState::dispatching() const {
    std::lock_guard<std::mutex> lock(mutex_);
    // core_ becomes null as soon as a stop is requested, so this can be false while the old thread
    // is still finishing its last callback.
    return core_ != nullptr;
}
