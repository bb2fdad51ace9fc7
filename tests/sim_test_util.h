// Host-side helpers for the simulator's tests: a raw TCP client and a raw
// pty opener that read with a time-out, so no test sleeps blindly.
#ifndef ORVEX_TESTS_SIM_TEST_UTIL_H
#define ORVEX_TESTS_SIM_TEST_UTIL_H

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

namespace simtest {

using Bytes = std::vector<uint8_t>;

inline int64_t msLeft(std::chrono::steady_clock::time_point deadline) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
}

// A file descriptor the host side reads and writes, closed on destruction.
class HostEnd {
  public:
    HostEnd() = default;
    explicit HostEnd(int fd) : fd_(fd) {}
    ~HostEnd() { close(); }
    HostEnd(const HostEnd&) = delete;
    HostEnd& operator=(const HostEnd&) = delete;
    HostEnd(HostEnd&& o) noexcept : fd_(o.fd_) { o.fd_ = -1; }
    HostEnd& operator=(HostEnd&& o) noexcept {
        if (this != &o) {
            close();
            fd_ = o.fd_;
            o.fd_ = -1;
        }
        return *this;
    }

    int fd() const { return fd_; }
    bool valid() const { return fd_ >= 0; }
    void close() {
        if (fd_ >= 0) ::close(fd_);
        fd_ = -1;
    }

    bool write(const Bytes& b) const {
        size_t done = 0;
        while (done < b.size()) {
            const ssize_t n = ::write(fd_, b.data() + done, b.size() - done);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) return false;
            done += static_cast<size_t>(n);
        }
        return true;
    }

    // Reads until `count` bytes arrived or the time-out passed; returns what came.
    Bytes read(size_t count, int timeoutMs) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
        Bytes out;
        while (out.size() < count) {
            const int64_t left = msLeft(deadline);
            if (left <= 0) break;
            pollfd p{fd_, POLLIN, 0};
            if (::poll(&p, 1, static_cast<int>(left)) <= 0) break;
            uint8_t buf[512];
            const size_t want = count - out.size() < sizeof buf ? count - out.size() : sizeof buf;
            const ssize_t n = ::read(fd_, buf, want);
            if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
            if (n <= 0) {
                lastError_ = n == 0 ? 0 : errno;
                eof_ = true;
                break;
            }
            out.insert(out.end(), buf, buf + n);
        }
        return out;
    }

    // Reads one line frame (bytes up to and including a 0x00).
    Bytes readFrame(int timeoutMs) {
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

    // True when the peer closed (read gave 0 or an error); lastError() tells which.
    bool eof() const { return eof_; }
    int lastError() const { return lastError_; }

    // Waits for the connection to end; true when it did within the time-out.
    bool waitClosed(int timeoutMs) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
        while (!eof_ && msLeft(deadline) > 0) read(4096, static_cast<int>(msLeft(deadline)));
        return eof_;
    }

  private:
    int fd_ = -1;
    bool eof_ = false;
    int lastError_ = 0;
};

// Connects to 127.0.0.1:port; an invalid HostEnd with errno kept in *err on failure.
inline HostEnd connectLoopback(uint16_t port, int* err = nullptr) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        if (err) *err = errno;
        ::close(fd);
        return HostEnd();
    }
    const int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    if (err) *err = 0;
    return HostEnd(fd);
}

// Opens a pty slave in raw mode, as a serial host would.
inline HostEnd openLine(const std::string& path) {
    const int fd = ::open(path.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) return HostEnd();
    termios t{};
    if (::tcgetattr(fd, &t) == 0) {
        ::cfmakeraw(&t);
        ::tcsetattr(fd, TCSANOW, &t);
    }
    return HostEnd(fd);
}

} // namespace simtest

#endif
