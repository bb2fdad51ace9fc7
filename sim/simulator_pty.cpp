// The pseudo-terminal transport: opening it raw, noticing a host arriving or
// leaving, and reading the line.
#include <poll.h>
#include <pty.h>
#include <termios.h>

#include "sim/simulator_internal.h"

namespace orvexsim {

bool Simulator::State::openPty(std::string* error) {
    int master = -1, slave = -1;
    char name[256] = {};
    if (::openpty(&master, &slave, name, nullptr, nullptr) != 0) {
        if (error) *error = errnoText("openpty");
        return false;
    }
    // Raw line so nothing is echoed or translated before the host sets
    // its own mode; the settings stay with the pty after we let go of it.
    termios t{};
    if (::tcgetattr(slave, &t) == 0) {
        ::cfmakeraw(&t);
        ::tcsetattr(slave, TCSANOW, &t);
    }
    ::close(slave);
    ::fcntl(master, F_SETFD, FD_CLOEXEC);
    if (!setNonBlocking(master)) {
        if (error) *error = errnoText("fcntl");
        ::close(master);
        return false;
    }
    pty.fd = master;
    pty.channel = Channel::kPty;
    ptySlavePath = name;
    std::lock_guard<std::mutex> lk(mutex);
    ptyName = name;
    return true;
}

// The master reports a hang-up while no one holds the slave open.
void Simulator::State::checkPtyPresence() {
    if (pty.fd < 0) return;
    pollfd p{pty.fd, POLLIN, 0};
    if (::poll(&p, 1, 0) < 0) return;
    const bool present = !(p.revents & POLLHUP);
    if (present != pty.present) {
        // Whatever was queued for the previous host is not for the next.
        // Flushing the master empties only the slave's incoming buffer;
        // bytes its line discipline already took stay there until the
        // slave side itself is flushed, so that is done too.
        // A host that has just opened the line may already have written
        // to it (a link writes its route packet at once), so on arrival
        // only what was queued towards the line is dropped, never what
        // the new host sent.
        ::tcflush(pty.fd, present ? TCOFLUSH : TCIOFLUSH);
        if (!present) {
            const int slave = ::open(ptySlavePath.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
            if (slave >= 0) {
                ::tcflush(slave, TCIOFLUSH);
                ::close(slave);
            }
        }
        pty.resetStream();
        pty.present = present;
        ptyPresent.store(present);
        if (present && !greeting.empty()) writeBytes(pty, greeting.data(), greeting.size());
    }
}

void Simulator::State::readPty() {
    uint8_t buf[4096];
    for (int round = 0; round < 16; ++round) {
        const ssize_t n = ::read(pty.fd, buf, sizeof buf);
        if (n > 0) {
            receive(pty, buf, static_cast<size_t>(n));
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return;
        // EIO: the slave was closed.
        checkPtyPresence();
        return;
    }
}

} // namespace orvexsim
