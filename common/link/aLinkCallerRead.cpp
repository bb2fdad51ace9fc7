// Callers that read the stream for themselves: aLink_AwaitFirst's wait on a
// link whose reader would only hand the caller its reply. The caller takes the
// stream (the run's readLock) and does with what arrives all that the reader
// would, so the reply wakes the caller itself; the reader thread stands aside
// meanwhile. The hand-off protocol between the two is described at the
// declarations in link_internal.h (pipes section); the reader's side of it
// (sReaderYield, sReaderStayOff, sReaderStandAside) is called from
// sInPipeProcess in aLinkPipe.cpp.
#include <chrono>

#include "common/link/link_internal.h"
#include "common/stream/stream_internal.h"
#include "aTime.h"

using namespace orvex;

namespace {

int64_t sSteadyNs() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

} // namespace

void orvex::link::sStepByte(aLink* link, uint8_t byte) {
    // Only a syncing link paces itself by the last byte received.
    if (link->state == kLinkStatusSyncing) link->lastActivityTick = aTime_GetMSTicks();
    link::sInPipeStep(link, aErrNone, byte);
}

void orvex::link::sCountWake(link::linkRun& run) {
    run.readerWakes.fetch_add(1, std::memory_order_relaxed);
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
    link::sCountWake(run);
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
    link::sCountWake(run);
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

void orvex::link::sReaderYield(link::linkRun& run) {
    if (!sLongRead(run) || !sParkWhileCallersRead(run)) sParkLinger(run, kDirectLinger);
}

std::chrono::nanoseconds orvex::link::sReaderStayOff(const link::linkRun& run, const aLink* link) {
    return sStayOff(run, link);
}

void orvex::link::sReaderStandAside(link::linkRun& run, uint64_t fifo, std::chrono::nanoseconds off) {
    sKickWaiters(run, fifo);
    sParkLinger(run, off);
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
    kFound,    // the answer is in *found
    kTimeUp,   // the caller's time is up
    kGiveBack, // the link is no longer one a caller may read: the reader takes over
    kTrouble   // the line needs the reader (a lost connection, a failed wait)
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
    if (*found) return sReadEnd::kFound;
    int emptyWakes = 0;
    for (;;) {
        if (!run.active.load()) return sReadEnd::kGiveBack;
        const uint32_t left = sMsUntil(deadlineNs);
        if (left == 0) return sReadEnd::kTimeUp;
        const aErr w = aStream_Wait(run.stream, left < kDirectSliceMs ? left : kDirectSliceMs);
        if (w == aErrTimeout) continue;
        if (w != aErrNone) return sReadEnd::kTrouble;
        bool took = false;
        for (;;) {
            uint8_t byte = 0;
            const aErr r = stream::tryGet(run.stream, &byte);
            if (r == aErrNotReady) break;
            if (r == aErrPacket) { // a frame the line dropped
                took = true;
                continue;
            }
            if (r != aErrNone) return sReadEnd::kTrouble;
            took = true;
            std::lock_guard<std::mutex> step(run.stepLock);
            if (run.superseded) return sReadEnd::kGiveBack;
            link::sStepByte(link, byte);
        }
        emptyWakes = took ? 0 : emptyWakes + 1;
        // All that had arrived is taken.
        *found = aPacketFifo_GetFirst(fifo, filter, ref);
        if (*found) return sReadEnd::kFound;
        if (link->state != kLinkStatusRunning || sFilterNeedsReader(link)) return sReadEnd::kGiveBack;
        if (emptyWakes >= kDirectEmptyWakeLimit) return sReadEnd::kTrouble;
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
    sReadEnd end = sReadEnd::kGiveBack;
    // The queue is looked at by both ways of waiting below, right after the lock is tried.
    for (;;) {
        if (sMsUntil(deadlineNs) == 0) {
            end = sReadEnd::kTimeUp;
            break;
        }
        if (!run->active.load() || link->state != kLinkStatusRunning || sFilterNeedsReader(link)) {
            end = sReadEnd::kGiveBack;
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
                end = sReadEnd::kFound;
                break;
            }
            if (kicked) continue;
            end = sMsUntil(deadlineNs) == 0 ? sReadEnd::kTimeUp : sReadEnd::kGiveBack; // time up, or the queue gone
            break;
        }
        run->directWaiting.fetch_sub(1);
        run->readingSinceNs.store(sSteadyNs());
        end = sReadForSelf(*run, fifo, filter, ref, deadlineNs, &found);
        reading.unlock();
        sKickWaiters(*run, fifo);
        break;
    }
    *waitOn = end == sReadEnd::kGiveBack || end == sReadEnd::kTrouble;
    // Given back, the reader takes the stream now, not after its pause.
    run->directLeftNs.store(*waitOn ? INT64_MIN / 2 : sSteadyNs());
    run->directCallers.fetch_sub(1);
    sCallerLeft(*run, *waitOn);
    return found;
}
