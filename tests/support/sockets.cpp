/*
 * Implements the test side of TCP, Unix socket and pty connections. The connect and open functions
 * return a HostEnd that owns its descriptor, or an invalid one on failure; Listener takes the
 * accepting side and hands out bare descriptors that the caller must close. The reads turn their
 * time-out into one deadline, so bytes that trickle in do not extend it. HostEnd::read() records
 * the end of the connection, which waitClosed() relies on.
 */
#include "tests/support/sockets.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>

#include "tests/support/timing.h"

using orvex::test::Bytes;
using orvex::test::HostEnd;

uint32_t orvex::test::loopbackAddress() {
    return htonl(INADDR_LOOPBACK);
}

HostEnd::HostEnd(HostEnd&& o) noexcept : fd_(o.fd_), eof_(o.eof_), lastError_(o.lastError_) {
    // The source gives up the descriptor, so its destructor does not close it a second time.
    o.fd_ = -1;
}

HostEnd& HostEnd::operator=(HostEnd&& o) noexcept {
    if (this != &o) {
        // The descriptor held so far is closed first, or it would leak.
        close();
        fd_ = o.fd_;
        eof_ = o.eof_;
        lastError_ = o.lastError_;
        o.fd_ = -1;
    }
    return *this;
}

void HostEnd::close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
}

bool HostEnd::write(const Bytes& b) const {
    size_t done = 0;
    while (done < b.size()) {
        const ssize_t n = ::write(fd_, b.data() + done, b.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        // A write may take only part of the data; the next round goes on from there.
        done += static_cast<size_t>(n);
    }
    return true;
}

Bytes HostEnd::read(size_t count, int timeoutMs) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    Bytes out;
    while (out.size() < count) {
        const int64_t left = msLeft(deadline);
        if (left <= 0) break;
        pollfd p{fd_, POLLIN, 0};
        if (::poll(&p, 1, static_cast<int>(left)) <= 0) break;
        uint8_t buf[512];
        // Never asks for more than is still missing, so later bytes stay queued in the descriptor.
        // With count 600, the first round asks for 512 at most.
        const size_t want = count - out.size() < sizeof buf ? count - out.size() : sizeof buf;
        const ssize_t n = ::read(fd_, buf, want);
        // Neither error ends the connection; the loop tries again under the same deadline.
        if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
        if (n <= 0) {
            // 0 stands for an orderly close, anything else is the errno of the failed read.
            lastError_ = n == 0 ? 0 : errno;
            eof_ = true;
            break;
        }
        out.insert(out.end(), buf, buf + n);
    }
    return out;
}

// Bytes 05 11 00 07 give 05 11 00 and leave 07 unread. On a time-out or the end of the connection
// the result lacks the closing 0x00.
Bytes HostEnd::readFrame(int timeoutMs) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    Bytes out;
    while (msLeft(deadline) > 0) {
        Bytes b = read(1, static_cast<int>(msLeft(deadline)));
        if (b.empty()) break;
        out.push_back(b[0]);
        if (b[0] == 0) break;
    }
    return out;
}

// Reads and discards pending data, since the end only shows once everything before it has been
// read.
bool HostEnd::waitClosed(int timeoutMs) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    while (!eof_ && msLeft(deadline) > 0) read(4096, static_cast<int>(msLeft(deadline)));
    return eof_;
}

HostEnd orvex::test::connectLoopback(uint16_t port, int* err) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (fd < 0 || ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        // errno is saved before close(), which could overwrite it.
        if (err) *err = errno;
        if (fd >= 0) ::close(fd);
        return HostEnd();
    }
    const int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    if (err) *err = 0;
    return HostEnd(fd);
}

HostEnd orvex::test::connectUnix(const std::string& path) {
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    // The path needs room for its terminating zero, so one that fills sun_path exactly is refused
    // too.
    if (fd < 0 || path.size() >= sizeof a.sun_path) {
        if (fd >= 0) ::close(fd);
        return HostEnd();
    }
    std::memcpy(a.sun_path, path.c_str(), path.size() + 1);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        ::close(fd);
        return HostEnd();
    }
    return HostEnd(fd);
}

HostEnd orvex::test::openLine(const std::string& path) {
    // O_NOCTTY keeps the pty from becoming the test program's controlling terminal.
    const int fd = ::open(path.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) return HostEnd();
    termios t{};
    // Without raw mode the terminal layer would echo input, translate characters and hold bytes
    // back until a newline.
    if (::tcgetattr(fd, &t) == 0) {
        ::cfmakeraw(&t);
        ::tcsetattr(fd, TCSANOW, &t);
    }
    return HostEnd(fd);
}

void orvex::test::resetConnection(int fd) {
    // Lingering switched on with zero seconds makes close() drop unsent data and send the RST.
    linger lg{1, 0};
    setsockopt(fd, SOL_SOCKET, SO_LINGER, &lg, sizeof lg);
    ::close(fd);
}

orvex::test::Listener::Listener(int backlog, bool small) {
    fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return;
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    int one = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    if (small) {
        // Both are taken over by the accepted connections; the segment size also
        // keeps the sender's buffer small, which the kernel sizes by segments.
        int bytes = 4096, segment = 536;
        setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &bytes, sizeof bytes);
        setsockopt(fd, IPPROTO_TCP, TCP_MAXSEG, &segment, sizeof segment);
    }
    // On failure port stays 0, which tells the caller; the descriptor stays open until stop().
    if (bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 || listen(fd, backlog) != 0) return;
    socklen_t len = sizeof sa;
    // The bind asked for port 0, so the kernel chose one; this reads it back.
    getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len);
    port = ntohs(sa.sin_port);
}

void orvex::test::Listener::stop() {
    if (fd >= 0) ::close(fd);
    fd = -1;
}

int orvex::test::Listener::accept(int ms) const {
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, ms) <= 0) return -1;
    return ::accept4(fd, nullptr, nullptr, SOCK_CLOEXEC);
}
