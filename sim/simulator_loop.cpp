// The I/O thread: one poll over every descriptor, the commands other threads
// hand it (run), events for waitFor, and closing everything at the end.
#include <poll.h>

#include "sim/simulator_internal.h"

namespace orvexsim {

void Simulator::State::notifyEvent() {
    {
        std::lock_guard<std::mutex> lk(eventMutex);
        ++eventSeq;
    }
    eventCv.notify_all();
}

void Simulator::State::runCommands() {
    uint8_t sink[64];
    while (::read(wake[0], sink, sizeof sink) > 0) {}
    for (;;) {
        std::function<void()> fn;
        {
            std::lock_guard<std::mutex> lk(cmdMutex);
            if (commands.empty()) break;
            fn = std::move(commands.front());
            commands.pop_front();
        }
        fn();
        {
            std::lock_guard<std::mutex> lk(cmdMutex);
            ++commandsRun;
        }
        cmdDone.notify_all();
    }
}

void Simulator::State::loop() {
    ioId.store(std::this_thread::get_id());
    nextTick = nowMs();
    heartbeatPeriodSeen = heartbeatMs.load();
    nextHeartbeat = nextTick + heartbeatPeriodSeen;
    while (!quit.load()) {
        checkPtyPresence();
        uint64_t now = nowMs();
        const uint64_t due = nextDeadline(now);
        int timeout = due > now ? static_cast<int>(due - now) : 0;
        if (timeout > 100) timeout = 100;

        pollfd fds[5];
        int n = 0;
        fds[n++] = {wake[0], POLLIN, 0};
        const int iListen = listenFd >= 0 ? n : -1;
        if (iListen >= 0) fds[n++] = {listenFd, POLLIN, 0};
        // A deaf simulator does not ask for input, so the host's bytes stay in the line.
        const bool hearing = !deaf.load();
        const short in = hearing ? POLLIN : 0;
        const int iTcp = tcp.fd >= 0 ? n : -1;
        if (iTcp >= 0) fds[n++] = {tcp.fd, static_cast<short>(in | (tcp.out.empty() ? 0 : POLLOUT)), 0};
        const int iPty = (pty.fd >= 0 && pty.present) ? n : -1;
        if (iPty >= 0) fds[n++] = {pty.fd, static_cast<short>(in | (pty.out.empty() ? 0 : POLLOUT)), 0};
        const int iUdp = udpFd >= 0 ? n : -1;
        if (iUdp >= 0) fds[n++] = {udpFd, POLLIN, 0};

        const int r = ::poll(fds, static_cast<nfds_t>(n), timeout);
        if (r < 0 && errno != EINTR) break;
        if (r > 0) {
            if (fds[0].revents) runCommands();
            if (iListen >= 0 && listenFd >= 0 && fds[iListen].revents) acceptConnection();
            if (iTcp >= 0 && tcp.fd >= 0 && fds[iTcp].fd == tcp.fd && fds[iTcp].revents) {
                if (fds[iTcp].revents & POLLOUT) flush(tcp);
                if (hearing && (fds[iTcp].revents & (POLLIN | POLLHUP | POLLERR))) {
                    readConnection();
                } else if (!hearing && (fds[iTcp].revents & (POLLHUP | POLLERR))) {
                    // Broken while deaf: reading is what would notice it, so close it here
                    // rather than be woken for it again at once.
                    closeFd(tcp.fd);
                    tcp.present = false;
                    tcp.resetStream();
                    tcpConnected.store(false);
                }
            }
            if (iPty >= 0 && pty.fd >= 0 && fds[iPty].revents) {
                if (fds[iPty].revents & POLLOUT) flush(pty);
                if (hearing && (fds[iPty].revents & POLLIN)) readPty();
                if (fds[iPty].revents & (POLLHUP | POLLERR)) checkPtyPresence();
            }
            if (iUdp >= 0 && udpFd >= 0 && fds[iUdp].revents) readDiscovery();
        }
        now = nowMs();
        releaseDelayed(tcp, now);
        releaseDelayed(pty, now);
        runTimers(now);
        notifyEvent();
    }
    {
        std::lock_guard<std::mutex> lk(cmdMutex);
        ioDone = true;
    }
    runCommands(); // nobody stays waiting for a command
}

// Runs fn on the I/O thread and waits for it; inline when the thread is not
// running or when called from it.
void Simulator::State::run(const std::function<void()>& fn) {
    if (std::this_thread::get_id() == ioId.load()) {
        fn();
        return;
    }
    std::lock_guard<std::mutex> life(lifeMutex);
    if (!running.load()) {
        fn();
        return;
    }
    std::unique_lock<std::mutex> lk(cmdMutex);
    if (ioDone) {
        // The loop has ended (stop is on its way): the thread touches no
        // descriptor any more, so the command can run here.
        lk.unlock();
        fn();
        return;
    }
    commands.push_back(fn);
    const uint64_t ticket = ++commandsQueued;
    const uint8_t b = 1;
    (void)!::write(wake[1], &b, 1);
    cmdDone.wait(lk, [&] { return commandsRun >= ticket; });
}

void Simulator::State::closeAll() {
    dropConnection(true);
    closeFd(listenFd);
    closeFd(udpFd);
    closeFd(replyFd);
    closeFd(pty.fd);
    pty.present = false;
    pty.resetStream();
    closeFd(wake[0]);
    closeFd(wake[1]);
    plugged.store(false);
    tcpPort.store(0);
    udpPort.store(0);
    ptyPresent.store(false);
    tcpConnected.store(false);
}

} // namespace orvexsim
