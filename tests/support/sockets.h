// The raw far ends that tests and benchmarks play against the library and the
// simulator: a listener on 127.0.0.1, a connector, and a descriptor end that
// reads with a time-out, so no test sleeps blindly or hangs on a silent peer.
// Nothing here talks to anything but the loopback interface.
#ifndef ORVEX_TESTS_SUPPORT_SOCKETS_H
#define ORVEX_TESTS_SUPPORT_SOCKETS_H

#include <cstdint>
#include <string>

#include "tests/support/bytes.h"

namespace orvex::test {

// 127.0.0.1 in network byte order, as aStream_CreateSocket and aLink_CreateTCPIP take it.
uint32_t loopbackAddress();

// A descriptor the host side reads and writes, closed on destruction. One
// thread uses an end at a time.
class HostEnd {
  public:
    HostEnd() = default;
    explicit HostEnd(int fd) : fd_(fd) {}
    ~HostEnd() { close(); }
    HostEnd(const HostEnd&) = delete;
    HostEnd& operator=(const HostEnd&) = delete;
    HostEnd(HostEnd&& o) noexcept;
    HostEnd& operator=(HostEnd&& o) noexcept;

    int fd() const { return fd_; }
    bool valid() const { return fd_ >= 0; }
    void close();

    // Writes all of b; false when a write failed or wrote nothing.
    bool write(const Bytes& b) const;

    // Reads until `count` bytes arrived or the time-out passed; returns what came.
    Bytes read(size_t count, int timeoutMs);

    // Reads one line frame (bytes up to and including a 0x00).
    Bytes readFrame(int timeoutMs);

    // True when the peer closed (read gave 0 or an error); lastError() tells which.
    bool eof() const { return eof_; }
    int lastError() const { return lastError_; }

    // Waits for the connection to end; true when it did within the time-out.
    bool waitClosed(int timeoutMs);

  private:
    int fd_ = -1;
    bool eof_ = false;
    int lastError_ = 0;
};

// Connects to 127.0.0.1:port with TCP_NODELAY; an invalid HostEnd, with errno
// kept in *err, on failure.
HostEnd connectLoopback(uint16_t port, int* err = nullptr);

// Connects to the Unix stream socket at path; an invalid HostEnd on failure.
HostEnd connectUnix(const std::string& path);

// Opens a pty slave in raw mode, as a serial host would; invalid on failure.
HostEnd openLine(const std::string& path);

// Closes fd with an RST instead of an orderly FIN.
void resetConnection(int fd);

// A listening TCP socket on an ephemeral port of 127.0.0.1. port is 0 when
// the socket could not be made.
struct Listener {
    int fd = -1;
    uint16_t port = 0;

    // Small: the connections take little unread data before the sender's writes
    // stall (a small receive buffer and segment size; on loopback a sender whose
    // peer never reads could otherwise put megabytes into the kernel first).
    explicit Listener(int backlog = 16, bool small = false);
    ~Listener() { stop(); }
    Listener(const Listener&) = delete;
    Listener& operator=(const Listener&) = delete;
    void stop();
    // The next connection's descriptor, or -1 when none comes within ms.
    int accept(int ms = 2000) const;
};

} // namespace orvex::test

#endif
