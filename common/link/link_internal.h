// The link engine's internal records and operations, shared by the registry
// (aLink.cpp), the pipe threads (aLinkPipe.cpp), packet access
// (aLinkAccess.cpp), the transports (aLinkTransport.cpp) and the later
// sharing server and client links.
//
// Lifetime rule: the registry holds one std::shared_ptr per entry; every
// operation holds its own reference for its whole length, so a link destroyed
// while another thread is inside an operation on it is torn down (threads
// ended, queues and stream gone) but its memory and locks stay valid until that
// operation has returned. The operation then meets destroyed queues and
// answers null or aErrParam, as for an id that is not registered.
//
// Lock order: a thread that holds one of these locks takes only locks further
// down the list, never one above it.
//   1. aLink::lifeLock (recursive)   init, start, stop, reset, teardown of one link
//   2. linkRun::readLock             reading the stream and stepping the link with it (the
//                                    reader, or a caller in sAwaitDirect); aLink_Stop after the join;
//                                    the stream's own locks are taken under it too (they are leaves,
//                                    as the client stream's socketLock)
//   3. linkRun::writeLock            one write to the stream (the writer, or a caller in
//                                    sWriteNow); the stream's own locks are taken under it
//   4. linkRun::stepLock             a pipe thread touching the link; aLink_Stop to supersede it
//   5. aLink::configLock             making the packet log and setting its size
//   6. aLink::userFilterSema         the user filter runs under it (and, above this
//                                    layer, the value-streaming lock it takes)
//   7. aLink::logSema                the packet log's contents
//   8. linkRun::parkLock, the registry mutex "aLink_Managed", aLink::liveRunLock, the FIFO table lock
//      and each FIFO's own lock: leaves; nothing is taken while one is held, and FIFO
//      filters run under their queue's lock, so they must not call into any queue or link.
// Callers' filters (user filter, await filters) must not call back into the
// same link: that would take a lock from above while holding one below.
#ifndef ORVEX_COMMON_LINK_LINK_INTERNAL_H
#define ORVEX_COMMON_LINK_LINK_INTERNAL_H

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>

#include "aLink.h"
#include "aLinkSpec.h"
#include "aMutex.h"
#include "aPacket.h"
#include "aPacketFifo.h"
#include "aPacketLog.h"
#include "aStream.h"
#include "common/core/core_internal.h"

// Resynchronisation states (syncState).
enum : uint32_t {
    kSyncStateIdle = 0,  // no resynchronisation in progress
    kSyncStateStart = 1, // the sync requests are not queued yet; the next byte queues them
    kSyncStateByte1 = 2, // waiting for an address byte: nonzero and even
    kSyncStateByte2 = 3, // waiting for a size byte 0
    kSyncStateByte3 = 4, // waiting for the same address byte again
    kSyncStateByte4 = 5  // waiting for a size byte 0
};

// Host link requests (odd addresses never belong to a module).
constexpr uint8_t kLinkSyncAddress = 0xAD;  // sync request, no data
constexpr uint8_t kLinkRouteAddress = 0xAF; // route packet, one data byte
constexpr int kLinkSyncRequestCount = 6;    // sync requests queued by one resynchronisation start

// Packet-log direction codes of the pipe threads.
constexpr uint8_t kLinkLogWritten = 1;
constexpr uint8_t kLinkLogReceived = 2;

// Pooled writes gather into this buffer and stop once fewer than one largest packet is left free.
constexpr size_t kLinkPoolBufferSize = 4096;
constexpr size_t kLinkPoolStop = kLinkPoolBufferSize - aMAX_PACKET_BYTES + 1; // 4067

// How long the reader waits on an idle stream before it reads again. It is also
// the period at which a syncing link repeats its sync requests while nothing
// arrives, and it bounds how long aLink_Stop waits for the reader to notice.
constexpr uint32_t kInPipeWaitMs = 100;
// The same waits on a running link whose stream wakes them (aLink::sleepsWhenIdle): only a bound on
// what nothing woke, such as a resynchronisation a caller forced (aLink_Sync) on an idle link.
constexpr uint32_t kInPipeIdleWaitMs = 1000;
constexpr uint32_t kOutPipeIdleWaitMs = 1000;
// Pause of the reader after a read error other than aErrNotReady.
constexpr uint32_t kInPipeErrorPauseMs = 100;
// Longest single wait of the writer for a packet: how long it may take to notice
// that the link is stopping when nothing wakes it.
constexpr uint32_t kOutPipeWaitMs = 100;
// How long after aLink_Stop begins the writer may go on sending what is still
// queued; what has not gone out by then is dropped (and counted), and every wait
// of the stream is cut off then too, so a stop ends soon whatever the peer does.
constexpr uint32_t kStopDrainMs = 400;

// Packet log size limits.
constexpr uint32_t kLinkLogDefaultSize = 0x10000;
constexpr uint32_t kLinkLogMaxSize = 0x4000000;

struct aLink;

namespace orvex::link {
struct linkEntry;

// One start of a link: what aLink_Start hands its two pipe threads, each of
// which holds a share of it. aLink_Stop joins the threads; a thread that
// outlives that join is superseded. It finds out the next time it would touch
// the link (every such touch is made holding stepLock, after a look at
// `superseded`) and ends without touching it again, so it never meets the
// link's next queues, stream or reader state. The stream such a thread may
// still be inside is left to the run and goes with the run's last holder.
struct linkRun {
    linkRun(aLink* l, aStream* s) : link(l), stream(s) {}
    ~linkRun(); // destroys the stream when aLink_Stop left it to the run
    linkRun(const linkRun&) = delete;
    linkRun& operator=(const linkRun&) = delete;

    aLink* const link;                          // the record; each thread's entry reference keeps it alive
    aStream* stream;                            // the link's stream as the run began; set at construction
    std::mutex writeLock;                       // held for each write to the stream, see sWriteNow
    std::mutex stepLock;                        // held by a pipe thread while it touches the link, and to supersede
    bool superseded = false;                    // guarded by stepLock; set by aLink_Stop after a failed join
    bool ownsStream = false;                    // guarded by stepLock; set by aLink_Stop as it leaves the stream here
    std::atomic<bool> active{true};             // cleared by aLink_Stop: both loops end at their next test
    std::atomic<bool> inEnded{false};           // set by the reader thread as it ends
    std::atomic<bool> outEnded{false};          // set by the writer thread as it ends
    std::atomic<int64_t> drainUntil{INT64_MAX}; // steady-clock ns; set by aLink_Stop before it clears `active`

    // Who reads the stream. Held by the reader thread for each read and through its
    // wait on the stream, or by a caller awaiting a reply that reads for itself
    // (sAwaitDirect); taken by aLink_Stop once the threads are joined, so no caller
    // is still inside the stream. Everybody only ever tries it: nobody sleeps on it.
    std::mutex readLock;
    bool directReads = false; // set by aLink_Start before the threads start: the stream's kind lets callers read
    std::mutex parkLock;      // guards parkSignals and parkedLong; the reader's pause waits on it
    std::condition_variable parkWake; // the reader's pause while callers read; notified with each signal
    // Guarded by parkLock: counts the signals that end the reader's pause (a caller left the
    // stream, the link is stopping), so a pause begun with the count read misses none.
    uint64_t parkSignals = 0;
    bool parkedLong = false; // guarded by parkLock: the reader sleeps until callers leave (they signal it then)
    std::atomic<int64_t> readingSinceNs{0}; // steady-clock ns: when the caller now on the stream took it (it sets it)
    std::atomic<uint64_t> readerWakes{0}; // the reader only: times it woke from a pause or wait (a test hook reads it)
    // Set by a caller whose write went out in part (the stream keeps the rest), cleared by the writer as it
    // sends that rest; the caller kicks the out-queue after setting it.
    std::atomic<bool> tailLeft{false};
    std::atomic<uint32_t> directCallers{0};           // callers inside sAwaitDirect that may read for themselves
    std::atomic<uint32_t> directWaiting{0};           // of those, the ones waiting on the in-queue for the reading
    std::atomic<int64_t> directLeftNs{INT64_MIN / 2}; // steady-clock ns at which one last left with its answer
};
} // namespace orvex::link

// The per-link record. Created zero-filled with its entry; aLink_Init fills it.
struct aLink {
    aLink() = default;
    ~aLink(); // releases whatever teardown left (see aLink.cpp)
    aLink(const aLink&) = delete;
    aLink& operator=(const aLink&) = delete;

    uint32_t id = 0; // set by sCreate2, then constant
    std::weak_ptr<orvex::link::linkEntry>
        owner;                        // set by sCreate2, then constant; lets the pipe threads keep the record alive
    std::atomic<bool> running{false}; // written by aLink_Start/aLink_Stop; read by the pipe threads and callers
    std::atomic<uint32_t> state{kLinkStatusStopped}; // written by the reader thread and the start/stop/sync callers
    std::atomic<uint64_t> inFifo{0};                 // written by init/reset/teardown under lifeLock; read by anyone
    std::atomic<uint64_t> outFifo{0};                // written by init/reset/teardown under lifeLock; read by anyone
    aPacket* inPacket = nullptr;               // under the run's stepLock while running; init/stop/teardown otherwise
    aThread* inPipeThread = nullptr;           // under lifeLock (start and stop)
    aThread* outPipeThread = nullptr;          // under lifeLock (start and stop)
    aThreadProc inPipeProc = nullptr;          // set by aLink_Init under lifeLock, read by aLink_Start
    aThreadProc outPipeProc = nullptr;         // set by aLink_Init under lifeLock, read by aLink_Start
    std::atomic<bool> inPipeStarted{false};    // set by the reader thread as it begins; cleared by start/stop
    std::atomic<bool> outPipeStarted{false};   // set by the writer thread as it begins; cleared by start/stop
    std::shared_ptr<orvex::link::linkRun> run; // under lifeLock: the threads' run, from aLink_Start to aLink_Stop
    std::mutex liveRunLock;                    // guards liveRun only
    std::shared_ptr<orvex::link::linkRun> liveRun; // guarded by liveRunLock: the run callers may write through;
                                                   // set by aLink_Start, cleared by aLink_Stop before the drain
    std::atomic<uint32_t> stopDropped{0};          // written by the writer as it ends: packets its stop dropped
    aStream* stream = nullptr;                     // under lifeLock; used by both pipe threads while they run
    uint32_t syncState = kSyncStateIdle;           // under the run's stepLock (the reading thread's)
    uint8_t syncAddress = 1;                       // under the run's stepLock (the reading thread's)
    uint32_t lastActivityTick = 0;               // under the run's stepLock: last byte received or sync requests queued
    std::atomic<aPacketLog*> packetLog{nullptr}; // made under configLock; its contents guarded by logSema
    uint32_t logSize = 0;                        // guarded by configLock
    std::atomic<aMutex> logSema{0};              // made once under configLock before packetLog is published
    aPacketFilter userFilter = nullptr;          // guarded by userFilterSema
    std::atomic<bool> hasUserFilter{false};      // userFilter != null; written with it, read by anyone
    // Set by the installer of a user filter that may run on any thread reading the link (a caller reading for
    // itself too: one that never waits and touches nothing of the caller's), before it installs it; cleared
    // by it once it removed the filter. Read by anyone: with it, a filter keeps no caller off the stream.
    std::atomic<bool> filterAnyReader{false};
    const void* userFilterRef = nullptr;    // guarded by userFilterSema
    aMutex userFilterSema = 0;              // made by the first aLink_Init, then constant until the record dies
    std::atomic<bool> pooledPackets{false}; // written by callers, read by the writer thread for each write
    // Set by the maker of a link whose stream's wait ends as soon as something arrives or a stop limits the
    // stream's waits (a client link), before aLink_Start; read by the pipe threads: such a link's threads
    // sleep while it is idle instead of looking again every kInPipeWaitMs / kOutPipeWaitMs.
    std::atomic<bool> sleepsWhenIdle{false};
    std::mutex configLock;         // serialises making the packet log and its size
    std::recursive_mutex lifeLock; // serialises init, start, stop, reset and teardown of this link
};

namespace orvex::link {

// One registry entry. The registry and every operation in progress share it.
struct linkEntry {
    uint32_t id = 0;        // set by sCreate2, then constant
    uint32_t parentId = 0;  // set by the creator of a client link before the id is handed out, then constant
    void* server = nullptr; // guarded by the registry mutex (sSetServer)
    void (*serverDestroy)(void*) = nullptr; // guarded by the registry mutex (sSetServer)
    uint32_t ident0 = 0;                    // set by sCreate2, then constant
    uint32_t ident1 = 0;                    // set by sCreate2, then constant
    uint32_t ident2 = 0;                    // set by sCreate2, then constant
    int32_t type = 0;                       // set by sCreate2, then constant
    int16_t use_count = 0;                  // guarded by the registry mutex
    aLink link;                             // the link itself, owned by the entry
};

using linkEntryRef = std::shared_ptr<linkEntry>;
using linkRef = std::shared_ptr<aLink>; // aliases its entry: keeps the entry alive

// ---- registry (aLink.cpp) ---------------------------------------------------

// New entry with use_count 0 and a zero-filled record; its id, or 0 when memory is exhausted.
uint32_t sCreate2(uint32_t ident0, uint32_t ident1, uint32_t ident2, int32_t type);
// sCreate2 with ident2 0.
uint32_t sCreate(uint32_t ident0, uint32_t ident1, int32_t type);
// The entry of id, or null.
linkEntryRef sLookupEntryByID(uint32_t id);
// The record of id (keeping its entry alive), or null.
linkRef sLookupLinkByID(uint32_t id);
// The newest entry with this ident0 and type, or null.
linkEntryRef sLookupEntryByIdent(uint32_t ident0, int32_t type);
// The newest entry with these three identifiers, or null.
linkEntryRef sLookupEntryByIdents(uint32_t ident0, uint32_t ident1, uint32_t ident2);
// Adds amount to the entry's use_count under the registry mutex; the new count.
int16_t sChangeUseCount(const linkEntryRef& entry, int16_t amount);
// Unlinks the entry of id from the registry and returns it; null when not registered.
linkEntryRef sExtractEntry(uint32_t id);
// Attaches a sharing server to the entry (destroy is called with server when the link is torn down).
aErr sSetServer(const linkEntryRef& entry, void* server, void (*destroy)(void*));
// The entry's server, or null.
void* sGetServer(const linkEntryRef& entry);

} // namespace orvex::link

// Initialises the record of id on stream (may be null); the id, or 0 when the id has no entry or the
// record's queues, packet or lock cannot be made. Locks that already exist are kept.
uint32_t aLink_Init(uint32_t id, aStream* stream);
// Starts the pipe threads and waits until the link runs: aErrParam, aErrResource, aErrIndexRange or the
// result of queuing the route packet 1.
aErr aLink_Start(uint32_t id);
// Ends the pipe threads after queuing the route packet 0; the writer sends everything still queued first.
aErr aLink_Stop(aLink* link);
// Queues a route packet carrying value: aErrNotFound (not registered), aErrMemory, or the put's result.
aErr aLink_ForceRoute(uint32_t id, uint8_t value);
namespace orvex::link {

// The same on a record already held.
aErr sForceRoute(aLink* link, uint8_t value);

// ---- pipes (aLinkPipe.cpp) --------------------------------------------------

// The reader and the writer thread of one run. Their argument is made by aLink_Start (a share of the run
// and a reference to the link's entry) and released by the thread.
uint32_t sInPipeProcess(void* arg);
uint32_t sOutPipeProcess(void* arg);
// The argument of a pipe thread of run on the link of entry; null when memory is short.
void* sPipeArgument(const std::shared_ptr<linkRun>& run, const linkEntryRef& entry);
// Releases an argument that no thread took.
void sReleasePipeArgument(void* arg);
// The caller's side of the writer: writes packet to the link's stream on the
// caller's own thread when that keeps the order exactly and costs the caller no
// wait, i.e. the link runs, pooled writes are off, the writer is not in a write,
// nothing is queued and the stream takes the packet at once (a kind that cannot
// promise that, or a full stream, leaves the packet to the writer).
// Every write to the stream holds the run's writeLock, and the writer takes a
// packet from the out-queue only while it holds that lock, so a packet written
// here can overtake none that was queued before it; the packet log records it
// under the same lock. True when written (write errors are not reported, as for
// the writer), false when the caller must queue it.
bool sWriteNow(aLink* link, const aPacket* packet);

// ---- callers that read for themselves (aLinkCallerRead.cpp) ---------------------
//
// The hand-off of the stream between the reader thread and callers awaiting a
// reply. Whoever reads the stream holds the run's readLock; everybody only
// ever tries it, nobody sleeps on it.
//   - A caller (sAwaitDirect) counts itself in directCallers, then in
//     directWaiting, reads the queue's kick count and tries readLock. Taken:
//     it notes readingSinceNs and reads for itself until its answer is queued,
//     its time is up, or the link is no longer one it may read (not running, a
//     user filter, a stop, a line in trouble); then it lets go and kicks the
//     callers waiting on the queue (sKickWaiters) so that one of them takes the
//     stream. Not taken: it waits on the queue for what the reader of the
//     moment queues, unless kicked, and then tries again.
//   - Leaving, a caller notes directLeftNs (the time it got its answer, or
//     long ago when it gave the stream back), counts itself out of
//     directCallers and then signals the reader (parkSignals under parkLock)
//     when it gave the stream back or the reader sleeps until callers leave
//     (parkedLong); a reader in a linger is left to sleep it out.
//   - The reader, finding readLock taken (sReaderYield), sleeps until a caller
//     leaves when the one on the stream has read for long (kLongRead), else for
//     one linger (kDirectLinger) and looks again. After an empty read it stays
//     off the stream for a linger while callers are about to read, or for the
//     rest of one after a caller got its answer (sReaderStayOff), kicking the
//     callers waiting on the queue first (sReaderStandAside): a polling
//     program's next request then reads for itself.
//   - aLink_Stop ends the run (active), signals the reader (sWakeReader), and
//     after the join waits until no caller is on the stream (sReadersLeft).

// aLink_AwaitFirst's wait, for a link whose reader would only hand the caller
// its reply: the caller reads the stream itself, so the reply wakes it and no
// thread handoff is left between the module and the caller. While it reads, it
// does everything the reader would do with what arrives, in the same order and
// under the same locks (assembly, packet log, heartbeat answers, queuing), and
// the reader stays off the stream; callers asking in quick succession keep it so.
// Only where nothing can differ: a running link with no user filter (or one that
// may run on any reader, filterAnyReader) on a stream
// whose kind can read without waiting or repairing the line; anything else (a
// lost connection, a resynchronisation, a filter being installed) goes back to
// the reader. Returns the first packet filter accepts, or null; *waitOn tells a
// null answered before the time was up, whose caller then waits on the queue.
aPacket* sAwaitDirect(aLink* link, uint64_t fifo, aPacketFilter filter, const void* ref, uint32_t timeoutMs,
                      bool* waitOn);
// Test hook: called in sAwaitDirect just before a caller tries to take the
// stream (null: none).
void setBeforeReadingHookForTest(void (*hook)());
// Ends the reader's pause now (a caller left the stream, or the run stops).
void sWakeReader(linkRun& run);
// Test hook: how many times the reader of the link's current run woke from a
// pause or a wait on the stream; 0 when the link has none.
uint64_t readerWakesForTest(uint32_t id);
// After the join of the run's threads: waits (bounded) until no caller reads the
// stream for itself any more; callers that come later see the run inactive and
// leave it alone. False when one is still inside after the bound.
bool sReadersLeft(linkRun& run);
// One received byte, as the reader takes it (also a caller reading for itself). Called holding the run's
// stepLock.
void sStepByte(aLink* link, uint8_t byte);
// Counts one wake-up of the reader (readerWakesForTest).
void sCountWake(linkRun& run);
// The reader's side, found readLock taken by a caller: its pause until it looks again.
void sReaderYield(linkRun& run);
// The reader's side after an empty read: how long it stays off the stream from now (0: it waits on it).
std::chrono::nanoseconds sReaderStayOff(const linkRun& run, const aLink* link);
// The reader's side, having let go of readLock for off: wakes the callers waiting on fifo for the
// reading, and pauses for off unless a caller gives the stream back or the run stops meanwhile.
void sReaderStandAside(linkRun& run, uint64_t fifo, std::chrono::nanoseconds off);

// ---- the reader's steps (aLinkPipe.cpp) ---------------------------------------

// What the reader does as it begins: syncAddress 1, inPipeStarted, state running, syncState idle.
void sInPipeBegin(aLink* link);
// One pass of the reader loop for one read result (and its byte when readResult is aErrNone), without
// pausing: assembly, resynchronisation, heartbeat answers, user filter, queuing.
void sInPipeStep(aLink* link, aErr readResult, uint8_t byte);
// Starts a resynchronisation: state syncing, six sync requests queued.
void sSyncStart(aLink* link);
// One received byte while syncing.
void sByte(aLink* link, uint8_t byte);
} // namespace orvex::link

// Forces a resynchronisation at the next byte or empty read; true when the link runs again within 200
// tests 10 ms apart.
bool aLink_Sync(uint32_t id);

namespace orvex::link {

// ---- packet access (aLinkAccess.cpp) ---------------------------------------

// Records bytes in the link's packet log, if it has one, holding logSema.
void sLogPacket(aLink* link, uint8_t direction, const aPacket* packet);
// Releases the link's packet log (under logSema) and sets logSize back to 0.
void sDestroyPacketLog(aLink* link);
// Removes the user filter, waiting for a call in progress.
void sClearUserFilter(aLink* link);
// Removes and destroys every packet of a queue; their number.
uint64_t sDrainAll(uint64_t fifo);

// ---- link specifiers (aLinkSpec.cpp) ---------------------------------------

// aErrParam for a null spec, aErrMode for a type outside 1 to 7, aErrParam for a serial spec whose portName
// holds no zero within its 100 bytes; aErrNone otherwise. Connecting from a spec checks it first.
aErr checkSpec(const linkSpec* spec);

} // namespace orvex::link

#endif
