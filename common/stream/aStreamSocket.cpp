// The stream over a TCP connection to a module. Reads never wait, and the wait
// receives what it waited for (one system call where a poll and a receive would
// be two); writes retry in short pauses; a connection found reset is made again
// by the read or write that notices it.
//
// The link's reader thread reads while its writer thread writes, and either may
// reconnect. A reconnect never closes the descriptor number the other thread may
// be using: the new socket is duplicated onto that same number, so the number
// always names a socket of this stream (never a file some other code has just
// opened). Reconnects are serialised by a mutex taken on that slow path only,
// and a generation count lets the second thread that noticed the same break
// use the first one's new connection instead of making another.
//
// A connection whose making failed (the module away) is tried again by the
// next read or write once a pause has passed, the pause doubling from 20 ms
// to 1 s with each failure, so a link comes back when its module does and a
// module that stays away costs a few attempts a second at most. A connection
// the module closed in order is not made again by reads (they find nothing).
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <new>

#include "aStreamSocket.h"
#include "aTime.h"
#include "common/stream/stream_internal.h"
#include "platform/socket.h"

using namespace orvex;

namespace {

constexpr uint16_t kSocketLive = 0xDEAD;
constexpr uint32_t kFlagConnected = 0x1;
constexpr uint32_t kConnectWaitMs = 5000;
constexpr uint32_t kWritePauseMs = 60;
constexpr uint32_t kWriteAttempts = 10;
constexpr uint32_t kCloseSettleMs = 10;
constexpr size_t kReceiveBuffer = 4096;
constexpr uint32_t kDeadWaitStepMs = 20;
// A connect waits for the peer in steps this long, so a wait limit set meanwhile
// (the link stopping) ends it soon.
constexpr uint32_t kConnectStepMs = 50;
// Pause before the first new attempt after a failed connect, and the most it grows to.
constexpr uint32_t kRetryFirstMs = 20;
constexpr uint32_t kRetryMostMs = 1000;
// The largest block a write that never waits keeps the rest of (a pooled write's buffer).
constexpr size_t kPendingMax = 4096;

// Pauses the socket writes made on this thread (a test hook reads it).
thread_local uint64_t sWritePausesHere = 0;
// Connects begun by the socket streams of this process (a test hook reads it).
std::atomic<uint64_t> sConnectsBegun{0};
// Waits at least this long receive while they wait; shorter ones poll, whose
// time-out is exact where a receive's is rounded up to the kernel's tick.
constexpr uint32_t kReceiveWaitMinMs = 10;

// Set once by the first socket stream; never cleared (there is nothing to shut down).
std::atomic<bool> sLibraryStarted{false};

struct socketState {
    uint16_t live;                    // kSocketLive; written at creation and by the delete only
    uint16_t port;                    // the module's port (host order); set at creation
    uint32_t address;                 // IPv4 address, network order; set at creation
    plat::Socket sock;                // set at creation; reconnects put new sockets on the same number
    std::atomic<uint32_t> flags;      // bit 0 connected; changed under reconnectLock, read by both threads
    std::atomic<uint32_t> generation; // counts finished reconnects; bumped under reconnectLock
    std::mutex reconnectLock;         // taken only to reconnect
    // Steady-clock nanoseconds after which a write's pauses and a reconnect's wait give up;
    // INT64_MAX for none. Written by the wait-limit hook from any thread, read by every operation.
    std::atomic<int64_t> waitLimit;
    // What one receive brought and the reader has not handed out yet: the reading thread only
    // (the link's reader, or a caller reading for itself while it holds the link's read lock).
    uint8_t rxData[kReceiveBuffer];
    size_t rxHead;
    size_t rxCount;
    // The last receive took less than the buffer holds, so it emptied the socket: the
    // get that finds the buffer used up answers "not ready" without asking again (its
    // reader waits next, and the wait asks). The reading thread only.
    bool rxDrained;
    // The reader found this connection closed or failed, so it stays "readable" for ever
    // without a byte to give: the wait sleeps while the generation is still deadGen.
    // The reading thread only.
    bool deadSeen;
    uint32_t deadGen;
    // What a wait or a read that never repairs (sSocketTryGet) received and left for the
    // next get to act on (a closed or lost connection), and the generation it was received
    // on; a get on a later generation drops it. The reading thread only.
    bool heldSet;
    plat::SockResult held;
    uint32_t heldGen;
    // The receive time-out last given to the socket of generation recvTimeoutGen
    // (UINT32_MAX: not known). The reading thread only.
    uint32_t recvTimeoutSet;
    uint32_t recvTimeoutGen;
    // When a lost connection may next be tried again (steady-clock ns; 0: at once), and the pause
    // after the next failure. Written under reconnectLock; retryAtNs read by both threads.
    std::atomic<int64_t> retryAtNs;
    uint32_t retryDelayMs;
    // What a write that never waits left unsent of its block: the whole block, the offset reached and
    // the generation it went out on; the next write or finishing write sends it first. Touched only by
    // whoever writes (the link makes one write at a time, holding its writer's lock).
    bool pendSet;
    size_t pendCount;
    size_t pendOffset;
    uint32_t pendGen;
    uint8_t pendData[kPendingMax];
};

int64_t sNowNs() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

inline socketState* sLive(void* ref) {
    auto* st = static_cast<socketState*>(ref);
    return (st && st->live == kSocketLive) ? st : nullptr;
}

inline bool sConnected(const socketState* st) {
    return (st->flags.load(std::memory_order_acquire) & kFlagConnected) != 0;
}

// How long a wait of wantMs may last under the wait limit: wantMs, or less once the limit is near;
// 0 when it has passed.
uint32_t sWaitBudget(const socketState* st, uint32_t wantMs) {
    const int64_t limit = st->waitLimit.load(std::memory_order_acquire);
    if (limit == INT64_MAX) return wantMs;
    const int64_t now = std::chrono::steady_clock::now().time_since_epoch().count();
    if (now >= limit) return 0;
    const int64_t leftMs = (limit - now + 999999) / 1000000;
    return leftMs < wantMs ? static_cast<uint32_t>(leftMs) : wantMs;
}

void sSocketLimit(std::chrono::steady_clock::time_point until, void* ref) {
    socketState* st = static_cast<socketState*>(ref);
    const int64_t limit = until == std::chrono::steady_clock::time_point::max()
                              ? INT64_MAX
                              : std::chrono::duration_cast<std::chrono::nanoseconds>(until.time_since_epoch()).count();
    st->waitLimit.store(limit, std::memory_order_release);
}

// Connects the socket on st->sock and sets it up; the connected bit is set on success.
// On failure the socket is left unconnected and open (the caller decides whether to close it).
aErr sConnectOn(socketState* st) {
    sConnectsBegun.fetch_add(1, std::memory_order_relaxed);
    const plat::Socket s = st->sock;
    bool connected = false;
    plat::SockResult cause = plat::kPlatSockOk; // why it failed; Ok stands for "no answer in time"
    plat::SockResult r = plat::socketConnect(s, st->address, st->port);
    if (r == plat::kPlatSockOk) {
        connected = true;
    } else if (r == plat::kPlatSockWouldBlock || r == plat::kPlatSockInProgress) {
        bool ready = false;
        bool failed = false;
        for (uint32_t waited = 0; !ready && !failed && waited < kConnectWaitMs; waited += kConnectStepMs) {
            const uint32_t stepMs =
                sWaitBudget(st, kConnectStepMs < kConnectWaitMs - waited ? kConnectStepMs : kConnectWaitMs - waited);
            failed = stepMs == 0 || plat::socketWaitWritable(s, stepMs, &ready) != plat::kPlatSockOk;
        }
        if (ready) {
            int err = 0;
            if (plat::socketPendingError(s, &err) == plat::kPlatSockOk && err == 0)
                connected = true;
            else
                cause = plat::sockResultOf(err);
        }
    } else {
        cause = r;
    }
    if (!connected) {
        st->flags.fetch_and(~kFlagConnected, std::memory_order_acq_rel);
        aTime_MSSleep(kCloseSettleMs);
        const bool refusedOrLost = cause == plat::kPlatSockOk || cause == plat::kPlatSockReset ||
                                   cause == plat::kPlatSockTimedOut || cause == plat::kPlatSockRefused;
        return refusedOrLost ? aErrConnection : aErrIO;
    }
    st->flags.fetch_or(kFlagConnected, std::memory_order_acq_rel);
    if (st->live != kSocketLive) return aErrIO;
    // Each packet leaves at once. The socket blocks so that the wait can receive, but
    // only the wait's receive waits (every other call passes "do not wait"), and that
    // one never longer than its time-out: a short one is set here already, should a
    // wait meet this socket before it sets its own.
    if (plat::socketSetNoDelay(s, true) != plat::kPlatSockOk ||
        plat::socketSetRecvTimeout(s, kReceiveWaitMinMs) != plat::kPlatSockOk)
        return aErrIO;
    // Closing drops unsent data and resets the connection.
    if (plat::socketSetLinger(s, true, 0) != plat::kPlatSockOk || plat::socketSetBlocking(s) != plat::kPlatSockOk)
        return aErrIO;
    return aErrNone;
}

// Makes the connection again, unless another thread already did since seenGen was read;
// then that thread's outcome stands. aErrNone when connected afterwards.
aErr sReconnect(socketState* st, uint32_t seenGen) {
    std::lock_guard<std::mutex> hold(st->reconnectLock);
    if (st->generation.load(std::memory_order_acquire) != seenGen) return sConnected(st) ? aErrNone : aErrConnection;
    if (st->live != kSocketLive) return aErrInitialization;
    st->flags.fetch_and(~kFlagConnected, std::memory_order_acq_rel);
    aErr result;
    // Wake a thread blocked on the old connection, then replace it on the same number.
    plat::socketShutdown(st->sock);
    plat::Socket fresh = plat::kPlatSocketNone;
    if (plat::socketCreateTcp(&fresh) != plat::kPlatSockOk) {
        result = aErrIO;
    } else if (plat::socketDup2(fresh, st->sock) != plat::kPlatSockOk) {
        plat::socketClose(fresh);
        result = aErrIO;
    } else {
        plat::socketClose(fresh);
        aTime_MSSleep(kCloseSettleMs);
        result = sConnectOn(st);
    }
    if (result == aErrNone) {
        st->retryDelayMs = kRetryFirstMs;
        st->retryAtNs.store(0, std::memory_order_release);
    } else {
        st->retryAtNs.store(sNowNs() + static_cast<int64_t>(st->retryDelayMs) * 1000000, std::memory_order_release);
        st->retryDelayMs = st->retryDelayMs * 2 < kRetryMostMs ? st->retryDelayMs * 2 : kRetryMostMs;
    }
    st->generation.fetch_add(1, std::memory_order_acq_rel);
    return result;
}

// For a read or write that finds no connection (the last making of one failed): tries
// again once the pause since that failure has passed, never once the wait limit has
// (a stopping link makes no new connection). aErrNone when connected afterwards.
aErr sRetryLost(socketState* st) {
    if (sConnected(st)) return aErrNone;
    if (sWaitBudget(st, 1) == 0 || sNowNs() < st->retryAtNs.load(std::memory_order_acquire)) return aErrConnection;
    return sReconnect(st, st->generation.load(std::memory_order_acquire));
}

inline aErr sTakeBuffered(socketState* st, uint8_t* byte) {
    *byte = st->rxData[st->rxHead++];
    --st->rxCount;
    return aErrNone;
}

// A receive put n bytes (at least one) into the reader's buffer.
void sFilled(socketState* st, size_t n) {
    st->rxHead = 0;
    st->rxCount = n;
    st->rxDrained = n < sizeof st->rxData;
    st->deadSeen = false;
}

// Nothing more will come on the connection of generation gen (closed in order, or failed).
void sMarkDead(socketState* st, uint32_t gen) {
    st->deadSeen = true;
    st->deadGen = gen;
}

// Keeps what a receive of generation gen met for the next get to act on.
void sHold(socketState* st, plat::SockResult r, uint32_t gen) {
    st->heldSet = true;
    st->held = r;
    st->heldGen = gen;
}

// What both gets do first: hand out a buffered byte, or answer "not ready" once after a
// receive that emptied the socket. False when neither applies and the socket must be asked.
bool sFromBuffer(socketState* st, uint8_t* byte, aErr* result) {
    if (st->rxCount > 0) {
        *result = sTakeBuffered(st, byte);
        return true;
    }
    if (st->rxDrained) {
        st->rxDrained = false;
        *result = aErrNotReady;
        return true;
    }
    return false;
}

// One receive into the reader's buffer; *gotBytes tells whether it brought any.
plat::SockResult sReceive(socketState* st, uint32_t gen, bool* gotBytes) {
    size_t n = 0;
    plat::SockResult r = plat::socketRecv(st->sock, st->rxData, sizeof st->rxData, false, &n);
    *gotBytes = r == plat::kPlatSockOk && n > 0;
    if (*gotBytes) {
        sFilled(st, n);
    } else if (r == plat::kPlatSockOk) {
        sMarkDead(st, gen); // closed in order by the module
    }
    return r;
}

aErr sSocketGet(uint8_t* byte, void* ref) {
    socketState* st = sLive(ref);
    if (!st || !byte) return aErrParam;
    aErr buffered = aErrNone;
    if (sFromBuffer(st, byte, &buffered)) return buffered;
    if (!sConnected(st)) {
        // Nothing is read on the new connection yet: the next read or wait does.
        const aErr e = sRetryLost(st);
        return e == aErrNone ? aErrNotReady : e;
    }
    const uint32_t gen = st->generation.load(std::memory_order_acquire);
    bool got = false;
    plat::SockResult r;
    if (st->heldSet && st->heldGen == gen) {
        // A wait, or a read that could not act on it, took this from the socket: act on it now.
        r = st->held;
        st->heldSet = false;
        if (r == plat::kPlatSockOk) sMarkDead(st, gen); // closed in order, as sReceive notes it
    } else {
        st->heldSet = false;
        r = sReceive(st, gen, &got);
    }
    if (got) return sTakeBuffered(st, byte);
    switch (r) {
        case plat::kPlatSockOk: // closed in order: not reconnected, reads find nothing
        case plat::kPlatSockWouldBlock: return aErrNotReady;
        case plat::kPlatSockReset:
        case plat::kPlatSockNotConnected:
        case plat::kPlatSockTimedOut: break;
        default: sMarkDead(st, gen); return aErrConnection;
    }
    aErr e = sReconnect(st, gen);
    if (e != aErrNone) return e;
    const uint32_t now = st->generation.load(std::memory_order_acquire);
    r = sReceive(st, now, &got);
    if (got) return sTakeBuffered(st, byte);
    switch (r) {
        case plat::kPlatSockOk:
        case plat::kPlatSockWouldBlock:
        case plat::kPlatSockReset:
        case plat::kPlatSockNotConnected:
        case plat::kPlatSockTimedOut: return aErrNotReady;
        default: sMarkDead(st, now); return aErrIO;
    }
}

// The get for a thread that must not wait: what is buffered or can be received at
// once. A closed or lost connection is the get's to handle (it may reconnect, which
// waits): a lost one is held for it, and either answers aErrBusy.
aErr sSocketTryGet(uint8_t* byte, void* ref) {
    socketState* st = sLive(ref);
    if (!st || !byte) return aErrParam;
    aErr buffered = aErrNone;
    if (sFromBuffer(st, byte, &buffered)) return buffered;
    const uint32_t gen = st->generation.load(std::memory_order_acquire);
    if (st->heldSet || !sConnected(st) || (st->deadSeen && st->deadGen == gen)) return aErrBusy;
    bool got = false;
    const plat::SockResult r = sReceive(st, gen, &got);
    if (got) return sTakeBuffered(st, byte);
    if (r == plat::kPlatSockWouldBlock) return aErrNotReady;
    if (r != plat::kPlatSockOk) sHold(st, r, gen);
    return aErrBusy; // closed in order (sReceive noted it), or held for the get
}

// Sends the block from offset on (what lies before it went out on the connection
// of generation blockGen), pausing and reconnecting as the write rules say.
aErr sWriteFrom(socketState* st, const uint8_t* data, size_t count, size_t offset, uint32_t blockGen,
                uint32_t attempts) {
    for (;;) {
        const uint32_t gen = st->generation.load(std::memory_order_acquire);
        if (gen != blockGen) {
            // The part sent so far went out on a connection that has been dropped
            // since: start the block again, so the module never sees a torn packet.
            offset = 0;
            blockGen = gen;
        }
        if (offset == count) return aErrNone;
        size_t sent = 0;
        plat::SockResult r = plat::socketSend(st->sock, data + offset, count - offset, &sent);
        if (r == plat::kPlatSockOk && sent == count - offset) return aErrNone;
        if (r == plat::kPlatSockOk && sent > 0) {
            offset += sent;
            attempts = 1;
        } else if (r == plat::kPlatSockOk || r == plat::kPlatSockWouldBlock) {
            ++attempts;
        } else if (r == plat::kPlatSockAborted || r == plat::kPlatSockReset || r == plat::kPlatSockNotConnected) {
            aErr e = sReconnect(st, gen);
            if (e != aErrNone) return e;
            ++attempts;
        } else {
            return aErrIO;
        }
        if (attempts >= kWriteAttempts) return aErrTimeout; // bytes left unsent
        // Pause until the socket takes more, at most one step, and never past the wait limit:
        // a peer that takes a byte now and then cannot keep a bounded write going.
        const uint32_t pauseMs = sWaitBudget(st, kWritePauseMs);
        if (pauseMs == 0) return aErrTimeout; // bytes left unsent
        ++sWritePausesHere;
        bool ready = false;
        (void)plat::socketWaitWritable(st->sock, pauseMs, &ready);
    }
}

// Before a write: a connection to write on (the reader may be making one right now,
// and its outcome decides, so a packet written meanwhile is not lost; or one lost
// before is due to be tried again), then the rest of a block a write that never
// waits began, so blocks leave in the order they were begun.
aErr sReadyToWrite(socketState* st) {
    if (!sConnected(st)) {
        { std::lock_guard<std::mutex> settled(st->reconnectLock); }
        const aErr e = sRetryLost(st);
        if (e != aErrNone) return e; // a begun block stays kept for a later connection
    }
    if (!st->pendSet) return aErrNone;
    const aErr r = sWriteFrom(st, st->pendData, st->pendCount, st->pendOffset, st->pendGen, 1);
    st->pendSet = false; // sent, or given up as any write gives up
    return r;
}

aErr sSocketWrite(const uint8_t* data, size_t count, void* ref) {
    socketState* st = sLive(ref);
    if (!st || (!data && count)) return aErrParam;
    const aErr before = sReadyToWrite(st);
    if (before == aErrConnection || before == aErrIO || before == aErrInitialization) return before;
    return sWriteFrom(st, data, count, 0, st->generation.load(std::memory_order_acquire), 0);
}

aErr sSocketFinishWrite(void* ref) {
    socketState* st = sLive(ref);
    if (!st) return aErrParam;
    return st->pendSet ? sReadyToWrite(st) : aErrNone;
}

// The block in one send if it goes at once; anything else (a full socket, a lost
// connection, the rest of a block still kept) is left to a plain write. Of a
// block that went out in part the rest is kept for the next write, which the
// caller has to see to: this never waits for the socket.
aErr sSocketTryWrite(const uint8_t* data, size_t count, void* ref) {
    socketState* st = sLive(ref);
    if (!st || (!data && count)) return aErrParam;
    if (count == 0) return aErrNone;
    if (!sConnected(st) || st->pendSet || count > sizeof st->pendData) return aErrNotReady;
    const uint32_t gen = st->generation.load(std::memory_order_acquire);
    size_t sent = 0;
    const plat::SockResult r = plat::socketSend(st->sock, data, count, &sent);
    if (r != plat::kPlatSockOk || sent == 0) return aErrNotReady;
    if (sent == count) return aErrNone;
    std::memcpy(st->pendData, data, count);
    st->pendCount = count;
    st->pendOffset = sent;
    st->pendGen = gen;
    st->pendSet = true;
    return aErrAsyncReturn;
}

aErr sSocketPut(const uint8_t* byte, void* ref) {
    return sSocketWrite(byte, 1, ref);
}

aErr sSocketWait(uint32_t timeoutMs, void* ref) {
    socketState* st = sLive(ref);
    if (!st) return aErrParam;
    if (st->rxCount > 0 || st->heldSet) return aErrNone;
    const uint32_t gen = st->generation.load(std::memory_order_acquire);
    if (!sConnected(st) || (st->deadSeen && st->deadGen == gen)) {
        // Nothing can arrive until the writer makes a new connection: sleep, do not
        // spin, but look now and then whether it has.
        for (uint32_t slept = 0; slept < timeoutMs; slept += kDeadWaitStepMs) {
            aTime_MSSleep(timeoutMs - slept < kDeadWaitStepMs ? timeoutMs - slept : kDeadWaitStepMs);
            if (st->generation.load(std::memory_order_acquire) != gen) return aErrNone;
        }
        return aErrTimeout;
    }
    if (timeoutMs >= kReceiveWaitMinMs) {
        // Receive while waiting: one call where a poll and then a receive would be two.
        if (st->recvTimeoutGen != gen) {
            st->recvTimeoutSet = UINT32_MAX; // a new socket: its time-out is the one sConnectOn gave it
            st->recvTimeoutGen = gen;
        }
        size_t n = 0;
        const plat::SockResult r =
            plat::socketRecvWithin(st->sock, st->rxData, sizeof st->rxData, timeoutMs, &st->recvTimeoutSet, &n);
        if (r == plat::kPlatSockOk && n > 0) {
            sFilled(st, n);
            return aErrNone;
        }
        if (r == plat::kPlatSockWouldBlock) return aErrTimeout;
        // Closed in order or failed: "readable", as a poll would say, and the get acts on it.
        sHold(st, r, gen);
        return aErrNone;
    }
    bool ready = false;
    // A poll that failed tells nothing about the line: it is not "readable".
    if (plat::socketWaitReadable(st->sock, timeoutMs, &ready) != plat::kPlatSockOk) return aErrIO;
    return ready ? aErrNone : aErrTimeout;
}

aErr sSocketDelete(void* ref) {
    socketState* st = sLive(ref);
    if (!st) return aErrIO;
    if (st->sock != plat::kPlatSocketNone) {
        st->flags.fetch_and(~kFlagConnected);
        plat::socketClose(st->sock);
        st->sock = plat::kPlatSocketNone;
        aTime_MSSleep(kCloseSettleMs);
        st->flags.store(0);
    }
    st->live = 0;
    delete st;
    return aErrNone;
}

} // namespace

aErr aStream_CreateSocket(uint32_t address, uint16_t port, aStream** stream) {
    if (!stream) return aErrResource;
    *stream = nullptr;
    // There is no socket library to start here; the flag only keeps the start to once.
    if (!sLibraryStarted.exchange(true)) plat::socketStartup();
    auto* st = new (std::nothrow) socketState;
    if (!st) return aErrResource;
    st->live = kSocketLive;
    st->port = port;
    st->address = address;
    st->flags.store(0);
    st->generation.store(0);
    st->rxHead = 0;
    st->rxCount = 0;
    st->rxDrained = false;
    st->deadSeen = false;
    st->deadGen = 0;
    st->heldSet = false;
    st->held = plat::kPlatSockOk;
    st->heldGen = 0;
    st->recvTimeoutSet = UINT32_MAX;
    st->recvTimeoutGen = 0;
    st->waitLimit.store(INT64_MAX);
    st->retryAtNs.store(0);
    st->retryDelayMs = kRetryFirstMs;
    st->pendSet = false;
    st->pendCount = 0;
    st->pendOffset = 0;
    st->pendGen = 0;
    st->sock = plat::kPlatSocketNone;
    if (plat::socketCreateTcp(&st->sock) != plat::kPlatSockOk || sConnectOn(st) != aErrNone) {
        plat::socketClose(st->sock);
        st->live = 0;
        delete st;
        return aErrResource;
    }
    aStream* s = aStream_Create(sSocketGet, sSocketPut, sSocketWrite, sSocketDelete, st);
    if (!s) {
        plat::socketClose(st->sock);
        st->live = 0;
        delete st;
        return aErrResource;
    }
    aStream_SetWaitProc(s, sSocketWait);
    stream::setWaitLimitProc(s, sSocketLimit);
    stream::setTryWriteProc(s, sSocketTryWrite);
    stream::setFinishWriteProc(s, sSocketFinishWrite);
    stream::setTryGetProc(s, sSocketTryGet);
    *stream = s;
    return aErrNone;
}

uint64_t orvex::stream::socketWritePausesForTest() {
    return sWritePausesHere;
}

uint64_t orvex::stream::socketConnectsForTest() {
    return sConnectsBegun.load();
}
