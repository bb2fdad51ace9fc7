// The UDP discovery answer: joins the group and answers each request with the
// controller's address, TCP port, serial number and model.
#include <arpa/inet.h>
#include <sys/socket.h>

#include <algorithm>

#include "sim/simulator_internal.h"

namespace orvexsim {

bool Simulator::State::openDiscovery(std::string* error) {
    int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) {
        if (error) *error = errnoText("socket");
        return false;
    }
    const int one = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_ANY);
    a.sin_port = htons(config.discoveryRequestPort);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        if (error) *error = errnoText("bind discovery port");
        ::close(fd);
        return false;
    }
    ip_mreq mreq{};
    if (::inet_pton(AF_INET, config.discoveryGroup.c_str(), &mreq.imr_multiaddr) != 1) {
        if (error) *error = "bad discovery group " + config.discoveryGroup;
        ::close(fd);
        return false;
    }
    mreq.imr_interface.s_addr = htonl(INADDR_ANY);
    if (!config.discoveryInterface.empty() &&
        ::inet_pton(AF_INET, config.discoveryInterface.c_str(), &mreq.imr_interface) != 1) {
        if (error) *error = "bad discovery interface " + config.discoveryInterface;
        ::close(fd);
        return false;
    }
    if (::setsockopt(fd, IPPROTO_IP, IP_ADD_MEMBERSHIP, &mreq, sizeof mreq) != 0) {
        if (error) *error = errnoText("join discovery group");
        ::close(fd);
        return false;
    }
    sockaddr_in got{};
    socklen_t len = sizeof got;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&got), &len);
    // The host connects to the answer's source address, so a listener bound
    // to one address answers from it rather than from whichever interface
    // the answer leaves by.
    if (config.tcp && bound.sin_addr.s_addr != htonl(INADDR_ANY)) {
        const int rfd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
        sockaddr_in from{};
        from.sin_family = AF_INET;
        from.sin_addr = bound.sin_addr;
        if (rfd < 0 || ::bind(rfd, reinterpret_cast<sockaddr*>(&from), sizeof from) != 0) {
            if (error) *error = errnoText("bind discovery answers to the listener's address");
            if (rfd >= 0) ::close(rfd);
            ::close(fd);
            return false;
        }
        replyFd = rfd;
    }
    udpPort.store(ntohs(got.sin_port));
    udpFd = fd;
    return true;
}

void Simulator::State::readDiscovery() {
    for (;;) {
        uint8_t buf[64];
        sockaddr_in from{};
        socklen_t len = sizeof from;
        const ssize_t n = ::recvfrom(udpFd, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &len);
        if (n < 0) return;
        if (n < 1 || buf[0] != 1) continue; // not a discovery request
        {
            std::lock_guard<std::mutex> lk(mutex);
            ++counters.discoveryRequests;
        }
        if (silent.load()) continue;
        std::vector<uint8_t> r(std::max<size_t>(16, config.discoveryReplySize), 0);
        const Module* m = moduleAt(controller);
        const uint16_t port = tcpPort.load();
        r[1] = controller;
        r[2] = static_cast<uint8_t>(port & 0xFF);
        r[3] = static_cast<uint8_t>(port >> 8);
        for (int i = 0; i < 4; ++i) r[4 + i] = static_cast<uint8_t>(controllerSerial >> (8 * i));
        r[12] = m ? static_cast<uint8_t>(m->modelCode() & 0xFF) : 0xFF;
        from.sin_port = htons(config.discoveryReplyPort);
        const size_t size = std::min<size_t>(config.discoveryReplySize, 65507);
        // From a loopback address to another host the kernel refuses the send:
        // that host could not reach the listener anyway.
        if (::sendto(replyFd >= 0 ? replyFd : udpFd, r.data(), size, 0, reinterpret_cast<sockaddr*>(&from),
                     sizeof from) == static_cast<ssize_t>(size)) {
            std::lock_guard<std::mutex> lk(mutex);
            ++counters.discoveryReplies;
        }
    }
}

} // namespace orvexsim
