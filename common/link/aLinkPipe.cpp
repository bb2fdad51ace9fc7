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
            link::sReaderYield(run);
            continue;
        }
        uint8_t byte = 0;
        const aErr r = aStream_Read(stream, &byte, 1);
        {
            // Everything the reader does to the link, it does here.
            std::lock_guard<std::mutex> step(run.stepLock);
            if (run.superseded) break;
            if (r == aErrNone) {
                link::sStepByte(link, byte);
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
            link::sCountWake(run);
            continue;
        }
        const std::chrono::nanoseconds off = link::sReaderStayOff(run, link);
        if (off.count() > 0) {
            reading.unlock();
            link::sReaderStandAside(run, link->inFifo.load(), off);
            continue;
        }
        if (fastWakes >= kFastWakeLimit) {
            reading.unlock();
            aTime_MSSleep(1);
            link::sCountWake(run);
            continue;
        }
        const auto before = std::chrono::steady_clock::now();
        // Only a running link sleeps long: a syncing one asks again after each short wait.
        const bool sleeps = link->sleepsWhenIdle.load() && link->state == kLinkStatusRunning;
        const aErr w = aStream_Wait(stream, sleeps ? kInPipeIdleWaitMs : kInPipeWaitMs);
        link::sCountWake(run);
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
            link::sCountWake(run);
        }
    }
    run.inEnded = true;
    return 0;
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
        // And before the run is looked at again: aLink_Stop kicks after it ends the run.
        if (!run.active.load()) break;
        if (run.tailLeft.load()) {
            // A caller's write went out in part: the rest is the writer's to send, before anything else.
            std::lock_guard<std::mutex> write(run.writeLock);
            run.tailLeft = false;
            stream::finishWrite(stream); // write errors are not reported
        }
        // Waits without taking: a packet leaves the queue only under writeLock (see sWriteNow).
        const uint32_t waitMs = link->sleepsWhenIdle.load() ? kOutPipeIdleWaitMs : kOutPipeWaitMs;
        if (!core::fifoAwaitAnyUnlessKicked(fifo, waitMs, kicks)) continue;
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
