// TCP/IP enumeration (type 2): one UDP request to the modules' multicast group
// on each interface, then the modules' answers to this host's reply port, each
// turned into a link specifier.
#include <cstring>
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
    plat::Socket s = kPlatSocketNone;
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

// The reply socket, bound before any request goes out so that no early answer is missed; none when it cannot be.
plat::Socket sOpenReplySocket(uint32_t interfaceNet) {
    plat::Socket s = kPlatSocketNone;
    if (plat::udpCreate(&s) != plat::kPlatSockOk) return kPlatSocketNone;
    if (plat::udpSetReuseAddress(s, true) != plat::kPlatSockOk ||
        plat::udpBind(s, interfaceNet, discovery::kTcpipReplyPort) != plat::kPlatSockOk) {
        plat::socketClose(s);
        return kPlatSocketNone;
    }
    return s;
}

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
    plat::Socket rx = sOpenReplySocket(interfaceNet);
    if (rx == kPlatSocketNone) return 0;
    if (sSendRequests(interfaceNet) == 0) {
        plat::socketClose(rx);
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
        uint8_t reply[kTcpipReplySize];
        size_t size = 0;
        uint32_t from = 0;
        const plat::SockResult r =
            plat::udpReceiveFrom(rx, reply, sizeof reply, kTcpipReplyWaitMs - waited, &size, &from, nullptr);
        if (r == plat::kPlatSockWouldBlock) continue;
        if (r != plat::kPlatSockOk) break;
        // Bytes past the reply's 16 are not read; a datagram cut to 16 is judged by what it holds.
        linkSpec spec;
        if (!specFromTcpipReply(reply, size < sizeof reply ? size : sizeof reply, from, &spec)) continue;
        bool repeat = false;
        for (const linkSpec& s : seen) repeat = repeat || std::memcmp(&s, &spec, sizeof spec) == 0;
        // Passed-over and repeated datagrams do not extend the wait: only a new module does.
        if (repeat) continue;
        if (seen.size() >= kTcpipMaxModules) break;
        seen.push_back(spec);
        lastNew = aTime_GetMSTicks();
        if (!reporter.report(spec)) break;
    }
    plat::socketClose(rx);
    return reporter.count();
}
