// The sharing server: one task that talks to the clients on a ZeroMQ ROUTER
// and serves their requests to the served link one at a time on its own
// thread (writing each to the link and waiting for its reply itself), a
// packet filter on the served link's reader that passes stream packets and
// the module's other unasked packets to that task, and a discovery beacon
// that answers with the server's link specifier. aLink_CreateServer wraps a
// link in a server and hands back a client link to it.
//
// Who owns what: the server task owns the frontend, the bound side of the
// streaming pair, the beacon and every list (BrokerCore), and, for the length
// of a request, the served link's in-queue; the filter (run by the served
// link's reader thread under the link's filter lock) owns the connected side
// of the streaming pair. They share nothing else but the atomics named below;
// the caller's thread makes and destroys everything while the task is not
// running.
#include <zmq.h>

#include <atomic>
#include <cstring>
#include <new>

#include "aLink.h"
#include "aNetInterface.h"
#include "aPacketFifo.h"
#include "aShare.h"
#include "aTime.h"
#include "aUEI.h"
#include "common/core/protocol.h"
#include "common/link/link_internal.h"
#include "common/share/share_internal.h"
#include "platform/net.h"
#include "platform/udp.h"

using namespace orvex;

namespace {

constexpr uint32_t kLoopbackNet = 0x0100007Fu; // 127.0.0.1 in network byte order
constexpr int kPollMs = 1000;                  // longest wait of a task between looks at its pipe
// Reply waits are cut into slices: between them stream packets go out, and a stop or a lost connection is seen.
constexpr uint32_t kReplySliceMs = 5;
constexpr int kLeftoverLookMs = 20;         // after a request, when the server task looks at the in-queue again
constexpr size_t kReplyChainMax = 4096;     // chunks of one chained reply passed on at most
constexpr uint32_t kPublishPeriodMs = 2000; // how long the beacon answers after a request
constexpr size_t kStreamFrameMax = 4096;    // bytes of stream packets in one frame to the clients
constexpr int kStreamPairHwm = 100000;      // stream packets the filter may queue for the broker
constexpr int kInterfacesMax = 50;
constexpr int kDeviceInfoAttempts = 5;
constexpr uint32_t kDeviceInfoPauseMs = 10;
constexpr uint32_t kQueryWaitMs = 1000;
constexpr int kFlushStatus = 5;                       // status of the signal that asks the broker to flush
constexpr int64_t kSignalBase = 0x7766554433221100LL; // CZMQ's signal frame, plus the status

std::atomic<bool> sTcpPairs{false};
std::atomic<uint32_t> sPairCount{0};

uint8_t sAcceptAll(const aPacket*, const void*) {
    return 1;
}

// A multipart message as byte vectors; empty for none.
std::vector<share::Bytes> sFramesOf(zmsg_t* msg) {
    std::vector<share::Bytes> frames;
    if (!msg) return frames;
    for (zframe_t* f = zmsg_first(msg); f; f = zmsg_next(msg)) {
        frames.emplace_back(zframe_data(f), zframe_data(f) + zframe_size(f));
    }
    return frames;
}

} // namespace

// ---- the record -----------------------------------------------------------------

struct orvex::share::aServer {
    link::linkRef served;    // set by createServer, then constant; keeps the served link's record alive
    uint32_t servedId = 0;   // set by createServer, then constant
    uint32_t servedType = 0; // set by createServer, then constant
    uint32_t serialNumber = 0;
    bool localOnly = true;                 // set by createServer, then constant
    uint32_t interfaceAddress = 0;         // set by create and start before the tasks run, then constant
    uint32_t ownAddress = kLoopbackNet;    // set by start before the tasks run, then constant
    std::atomic<uint8_t> model{0};         // written by getDeviceInfo's caller, read by the broker
    std::atomic<uint8_t> moduleAddress{0}; // written by getDeviceInfo's caller, read by the broker
    std::atomic<bool> stopping{false};     // set by destroyServer; read by the server task between waits
    std::atomic<bool> brokerEnded{false};  // set by the server task as it returns
    // Written by the server task: true while a request waits for its reply on the served link's in-queue; read
    // by the filter, which takes the module's other packets while it is false.
    std::atomic<bool> awaiting{false};

    zactor_t* broker = nullptr;            // the server task; made and destroyed by the caller's thread
    std::unique_ptr<share::Beacon> beacon; // made by start; used by the server task only; destroyed after it

    uint16_t frontendPort = 0;         // set by start, then constant
    zsock_t* frontend = nullptr;       // server task
    uint16_t streamingPort = 0;        // set by start, then constant (0 over inproc)
    zsock_t* streamingBound = nullptr; // server task
    // Inside the filter only, under the served link's filter lock: the served link's reader thread, or the
    // server task while it reads the link for a reply.
    zsock_t* streamingConnected = nullptr;
    bool filterInstalled = false; // caller's thread
};

using share::aServer;

void orvex::share::setTcpPairsForTest(bool tcp) {
    sTcpPairs = tcp;
}

bool orvex::share::makePair(zsock_t** bound, zsock_t** connected, uint16_t* port) {
    share::startCzmq();
    *bound = zsock_new(ZMQ_DEALER);
    *connected = zsock_new(ZMQ_DEALER);
    if (port) *port = 0;
    bool ok = *bound && *connected;
    if (ok && sTcpPairs) {
        const int p = zsock_bind(*bound, "tcp://127.0.0.1:*");
        ok = p > 0 && zsock_connect(*connected, "tcp://127.0.0.1:%d", p) == 0;
        if (ok && port) *port = static_cast<uint16_t>(p);
    } else if (ok) {
        // inproc endpoints need a unique name; the pair's number and the socket's address make one.
        const uint32_t n = sPairCount.fetch_add(1);
        ok = zsock_bind(*bound, "inproc://orvex-pair-%u-%p", n, static_cast<void*>(*bound)) == 0 &&
             zsock_connect(*connected, "inproc://orvex-pair-%u-%p", n, static_cast<void*>(*bound)) == 0;
    }
    if (!ok) {
        zsock_destroy(bound);
        zsock_destroy(connected);
    }
    return ok;
}

// ---- the packet filter on the served link's reader thread -------------------------

namespace {

bool sIsHeartbeat(const aPacket* p) {
    return p->dataSize == 2 && p->data[0] == 0;
}

// Stream packets go to the server task, which gathers whatever has arrived into frames for the subscribers;
// they never reach the served link's in-queue, where they would be taken for replies. So does every other
// packet that comes while no request waits for its reply (the module's own: an action's result, a value it
// sends unasked, a late reply), for the server task to pass on or drop. Heartbeats stay with the link, which
// answers them.
uint8_t sServerFilter(const aPacket* packet, const void* ref) {
    const aServer* server = static_cast<const aServer*>(ref);
    if (!server || sIsHeartbeat(packet)) return 0;
    if (!aUEI_isStreamPacket(packet) && server->awaiting.load(std::memory_order_acquire)) return 0;
    uint8_t bytes[aMAX_PACKET_BYTES];
    uint64_t n = 0;
    if (aPacket_GetBytes(packet, bytes, sizeof bytes, &n) == aErrNone && server->streamingConnected) {
        zframe_t* frame = zframe_new(bytes, static_cast<size_t>(n));
        // Never waits: a packet the server task cannot take now is lost.
        if (frame && zframe_send(&frame, server->streamingConnected, ZFRAME_DONTWAIT) != 0) zframe_destroy(&frame);
    }
    return 1;
}

// ---- the server task ---------------------------------------------------------------------

struct sBroker {
    explicit sBroker(aServer* s) : server(s) {}
    aServer* server;
    share::BrokerCore core;
    bool publishing = false;
    uint32_t publishTime = 0;
    zframe_t* heldStream = nullptr; // a stream packet that did not fit into the last frame
    bool lookAgainSoon = false;     // a request just ended: a packet of the module may still be on its way in
};

// Sends [identity, frame] to one client without waiting; false when the client is gone.
bool sSendTo(zsock_t* frontend, const std::string& identity, const uint8_t* data, size_t size) {
    zmsg_t* msg = zmsg_new();
    if (!msg) return true;
    zmsg_addmem(msg, identity.data(), identity.size());
    zmsg_addmem(msg, data, size);
    if (zmsg_send(&msg, frontend) == 0) return true;
    const bool gone = zmq_errno() == EHOSTUNREACH;
    zmsg_destroy(&msg);
    return !gone;
}

// A packet of the module that answers no request in flight: to the client it belongs to, to every client, or,
// for the late reply of a request given up on, to nobody.
void sPassUnasked(sBroker* b, const share::Bytes& frame) {
    for (const std::string& id : b->core.unaskedTargets(frame, aTime_GetMSTicks())) {
        if (!sSendTo(b->server->frontend, id, frame.data(), frame.size())) b->core.removeClient(id);
    }
}

void sPassUnasked(sBroker* b, const aPacket* packet) {
    sPassUnasked(b, share::frameOfPacket(packet));
}

// Sends the stream batch to every subscriber.
void sSendBatch(sBroker* b, const uint8_t* batch, size_t fill) {
    if (fill == 0) return;
    const std::vector<std::string> subscribers = b->core.subscribers();
    for (const std::string& id : subscribers) {
        if (!sSendTo(b->server->frontend, id, batch, fill)) b->core.removeClient(id);
    }
}

// Whatever the filter has passed on: stream packets gathered into frames of at most 4096 bytes for every
// subscriber; the module's other packets each on its own way, in the order they came.
void sFanOut(sBroker* b) {
    aServer* server = b->server;
    uint8_t batch[kStreamFrameMax];
    size_t fill = 0;
    for (;;) {
        zframe_t* f = b->heldStream;
        b->heldStream = nullptr;
        if (!f) f = zframe_recv_nowait(server->streamingBound);
        if (!f) break;
        const size_t size = zframe_size(f);
        aPacket* p = share::packetFromFrame(zframe_data(f), size);
        if (!p || size > kStreamFrameMax) {
            aPacket_Destroy(&p);
            zframe_destroy(&f);
            continue;
        }
        const bool stream = aUEI_isStreamPacket(p);
        aPacket_Destroy(&p);
        if (!stream) {
            // Samples that came before it go first.
            sSendBatch(b, batch, fill);
            fill = 0;
            sPassUnasked(b, share::Bytes(zframe_data(f), zframe_data(f) + size));
            zframe_destroy(&f);
            continue;
        }
        if (fill + size > kStreamFrameMax) {
            b->heldStream = f;
            break;
        }
        std::memcpy(batch + fill, zframe_data(f), size);
        fill += size;
        zframe_destroy(&f);
    }
    sSendBatch(b, batch, fill);
}

// Packets left on the served link's in-queue (one that came just as a request ended, before the filter saw
// that none waited any more): passed on as the module's own.
void sTakeLeftovers(sBroker* b) {
    const uint64_t in = b->server->served->inFifo.load();
    for (aPacket* p = aPacketFifo_Get(in); p; p = aPacketFifo_Get(in)) {
        sPassUnasked(b, p);
        aPacket_Destroy(&p);
    }
}

// Up to a bounded number of client messages per pass, so that the other sockets get their turn.
void sHandleClients(sBroker* b) {
    for (int i = 0; i < 64; ++i) {
        zmsg_t* msg = zmsg_recv_nowait(b->server->frontend);
        if (!msg) return;
        b->core.clientMessage(sFramesOf(msg));
        zmsg_destroy(&msg);
    }
}

// True when no reply is awaited for the packet: a route packet, or an inner chunk of a byte-sequence write.
bool sExpectsNoReply(const aPacket* p) {
    if (p->address == kLinkRouteAddress) return true;
    return aUEI_isUEIPayload(p) && aUEI_getBytesFullPacket(p) && aUEI_getBytesContinue(p);
}

// True when reply can answer request. A UEI request is answered by a UEI packet carrying its command,
// option and index (the flags aside); anything else (a late reply to an earlier request) is not its
// answer. Other requests take what comes.
bool sAnswers(const aPacket* request, const aPacket* reply) {
    if (!aUEI_isUEIPayload(request) || request->dataSize < 3) return true;
    return aUEI_isUEIPayload(reply) && reply->dataSize >= 3 && reply->data[0] == request->data[0] &&
           (reply->data[1] & core::kUeiOptionMask) == (request->data[1] & core::kUeiOptionMask) &&
           (reply->data[2] & core::kUeiIndexMask) == (request->data[2] & core::kUeiIndexMask);
}

// The next packet on the in-queue that answers request, waiting until the tick deadline (at most
// kJobLifeMs: the request's client waits no longer); null when none came, the served link stopped running or
// the server stops. The wait is cut into slices, between which the clients' messages are taken in and the
// stream packets that came meanwhile go out; packets that do not answer the request are passed on as the
// module's own.
aPacket* sAwaitReply(sBroker* b, const aPacket* request, uint32_t deadline) {
    aServer* server = b->server;
    for (;;) {
        const uint32_t now = aTime_GetMSTicks();
        if (static_cast<int32_t>(deadline - now) <= 0 || server->stopping) return nullptr;
        uint32_t left = deadline - now;
        if (left > share::kJobLifeMs) left = share::kJobLifeMs;
        // The link's caller-reads path: this thread reads the module's bytes itself while the reply is due, so
        // the reply wakes it with no hand-off through the link's reader.
        aPacket* p =
            aLink_AwaitFirst(server->servedId, sAcceptAll, nullptr, left < kReplySliceMs ? left : kReplySliceMs);
        if (!p) {
            // Client messages are taken in meanwhile, as they come: each is dated on arrival, so one that has
            // waited for its turn past its client's wait is dropped unsent, and the others keep their turns.
            sHandleClients(b);
            sFanOut(b);
            if (server->served->state.load() != kLinkStatusRunning) return nullptr;
            continue;
        }
        if (sAnswers(request, p)) return p;
        sPassUnasked(b, p);
        aPacket_Destroy(&p);
    }
}

// The answer a module that is not there gives a UEI request: an error reply carrying aErrNotReady, as the
// module itself would carry an error (the request's command, its option code with the reply's flags, its
// index with the error bit). Null for a packet that is not a UEI request.
aPacket* sNotReadyReply(const aPacket* request) {
    if (!aUEI_isUEIPayload(request) || request->dataSize < 3) return nullptr;
    const uint8_t flags = request->data[1] & core::kUeiOptionFlags;
    if (flags != core::kUeiOptionRead && flags != core::kUeiOptionWrite) return nullptr;
    const uint8_t code = request->data[1] & core::kUeiOptionMask;
    const uint8_t data[4] = {
        request->data[0],
        static_cast<uint8_t>(flags == core::kUeiOptionRead ? code : code | core::kUeiOptionWriteReply),
        static_cast<uint8_t>((request->data[2] & core::kUeiIndexMask) | core::kUeiSpecifierError), aErrNotReady};
    return aPacket_CreateWithData(request->address, sizeof data, data);
}

// Sends the replies of the request in flight to its client (nothing, and the request ends, for none).
void sAnswer(sBroker* b, uint8_t command, const std::vector<aPacket*>& replies) {
    std::vector<share::Bytes> frames;
    frames.reserve(replies.size() + 1);
    frames.push_back({command, static_cast<uint8_t>(replies.size() >> 8), static_cast<uint8_t>(replies.size())});
    for (const aPacket* p : replies) frames.push_back(share::frameOfPacket(p));
    std::string identity;
    std::vector<share::Bytes> out;
    b->core.syncAnswer(frames, &identity, &out);
    for (const share::Bytes& r : out) {
        if (!sSendTo(b->server->frontend, identity, r.data(), r.size())) {
            b->core.removeClient(identity);
            break;
        }
    }
}

// One request to the module (one or more packets), on the server task's own thread: written to the served
// link (by this thread when the link can take it at once), its reply awaited and sent back to its client.
void sServeJob(sBroker* b, const share::BrokerJob& job) {
    aServer* server = b->server;
    std::vector<aPacket*> packets;
    for (const share::Bytes& f : job.packets) {
        aPacket* p = share::packetFromFrame(f.data(), f.size());
        if (p) packets.push_back(p);
    }
    std::vector<aPacket*> replies;
    uint8_t command = share::SERVER_CMD_FORWARDED;
    const bool awaited = !packets.empty() && !sExpectsNoReply(packets.back());
    if (packets.empty()) {
        command = share::SERVER_CMD_DROPPED_PACKET;
    } else if (server->served->state.load() != kLinkStatusRunning) {
        // The module's connection is down (the link is connecting it again): nothing goes out, to reach the
        // module late, and a UEI request is told at once rather than left to time out.
        aPacket* notReady = awaited ? sNotReadyReply(packets.back()) : nullptr;
        if (notReady) replies.push_back(notReady);
        command = notReady ? share::SERVER_CMD_INCOMING_PACKETS : share::SERVER_CMD_DROPPED_PACKET;
    } else {
        // Whatever is still queued came before this request: not its answer.
        sTakeLeftovers(b);
        server->awaiting.store(awaited, std::memory_order_release);
        for (aPacket* p : packets) {
            if (aLink_PutPacket(server->servedId, p) != aErrNone) {
                command = share::SERVER_CMD_DROPPED_PACKET;
                break;
            }
        }
        if (command != share::SERVER_CMD_DROPPED_PACKET && awaited) {
            const aPacket* request = packets.back();
            while (replies.size() < kReplyChainMax) {
                aPacket* reply = sAwaitReply(b, request, job.deadline);
                if (!reply) break;
                replies.push_back(reply);
                // A chained reply (a byte sequence in chunks) goes on while its chunks say more follow.
                if (!(aUEI_isUEIPayload(reply) && aUEI_getBytesFullPacket(reply) && aUEI_getBytesContinue(reply))) {
                    break;
                }
            }
            if (replies.empty()) {
                b->core.requestUnanswered(job.packets.back(), aTime_GetMSTicks());
                // The connection dropped while the reply was due: the client is told so, as it would be had it
                // asked a moment later.
                aPacket* notReady =
                    server->served->state.load() != kLinkStatusRunning ? sNotReadyReply(request) : nullptr;
                if (notReady) replies.push_back(notReady);
            }
            command = replies.empty() ? share::SERVER_CMD_DROPPED_PACKET : share::SERVER_CMD_INCOMING_PACKETS;
        }
        server->awaiting.store(false, std::memory_order_release);
        b->lookAgainSoon = awaited;
    }
    sAnswer(b, command, replies);
    for (aPacket* p : replies) aPacket_Destroy(&p);
    for (aPacket* p : packets) aPacket_Destroy(&p);
}

void sFillAnswer(const aServer* server, linkSpec* answer) {
    std::memset(answer, 0, sizeof *answer);
    answer->type = server->servedType;
    answer->serialNumber = server->serialNumber;
    answer->moduleAddress = server->moduleAddress.load();
    answer->model = server->model.load();
    answer->t.ip.ipAddress = server->localOnly ? kLoopbackNet : server->ownAddress;
    answer->t.ip.ipPort = server->frontendPort;
}

void sAnswerDiscovery(sBroker* b) {
    aServer* server = b->server;
    std::string sender;
    std::vector<uint8_t> payload;
    while (server->beacon->receive(0, &sender, &payload)) {
        if (server->model.load() == 0) continue; // the module is not known yet
        if (payload.size() < share::kDiscoveryTopicLength ||
            std::memcmp(payload.data(), share::kDiscoveryTopic, share::kDiscoveryTopicLength) != 0) {
            continue;
        }
        uint32_t senderNet = 0;
        if (server->localOnly && (!plat::ipv4FromText(sender.c_str(), &senderNet) || senderNet != server->ownAddress)) {
            // A request from another host keeps a local-only server quiet for a period.
            b->publishing = true;
            b->publishTime = aTime_GetMSTicks();
        }
        if (!b->publishing) {
            linkSpec answer;
            sFillAnswer(server, &answer);
            server->beacon->publish(reinterpret_cast<const uint8_t*>(&answer), sizeof answer, share::kBeaconIntervalMs);
            b->publishTime = aTime_GetMSTicks();
            b->publishing = true;
        }
    }
}

// True for CZMQ's signal frame carrying status.
bool sIsSignal(zmsg_t* msg, int status) {
    if (!msg || zmsg_size(msg) != 1) return false;
    zframe_t* f = zmsg_first(msg);
    if (zframe_size(f) != sizeof(int64_t)) return false;
    int64_t v = 0;
    std::memcpy(&v, zframe_data(f), sizeof v);
    return v == kSignalBase + status;
}

// The server's one task: the clients' messages, the requests to the module one at a time (each served to its
// end on this thread), the stream packets and the module's own packets, and the beacon.
void sServerTask(zsock_t* pipe, void* arg) {
    sBroker b(static_cast<aServer*>(arg));
    aServer* server = b.server;
    zsock_signal(pipe, 0);
    zmq_pollitem_t items[4] = {};
    void* sockets[4] = {zsock_resolve(pipe), zsock_resolve(server->frontend), zsock_resolve(server->streamingBound),
                        server->beacon ? zsock_resolve(server->beacon->actor()) : nullptr};
    const int count = sockets[3] ? 4 : 3;
    for (int i = 0; i < count; ++i) {
        items[i].socket = sockets[i];
        items[i].events = ZMQ_POLLIN;
    }
    zsock_signal(pipe, 0); // ready
    for (;;) {
        // Requests waiting: only a look at the sockets before the next. A request just ended: a short wait,
        // after which a packet that slipped onto the in-queue meanwhile is passed on.
        const int timeout = b.core.queuedJobs() > 0 ? 0 : b.lookAgainSoon ? kLeftoverLookMs : kPollMs;
        const int rc = zmq_poll(items, count, timeout);
        if (rc < 0 && share::zmqShutDown(zmq_errno())) share::parkAfterShutdown(&server->brokerEnded);
        if (rc < 0 && zmq_errno() != EINTR) break;
        if (rc > 0) {
            if (items[0].revents & ZMQ_POLLIN) {
                zmsg_t* msg = zmsg_recv(pipe);
                const bool flush = sIsSignal(msg, kFlushStatus);
                zmsg_destroy(&msg);
                if (!flush) break;
                b.core.flush();
            }
            if (items[1].revents & ZMQ_POLLIN) sHandleClients(&b);
            if (items[2].revents & ZMQ_POLLIN) sFanOut(&b);
            if (count == 4 && (items[3].revents & ZMQ_POLLIN)) sAnswerDiscovery(&b);
        }
        if (rc == 0 && b.lookAgainSoon) {
            b.lookAgainSoon = false;
            sFanOut(&b);
            sTakeLeftovers(&b);
        }
        share::BrokerJob job;
        if (!server->stopping && b.core.nextJob(&job)) sServeJob(&b, job);
        if (b.publishing && aTime_GetMSTicks() - b.publishTime > kPublishPeriodMs) {
            server->beacon->silence();
            b.publishing = false;
        }
    }
    zframe_destroy(&b.heldStream);
    share::markEnded(&server->brokerEnded);
}

// ---- starting ---------------------------------------------------------------------------

// Makes sockets, beacon and tasks; false when anything could not be made (what was made stays for
// destroyServer).
bool sInitServer(aServer* server) {
    share::startCzmq();
    server->frontend = zsock_new(ZMQ_ROUTER);
    if (!server->frontend) return false;
    // A send to a client that has gone fails at once instead of vanishing, so the broker can forget it.
    zsock_set_router_mandatory(server->frontend, 1);
    zsock_set_linger(server->frontend, 0);

    uint32_t interfaces[kInterfacesMax];
    const uint32_t found = aDiscovery_GetIPv4Interfaces(interfaces, kInterfacesMax);
    char beaconText[32] = "127.0.0.1";
    bool named = false;
    if (!server->localOnly && found > 0) {
        if (server->interfaceAddress == 0 || server->interfaceAddress == kLoopbackNet) {
            server->interfaceAddress = interfaces[0];
        }
        named = aDiscovery_ConvertIPv4Interface(server->interfaceAddress, beaconText, sizeof beaconText) > 0;
    }
    if (!named) {
        server->ownAddress = kLoopbackNet;
        std::strcpy(beaconText, "127.0.0.1");
    }
    // A local-only server is reached on loopback whatever interface was asked for.
    if (server->localOnly) server->interfaceAddress = kLoopbackNet;

    if (zBeaconInterface_setAndLock(beaconText)) {
        server->beacon = share::Beacon::open(share::kBeaconPort);
        zBeaconInterface_unlock();
    }
    if (!server->beacon) return false;
    uint32_t reported = 0;
    if (named && plat::ipv4FromText(server->beacon->host().c_str(), &reported)) server->ownAddress = reported;
    server->beacon->subscribe(reinterpret_cast<const uint8_t*>(share::kDiscoveryTopic), share::kDiscoveryTopicLength);

    char address[plat::kIPv4TextSize] = "127.0.0.1";
    if (!server->localOnly) plat::ipv4ToText(server->interfaceAddress, address, sizeof address);
    const int port = zsock_bind(server->frontend, "tcp://%s:*", address);
    if (port <= 0) return false;
    server->frontendPort = static_cast<uint16_t>(port);
    zsock_set_sndtimeo(server->frontend, 0);

    if (!share::makePair(&server->streamingBound, &server->streamingConnected, &server->streamingPort)) return false;
    zsock_set_sndhwm(server->streamingConnected, kStreamPairHwm);
    zsock_set_rcvhwm(server->streamingBound, kStreamPairHwm);

    server->broker = zactor_new(sServerTask, server);
    if (!server->broker || zsock_wait(server->broker) != 0) return false;

    // The filter never waits and touches only its own socket (under the link's filter lock), so it may run on
    // this server's task while that reads the link for a reply.
    server->served->filterAnyReader = true;
    if (aLink_InstallUserPacketFilter(server->servedId, sServerFilter, server) != aErrNone) return false;
    server->filterInstalled = true;
    // Packets queued before the server existed must not be taken for replies.
    aLink_DrainPackets(server->servedId, sAcceptAll, nullptr);
    return true;
}

void sDestroyServer(void* server) {
    aServer* s = static_cast<aServer*>(server);
    share::destroyServer(&s);
}

} // namespace

// ---- the record's operations ----------------------------------------------------------------

aServer* orvex::share::createServer(uint32_t linkId, uint32_t interfaceAddress, bool localOnly) {
    link::linkEntryRef entry = link::sLookupEntryByID(linkId);
    if (!entry) return nullptr;
    uint32_t type = 0;
    switch (entry->type) {
        case kLinkTypeUSB: type = kLinkTypeClientUSB; break;
        case kLinkTypeTCPIP: type = kLinkTypeClientTCPIP; break;
        case kLinkTypeSerial: type = kLinkTypeClientSerial; break;
        default: return nullptr;
    }
    aServer* server = new (std::nothrow) aServer;
    if (!server) return nullptr;
    server->served = link::linkRef(entry, &entry->link);
    server->servedId = linkId;
    server->servedType = type;
    server->serialNumber = entry->ident0;
    server->localOnly = localOnly;
    server->interfaceAddress = interfaceAddress ? interfaceAddress : kLoopbackNet;
    return server;
}

aErr orvex::share::startServer(aServer* server) {
    if (!server) return aErrParam;
    return sInitServer(server) ? aErrNone : aErrResource;
}

aErr orvex::share::getServerPort(aServer* server, uint16_t* port) {
    if (!server || !port) return aErrParam;
    *port = server->frontendPort;
    return aErrNone;
}

aErr orvex::share::getServerInterface(aServer* server, uint32_t* interfaceAddress) {
    if (!server || !interfaceAddress) return aErrParam;
    *interfaceAddress = server->interfaceAddress;
    return aErrNone;
}

aErr orvex::share::setServerModel(aServer* server, uint8_t model) {
    if (!server) return aErrParam;
    server->model = model;
    return aErrNone;
}

aErr orvex::share::setServerModuleAddress(aServer* server, uint8_t address) {
    if (!server) return aErrParam;
    server->moduleAddress = address;
    return aErrNone;
}

aErr orvex::share::flushServer(aServer* server) {
    if (!server) return aErrParam;
    if (server->broker) zsock_signal(server->broker, kFlushStatus);
    return aErrNone;
}

aErr orvex::share::destroyServer(aServer** place) {
    if (!place || !*place) return aErrParam;
    aServer* server = *place;
    *place = nullptr;
    // The filter first (waiting for a call in progress), so nothing uses the streaming pair any more.
    if (server->filterInstalled) link::sClearUserFilter(server->served.get());
    server->served->filterAnyReader = false;
    server->stopping = true;
    share::stopActor(&server->broker, &server->brokerEnded);
    server->beacon.reset();
    zsock_destroy(&server->streamingBound);
    zsock_destroy(&server->streamingConnected);
    zsock_destroy(&server->frontend);
    delete server;
    return aErrNone;
}

bool orvex::share::serverAnswerForTest(aServer* server, linkSpec* answer) {
    if (!server || !answer) return false;
    sFillAnswer(server, answer);
    return true;
}

aServer* orvex::share::serverOfLinkForTest(uint32_t linkId) {
    return static_cast<aServer*>(link::sGetServer(link::sLookupEntryByID(linkId)));
}

// ---- the device information query ---------------------------------------------------------

aErr orvex::share::getModuleAddress(uint32_t linkId, uint8_t* address) {
    if (!address) return aErrParam;
    *address = 0;
    const uint8_t none = 0;
    aPacket* request = aPacket_CreateWithData(kLinkSyncAddress, 0, &none);
    if (!request) return aErrMemory;
    const aErr put = aLink_PutPacket(linkId, request);
    aPacket_Destroy(&request);
    if (put != aErrNone) return put;
    aPacket* reply = aLink_AwaitPacket(linkId, kQueryWaitMs);
    if (!reply) return aErrTimeout;
    const aErr r = reply->dataSize == 0 && reply->address != 0 ? aErrNone : aErrIO;
    if (r == aErrNone) *address = reply->address;
    aPacket_Destroy(&reply);
    return r;
}

aErr orvex::share::getModel(uint32_t linkId, uint8_t address, uint8_t* model) {
    if (!model) return aErrParam;
    *model = 0;
    const uint8_t read[3] = {core::kCmdSystem, core::kSystemOptionModel | core::kUeiOptionRead,
                             core::kUeiSpecifierHost};
    aPacket* request = aPacket_CreateWithData(address, sizeof read, read);
    if (!request) return aErrMemory;
    const aErr put = aLink_PutPacket(linkId, request);
    aPacket_Destroy(&request);
    if (put != aErrNone) return put;
    aPacket* reply = aLink_AwaitPacket(linkId, kQueryWaitMs);
    if (!reply) return aErrTimeout;
    const aErr r =
        reply->dataSize == core::kUeiLength8 && reply->address == address && reply->data[0] == core::kCmdSystem
            ? aErrNone
            : aErrIO;
    if (r == aErrNone) *model = reply->data[3];
    aPacket_Destroy(&reply);
    return r;
}

aErr orvex::share::getDeviceInfo(uint32_t clientId, aServer* server) {
    uint8_t address = 0;
    aErr r = getModuleAddress(clientId, &address);
    setServerModuleAddress(server, address);
    if (r == aErrNone) {
        uint8_t model = 0;
        r = getModel(clientId, address, &model);
        setServerModel(server, model);
    }
    if (r != aErrNone) flushServer(server);
    return r;
}

// ---- exported ---------------------------------------------------------------------------------

uint32_t aLink_CreateServer(uint32_t linkId, uint16_t* port, uint32_t* interfaceAddress, uint8_t localOnly) {
    if (!port || !interfaceAddress || linkId == 0) return 0;
    link::linkEntryRef entry = link::sLookupEntryByID(linkId);
    if (!entry) return 0;
    // A second server on one link would replace the first without stopping it.
    if (link::sGetServer(entry)) return 0;
    aServer* server = share::createServer(linkId, *interfaceAddress, localOnly != 0);
    if (!server) return 0;
    link::sSetServer(entry, server, sDestroyServer);
    uint16_t frontendPort = 0;
    uint32_t used = 0;
    if (share::startServer(server) != aErrNone || share::getServerPort(server, &frontendPort) != aErrNone ||
        share::getServerInterface(server, &used) != aErrNone) {
        return 0; // the record stays with the link and goes when the link is destroyed
    }
    *port = frontendPort;
    uint32_t client = aLink_CreateClient(used, frontendPort, 0);
    if (client == 0) return 0;
    for (int attempt = 0; attempt < kDeviceInfoAttempts; ++attempt) {
        if (share::getDeviceInfo(client, server) == aErrNone) {
            // Only now the client link takes over the caller's hold on the served link: after a failure
            // the caller still holds it and releases it itself.
            link::linkEntryRef clientEntry = link::sLookupEntryByID(client);
            if (!clientEntry) break;
            clientEntry->parentId = linkId;
            *interfaceAddress = used;
            return client;
        }
        aTime_MSSleep(kDeviceInfoPauseMs);
    }
    aLink_Destroy(&client);
    return 0;
}
