// Multicast endpoints: one UDP socket per endpoint, joined to its group on
// its interface, for one direction.
#include <cstring>
#include <new>

#include "aMulticast.h"
#include "platform/udp.h"

using namespace orvex;

namespace {

constexpr uint32_t kMulticastCheck = 0x4D43;   // "MC": marks a live endpoint record
constexpr uint32_t kLoopbackNet = 0x0100007Fu; // 127.0.0.1 in network byte order on this little-endian host
constexpr size_t kLargestDatagram = 65507;     // the largest UDP payload over IPv4

} // namespace

// Owned by its creator; nothing in it changes after aMulticast_Create, so only the socket's own calls need turns.
struct aMulticast {
    uint32_t check = kMulticastCheck;
    plat::Socket socket = plat::kPlatSocketNone;
    uint32_t group = 0;     // group address, network byte order
    uint16_t port = 0;      // group port
    uint32_t interface = 0; // interface address, network byte order (never 0)
    bool sender = false;    // the direction, fixed at creation
};

namespace {

bool sLive(const aMulticast* m) {
    return m && m->check == kMulticastCheck;
}

// Sets every socket option of an endpoint; false at the first one refused.
bool sSetUp(aMulticast* m) {
    const plat::Socket s = m->socket;
    if (plat::udpSetReuseAddress(s, false) != plat::kPlatSockOk) return false;
    if (!m->sender && plat::udpBind(s, 0, m->port) != plat::kPlatSockOk) return false;
    // The kernel refuses to join an address that is not a multicast group, and an interface the host lacks.
    if (plat::udpJoinGroup(s, m->group, m->interface) != plat::kPlatSockOk) return false;
    if (plat::udpSetMulticastInterface(s, m->interface) != plat::kPlatSockOk) return false;
    if (plat::udpSetMulticastTtl(s, 1) != plat::kPlatSockOk) return false;
    if (plat::socketSetRecvTimeout(s, aMULTICAST_RECEIVE_TIMEOUT_MS) != plat::kPlatSockOk) return false;
    if (plat::udpSetMulticastLoop(s, true) != plat::kPlatSockOk) return false;
    // A receiver hears its own membership only: otherwise a group joined on another interface by any socket on
    // this port (or a datagram looped back from another interface) would reach it too.
    if (!m->sender && plat::udpSetMulticastAll(s, false) != plat::kPlatSockOk) return false;
    return true;
}

} // namespace

aMulticast* aMulticast_Create(uint32_t interfaceAddress, uint32_t groupAddress, uint16_t port, uint8_t sender) {
    aMulticast* m = new (std::nothrow) aMulticast;
    if (!m) return nullptr;
    m->sender = sender != 0;
    m->group = groupAddress;
    m->port = port;
    m->interface = interfaceAddress == 0 ? kLoopbackNet : interfaceAddress;
    if (plat::udpCreate(&m->socket) != plat::kPlatSockOk || !sSetUp(m)) {
        plat::socketClose(m->socket);
        m->check = 0;
        delete m;
        return nullptr;
    }
    return m;
}

int64_t aMulticast_Send(aMulticast* endpoint, const uint8_t* data, size_t length) {
    if (!sLive(endpoint)) return aMULTICAST_NO_ENDPOINT;
    if (!endpoint->sender) return aMULTICAST_WRONG_DIRECTION;
    if ((!data && length > 0) || length > kLargestDatagram) return aMULTICAST_SOCKET_ERROR;
    size_t sent = 0;
    if (plat::udpSendTo(endpoint->socket, data, length, endpoint->group, endpoint->port, &sent) != plat::kPlatSockOk) {
        return aMULTICAST_SOCKET_ERROR;
    }
    return static_cast<int64_t>(sent);
}

int64_t aMulticast_Receive(aMulticast* endpoint, uint8_t* buffer, size_t size) {
    if (!sLive(endpoint)) return aMULTICAST_NO_ENDPOINT;
    if (endpoint->sender) return aMULTICAST_WRONG_DIRECTION;
    if (!buffer && size > 0) return aMULTICAST_SOCKET_ERROR;
    size_t whole = 0;
    if (plat::udpReceive(endpoint->socket, buffer, size, &whole) != plat::kPlatSockOk) return aMULTICAST_SOCKET_ERROR;
    return static_cast<int64_t>(whole < size ? whole : size);
}

int32_t aMulticast_Destroy(aMulticast** endpoint) {
    if (!endpoint || !sLive(*endpoint)) return aMULTICAST_NO_ENDPOINT;
    aMulticast* m = *endpoint;
    *endpoint = nullptr;
    plat::socketClose(m->socket);
    m->check = 0;
    delete m;
    return 0;
}
