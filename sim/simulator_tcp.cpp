// The TCP transport: the listener, its one connection (a newcomer replaces the
// host before it), orderly and abortive closes, and bounded reads.
#include <arpa/inet.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include "sim/simulator_internal.h"

namespace orvexsim {

void Simulator::State::dropConnection(bool orderly) {
    LinkState& link = tcp;
    if (link.fd < 0) return;
    if (orderly) {
        flush(link);
        // Unread input would turn the close into a reset, so take it first.
        uint8_t sink[4096];
        while (::recv(link.fd, sink, sizeof sink, MSG_DONTWAIT) > 0) {}
        ::shutdown(link.fd, SHUT_WR);
    } else {
        linger lg{1, 0};
        ::setsockopt(link.fd, SOL_SOCKET, SO_LINGER, &lg, sizeof lg);
    }
    closeFd(link.fd);
    link.present = false;
    link.resetStream();
    tcpConnected.store(false);
}

bool Simulator::State::openListener(std::string* error) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) {
        if (error) *error = errnoText("socket");
        return false;
    }
    const int one = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    if (::bind(fd, reinterpret_cast<const sockaddr*>(&bound), sizeof bound) != 0) {
        if (error) *error = errnoText("bind");
        ::close(fd);
        return false;
    }
    if (::listen(fd, 8) != 0) {
        if (error) *error = errnoText("listen");
        ::close(fd);
        return false;
    }
    sockaddr_in got{};
    socklen_t len = sizeof got;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&got), &len);
    bound.sin_port = got.sin_port;
    tcpPort.store(ntohs(got.sin_port));
    listenFd = fd;
    plugged.store(true);
    return true;
}

void Simulator::State::acceptConnection() {
    const int fd = ::accept4(listenFd, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (fd < 0) return;
    dropConnection(true); // one host at a time: the newcomer wins
    const int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    tcp.fd = fd;
    tcp.present = true;
    tcp.resetStream();
    tcpConnected.store(true);
    {
        std::lock_guard<std::mutex> lk(mutex);
        ++counters.connectionsAccepted;
    }
    if (!greeting.empty()) writeBytes(tcp, greeting.data(), greeting.size());
}

void Simulator::State::readConnection() {
    uint8_t buf[4096];
    // A bounded number of reads per round, so a flooding host cannot
    // starve the timers; poll brings us back at once for the rest.
    for (int round = 0; round < 16; ++round) {
        const ssize_t n = ::recv(tcp.fd, buf, sizeof buf, MSG_DONTWAIT);
        if (n > 0) {
            receive(tcp, buf, static_cast<size_t>(n));
            if (tcp.fd < 0) return;
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return;
        // EOF or a broken connection: the host is gone.
        closeFd(tcp.fd);
        tcp.present = false;
        tcp.resetStream();
        tcpConnected.store(false);
        return;
    }
}

} // namespace orvexsim
