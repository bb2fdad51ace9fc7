// The client stream, whose bytes travel to and from a sharing server, and the
// client link on it. The stream owns its DEALER to the server itself; there is
// no task of its own and no internal pair in between. Whoever writes the link
// (a caller's put, or the link's writer thread) sends on the DEALER at once,
// never waiting for it; whoever reads the link (its reader thread, or a caller
// awaiting its reply that reads for itself) receives from it and waits on its
// file descriptor. A request thus goes caller -> ZeroMQ's I/O thread, and its
// reply ZeroMQ's I/O thread -> the caller.
//
// ZeroMQ sockets are not thread-safe, and a read and a write may come at once
// from two threads: every call on the DEALER holds socketLock, and nothing is
// ever waited for while it is held (every send and receive is non-blocking).
// The waits poll the DEALER's ZMQ_FD without the lock. That descriptor only
// says that the socket has commands to take, and any call on the socket takes
// them, a writer's send too: so whoever has called on the socket looks whether
// a frame is waiting (ZMQ_EVENTS) and, if one is, wakes the wait through kickFd.
//
// A server that goes away (its process ends, its host falls silent) is noticed:
// the reading side watches the frontend's connection through a socket monitor,
// and ZeroMQ's own heartbeats (ZMTP pings, which every peer of ours answers
// without a change to the frames) close a connection whose peer stopped
// answering. While no connection is up, a read with nothing left to deliver
// answers aErrIO, so the link reports an I/O error; once ZeroMQ has connected
// again (a server back at the same address and port) reads go on and the link
// resynchronises by itself.
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>
#include <zmq.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <new>

#include "aShare.h"
#include "aTime.h"
#include "common/link/link_internal.h"
#include "common/share/share_internal.h"
#include "common/stream/stream_internal.h"
#include "platform/net.h"
#include "platform/udp.h"

using namespace orvex;

namespace {

constexpr int kConnectWaitMs = 2000; // how long creation waits for the connection to the server
// Pings on an idle connection, and how long one may go unanswered before the connection counts as dead.
constexpr int kHeartbeatIvlMs = 1000;
constexpr int kHeartbeatTimeoutMs = 3000;
constexpr int kMonitorEvents = ZMQ_EVENT_HANDSHAKE_SUCCEEDED | ZMQ_EVENT_DISCONNECTED;

// Raised once for every client link made: the third identifier of its entry, so every creation makes a
// distinct entry. Atomic, so creations need not be serialised by the caller for it.
std::atomic<uint32_t> _clientCount{0};
std::atomic<uint32_t> sMonitorCount{0}; // numbers the monitor endpoints

struct sClient {
    sClient() { zmq_msg_init(&current); }
    ~sClient() { zmq_msg_close(&current); }
    sClient(const sClient&) = delete;
    sClient& operator=(const sClient&) = delete;

    // Held for every call on the DEALER, by the reading and the writing side alike, and only for calls
    // that do not wait. A leaf: nothing else is taken while it is held.
    std::mutex socketLock;
    zsock_t* frontend = nullptr;        // guarded by socketLock; made by the maker, destroyed by the delete
    void* dealer = nullptr;             // frontend's libzmq handle; set by the maker, then constant
    int dealerFd = -1;                  // the DEALER's ZMQ_FD; set by the maker, then constant (polled unlocked)
    zsock_t* monitor = nullptr;         // the reading side only (reader thread, or a caller reading for itself)
    int monitorFd = -1;                 // the monitor's ZMQ_FD; set by the maker, then constant
    int kickFd = -1;                    // eventfd; set by the maker; written by anyone, drained by the wait
    std::atomic<bool> connected{false}; // written by the reading side (the maker before it); read by anyone
    std::atomic<bool> gone{false};      // set by anyone who found ZeroMQ shut down: the socket is never used again
    // Steady-clock ns after which no wait waits any more (the link is stopping); written by the limit hook.
    std::atomic<int64_t> waitUntilNs{INT64_MAX};
    zmq_msg_t current;       // the reading side only: the frame being read (hasCurrent)
    bool hasCurrent = false; // the reading side only
    size_t position = 0;     // the reading side only: next byte of current
};

int64_t sSteadyNs() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// Wakes a wait in progress (or the next one).
void sKick(sClient* c) {
    const uint64_t one = 1;
    if (c->kickFd >= 0) (void)!write(c->kickFd, &one, sizeof one);
}

// A frame waits on the DEALER. Called holding socketLock.
bool sFrameWaiting(sClient* c) {
    int events = 0;
    size_t size = sizeof events;
    if (zmq_getsockopt(c->dealer, ZMQ_EVENTS, &events, &size) != 0) {
        if (share::zmqShutDown(zmq_errno())) c->gone = true;
        return false;
    }
    return (events & ZMQ_POLLIN) != 0;
}

// Sends one packet frame without waiting. A server that cannot take it now (no connection, a full queue)
// does not get it. Called holding socketLock.
bool sSendLocked(sClient* c, const uint8_t* data, size_t size) {
    if (c->gone.load()) return false;
    const bool sent = zmq_send(c->dealer, data, size, ZMQ_DONTWAIT) >= 0;
    if (!sent && share::zmqShutDown(zmq_errno())) c->gone = true;
    // The send took the socket's commands, the one saying a frame arrived among them: the wait no longer
    // sees it on the descriptor, so it is told here.
    if (!c->gone.load() && sFrameWaiting(c)) sKick(c);
    return sent;
}

// The length of the first packet of a block (the whole rest when it is no packet).
size_t sFirstPacket(const uint8_t* data, size_t count) {
    if (count >= 2 && data[1] <= aMAX_PACKET_DATA && size_t{data[1]} + 2 <= count) return size_t{data[1]} + 2;
    return count;
}

// The event number of one monitor message (its first frame: 16-bit event, 32-bit value); 0 for none.
uint16_t sEventOf(zmsg_t* msg) {
    zframe_t* f = msg ? zmsg_first(msg) : nullptr;
    if (!f || zframe_size(f) < sizeof(uint16_t)) return 0;
    uint16_t event = 0;
    std::memcpy(&event, zframe_data(f), sizeof event);
    return event;
}

// Every connection event waiting on the monitor: the frontend is connected from a completed handshake to
// the next disconnection. One DEALER has one connection, so the last event says how it stands. The
// reading side only.
void sTakeEvents(sClient* c) {
    if (c->gone.load()) return;
    while (zmsg_t* msg = zmsg_recv_nowait(c->monitor)) {
        const uint16_t event = sEventOf(msg);
        zmsg_destroy(&msg);
        if (event == ZMQ_EVENT_HANDSHAKE_SUCCEEDED) c->connected = true;
        if (event == ZMQ_EVENT_DISCONNECTED) c->connected = false;
    }
    if (share::zmqShutDown(zmq_errno())) c->gone = true;
}

// Waits up to kConnectWaitMs until the frontend has a live connection, so that the first requests are not
// lost while it is still being made (a server that is not there yet is not waited for any longer). The
// maker only, before anyone else can use the socket.
bool sAwaitConnection(zsock_t* frontend) {
    zmq_pollitem_t item{zsock_resolve(frontend), 0, ZMQ_POLLOUT, 0};
    return zmq_poll(&item, 1, kConnectWaitMs) > 0;
}

void sFree(sClient* c) {
    if (!c) return;
    if (c->monitor && c->frontend) zmq_socket_monitor(zsock_resolve(c->frontend), nullptr, 0);
    zsock_destroy(&c->monitor);
    zsock_destroy(&c->frontend);
    if (c->kickFd >= 0) close(c->kickFd);
    delete c;
}

// ---- kind operations ----

// The next byte of the frames received, never waiting. aErrNotReady when none is there; lostResult when
// none is there and the connection is down (what arrived before it went is still delivered first).
aErr sNextByte(sClient* c, uint8_t* byte, aErr lostResult) {
    while (!c->hasCurrent) {
        if (c->gone.load()) return aErrIO;
        // The connection is looked at before the read, so nothing that arrived before it went is lost.
        sTakeEvents(c);
        const bool connected = c->connected.load();
        int n = -1;
        {
            std::lock_guard<std::mutex> socket(c->socketLock);
            n = zmq_msg_recv(&c->current, c->dealer, ZMQ_DONTWAIT);
            if (n < 0 && share::zmqShutDown(zmq_errno())) c->gone = true;
        }
        if (n < 0) return c->gone.load() ? aErrIO : connected ? aErrNotReady : lostResult;
        c->position = 0;
        c->hasCurrent = n > 0; // an empty frame carries nothing
    }
    *byte = static_cast<const uint8_t*>(zmq_msg_data(&c->current))[c->position++];
    if (c->position >= zmq_msg_size(&c->current)) c->hasCurrent = false;
    return aErrNone;
}

aErr sGet(uint8_t* byte, void* ref) {
    sClient* c = static_cast<sClient*>(ref);
    if (!c || !byte) return aErrParam;
    return sNextByte(c, byte, aErrIO);
}

// The read that never waits, for a caller reading for itself: a lost connection is the get's to report.
aErr sTryGet(uint8_t* byte, void* ref) {
    sClient* c = static_cast<sClient*>(ref);
    if (!c || !byte) return aErrParam;
    return sNextByte(c, byte, aErrBusy);
}

aErr sPut(const uint8_t*, void*) {
    return aErrUnimplemented; // written in whole packets only
}

// The writer thread's write. The server takes exactly one packet per frame: a block of pooled packets is
// sent packet by packet. Frames the server cannot take now are lost, as a request the server could not
// serve is (its caller's wait for the reply ends in its own time-out).
aErr sWrite(const uint8_t* data, size_t count, void* ref) {
    sClient* c = static_cast<sClient*>(ref);
    if (!c || !c->frontend) return aErrParam;
    if (!data) return aErrNone;
    std::lock_guard<std::mutex> socket(c->socketLock);
    for (size_t at = 0; at < count;) {
        const size_t size = sFirstPacket(data + at, count - at);
        sSendLocked(c, data + at, size);
        at += size;
    }
    return aErrNone;
}

// A caller's write of one packet on its own thread: only when nobody else is on the socket at this moment
// and the socket takes the frame at once; aErrNotReady (nothing sent) leaves it to the writer thread.
aErr sTryWrite(const uint8_t* data, size_t count, void* ref) {
    sClient* c = static_cast<sClient*>(ref);
    if (!c || !c->frontend || (!data && count)) return aErrParam;
    if (count == 0) return aErrNone;
    if (sFirstPacket(data, count) != count) return aErrMode; // several packets: the writer splits them
    std::unique_lock<std::mutex> socket(c->socketLock, std::try_to_lock);
    if (!socket.owns_lock()) return aErrNotReady;
    return sSendLocked(c, data, count) ? aErrNone : aErrNotReady;
}

// Waits until a frame may be readable, the stream's waits are cut short, or the time is up. Every wake-up
// comes from the DEALER, its monitor or a kick: nothing here looks again on a timer.
aErr sWait(uint32_t timeoutMs, void* ref) {
    sClient* c = static_cast<sClient*>(ref);
    if (!c) return aErrParam;
    // A frame being read, a lost connection or a shut-down ZeroMQ: for the read to deliver or report.
    if (c->hasCurrent || !c->connected.load() || c->gone.load()) return aErrNone;
    {
        std::lock_guard<std::mutex> socket(c->socketLock);
        if (sFrameWaiting(c)) return aErrNone;
    }
    int events = 0;
    size_t size = sizeof events;
    if (zmq_getsockopt(zsock_resolve(c->monitor), ZMQ_EVENTS, &events, &size) == 0 && (events & ZMQ_POLLIN)) {
        return aErrNone; // a connection event: the read takes it
    }
    int64_t waitMs = timeoutMs;
    const int64_t until = c->waitUntilNs.load();
    if (until != INT64_MAX) {
        const int64_t left = until - sSteadyNs();
        if (left <= 0) return aErrTimeout;
        const int64_t leftMs = (left + 999999) / 1000000;
        if (leftMs < waitMs) waitMs = leftMs;
    }
    pollfd fds[3] = {{c->dealerFd, POLLIN, 0}, {c->monitorFd, POLLIN, 0}, {c->kickFd, POLLIN, 0}};
    const int rc = poll(fds, 3, static_cast<int>(waitMs));
    if (rc < 0) return errno == EINTR ? aErrNone : aErrIO; // a signal: a wait may always end early
    if (fds[2].revents & POLLIN) {
        uint64_t drained = 0;
        (void)!read(c->kickFd, &drained, sizeof drained);
    }
    if (c->waitUntilNs.load() != INT64_MAX && sSteadyNs() >= c->waitUntilNs.load()) return aErrTimeout;
    return rc > 0 ? aErrNone : aErrTimeout;
}

// A stopping link cuts every wait short from now on (until max lifts that again); a wait in progress is
// woken to see it.
void sLimit(std::chrono::steady_clock::time_point until, void* ref) {
    sClient* c = static_cast<sClient*>(ref);
    if (!c) return;
    const int64_t ns = until == std::chrono::steady_clock::time_point::max()
                           ? INT64_MAX
                           : std::chrono::duration_cast<std::chrono::nanoseconds>(until.time_since_epoch()).count();
    c->waitUntilNs = ns;
    sKick(c);
}

aErr sDelete(void* ref) {
    sClient* c = static_cast<sClient*>(ref);
    if (!c || !c->frontend) return aErrIO;
    sFree(c);
    return aErrNone;
}

} // namespace

aErr aStream_CreateClient(uint32_t address, uint16_t port, aStream** stream) {
    if (!stream) return aErrParam;
    *stream = nullptr;
    share::startCzmq();
    sClient* c = new (std::nothrow) sClient;
    if (!c) return aErrMemory;
    aErr r = aErrNone;
    char text[plat::kIPv4TextSize];
    size_t dealerFdSize = sizeof c->dealerFd;
    size_t monitorFdSize = sizeof c->monitorFd;
    if ((c->kickFd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) < 0) {
        r = aErrResource;
    } else if (!(c->frontend = zsock_new(ZMQ_DEALER))) {
        r = aErrMemory;
    } else {
        c->dealer = zsock_resolve(c->frontend);
        // Requests are queued only on a live connection: while the server is away they are lost rather
        // than delivered, stale, to a server that comes back.
        zsock_set_immediate(c->frontend, 1);
        zsock_set_linger(c->frontend, 0);
        zsock_set_heartbeat_ivl(c->frontend, kHeartbeatIvlMs);
        zsock_set_heartbeat_timeout(c->frontend, kHeartbeatTimeoutMs);
        // Watched from before the connect, so no event of the first connection is missed.
        const uint32_t n = sMonitorCount.fetch_add(1);
        char endpoint[64];
        std::snprintf(endpoint, sizeof endpoint, "inproc://orvex-client-monitor-%u-%p", n, static_cast<void*>(c));
        if (zmq_socket_monitor(c->dealer, endpoint, kMonitorEvents) != 0 || !(c->monitor = zsock_new(ZMQ_PAIR)) ||
            zsock_connect(c->monitor, "%s", endpoint) != 0 ||
            zmq_getsockopt(c->dealer, ZMQ_FD, &c->dealerFd, &dealerFdSize) != 0 ||
            zmq_getsockopt(zsock_resolve(c->monitor), ZMQ_FD, &c->monitorFd, &monitorFdSize) != 0) {
            r = aErrResource;
        } else if (!plat::ipv4ToText(address, text, sizeof text) ||
                   zsock_connect(c->frontend, "tcp://%s:%d", text, static_cast<int>(port)) != 0) {
            r = aErrConnection;
        } else {
            // A server not there yet is no failure: it may come later, and the link says so meanwhile.
            c->connected = sAwaitConnection(c->frontend);
        }
    }
    aStream* s = nullptr;
    if (r == aErrNone) {
        s = aStream_Create(sGet, sPut, sWrite, sDelete, c);
        if (!s || aStream_SetWaitProc(s, sWait) != aErrNone || stream::setWaitLimitProc(s, sLimit) != aErrNone ||
            stream::setTryWriteProc(s, sTryWrite) != aErrNone || stream::setTryGetProc(s, sTryGet) != aErrNone) {
            r = aErrResource;
        }
    }
    if (r != aErrNone) {
        if (s) {
            aStream_Destroy(&s); // its delete frees the record
        } else {
            sFree(c);
        }
        return r;
    }
    *stream = s;
    return aErrNone;
}

uint32_t aLink_CreateClient(uint32_t address, uint16_t port, uint32_t existingId) {
    if (existingId != 0) {
        link::linkEntryRef entry = link::sLookupEntryByID(existingId);
        if (!entry) return 0;
        link::sChangeUseCount(entry, 1);
        return existingId;
    }
    uint32_t id = link::sCreate2(address, port, _clientCount.fetch_add(1), kLinkTypeClient);
    if (id == 0) return 0;
    link::linkEntryRef entry = link::sLookupEntryByID(id);
    aStream* stream = nullptr;
    if (!entry || aStream_CreateClient(address, port, &stream) != aErrNone) {
        aLink_Destroy(&id);
        return 0;
    }
    if (aLink_Init(id, stream) != id) {
        if (entry->link.stream != stream) aStream_Destroy(&stream);
        aLink_Destroy(&id);
        return 0;
    }
    // Its stream's waits end when something arrives or the link stops, so its threads sleep while idle.
    entry->link.sleepsWhenIdle = true;
    // Held before the start, so that a failed start is torn down by the one destroy below.
    link::sChangeUseCount(entry, 1);
    if (aLink_Start(id) != aErrNone) {
        aLink_Destroy(&id);
        return 0;
    }
    return id;
}
