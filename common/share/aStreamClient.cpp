// The client stream, whose bytes travel to and from a sharing server, and the
// client link on it. A client task owns the socket to the server, so that the
// link's reader and writer threads never touch it: the writer hands each
// packet to the task over the outgoing pair, the task hands each frame from
// the server to the reader over the incoming pair.
//
// A server that goes away (its process ends, its host falls silent) is noticed:
// the task watches the frontend's connection through a socket monitor, and
// ZeroMQ's own heartbeats (ZMTP pings, which every peer of ours answers without
// a change to the frames) close a connection whose peer stopped answering. While
// no connection is up, a read with nothing left to deliver answers aErrIO, so the
// link reports an I/O error; once ZeroMQ has connected again (a server back at the
// same address and port) reads go on and the link resynchronises by itself.
//
// Who owns what: the client task owns the frontend and the connected side of
// both pairs; the link's writer thread owns the outgoing pair's bound side;
// the reader thread owns the incoming pair's bound side, the poller over it
// and the frame being read. The stream's maker and its delete run while the
// link's threads are not running.
#include <zmq.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <new>

#include "aShare.h"
#include "aTime.h"
#include "common/link/link_internal.h"
#include "common/share/share_internal.h"
#include "platform/net.h"
#include "platform/udp.h"

using namespace orvex;

namespace {

constexpr int kTaskPollMs = 1000;
constexpr int kPassMax = 64;       // frames the task moves in one direction per pass
constexpr int kSendAttempts = 100; // tries, 1 ms apart, to pass a frame on to a pair that is full
constexpr uint32_t kSendPauseMs = 1;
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
    zsock_t* frontend = nullptr;        // client task
    zsock_t* monitor = nullptr;         // client task: the frontend's connection events
    std::atomic<bool> connected{false}; // written by the client task (the maker before it runs); read by the reader
    uint16_t outPort = 0;               // set at creation (0 over inproc)
    zsock_t* outBound = nullptr;        // the link's writer thread
    zsock_t* outConnected = nullptr;    // client task
    uint16_t inPort = 0;                // set at creation (0 over inproc)
    zsock_t* inBound = nullptr;         // the link's reader thread
    zsock_t* inConnected = nullptr;     // client task
    zactor_t* task = nullptr;           // the stream's maker and its delete
    zpoller_t* poller = nullptr;        // the link's reader thread
    zframe_t* current = nullptr;        // the link's reader thread: the frame being read
    size_t position = 0;                // the link's reader thread: next byte of current
    std::atomic<bool> taskEnded{false}; // set by the client task as it returns
};

// Sends a frame without waiting, trying again 1 ms later while the pair is full; the frame is released in
// every case.
void sPassOn(zframe_t** frame, zsock_t* to, int attempts) {
    for (int i = 0; i < attempts; ++i) {
        if (zframe_send(frame, to, ZFRAME_DONTWAIT) == 0) return;
        if (zmq_errno() != EAGAIN) break;
        if (i + 1 < attempts) aTime_MSSleep(kSendPauseMs);
    }
    zframe_destroy(frame);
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
// the next disconnection. One DEALER has one connection, so the last event says how it stands.
void sTakeEvents(sClient* c) {
    while (zmsg_t* msg = zmsg_recv_nowait(c->monitor)) {
        const uint16_t event = sEventOf(msg);
        zmsg_destroy(&msg);
        if (event == ZMQ_EVENT_HANDSHAKE_SUCCEEDED) c->connected = true;
        if (event == ZMQ_EVENT_DISCONNECTED) c->connected = false;
    }
}

void sClientTask(zsock_t* pipe, void* arg) {
    sClient* c = static_cast<sClient*>(arg);
    zsock_signal(pipe, 0);
    zmq_pollitem_t items[4] = {};
    items[0].socket = zsock_resolve(pipe);
    items[1].socket = zsock_resolve(c->frontend);
    items[2].socket = zsock_resolve(c->outConnected);
    items[3].socket = zsock_resolve(c->monitor);
    for (auto& item : items) item.events = ZMQ_POLLIN;
    zsock_signal(pipe, 0); // ready
    for (;;) {
        const int rc = zmq_poll(items, 4, kTaskPollMs);
        if (rc < 0) {
            if (zmq_errno() == EINTR) continue;
            if (share::zmqShutDown(zmq_errno())) share::parkAfterShutdown(&c->taskEnded);
            break;
        }
        if (items[0].revents & ZMQ_POLLIN) break; // any word from the owner ends the task
        if (items[1].revents & ZMQ_POLLIN) {
            for (int i = 0; i < kPassMax; ++i) {
                zframe_t* f = zframe_recv_nowait(c->frontend);
                if (!f) break;
                sPassOn(&f, c->inConnected, kSendAttempts);
            }
        }
        if (items[2].revents & ZMQ_POLLIN) {
            for (int i = 0; i < kPassMax; ++i) {
                zframe_t* f = zframe_recv_nowait(c->outConnected);
                if (!f) break;
                sPassOn(&f, c->frontend, 1); // a server that cannot take it now does not get it
            }
        }
        if (items[3].revents & ZMQ_POLLIN) sTakeEvents(c);
    }
    share::markEnded(&c->taskEnded);
}

// Waits up to kConnectWaitMs until the frontend has a live connection, so that the first requests are not
// lost while it is still being made (a server that is not there yet is not waited for any longer).
bool sAwaitConnection(zsock_t* frontend) {
    zmq_pollitem_t item{zsock_resolve(frontend), 0, ZMQ_POLLOUT, 0};
    return zmq_poll(&item, 1, kConnectWaitMs) > 0;
}

void sFree(sClient* c) {
    if (!c) return;
    share::stopActor(&c->task, &c->taskEnded);
    zpoller_destroy(&c->poller);
    if (c->monitor && c->frontend) zmq_socket_monitor(zsock_resolve(c->frontend), nullptr, 0);
    zsock_destroy(&c->monitor);
    zsock_destroy(&c->frontend);
    zsock_destroy(&c->outBound);
    zsock_destroy(&c->outConnected);
    zsock_destroy(&c->inBound);
    zsock_destroy(&c->inConnected);
    zframe_destroy(&c->current);
    delete c;
}

// ---- kind operations ----

aErr sGet(uint8_t* byte, void* ref) {
    sClient* c = static_cast<sClient*>(ref);
    if (!c || !byte) return aErrParam;
    while (!c->current) {
        // Read before the connection is looked at, so what arrived before it went is still delivered.
        const bool connected = c->connected.load();
        // Never waits here: the link's reader waits in sWait between reads.
        c->current = zframe_recv_nowait(c->inBound);
        if (!c->current) return connected ? aErrNotReady : aErrIO;
        c->position = 0;
        if (zframe_size(c->current) == 0) zframe_destroy(&c->current); // an empty frame carries nothing
    }
    *byte = zframe_data(c->current)[c->position++];
    if (c->position >= zframe_size(c->current)) zframe_destroy(&c->current);
    return aErrNone;
}

aErr sPut(const uint8_t*, void*) {
    return aErrUnimplemented; // written in whole packets only
}

aErr sWrite(const uint8_t* data, size_t count, void* ref) {
    sClient* c = static_cast<sClient*>(ref);
    if (!c || !c->frontend) return aErrParam;
    if (!data) return aErrNone;
    // The server takes exactly one packet per frame: a block of pooled packets is sent packet by packet.
    size_t at = 0;
    while (at < count) {
        size_t size = count - at;
        if (size >= 2 && data[at + 1] <= aMAX_PACKET_DATA && size_t{data[at + 1]} + 2 <= size) {
            size = size_t{data[at + 1]} + 2;
        }
        zframe_t* f = zframe_new(data + at, size);
        if (f) sPassOn(&f, c->outBound, kSendAttempts);
        at += size;
    }
    return aErrNone;
}

aErr sWait(uint32_t timeoutMs, void* ref) {
    sClient* c = static_cast<sClient*>(ref);
    if (!c) return aErrParam;
    if (c->current || !c->connected.load()) return aErrNone; // a lost connection is for the read to report
    return zpoller_wait(c->poller, static_cast<int>(timeoutMs)) ? aErrNone : aErrTimeout;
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
    if (!share::makePair(&c->outBound, &c->outConnected, &c->outPort) ||
        !share::makePair(&c->inBound, &c->inConnected, &c->inPort)) {
        r = aErrConnection;
    } else if (!(c->frontend = zsock_new(ZMQ_DEALER))) {
        r = aErrMemory;
    } else {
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
        if (zmq_socket_monitor(zsock_resolve(c->frontend), endpoint, kMonitorEvents) != 0 ||
            !(c->monitor = zsock_new(ZMQ_PAIR)) || zsock_connect(c->monitor, "%s", endpoint) != 0) {
            r = aErrResource;
        } else if (!plat::ipv4ToText(address, text, sizeof text) ||
                   zsock_connect(c->frontend, "tcp://%s:%d", text, static_cast<int>(port)) != 0) {
            r = aErrConnection;
        } else if (!(c->poller = zpoller_new(c->inBound, nullptr))) {
            r = aErrMemory;
        } else {
            // A server not there yet is no failure: it may come later, and the link says so meanwhile.
            c->connected = sAwaitConnection(c->frontend);
            if (!(c->task = zactor_new(sClientTask, c)) || zsock_wait(c->task) != 0) r = aErrResource;
        }
    }
    aStream* s = nullptr;
    if (r == aErrNone) {
        s = aStream_Create(sGet, sPut, sWrite, sDelete, c);
        if (!s || aStream_SetWaitProc(s, sWait) != aErrNone) r = aErrResource;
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
    // Held before the start, so that a failed start is torn down by the one destroy below.
    link::sChangeUseCount(entry, 1);
    if (aLink_Start(id) != aErrNone) {
        aLink_Destroy(&id);
        return 0;
    }
    return id;
}
