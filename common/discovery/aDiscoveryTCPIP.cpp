// TCP/IP enumeration (type 2): one UDP request to the modules' multicast group
// on each interface, then the modules' answers to this host's reply port, each
// turned into a link specifier.
#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstring>
#include <deque>
#include <mutex>
#include <vector>

#include "aTime.h"
#include "common/discovery/discovery_internal.h"
#include "platform/udp.h"

using namespace orvex;

namespace {

constexpr uint32_t sLoopbackNet() {
    return 0x0100007Fu; // 127.0.0.1 in network byte order on this little-endian host
}

uint32_t sGroupNet() {
    uint32_t g;
    std::memcpy(&g, discovery::kTcpipGroup, sizeof g);
    return g;
}

uint32_t sLittle32(const uint8_t* p) {
    return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}

// Sends the request from a socket of its own; interfaceNet 0 leaves the outgoing interface to the kernel.
bool sSendRequest(uint32_t interfaceNet) {
    plat::Socket s = plat::kPlatSocketNone;
    if (plat::udpCreate(&s) != plat::kPlatSockOk) return false;
    bool ok = plat::udpSetReuseAddress(s, true) == plat::kPlatSockOk;
    if (ok && interfaceNet != 0) ok = plat::udpSetMulticastInterface(s, interfaceNet) == plat::kPlatSockOk;
    if (ok) {
        uint8_t request[discovery::kTcpipRequestSize] = {1};
        size_t sent = 0;
        ok = plat::udpSendTo(s, request, sizeof request, sGroupNet(), discovery::kTcpipRequestPort, &sent) ==
                 plat::kPlatSockOk &&
             sent == sizeof request;
    }
    plat::socketClose(s);
    return ok;
}

// Every TCP/IP enumeration of this process listens on the one reply port that modules answer to, and the
// kernel hands each datagram to one socket only: two enumerations with sockets of their own would split the
// replies between them. So they share one reply socket per interface address, and whichever of them is
// reading hands a copy of each datagram to every enumeration listening there (one on "any interface" hears
// every socket). The hub lives for the whole process.
class ReplyHub {
  public:
    struct Datagram {
        uint8_t bytes[discovery::kTcpipReplySize]; // the first 16 bytes; nothing past them is read
        size_t size;                               // the datagram's whole length
        uint32_t from;                             // its sender, network byte order
    };
    // One enumeration's place in the hub; its queue is guarded by the hub's lock.
    struct Listener {
        uint32_t interfaceNet = 0;
        std::deque<Datagram> queue;
    };

    static ReplyHub& instance() {
        static ReplyHub* hub = new ReplyHub; // never destroyed: enumerations may run until the process ends
        return *hub;
    }

    // Adds the listener, opening the reply socket for its interface when it is the first there; false when the
    // socket cannot be opened or bound.
    bool join(Listener* l) {
        std::lock_guard<std::mutex> hold(lock_);
        Port* port = find(l->interfaceNet);
        if (!port) {
            plat::Socket s = plat::kPlatSocketNone;
            if (plat::udpCreate(&s) != plat::kPlatSockOk) return false;
            if (plat::udpSetReuseAddress(s, true) != plat::kPlatSockOk ||
                plat::udpBind(s, l->interfaceNet, discovery::kTcpipReplyPort) != plat::kPlatSockOk) {
                plat::socketClose(s);
                return false;
            }
            ports_.push_back(Port{l->interfaceNet, s, 0});
            port = &ports_.back();
        }
        ++port->users;
        listeners_.push_back(l);
        return true;
    }

    // Removes the listener; the socket of its interface is closed with its last listener (once nobody polls it).
    void leave(Listener* l) {
        std::lock_guard<std::mutex> hold(lock_);
        for (size_t i = 0; i < listeners_.size(); ++i) {
            if (listeners_[i] == l) {
                listeners_.erase(listeners_.begin() + static_cast<std::ptrdiff_t>(i));
                break;
            }
        }
        if (Port* port = find(l->interfaceNet)) --port->users;
        if (!reading_) closeUnused();
    }

    // The next datagram for the listener, waiting at most timeoutMs; false when none came in time.
    bool next(Listener* l, uint32_t timeoutMs, Datagram* out) {
        std::unique_lock<std::mutex> hold(lock_);
        const uint32_t start = aTime_GetMSTicks();
        for (;;) {
            if (!l->queue.empty()) {
                *out = l->queue.front();
                l->queue.pop_front();
                return true;
            }
            const uint32_t waited = aTime_GetMSTicks() - start;
            if (waited >= timeoutMs) return false;
            const uint32_t slice = std::min(timeoutMs - waited, kSliceMs);
            if (reading_) {
                changed_.wait_for(hold, std::chrono::milliseconds(slice));
                continue;
            }
            // Nobody reads: this thread does, for one slice, so that sockets opened meanwhile join the next one.
            reading_ = true;
            plat::Socket socks[kMaxPorts];
            uint32_t interfaces[kMaxPorts];
            size_t count = 0;
            for (const Port& p : ports_) {
                if (count == kMaxPorts) break;
                socks[count] = p.sock;
                interfaces[count++] = p.interfaceNet;
            }
            hold.unlock();
            Datagram d{};
            size_t which = 0;
            const bool got = plat::udpReceiveFromAny(socks, count, d.bytes, sizeof d.bytes, slice, &which, &d.size,
                                                     &d.from) == plat::kPlatSockOk;
            hold.lock();
            reading_ = false;
            if (got) {
                for (Listener* other : listeners_) {
                    const bool hears = other->interfaceNet == 0 || other->interfaceNet == interfaces[which];
                    if (hears && other->queue.size() < kQueueMax) other->queue.push_back(d);
                }
            }
            closeUnused();
            changed_.notify_all();
        }
    }

  private:
    struct Port {
        uint32_t interfaceNet;
        plat::Socket sock;
        int users;
    };
    static constexpr uint32_t kSliceMs = 50;  // longest single wait of a reader
    static constexpr size_t kMaxPorts = 16;   // sockets one reader polls (distinct interfaces enumerated at once)
    static constexpr size_t kQueueMax = 4096; // datagrams waiting for one enumeration; more are dropped

    Port* find(uint32_t interfaceNet) {
        for (Port& p : ports_) {
            if (p.interfaceNet == interfaceNet) return &p;
        }
        return nullptr;
    }
    // Closes the sockets nobody listens on any more; only while no thread polls them (caller holds lock_).
    void closeUnused() {
        for (size_t i = ports_.size(); i-- > 0;) {
            if (ports_[i].users > 0) continue;
            plat::socketClose(ports_[i].sock);
            ports_.erase(ports_.begin() + static_cast<std::ptrdiff_t>(i));
        }
    }

    std::mutex lock_;
    std::condition_variable changed_;  // a reader finished a slice (datagrams may have been queued)
    std::vector<Port> ports_;          // guarded by lock_
    std::vector<Listener*> listeners_; // guarded by lock_
    bool reading_ = false;             // guarded by lock_: one listener's thread is polling the sockets
};

// Sends on the one interface asked for, or on every interface of the host except loopback; the number sent.
size_t sSendRequests(uint32_t interfaceNet) {
    if (interfaceNet != 0) return sSendRequest(interfaceNet) ? 1 : 0;
    uint32_t addresses[discovery::kTcpipMaxInterfaces];
    size_t count = 0;
    if (!plat::ipv4Addresses(addresses, discovery::kTcpipMaxInterfaces, &count)) return sSendRequest(0) ? 1 : 0;
    size_t sent = 0;
    for (size_t i = 0; i < count; ++i) {
        if (addresses[i] == 0 || addresses[i] == sLoopbackNet()) continue;
        if (sSendRequest(addresses[i])) ++sent;
    }
    return sent;
}

} // namespace

bool orvex::discovery::specFromTcpipReply(const uint8_t* reply, size_t size, uint32_t sourceNet, linkSpec* spec) {
    if (!spec) return false;
    std::memset(spec, 0, sizeof *spec);
    if (!reply || size < kTcpipReplyMinSize) return false;
    spec->type = kLinkTypeTCPIP;
    spec->moduleAddress = reply[1];
    spec->routerAddress = reply[1];
    spec->serialNumber = sLittle32(reply + 4);
    spec->routerSerialNumber = spec->serialNumber;
    spec->model = size > 12 ? reply[12] : kTcpipUnknownModel;
    spec->t.ip.ipAddress = sourceNet;
    spec->t.ip.ipPort = uint32_t(reply[2]) | uint32_t(reply[3]) << 8;
    return true;
}

uint8_t orvex::discovery::enumerateTcpip(aDiscoveryCallback callback, void* ref, uint32_t interfaceNet) {
    if (!callback) return 0;
    if (interfaceNet == sLoopbackNet()) interfaceNet = 0;
    // The reply socket is listened on before any request goes out, so that no early answer is missed.
    ReplyHub& hub = ReplyHub::instance();
    ReplyHub::Listener me;
    me.interfaceNet = interfaceNet;
    if (!hub.join(&me)) return 0;
    if (sSendRequests(interfaceNet) == 0) {
        hub.leave(&me);
        return 0;
    }

    Reporter reporter(callback, ref);
    // Modules already reported: a module hears one request per host interface on its network and answers each,
    // and anyone can repeat an answer; each module is reported once.
    std::vector<linkSpec> seen;
    uint32_t lastNew = aTime_GetMSTicks();
    for (;;) {
        const uint32_t waited = aTime_GetMSTicks() - lastNew;
        if (waited >= kTcpipReplyWaitMs) break;
        ReplyHub::Datagram d;
        if (!hub.next(&me, kTcpipReplyWaitMs - waited, &d)) break;
        // Bytes past the reply's 16 are not read; a datagram cut to 16 is judged by what it holds.
        linkSpec spec;
        if (!specFromTcpipReply(d.bytes, std::min(d.size, sizeof d.bytes), d.from, &spec)) continue;
        bool repeat = false;
        for (const linkSpec& s : seen) repeat = repeat || std::memcmp(&s, &spec, sizeof spec) == 0;
        // Passed-over and repeated datagrams do not extend the wait: only a new module does.
        if (repeat) continue;
        if (seen.size() >= kTcpipMaxModules) break;
        seen.push_back(spec);
        lastNew = aTime_GetMSTicks();
        if (!reporter.report(spec)) break;
    }
    hub.leave(&me);
    return reporter.count();
}
