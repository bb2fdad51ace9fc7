/*
 * Drives a serial line through termios on a non-blocking descriptor and reports failures as aErr
 * codes. After the open, settings are read, reshaped in memory by serialComposeLine and written
 * back; the record read first can later restore the line. Reads take what has arrived, while
 * writes loop over partial progress and wait in poll when the output queue is full. Nothing is
 * remembered here between calls: the caller holds the descriptor and the settings records.
 */
#include "platform/serial.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include "platform/error.h"
#include "platform/fdwait.h"

using namespace orvex;

// raw is reinterpreted as a termios in place, so a record larger than its 64 bytes must stop the
// build.
static_assert(sizeof(struct termios) <= sizeof(plat::SerialSettings::raw), "termios does not fit");
static_assert(alignof(struct termios) <= 8, "termios alignment");

namespace {

struct termios* sTio(plat::SerialSettings* s) {
    return reinterpret_cast<struct termios*>(s->raw);
}
const struct termios* sTio(const plat::SerialSettings* s) {
    return reinterpret_cast<const struct termios*>(s->raw);
}

// B0 doubles as the answer for an unlisted rate: 460800 gives B0, which serialComposeLine turns
// into aErrRange. It must not reach the port, where an output speed of B0 means hang up.
speed_t sSpeed(uint32_t bps) {
    switch (bps) {
        case 2400: return B2400;
        case 4800: return B4800;
        case 9600: return B9600;
        case 19200: return B19200;
        case 38400: return B38400;
        case 57600: return B57600;
        case 115200: return B115200;
        case 230400: return B230400;
        default: return B0;
    }
}

aErr sSetAttr(int fd, const struct termios* t) {
    int rc;
    do {
        rc = ::tcsetattr(fd, TCSANOW, t);
    } while (rc < 0 && errno == EINTR);
    return rc < 0 ? plat::fromErrno(errno) : aErrNone;
}

aErr sGetAttr(int fd, struct termios* t) {
    std::memset(t, 0, sizeof *t);
    return ::tcgetattr(fd, t) < 0 ? plat::fromErrno(errno) : aErrNone;
}

} // namespace

aErr orvex::plat::serialOpen(const char* name, plat::SerialPort* port) {
    if (!name || !port) return aErrParam;
    *port = kPlatSerialNone;
    if (std::strlen(name) > kPlatSerialNameMax) return aErrFileNameLength;
    int fd;
    do {
        // O_NONBLOCK keeps the open from waiting for a carrier signal, and it stays on afterwards:
        // serialWrite needs EAGAIN from a full queue to apply its stall limit.
        fd = ::open(name, O_RDWR | O_NOCTTY | O_CLOEXEC | O_NONBLOCK);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) return plat::fromErrno(errno);
    // Exclusive: further opens of the line by others fail while we hold it.
    if (::ioctl(fd, TIOCEXCL) < 0) {
        // The error is mapped before close, which may overwrite errno.
        aErr e = plat::fromErrno(errno);
        ::close(fd);
        return e;
    }
    *port = fd;
    return aErrNone;
}

aErr orvex::plat::serialGetSettings(plat::SerialPort port, plat::SerialSettings* settings) {
    if (port < 0 || !settings) return aErrParam;
    std::memset(settings, 0, sizeof *settings);
    return sGetAttr(port, sTio(settings));
}

aErr orvex::plat::serialSetSettings(plat::SerialPort port, const plat::SerialSettings* settings) {
    if (port < 0 || !settings) return aErrParam;
    return sSetAttr(port, sTio(settings));
}

aErr orvex::plat::serialComposeLine(const plat::SerialSettings* base, const plat::SerialLine* line,
                                    plat::SerialSettings* out) {
    if (!base || !line || !out) return aErrParam;
    speed_t speed = sSpeed(line->bitsPerSecond);
    if (speed == B0) return aErrRange;
    // Works on a copy, so base and out may be the same record. What is not changed below comes
    // from base, VMIN and VTIME included, so writing the result to a port also sets its read
    // time-outs.
    struct termios t = *sTio(base);
    // Raw binary: no line editing, echo, signals, translation or stripping of input,
    // no output processing. Software flow control goes too: the framing carries
    // every byte value, 0x11 and 0x13 included. The receiver is on and modem
    // status lines are ignored; hardware flow control stays as the port had it.
    t.c_iflag &= ~static_cast<tcflag_t>(IGNBRK | BRKINT | PARMRK | ISTRIP | INLCR | IGNCR | ICRNL | IXON | IXOFF |
                                        IXANY | IMAXBEL | IUCLC | INPCK | IGNPAR);
    t.c_oflag &= ~static_cast<tcflag_t>(OPOST);
    t.c_lflag &= ~static_cast<tcflag_t>(ICANON | ECHO | ECHOE | ECHOK | ECHONL | ISIG | IEXTEN);
    // The old size bits have to go first: on Linux CS8 fills the whole CSIZE mask, so adding CS7
    // to a leftover CS8 would still give 8 bits.
    t.c_cflag &= ~static_cast<tcflag_t>(CSIZE | CSTOPB | PARENB | PARODD);
    t.c_cflag |= CREAD | CLOCAL;
    t.c_cflag |= line->sevenDataBits ? CS7 : CS8;
    if (line->twoStopBits) t.c_cflag |= CSTOPB;
    if (line->parity) {
        t.c_cflag |= PARENB | PARODD;
        // With IGNPAR and PARMRK cleared above, a byte that fails the check is delivered as a zero
        // byte, not dropped or marked.
        if (line->parityCheck) t.c_iflag |= INPCK;
    }
    if (::cfsetispeed(&t, speed) < 0 || ::cfsetospeed(&t, speed) < 0) return plat::fromErrno(errno);
    std::memset(out, 0, sizeof *out);
    *sTio(out) = t;
    return aErrNone;
}

aErr orvex::plat::serialGetTimeouts(plat::SerialPort port, plat::SerialTimeouts* timeouts) {
    if (port < 0 || !timeouts) return aErrParam;
    struct termios t;
    aErr e = sGetAttr(port, &t);
    if (e != aErrNone) return e;
    timeouts->minBytes = t.c_cc[VMIN];
    timeouts->tenths = t.c_cc[VTIME];
    return aErrNone;
}

// Reads the current settings first so that only two c_cc entries change. tenths counts tenths of a
// second: 5 is half a second. A later serialSetSettings overwrites both values.
aErr orvex::plat::serialSetTimeouts(plat::SerialPort port, const plat::SerialTimeouts* timeouts) {
    if (port < 0 || !timeouts) return aErrParam;
    struct termios t;
    aErr e = sGetAttr(port, &t);
    if (e != aErrNone) return e;
    t.c_cc[VMIN] = timeouts->minBytes;
    t.c_cc[VTIME] = timeouts->tenths;
    return sSetAttr(port, &t);
}

aErr orvex::plat::serialRead(plat::SerialPort port, uint8_t* buffer, size_t count, size_t* received) {
    if (received) *received = 0;
    if (port < 0 || !buffer) return aErrParam;
    ssize_t n;
    do {
        n = ::read(port, buffer, count);
    } while (n < 0 && errno == EINTR);
    if (n < 0) {
        if (errno == EAGAIN || errno == EWOULDBLOCK) return aErrNone;
        return plat::fromErrno(errno);
    }
    if (n == 0) {
        // A raw read that returns at once answers 0 both on an idle line and on one
        // that has hung up (a terminal whose far end closed): tell them apart.
        struct pollfd p = {port, POLLIN, 0};
        if (::poll(&p, 1, 0) > 0 && (p.revents & (POLLERR | POLLHUP | POLLNVAL))) return aErrIO;
    }
    if (received) *received = static_cast<size_t>(n);
    return aErrNone;
}

// stallMs limits each single wait, not the whole call: it starts anew whenever the queue is found
// full. If 600 of 1000 bytes go and then nothing moves for stallMs, *written is 600 and the result
// aErrTimeout.
aErr orvex::plat::serialWrite(plat::SerialPort port, const uint8_t* data, size_t count, uint32_t stallMs,
                              size_t* written) {
    if (written) *written = 0;
    if (port < 0 || (!data && count)) return aErrParam;
    size_t done = 0;
    while (done < count) {
        ssize_t n = ::write(port, data + done, count - done);
        if (n > 0) {
            done += static_cast<size_t>(n);
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) {
            if (written) *written = done;
            return plat::fromErrno(errno);
        }
        // The output queue is full: wait for room (the line drains it at its rate), but not for
        // ever: a line that takes nothing at all would hold the writer without end.
        short revents = 0;
        const int rc = plat::pollOne(port, POLLOUT, stallMs, &revents);
        if (rc < 0) {
            if (written) *written = done;
            return plat::fromErrno(errno);
        }
        if (rc == 0) {
            if (written) *written = done;
            return aErrTimeout;
        }
        // An error event together with POLLOUT is not final here: the loop writes again and lets
        // write report the exact errno.
        if ((revents & (POLLERR | POLLHUP | POLLNVAL)) && !(revents & POLLOUT)) {
            if (written) *written = done;
            return aErrIO;
        }
    }
    if (written) *written = done;
    return aErrNone;
}

aErr orvex::plat::serialWaitReadable(plat::SerialPort port, uint32_t timeoutMs, bool* ready, bool* hangup) {
    if (ready) *ready = false;
    if (hangup) *hangup = false;
    if (port < 0) return aErrParam;
    short revents = 0;
    const int rc = plat::pollOne(port, POLLIN, timeoutMs, &revents);
    if (rc < 0) return plat::fromErrno(errno);
    if (rc > 0) {
        // A hang-up wins over data: *ready stays false even when POLLIN is set too, and the result
        // is still aErrNone.
        if (revents & (POLLERR | POLLHUP | POLLNVAL)) {
            if (hangup) *hangup = true;
        } else if (ready) {
            *ready = (revents & POLLIN) != 0;
        }
    }
    return aErrNone;
}

// The exclusive mark belongs to the terminal, not to the descriptor, so it is lifted while the
// descriptor is still open; otherwise it could outlast the close if another process has the line
// open.
void orvex::plat::serialClose(plat::SerialPort port) {
    if (port < 0) return;
    (void)::ioctl(port, TIOCNXCL);
    (void)::close(port);
}
