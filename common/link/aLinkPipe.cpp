// Each running link's two threads: the reader (in-pipe) assembles packets from
// the stream one byte at a time, keeps the stream in step with the module and
// answers heartbeats; the writer (out-pipe) sends the out-queue, one packet per
// write or pooled into one write.
#include <chrono>
#include <new>

#include "common/link/link_internal.h"
#include "common/stream/stream_internal.h"
#include "aTime.h"

using namespace orvex;

namespace {

// A stream whose wait keeps answering "readable" at once while reads find
// nothing (a socket the peer closed in order does that) would turn the reader
// into a busy loop; after this many such wake-ups in a row it falls back to
// 1 ms pauses until a byte arrives.
constexpr int kFastWakeLimit = 32;
constexpr auto kFastWake = std::chrono::microseconds(200);

constexpr int kSyncTests = 200;
constexpr uint32_t kSyncTestMs = 10;

bool sIsHeartbeat(const aPacket* p) {
    return p->dataSize == 2 && p->data[0] == 0;
}

// Answers heartbeat a, 2, 0, v with a, 2, 0, v + 2; the heartbeat is consumed either way.
void sHandleHBBackChannel(aLink* link, const aPacket* heartbeat) {
    const uint8_t data[2] = {0, static_cast<uint8_t>(heartbeat->data[1] + 2)};
    aPacket* answer = aPacket_CreateWithData(heartbeat->address, 2, data);
    if (!answer) return;
    aPacketFifo_Put(link->outFifo.load(), answer);
    aPacket_Destroy(&answer);
}

void sHandlePacket(aLink* link, const aPacket* p) {
    if (sIsHeartbeat(p)) {
        sHandleHBBackChannel(link, p);
        return;
    }
    if (aPacketFifo_Put(link->inFifo.load(), p) != aErrNone) link->state = kLinkStatusFault;
}

// True when the user filter consumed the packet.
bool sOfferToUserFilter(aLink* link, const aPacket* p) {
    if (!link->userFilterSema) return false;
    aMutex_Lock(link->userFilterSema);
    uint8_t consumed = 0;
    if (link->userFilter) consumed = link->userFilter(p, link->userFilterRef);
    aMutex_Unlock(link->userFilterSema);
    return consumed != 0;
}

void sWritePacket(aStream* stream, const aPacket* p) {
    uint8_t bytes[aMAX_PACKET_BYTES];
    uint64_t n = 0;
    if (aPacket_GetBytes(p, bytes, sizeof bytes, &n) != aErrNone) return;
    aStream_Write(stream, bytes, static_cast<size_t>(n)); // write errors are not reported
}

// Joins p and whatever else is queued right now into one write of at most 4096 bytes.
void sWritePooled(aStream* stream, uint64_t fifo, const aPacket* p) {
    uint8_t buffer[kLinkPoolBufferSize];
    uint64_t n = 0;
    if (aPacket_GetBytes(p, buffer, sizeof buffer, &n) != aErrNone) return;
    size_t used = static_cast<size_t>(n);
    while (used < kLinkPoolStop) {
        aPacket* more = aPacketFifo_Get(fifo);
        if (!more) break;
        if (aPacket_GetBytes(more, buffer + used, sizeof buffer - used, &n) == aErrNone) used += n;
        aPacket_Destroy(&more);
    }
    aStream_Write(stream, buffer, used);
}

// What a pipe thread is started with: its share of the run, and the entry that
// keeps the record alive should the thread outlive its join.
struct sPipeArg {
    std::shared_ptr<link::linkRun> run;
    link::linkEntryRef keep;
};

// Takes over the argument a pipe thread was started with.
sPipeArg sTakePipeArg(void* raw) {
    sPipeArg* arg = static_cast<sPipeArg*>(raw);
    sPipeArg taken = std::move(*arg);
    delete arg;
    return taken;
}

int64_t sSteadyNs() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

} // namespace

link::linkRun::~linkRun() {
    if (ownsStream && stream) aStream_Destroy(&stream);
}

void* orvex::link::sPipeArgument(const std::shared_ptr<link::linkRun>& run, const link::linkEntryRef& entry) {
    return new (std::nothrow) sPipeArg{run, entry};
}

void orvex::link::sReleasePipeArgument(void* arg) {
    delete static_cast<sPipeArg*>(arg);
}

// ---- resynchronisation --------------------------------------------------------

void orvex::link::sSyncStart(aLink* link) {
    link->state = kLinkStatusSyncing;
    link->syncState = kSyncStateStart;
    if (link->inPacket) aPacket_Reset(link->inPacket);
    link->lastActivityTick = aTime_GetMSTicks();
    const uint8_t none = 0;
    aPacket* request = aPacket_CreateWithData(kLinkSyncAddress, 0, &none);
    if (!request) return;
    const uint64_t out = link->outFifo.load();
    aErr last = aErrNone;
    for (int i = 0; i < kLinkSyncRequestCount; ++i) last = aPacketFifo_Put(out, request);
    aPacket_Destroy(&request);
    if (last == aErrNone) link->syncState = kSyncStateByte1;
}

void orvex::link::sByte(aLink* link, uint8_t byte) {
    switch (link->syncState) {
        case kSyncStateByte1:
            if (byte != 0 && (byte & 1) == 0) {
                link->syncAddress = byte;
                link->syncState = kSyncStateByte2;
            } else {
                link::sSyncStart(link);
            }
            break;
        case kSyncStateByte2: link->syncState = byte == 0 ? kSyncStateByte3 : kSyncStateStart; break;
        case kSyncStateByte3: link->syncState = byte == link->syncAddress ? kSyncStateByte4 : kSyncStateStart; break;
        case kSyncStateByte4:
            if (byte == 0) {
                link->syncState = kSyncStateIdle;
                link->state = kLinkStatusRunning;
            } else {
                link->syncState = kSyncStateStart;
            }
            break;
        default: // idle, start, or a value no state has
            link::sSyncStart(link);
            break;
    }
}

bool aLink_Sync(uint32_t id) {
    link::linkRef link = link::sLookupLinkByID(id);
    if (!link) return false;
    link->state = kLinkStatusSyncing;
    for (int i = 0; i < kSyncTests; ++i) {
        if (link->state == kLinkStatusRunning) return true;
        aTime_MSSleep(kSyncTestMs);
    }
    return link->state == kLinkStatusRunning;
}

// ---- reader -------------------------------------------------------------------

void orvex::link::sInPipeBegin(aLink* link) {
    link->syncAddress = 1; // odd: no address byte matches it
    link->inPipeStarted = true;
    link->state = kLinkStatusRunning;
    link->syncState = kSyncStateIdle;
    link->lastActivityTick = aTime_GetMSTicks();
}

void orvex::link::sInPipeStep(aLink* link, aErr readResult, uint8_t byte) {
    if (readResult == aErrNotReady) {
        const uint32_t st = link->state;
        if (st == kLinkStatusSyncing || st == kLinkStatusIOError) link::sSyncStart(link);
        return;
    }
    // A frame the line dropped (it failed its checks) is line noise, not an I/O
    // failure: that frame is gone and the next one starts clean, so nothing is
    // paused, resynchronised or reassembled.
    if (readResult == aErrPacket) return;
    if (readResult != aErrNone) {
        link->state = kLinkStatusIOError;
        return;
    }
    if (link->state == kLinkStatusSyncing) {
        link::sByte(link, byte);
        return;
    }
    aPacket* p = link->inPacket;
    if (!p) return;
    if (aPacket_AddByte(p, byte) != aErrNone || (p->address & 1) != 0) {
        link::sSyncStart(link);
        return;
    }
    if (!aPacket_IsComplete(p)) return;
    link::sLogPacket(link, kLinkLogReceived, p);
    if (!sOfferToUserFilter(link, p)) sHandlePacket(link, p);
    aPacket_Reset(p);
}

namespace {

// True when the link's user filter must run on the reader thread, so no caller may read for itself.
bool sFilterNeedsReader(const aLink* link) {
    return link->hasUserFilter.load() && !link->filterAnyReader.load();
}

// A caller reading for itself waits on the stream at most this long at a time,
// so it notices a stop, a time-out or a filter soon.
constexpr uint32_t kDirectSliceMs = 20;
// Wake-ups in a row that brought nothing before a reading caller leaves the stream to the reader.
constexpr int kDirectEmptyWakeLimit = 8;
// After a caller that read for itself got its answer, the reader stays off the
// stream this long: the next request of a polling program usually comes sooner
// and reads for itself too.
constexpr auto kDirectLinger = std::chrono::milliseconds(1);
// The reader's longest pause while a caller waits long on the stream for its
// reply. That caller leaving the stream, and a stop, end the pause at once;
// this only bounds a pause whose end nothing signalled.
constexpr auto kParkMost = std::chrono::milliseconds(250);
// A caller that has read the stream this long waits for a reply that is slow to
// come: the reader then sleeps until it leaves. Callers that ask in quick
// succession are each on the stream for less; the reader looks again after
// each linger then, so no quick caller has to wake it as it leaves.
constexpr auto kLongRead = std::chrono::milliseconds(2);
// How long aLink_Stop waits for a reading caller to leave the stream.
constexpr auto kDirectStopWait = std::chrono::seconds(1);

// One received byte, as the reader takes it. Called holding the run's stepLock.
void sStepByte(aLink* link, uint8_t byte) {
    // Only a syncing link paces itself by the last byte received.
    if (link->state == kLinkStatusSyncing) link->lastActivityTick = aTime_GetMSTicks();
    link::sInPipeStep(link, aErrNone, byte);
}

// How long the reader stays off the stream from now: one linger while callers are about
// to read for themselves, or what is left of it after one got its answer; 0: it reads.
std::chrono::nanoseconds sStayOff(const link::linkRun& run, const aLink* link) {
    if (link->state != kLinkStatusRunning || sFilterNeedsReader(link)) return std::chrono::nanoseconds(0);
    if (run.directCallers.load() > 0) return kDirectLinger;
    const int64_t left = run.directLeftNs.load() + std::chrono::nanoseconds(kDirectLinger).count() - sSteadyNs();
    return std::chrono::nanoseconds(left > 0 ? left : 0);
}

// True when the caller on the stream has been reading it for long (see kLongRead).
bool sLongRead(const link::linkRun& run) {
    return sSteadyNs() - run.readingSinceNs.load() >= std::chrono::nanoseconds(kLongRead).count();
}

void sCountWake(link::linkRun& run) {
    run.readerWakes.fetch_add(1, std::memory_order_relaxed);
}

// The reader's pause while a caller reads for itself for long: it sleeps until one
// of the callers leaves (each signals then, seeing parkedLong), the run stops, or
// kParkMost passed. False, without a pause, when no caller is inside any more.
// Callers count themselves out before they look at parkedLong, so none can leave unseen.
bool sParkWhileCallersRead(link::linkRun& run) {
    {
        std::unique_lock<std::mutex> park(run.parkLock);
        if (run.directCallers.load() == 0 || !run.active.load()) return false;
        const uint64_t seen = run.parkSignals;
        run.parkedLong = true;
        run.parkWake.wait_for(park, kParkMost, [&] { return run.parkSignals != seen || !run.active.load(); });
        run.parkedLong = false;
    }
    sCountWake(run);
    return true;
}

// The reader's pause of a linger (or what is left of it): it sleeps it out unless a
// caller gives the stream back or the run stops meanwhile.
void sParkLinger(link::linkRun& run, std::chrono::nanoseconds left) {
    {
        std::unique_lock<std::mutex> park(run.parkLock);
        const uint64_t seen = run.parkSignals;
        run.parkWake.wait_for(park, left, [&] { return run.parkSignals != seen || !run.active.load(); });
    }
    sCountWake(run);
}

// A caller left the stream. One that gives it back ends the reader's pause at once; one
// that got its answer wakes only a reader that sleeps until callers leave (a reader in
// the linger sleeps it out: a polling caller is usually back before it ends).
void sCallerLeft(link::linkRun& run, bool gaveBack) {
    {
        std::lock_guard<std::mutex> park(run.parkLock);
        if (!gaveBack && !run.parkedLong) return;
        ++run.parkSignals;
    }
    run.parkWake.notify_all();
}

// The stream has just been left to nobody: callers that wait on the queue for the
// reading go and try to take it.
void sKickWaiters(link::linkRun& run, uint64_t fifo) {
    if (run.directWaiting.load() > 0) core::fifoKick(fifo);
}

} // namespace

uint32_t orvex::link::sInPipeProcess(void* raw) {
    const sPipeArg arg = sTakePipeArg(raw);
    link::linkRun& run = *arg.run;
    aLink* link = run.link;
    {
        std::lock_guard<std::mutex> step(run.stepLock);
        if (!run.superseded) link::sInPipeBegin(link);
    }
    aStream* stream = run.stream;
    int fastWakes = 0;
    while (run.active.load()) {
        std::unique_lock<std::mutex> reading(run.readLock, std::try_to_lock);
        if (!reading.owns_lock()) { // a caller reads for itself, and signals as it leaves
            // (or a stop looks whether callers left, which is brief)
            if (!sLongRead(run) || !sParkWhileCallersRead(run)) sParkLinger(run, kDirectLinger);
            continue;
        }
        uint8_t byte = 0;
        const aErr r = aStream_Read(stream, &byte, 1);
        {
            // Everything the reader does to the link, it does here.
            std::lock_guard<std::mutex> step(run.stepLock);
            if (run.superseded) break;
            if (r == aErrNone) {
                sStepByte(link, byte);
            } else if (r != aErrNotReady) {
                link::sInPipeStep(link, r, byte);
            } else {
                // Nothing to read. A syncing link asks again only once a whole wait
                // period has passed with nothing received since its last requests,
                // not at every empty read; a read error is answered at once.
                const uint32_t st = link->state;
                if (st == kLinkStatusIOError ||
                    (st == kLinkStatusSyncing && aTime_GetMSTicks() - link->lastActivityTick >= kInPipeWaitMs)) {
                    link::sInPipeStep(link, r, 0);
                }
            }
        }
        // A byte, or a frame the line dropped: bytes were taken, so read on at once.
        if (r == aErrNone || r == aErrPacket) {
            fastWakes = 0;
            continue;
        }
        if (r != aErrNotReady) {
            reading.unlock();
            aTime_MSSleep(kInPipeErrorPauseMs);
            sCountWake(run);
            continue;
        }
        const std::chrono::nanoseconds off = sStayOff(run, link);
        if (off.count() > 0) {
            reading.unlock();
            sKickWaiters(run, link->inFifo.load());
            sParkLinger(run, off);
            continue;
        }
        if (fastWakes >= kFastWakeLimit) {
            reading.unlock();
            aTime_MSSleep(1);
            sCountWake(run);
            continue;
        }
        const auto before = std::chrono::steady_clock::now();
        const aErr w = aStream_Wait(stream, kInPipeWaitMs);
        sCountWake(run);
        if (w == aErrNone) {
            if (std::chrono::steady_clock::now() - before < kFastWake) {
                ++fastWakes;
            } else {
                fastWakes = 0;
            }
        } else if (w == aErrTimeout) {
            fastWakes = 0;
        } else {
            // The wait itself failed and tells nothing about the line: pause rather than read at once.
            reading.unlock();
            aTime_MSSleep(1);
            sCountWake(run);
        }
    }
    run.inEnded = true;
    return 0;
}

bool orvex::link::sReadersLeft(link::linkRun& run) {
    // Tried in short steps rather than slept on: a stop is rare, and nobody else ever sleeps on this lock.
    const auto until = std::chrono::steady_clock::now() + kDirectStopWait;
    while (!run.readLock.try_lock()) {
        if (std::chrono::steady_clock::now() >= until) return false;
        aTime_MSSleep(1);
    }
    run.readLock.unlock();
    return true;
}

// ---- callers that read for themselves ------------------------------------------

namespace {

enum class sReadEnd {
    found,    // the answer is in *found
    timeUp,   // the caller's time is up
    giveBack, // the link is no longer one a caller may read: the reader takes over
    trouble   // the line needs the reader (a lost connection, a failed wait)
};

std::atomic<void (*)()> sBeforeReadingHook{nullptr};

uint32_t sMsUntil(int64_t deadlineNs) {
    const int64_t left = deadlineNs - sSteadyNs();
    if (left <= 0) return 0;
    return static_cast<uint32_t>((left + 999999) / 1000000);
}

// The caller's reading, holding the run's readLock: everything that arrives is
// taken as the reader takes it, until the caller's answer is queued. Once the
// queue has been looked at, it begins with the wait: the answer is rarely there yet.
sReadEnd sReadForSelf(link::linkRun& run, uint64_t fifo, aPacketFilter filter, const void* ref, int64_t deadlineNs,
                      aPacket** found) {
    aLink* link = run.link;
    // Whoever read before this caller took the stream may have queued its answer
    // after it last looked; from here on, only this caller queues anything.
    *found = aPacketFifo_GetFirst(fifo, filter, ref);
    if (*found) return sReadEnd::found;
    int emptyWakes = 0;
    for (;;) {
        if (!run.active.load()) return sReadEnd::giveBack;
        const uint32_t left = sMsUntil(deadlineNs);
        if (left == 0) return sReadEnd::timeUp;
        const aErr w = aStream_Wait(run.stream, left < kDirectSliceMs ? left : kDirectSliceMs);
        if (w == aErrTimeout) continue;
        if (w != aErrNone) return sReadEnd::trouble;
        bool took = false;
        for (;;) {
            uint8_t byte = 0;
            const aErr r = stream::tryGet(run.stream, &byte);
            if (r == aErrNotReady) break;
            if (r == aErrPacket) { // a frame the line dropped
                took = true;
                continue;
            }
            if (r != aErrNone) return sReadEnd::trouble;
            took = true;
            std::lock_guard<std::mutex> step(run.stepLock);
            if (run.superseded) return sReadEnd::giveBack;
            sStepByte(link, byte);
        }
        emptyWakes = took ? 0 : emptyWakes + 1;
        // All that had arrived is taken.
        *found = aPacketFifo_GetFirst(fifo, filter, ref);
        if (*found) return sReadEnd::found;
        if (link->state != kLinkStatusRunning || sFilterNeedsReader(link)) return sReadEnd::giveBack;
        if (emptyWakes >= kDirectEmptyWakeLimit) return sReadEnd::trouble;
    }
}

} // namespace

void orvex::link::sWakeReader(link::linkRun& run) {
    {
        std::lock_guard<std::mutex> park(run.parkLock);
        ++run.parkSignals;
    }
    run.parkWake.notify_all();
}

uint64_t orvex::link::readerWakesForTest(uint32_t id) {
    link::linkRef link = link::sLookupLinkByID(id);
    if (!link) return 0;
    std::lock_guard<std::mutex> live(link->liveRunLock);
    return link->liveRun ? link->liveRun->readerWakes.load() : 0;
}

void orvex::link::setBeforeReadingHookForTest(void (*hook)()) {
    sBeforeReadingHook.store(hook);
}

aPacket* orvex::link::sAwaitDirect(aLink* link, uint64_t fifo, aPacketFilter filter, const void* ref,
                                   uint32_t timeoutMs, bool* waitOn) {
    *waitOn = true;
    std::shared_ptr<link::linkRun> run;
    {
        std::lock_guard<std::mutex> live(link->liveRunLock);
        run = link->liveRun;
    }
    // The stream is touched only under readLock with the run still active (see sReadersLeft).
    if (!run || !run->directReads || !run->active.load() || sFilterNeedsReader(link)) return nullptr;
    const int64_t deadlineNs = sSteadyNs() + static_cast<int64_t>(timeoutMs) * 1000000;
    run->directCallers.fetch_add(1);
    aPacket* found = nullptr;
    sReadEnd end = sReadEnd::giveBack;
    // The queue is looked at by both ways of waiting below, right after the lock is tried.
    for (;;) {
        if (sMsUntil(deadlineNs) == 0) {
            end = sReadEnd::timeUp;
            break;
        }
        if (!run->active.load() || link->state != kLinkStatusRunning || sFilterNeedsReader(link)) {
            end = sReadEnd::giveBack;
            break;
        }
        // Counted before the kick count is read and the lock tried: whoever leaves
        // the stream after a failed try sees this count and kicks the wait below.
        run->directWaiting.fetch_add(1);
        const uint64_t kicks = core::fifoKicks(fifo);
        if (auto hook = sBeforeReadingHook.load(std::memory_order_relaxed)) hook();
        std::unique_lock<std::mutex> reading(run->readLock, std::try_to_lock);
        if (!reading.owns_lock()) {
            // Someone reads: the reader thread, or another caller. Wait for what it queues.
            bool kicked = false;
            found = core::fifoAwaitFirstUnlessKicked(fifo, filter, ref, sMsUntil(deadlineNs), kicks, &kicked);
            run->directWaiting.fetch_sub(1);
            if (found) {
                end = sReadEnd::found;
                break;
            }
            if (kicked) continue;
            end = sMsUntil(deadlineNs) == 0 ? sReadEnd::timeUp : sReadEnd::giveBack; // time up, or the queue gone
            break;
        }
        run->directWaiting.fetch_sub(1);
        run->readingSinceNs.store(sSteadyNs());
        end = sReadForSelf(*run, fifo, filter, ref, deadlineNs, &found);
        reading.unlock();
        sKickWaiters(*run, fifo);
        break;
    }
    *waitOn = end == sReadEnd::giveBack || end == sReadEnd::trouble;
    // Given back, the reader takes the stream now, not after its pause.
    run->directLeftNs.store(*waitOn ? INT64_MIN / 2 : sSteadyNs());
    run->directCallers.fetch_sub(1);
    sCallerLeft(*run, *waitOn);
    return found;
}

// ---- writer -------------------------------------------------------------------

namespace {

// What is still queued as the link stops (the route packet 0 among it) goes
// out, one write each, until the deadline aLink_Stop set; the rest is dropped
// and counted. False when the run was superseded meanwhile.
bool sDrainAtStop(link::linkRun& run) {
    aLink* link = run.link;
    uint64_t fifo = 0;
    {
        std::lock_guard<std::mutex> step(run.stepLock);
        if (run.superseded) return false;
        fifo = link->outFifo.load();
    }
    uint32_t dropped = 0;
    {
        // The rest of a caller's write goes before what was queued after it (the wait limit bounds it).
        std::lock_guard<std::mutex> write(run.writeLock);
        run.tailLeft = false;
        stream::finishWrite(run.stream);
    }
    for (;;) {
        std::lock_guard<std::mutex> write(run.writeLock);
        aPacket* p = aPacketFifo_Get(fifo);
        if (!p) break;
        if (sSteadyNs() < run.drainUntil.load()) {
            sWritePacket(run.stream, p);
        } else {
            ++dropped;
        }
        aPacket_Destroy(&p);
    }
    std::lock_guard<std::mutex> step(run.stepLock);
    if (run.superseded) return false;
    link->stopDropped = dropped;
    return true;
}

} // namespace

uint32_t orvex::link::sOutPipeProcess(void* raw) {
    const sPipeArg arg = sTakePipeArg(raw);
    link::linkRun& run = *arg.run;
    aLink* link = run.link;
    {
        std::lock_guard<std::mutex> step(run.stepLock);
        if (!run.superseded) link->outPipeStarted = true;
    }
    aStream* stream = run.stream;
    bool superseded = false;
    while (run.active.load() && !superseded) {
        uint64_t fifo = 0;
        {
            std::lock_guard<std::mutex> step(run.stepLock);
            if (run.superseded) break;
            fifo = link->outFifo.load();
        }
        if (fifo == 0) { // no queue (a failed initialisation): nothing will ever arrive
            aTime_MSSleep(kOutPipeWaitMs);
            continue;
        }
        // Read before the tail is looked at: a caller that leaves one after that kicks past it.
        const uint64_t kicks = core::fifoKicks(fifo);
        if (run.tailLeft.load()) {
            // A caller's write went out in part: the rest is the writer's to send, before anything else.
            std::lock_guard<std::mutex> write(run.writeLock);
            run.tailLeft = false;
            stream::finishWrite(stream); // write errors are not reported
        }
        // Waits without taking: a packet leaves the queue only under writeLock (see sWriteNow).
        if (!core::fifoAwaitAnyUnlessKicked(fifo, kOutPipeWaitMs, kicks)) continue;
        std::lock_guard<std::mutex> write(run.writeLock);
        aPacket* p = aPacketFifo_Get(fifo);
        if (!p) continue;
        if (link->pooledPackets) {
            sWritePooled(stream, fifo, p);
        } else {
            sWritePacket(stream, p);
        }
        {
            std::lock_guard<std::mutex> step(run.stepLock);
            superseded = run.superseded;
            if (!superseded) link::sLogPacket(link, kLinkLogWritten, p); // pooled: only the first packet of a write
        }
        aPacket_Destroy(&p);
    }
    if (!superseded) sDrainAtStop(run);
    run.outEnded = true;
    return 0;
}

bool orvex::link::sWriteNow(aLink* link, const aPacket* packet) {
    if (!aVALIDPACKET(packet) || packet->dataSize > aMAX_PACKET_DATA || link->pooledPackets) return false;
    std::shared_ptr<link::linkRun> run;
    {
        std::lock_guard<std::mutex> live(link->liveRunLock);
        run = link->liveRun;
    }
    if (!run) return false;
    // The writer is in a write: this packet queues behind it rather than wait.
    std::unique_lock<std::mutex> write(run->writeLock, std::try_to_lock);
    if (!write.owns_lock() || !run->active.load()) return false;
    if (aPacketFifo_GetLength(link->outFifo.load()) != 0) return false; // what is queued goes first
    uint8_t bytes[aMAX_PACKET_BYTES];
    uint64_t n = 0;
    if (aPacket_GetBytes(packet, bytes, sizeof bytes, &n) != aErrNone) return false;
    // Only a write that cannot wait: a stream that would make the caller wait is the writer's,
    // and so is the rest of a packet the socket took only in part.
    const aErr r = stream::tryWrite(run->stream, bytes, static_cast<size_t>(n));
    if (r == aErrNotReady || r == aErrMode || r == aErrParam) return false;
    link::sLogPacket(link, kLinkLogWritten, packet);
    if (r == aErrAsyncReturn) {
        run->tailLeft = true;
        core::fifoKick(link->outFifo.load());
    }
    return true;
}
