// Value streaming inside one Link: the stream keys, the stream table with the
// value cache, the delivery ring and the dispatch thread that empties
// it. Link's streaming members (cpp/LinkStream.cpp) and the entity base
// class are thin layers over this; tests drive it without a link.
//
// Three kinds of threads meet here:
//   - application threads register and remove entries and read the cache;
//   - the link's reader thread runs filter() (under the link's user-filter
//     lock, then the stream lock: always in that order);
//   - the dispatch thread runs user callbacks with no lock held.
//
// Lifetime rule: what a delivery needs after it left the table (the callback
// and its reference) travels in a shared Registration, and the ring belongs
// to a DispatchCore shared by the dispatch thread and the StreamState. So a
// callback may remove its own registration, stop its own dispatch thread or
// destroy the Link that owns all this: the thread it runs on touches only what
// it co-owns once the callback returns, and then ends.
#ifndef ORVEX_CPP_STREAM_TABLE_H
#define ORVEX_CPP_STREAM_TABLE_H

#include <array>
#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include "aError.h"
#include "aPacket.h"

namespace orvex::cpp {

// ---- stream keys and packets ------------------------------------------------

// The callable a registration delivers to: (packet copy, user reference); its result is ignored.
using StreamCallback = std::function<uint8_t(const aPacket*, void*)>;

constexpr uint8_t kStreamWildcard = 255;

// Fields of a key, by the element numbers users pass to getStreamKeyElement.
enum StreamKeyElement : int {
    kKeyModule = 0,   // bits 24-31
    kKeyCommand = 1,  // bits 16-23
    kKeyOption = 2,   // bits 8-15
    kKeyIndex = 3,    // bits 0-7
    kKeySubindex = 4, // bits 32-39
};

// Packet kinds, as data byte 3 of a stream packet names them.
enum StreamPacketKind : uint8_t {
    kKindUnknown = 0,
    kKindU8 = 1,
    kKindU16 = 2,
    kKindU32 = 3,
    kKindBytes = 4,
    kKindSubU8 = 5,
    kKindSubU16 = 6,
    kKindSubU32 = 7,
};

// The key (subindex, module, command, option, index) laid out in bits 32-39, 24-31, 16-23, 8-15, 0-7.
uint64_t makeStreamKey(uint8_t module, uint8_t cmd, uint8_t option, uint8_t index, uint8_t subindex);
// The field of key named by element; 0 for an element outside 0-4.
uint8_t streamKeyElement(uint64_t key, int element);
// True when some field of key is the wildcard 255.
bool isWildcardKey(uint64_t key);
// True when key matches the pattern: every pattern field is 255 or equals key's field.
bool keyMatches(uint64_t key, uint8_t module, uint8_t cmd, uint8_t option, uint8_t index, uint8_t subindex);

// True for a packet the module streamed on its own (a UEI command, at least 5 data bytes, option byte below 64,
// bit 6 of the index byte); false for null or invalid packets.
bool isStreamPacket(const aPacket* packet);
// True for a stream packet whose trailer byte has a chunk number or the continue bit: one chunk of a byte sequence.
bool isByteSequencePacket(const aPacket* packet);
// The kind of a stream packet (kKindBytes for a byte-sequence chunk, else byte 3 when it is 1-7); kKindUnknown
// for anything else.
uint8_t streamPacketKind(const aPacket* packet);
// True for kinds 5, 6 and 7.
bool isSubindexKind(uint8_t kind);
// The data length a well-formed sample of this kind has; 0 for kinds without a fixed one.
uint8_t sampleLength(uint8_t kind);
// Decodes a sample; null destinations are skipped. aErrPacket when the packet is not a stream packet, its kind is
// outside 1-7 or its length does not fit its kind; aErrSize for a byte-sequence chunk; aErrNone otherwise.
aErr decodeStreamSample(const aPacket* packet, uint64_t* timestamp, uint32_t* value, uint8_t* subindex);
// The key an incoming stream packet is filed under (subindex 0 for kinds 1-4).
uint64_t streamPacketKey(const aPacket* packet);

// ---- delivery ring and dispatch thread --------------------------------------

// One registration's callable and reference, shared by its table entry and by every delivery queued for it.
struct Registration {
    Registration(StreamCallback cb, void* r) : callback(std::move(cb)), ref(r) {}
    const StreamCallback callback; // set at construction, then constant
    void* const ref;               // set at construction, then constant
    std::atomic<bool> live{true};  // cleared once (by whoever removes the entry); deliveries check it first
};

// The ring holds every delivery queued while its dispatch thread is kept off a CPU, so that a busy machine
// costs callbacks nothing. Its size comes from measurement, not a guess: bench/stream_bench.cpp,
// BM_StreamEverythingUnderLoad, runs a Module (direct, and through its sharing server) with the simulated module
// streaming every value at its highest rate (157,000-160,000 samples a second on an idle machine) to one
// callback, while one spinning thread per CPU at normal priority (bench/busy_load.h; 15 CPUs here, the machine
// shared with other builds besides) keeps every core busy. Each delivery is stamped as it is queued, and the
// dispatch thread keeps the longest wait until its callback starts: with callbacks that return at once, the
// longest time it was kept off a CPU with work pending. Over six such 60 s runs (three direct, three shared)
// that wait was at most 24.6 ms. The most deliveries pending at once were 6,020, about twice the rate times that
// wait: the reader thread is descheduled too, and then hands over at once what its socket kept meanwhile. So the
// ring takes the full rate over the worst wait, twice for the reader's catch-up, twice again as margin: 16,000,
// rounded up to a power of two, 16384 slots of 64 bytes (1 MiB while a dispatch thread runs). With 500 slots the
// same load dropped 18% of the deliveries direct and 24% shared. Deliveries beyond the ring are still dropped and
// counted (dropped()).
constexpr uint32_t kFullRateDeliveriesPerSecond = 160000; // every value of a module at its highest rate
constexpr uint32_t kWorstDispatchWaitMs = 25;             // the longest wait measured, rounded up
constexpr uint16_t kDeliveryRingSlots = 16384;            // at most kDeliveryRingSlots - 1 deliveries pending
static_assert(kDeliveryRingSlots >= 2 * 2 * kFullRateDeliveriesPerSecond / 1000 * kWorstDispatchWaitMs);

// The ring and the signals of one dispatch thread. One producer (the filter, under the stream lock) and one
// consumer (the dispatch thread); each side publishes its position with an atomic store.
struct DispatchCore {
    // A cache line each, so the producer filling one slot does not disturb the consumer reading the one before.
    struct alignas(64) Slot {
        std::shared_ptr<Registration> reg; // written by the producer before it publishes; reset by the consumer
        aPacket packet{};                  // private copy handed to the callback
        int64_t queuedNs = 0; // producer: when it was queued while measuring (setDispatchMeasureForTest), else 0
    };
    std::array<Slot, kDeliveryRingSlots> slots;
    alignas(64) std::atomic<uint16_t> write{0}; // producer only; slot of the newest delivery
    uint16_t readSeen = 0;                      // producer only: read as last loaded (reloaded when it looks full)
    alignas(64) std::atomic<uint16_t> read{0};  // consumer only; slot of the delivery taken last
    uint16_t writeSeen = 0;                     // consumer only: write as last loaded (reloaded when it looks empty)
    alignas(64) std::atomic<bool> stop{false};  // fired once by stopDispatch
    std::atomic<bool> sleeping{false};          // consumer only: set while it is about to wait for a delivery
    // The consumer's sleep: a plain condition variable, which blocks at once. (std::atomic::wait first spins
    // with sched_yield, and on a busy machine a yield can hand the CPU away for a whole time slice.)
    std::mutex sleepMutex;
    std::condition_variable sleepCv;
    bool wakePending = false; // guarded by sleepMutex; set by the producer (only while the consumer sleeps) and stop

    // Wakes the consumer; the producer calls it only when sleeping is set, stop always.
    void wakeConsumer();
    std::atomic<Registration*> running{};    // consumer only: registration whose callback runs now, or null
    std::atomic<std::thread::id> threadId{}; // set by the thread as it begins

    // Producer: queues a delivery; false when the ring is full (nothing queued).
    bool push(const std::shared_ptr<Registration>& reg, const aPacket& packet);
    // The consumer loop: runs until stop fires.
    void run();
};

// Benchmarks only: while on, every delivery is stamped as it is queued, and the dispatch threads keep the
// longest wait of a delivery between being queued and its callback starting (which, with callbacks that return
// at once, is how long a dispatch thread with work pending was kept off a CPU) and the most deliveries they saw
// pending at once. Turning it on clears both.
struct DispatchMeasure {
    int64_t maxWaitNs = 0;
    uint32_t maxPending = 0;
};
void setDispatchMeasureForTest(bool measure);
DispatchMeasure dispatchMeasureForTest();

// Benchmarks only: makes every dispatch thread poll its ring with a 1 ms sleep when it finds it empty instead of
// waiting to be woken by the next delivery, so the cost of polling can be measured against waking.
void setDispatchPollForTest(bool poll);

// ---- the stream table ---------------------------------------------------------

// What a change of the table leaves to be done once the registration lock is released: registrations to retire
// (waiting for a callback of theirs that runs now) and a stopped dispatch thread to join. Neither wait may happen
// under the lock, because the callback being waited for may itself be about to take it.
struct StreamCleanup {
    std::vector<std::shared_ptr<Registration>> retired;
    std::shared_ptr<DispatchCore> core; // a dispatch thread's core whose stop signal has fired
    std::thread thread;                 // its thread, to join (or let go when it is the calling thread)
};

// The streaming state of one Link. Every member function may be called from any thread unless it says otherwise.
//
// Changes of the table by registration go through the registration lock (registrationLock()): the change, and
// bringing the filter and the dispatch thread in line with it, happen under it as one step, so two threads that
// register and remove at once cannot leave entries without a filter or discard each other's entries. The members
// named ...Locked expect the caller to hold it and leave their waiting in a StreamCleanup for finish().
struct StreamState {
  public:
    StreamState();
    ~StreamState(); // stops the dispatch thread (joining it unless called on it)
    StreamState(const StreamState&) = delete;
    StreamState& operator=(const StreamState&) = delete;

    // The link's user packet filter; ref is a StreamState. True when it took the packet (every stream sample and
    // every byte-sequence stream chunk), false when the packet goes on to the ordinary receive queue.
    static uint8_t filter(const aPacket* packet, const void* ref);

    // ---- registration (under the registration lock) ----
    std::mutex& registrationLock() { return registration_; }
    // Adds the entry for key or replaces the callback and reference of the one there (value and fresh flag stay).
    // An empty callback makes a value-cache entry.
    void insertLocked(uint64_t key, StreamCallback callback, void* ref, StreamCleanup& cleanup);
    // Removes every entry matching the pattern; their number.
    size_t removeMatchingLocked(uint8_t module, uint8_t cmd, uint8_t option, uint8_t index, uint8_t subindex,
                                StreamCleanup& cleanup);
    // Removes every entry.
    void clearLocked(StreamCleanup& cleanup);
    // Starts the dispatch thread unless one runs. aErrResource when no thread can be made.
    aErr startDispatchLocked();
    // Fires the stop signal of the dispatch thread, if one runs.
    void stopDispatchLocked(StreamCleanup& cleanup);
    // After the lock is released: retired registrations' deliveries still queued are never run, and one running
    // now has returned (unless called on the dispatch thread, from that very callback); a stopped dispatch thread
    // is joined, or, when it is the calling thread, ends by itself once its callback returns.
    void finish(StreamCleanup& cleanup);

    // The same, each taking the registration lock and finishing at once.
    void insert(uint64_t key, StreamCallback callback, void* ref);
    size_t removeMatching(uint8_t module, uint8_t cmd, uint8_t option, uint8_t index, uint8_t subindex);
    void clear();
    aErr startDispatch();
    void stopDispatch();

    // ---- reading ----
    // True when the table has no entry.
    bool empty() const;
    // Keys matching the pattern, ascending. lockHeld: the caller already holds the stream lock (lock()).
    std::vector<uint64_t> matchingKeys(uint8_t module, uint8_t cmd, uint8_t option, uint8_t index, uint8_t subindex,
                                       bool lockHeld) const;
    // The cached value of one concrete key: aErrParam for a null value, aErrNotFound without an entry, aErrNone for
    // a fresh value (then no longer fresh), aErrStreamStale for one read before (the value is stored all the same).
    aErr value(uint64_t key, uint32_t* value);
    // The (key, value) rows of the concrete entries matching the pattern, ascending, at most max of them, in *rows
    // (replaced): aErrParam for a null rows or max 0, aErrSize when more matched than fitted.
    aErr status(uint8_t module, uint8_t cmd, uint8_t option, uint8_t index, uint8_t subindex, uint64_t max,
                std::vector<std::pair<uint64_t, uint32_t>>* rows) const;
    // True while a dispatch thread runs (has not been stopped).
    bool dispatching() const;
    // Deliveries dropped because the ring was full, since construction.
    uint64_t dropped() const { return dropped_.load(std::memory_order_relaxed); }

    // The stream lock, for callers that walk matchingKeys(..., true) themselves.
    std::mutex& lock() const { return mutex_; }

    // Id of the engine link the filter is installed on, 0 when none; guarded by the registration lock
    // (LinkStream.cpp installs and removes the filter).
    uint32_t filterLinkId = 0;

  private:
    struct Entry {
        bool fresh = false;                // set by the filter when a sample arrives, cleared by value()
        std::shared_ptr<Registration> reg; // null for a value-cache entry
        uint32_t value = 0;                // latest sample value, 0 until one arrives
    };

    void queue(const Entry& entry, const aPacket& packet);

    std::mutex registration_;            // the registration lock; taken before the stream lock, never by the filter
    mutable std::mutex mutex_;           // the stream lock
    std::map<uint64_t, Entry> table_;    // guarded by mutex_
    std::shared_ptr<DispatchCore> core_; // guarded by mutex_; null while no dispatch thread runs
    std::thread thread_;                 // the dispatch thread of core_; guarded by registration_
    std::atomic<uint64_t> dropped_{0};   // bumped by the producer; read by anyone
};

} // namespace orvex::cpp

#endif
