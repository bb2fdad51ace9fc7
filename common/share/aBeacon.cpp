// The one-time CZMQ set-up and the discovery beacon: CZMQ's zbeacon on a
// named interface, and on loopback a small beacon of our own with the same
// behaviour (zbeacon's interface list leaves loopback out, and its "*"
// broadcasts to the real network, which a local-only process must never do).
#include <zmq.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <mutex>
#include <thread>

#include "common/share/share_internal.h"
#include "platform/net.h"
#include "platform/udp.h"

using namespace orvex;

void orvex::share::startCzmq() {
    static std::once_flag once;
    std::call_once(once, [] {
        // Before any CZMQ object: with no handler CZMQ never installs its own
        // SIGINT/SIGTERM handlers, so the application's stay as they are.
        zsys_handler_set(nullptr);
        zsys_set_logstream(nullptr);
        zsys_set_logsystem(false);
        zsys_set_logsender(nullptr);
        zsys_init();
    });
}

void orvex::share::stopActor(zactor_t** actor, std::atomic<bool>* ended) {
    if (!actor || !*actor) return;
    zactor_destroy(actor);
    if (!ended) return;
    while (!ended->load(std::memory_order_acquire)) std::this_thread::yield();
}

bool orvex::share::zmqShutDown(int err) {
    return err == ETERM || err == ENOTSOCK;
}

void orvex::share::parkAfterShutdown(std::atomic<bool>* ended) {
    if (ended) markEnded(ended);
    for (;;) std::this_thread::sleep_for(std::chrono::hours(1));
}

namespace {

constexpr uint32_t kLoopbackBroadcast = 0xFFFFFF7Fu; // 127.255.255.255 in network byte order
constexpr uint32_t kLoopbackAddress = 0x0100007Fu;   // 127.0.0.1 in network byte order
constexpr char kLoopbackText[] = "127.0.0.1";

// True for an interface setting on the loopback network (127.x.x.x).
bool sIsLoopbackSetting(const char* setting) {
    uint32_t a = 0;
    return setting && plat::ipv4FromText(setting, &a) && (a & 0xFFu) == 127u;
}

// State of the loopback beacon actor: touched by its own thread only.
struct sLoopback {
    plat::BroadcastSocket sock;
    std::vector<uint8_t> transmit; // published payload; empty: silent
    uint32_t intervalMs = share::kBeaconIntervalMs;
    int64_t nextSend = 0; // zclock_mono() of the next publish
    bool subscribed = false;
    std::vector<uint8_t> filter; // prefix a payload must begin with
};

void sLoopbackSend(sLoopback* b) {
    if (b->transmit.empty() || b->sock.fd < 0) return;
    plat::broadcastSend(&b->sock, b->transmit.data(), b->transmit.size());
    b->nextSend = zclock_mono() + b->intervalMs;
}

// One beacon heard: passed to the owner as [sender address text, payload] when it is subscribed to, matches
// the prefix and is not our own payload.
void sLoopbackHear(sLoopback* b, zsock_t* pipe) {
    uint8_t buffer[share::kBeaconMaxPayload + 1];
    for (;;) {
        uint32_t sender = 0;
        const long n = plat::broadcastReceive(&b->sock, buffer, sizeof buffer, &sender);
        if (n < 0) return;
        const size_t size = static_cast<size_t>(n);
        if (!b->subscribed || size == 0 || size > share::kBeaconMaxPayload) continue;
        if (size < b->filter.size()) continue;
        if (!b->filter.empty() && std::memcmp(buffer, b->filter.data(), b->filter.size()) != 0) continue;
        if (size == b->transmit.size() && std::memcmp(buffer, b->transmit.data(), size) == 0) continue;
        char text[plat::kIPv4TextSize];
        if (!plat::ipv4ToText(sender, text, sizeof text)) continue;
        zstr_sendm(pipe, text);
        zframe_t* frame = zframe_new(buffer, size);
        if (frame) zframe_send(&frame, pipe, 0);
    }
}

// Handles one command from the owner; false for $TERM (or a broken pipe).
bool sLoopbackCommand(sLoopback* b, zsock_t* pipe) {
    zmsg_t* msg = zmsg_recv(pipe);
    if (!msg) return false;
    char* command = zmsg_popstr(msg);
    bool go = command != nullptr;
    if (!command) {
    } else if (streq(command, "$TERM")) {
        go = false;
    } else if (streq(command, "CONFIGURE")) {
        char* portText = zmsg_popstr(msg);
        const int port = portText ? atoi(portText) : 0;
        zstr_free(&portText);
        plat::broadcastClose(&b->sock);
        const bool ok =
            port > 0 && port < 65536 &&
            plat::broadcastOpen(&b->sock, kLoopbackBroadcast, kLoopbackAddress, static_cast<uint16_t>(port));
        zstr_send(pipe, ok ? kLoopbackText : "");
    } else if (streq(command, "PUBLISH")) {
        zframe_t* payload = zmsg_pop(msg);
        char* intervalText = zmsg_popstr(msg);
        const int interval = intervalText ? atoi(intervalText) : 0;
        zstr_free(&intervalText);
        if (payload && zframe_size(payload) > 0 && zframe_size(payload) <= share::kBeaconMaxPayload) {
            b->transmit.assign(zframe_data(payload), zframe_data(payload) + zframe_size(payload));
            b->intervalMs = interval > 0 ? static_cast<uint32_t>(interval) : share::kBeaconIntervalMs;
            sLoopbackSend(b);
        }
        zframe_destroy(&payload);
    } else if (streq(command, "SILENCE")) {
        b->transmit.clear();
    } else if (streq(command, "SUBSCRIBE")) {
        zframe_t* prefix = zmsg_pop(msg);
        b->subscribed = true;
        b->filter.clear();
        if (prefix) b->filter.assign(zframe_data(prefix), zframe_data(prefix) + zframe_size(prefix));
        zframe_destroy(&prefix);
    } else if (streq(command, "UNSUBSCRIBE")) {
        b->subscribed = false;
        b->filter.clear();
    }
    zstr_free(&command);
    zmsg_destroy(&msg);
    return go;
}

// The loopback beacon actor: the same commands and output as zbeacon. arg: the flag it sets as it ends.
void sLoopbackActor(zsock_t* pipe, void* arg) {
    sLoopback b;
    zsock_signal(pipe, 0);
    bool go = true;
    while (go) {
        zmq_pollitem_t items[2] = {};
        items[0].socket = zsock_resolve(pipe);
        items[0].events = ZMQ_POLLIN;
        int count = 1;
        if (b.sock.fd >= 0) {
            items[1].fd = b.sock.fd;
            items[1].events = ZMQ_POLLIN;
            count = 2;
        }
        long timeout = -1;
        if (!b.transmit.empty()) {
            const int64_t left = b.nextSend - zclock_mono();
            timeout = left > 0 ? static_cast<long>(left) : 0;
        }
        const int rc = zmq_poll(items, count, timeout);
        if (rc < 0 && share::zmqShutDown(zmq_errno())) share::parkAfterShutdown(static_cast<std::atomic<bool>*>(arg));
        if (rc < 0 && zmq_errno() != EINTR) break;
        if (rc > 0 && (items[0].revents & ZMQ_POLLIN)) go = sLoopbackCommand(&b, pipe);
        if (go && count == 2 && (items[1].revents & ZMQ_POLLIN)) sLoopbackHear(&b, pipe);
        if (go && !b.transmit.empty() && zclock_mono() >= b.nextSend) sLoopbackSend(&b);
    }
    plat::broadcastClose(&b.sock);
    share::markEnded(static_cast<std::atomic<bool>*>(arg));
}

} // namespace

std::unique_ptr<share::Beacon> orvex::share::Beacon::open(uint16_t port) {
    share::startCzmq();
    std::unique_ptr<Beacon> beacon(new (std::nothrow) Beacon);
    if (!beacon) return nullptr;
    beacon->loopback_ = sIsLoopbackSetting(zsys_interface());
    beacon->actor_ = beacon->loopback_ ? zactor_new(sLoopbackActor, &beacon->ended_) : zactor_new(zbeacon, nullptr);
    if (!beacon->actor_) return nullptr;
    // Replies never take longer than a moment; the bound keeps a wedged actor from wedging its owner.
    zsock_set_rcvtimeo(beacon->actor_, 2000);
    if (zsock_send(beacon->actor_, "si", "CONFIGURE", static_cast<int>(port)) != 0) return nullptr;
    char* host = zstr_recv(beacon->actor_);
    if (!host) return nullptr;
    beacon->host_ = host;
    zstr_free(&host);
    zsock_set_rcvtimeo(beacon->actor_, -1);
    if (beacon->host_.empty()) return nullptr; // no socket: nothing could be sent or heard
    return beacon;
}

orvex::share::Beacon::~Beacon() {
    if (!actor_) return;
    zstr_send(actor_, "SILENCE");
    zstr_send(actor_, "UNSUBSCRIBE");
    share::stopActor(&actor_, loopback_ ? &ended_ : nullptr);
}

bool orvex::share::Beacon::publish(const uint8_t* payload, size_t size, uint32_t intervalMs) {
    if (!actor_ || !payload || size == 0 || size > kBeaconMaxPayload) return false;
    return zsock_send(actor_, "sbi", "PUBLISH", payload, size, static_cast<int>(intervalMs)) == 0;
}

void orvex::share::Beacon::silence() {
    if (actor_) zstr_send(actor_, "SILENCE");
}

void orvex::share::Beacon::subscribe(const uint8_t* prefix, size_t size) {
    if (!actor_) return;
    static const uint8_t kNone = 0;
    zsock_send(actor_, "sb", "SUBSCRIBE", prefix ? prefix : &kNone, prefix ? size : 0);
}

void orvex::share::Beacon::unsubscribe() {
    if (actor_) zstr_send(actor_, "UNSUBSCRIBE");
}

bool orvex::share::Beacon::receive(uint32_t timeoutMs, std::string* sender, std::vector<uint8_t>* payload) {
    if (!actor_) return false;
    zpoller_t* poller = zpoller_new(actor_, nullptr);
    if (!poller) return false;
    void* ready = zpoller_wait(poller, static_cast<int>(timeoutMs));
    zpoller_destroy(&poller);
    if (!ready) return false;
    zmsg_t* msg = zmsg_recv(actor_);
    if (!msg) return false;
    char* from = zmsg_popstr(msg);
    zframe_t* body = zmsg_pop(msg);
    const bool ok = from && body;
    if (ok) {
        if (sender) *sender = from;
        if (payload) payload->assign(zframe_data(body), zframe_data(body) + zframe_size(body));
    }
    zstr_free(&from);
    zframe_destroy(&body);
    zmsg_destroy(&msg);
    return ok;
}
