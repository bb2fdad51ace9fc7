// The simulator's I/O thread: transports, link duties, faults and inspection
// around the modules. One thread owns every descriptor; calls from other
// threads that touch a descriptor are handed to it as commands and waited for,
// so a test that returns from closeConnection() knows the socket is closed.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <pty.h>
#include <sys/socket.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <bitset>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <mutex>
#include <thread>

#include "sim/sim.h"

namespace orvexsim {

namespace {

constexpr size_t kMaxRecords = 100000;
constexpr size_t kMaxRawLog = 1u << 20;
constexpr size_t kMaxPendingOut = 1u << 20; // output held for a host that does not read

uint64_t nowMs() {
    return static_cast<uint64_t>(
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
            .count());
}

void closeFd(int& fd) {
    if (fd >= 0) ::close(fd);
    fd = -1;
}

bool setNonBlocking(int fd) {
    const int flags = ::fcntl(fd, F_GETFL, 0);
    return flags >= 0 && ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) == 0;
}

std::string errnoText(const char* what) {
    return std::string(what) + ": " + std::strerror(errno);
}

void appendCapped(std::deque<uint8_t>& log, const uint8_t* data, size_t size) {
    log.insert(log.end(), data, data + size);
    if (log.size() > kMaxRawLog) log.erase(log.begin(), log.begin() + static_cast<long>(log.size() - kMaxRawLog));
}

// One transport's link state. Touched by the I/O thread only (or by a caller
// while the thread is not running).
struct LinkState {
    Channel channel = Channel::kTcp;
    int fd = -1;              // the connection or the pty master; -1 when closed
    bool present = false;     // a host is on the other side
    PlainAssembler plain;     // TCP receive side
    LineDeframer line;        // pty receive side
    std::vector<uint8_t> out; // bytes waiting for the transport to take them
    struct Held {
        uint64_t due;
        Packet packet;
        bool syncAnswer;
    };
    std::deque<Held> delayed;    // replies held by the delay fault, oldest first
    std::bitset<256> unanswered; // heartbeat values sent and not answered yet

    void resetStream() {
        plain.reset();
        line.reset();
        out.clear();
        delayed.clear();
        unanswered.reset();
    }
};

} // namespace

struct Simulator::State {
    // ---- lifecycle --------------------------------------------------------
    std::mutex lifeMutex;                // serialises start, stop and commands to the thread
    std::thread io;                      // started by start, joined by stop (under lifeMutex)
    std::atomic<bool> running{false};    // the I/O thread is up; written under lifeMutex
    std::atomic<bool> quit{false};       // asks the I/O thread to end
    std::atomic<std::thread::id> ioId{}; // set by the I/O thread as it begins

    // ---- configuration and modules: written by start/stop while the thread
    // is not running, under mutex; the I/O thread reads them without it -----
    Config config;
    std::vector<std::shared_ptr<Module>> modules;
    uint8_t controller = 0;
    uint32_t controllerSerial = 0;

    // ---- descriptors: owned by the I/O thread while it runs ---------------
    int wake[2] = {-1, -1}; // self-pipe that wakes poll for commands and stop
    int listenFd = -1;
    int udpFd = -1;
    sockaddr_in bound{}; // where the listener was bound, for plug()
    LinkState tcp;
    LinkState pty;
    std::string ptyName;      // written by start, read under mutex
    std::string ptySlavePath; // the same, for the I/O thread's own use (set before it starts)

    // ---- faults: set from any thread --------------------------------------
    std::atomic<bool> silent{false};
    std::atomic<uint32_t> delayMs{0};
    std::atomic<uint32_t> dropNth{0};
    std::atomic<uint32_t> heartbeatMs{0};
    uint64_t replyCount = 0; // replies produced, for dropNth; I/O thread only
    Responder responder;     // answers packets to addresses no module has; I/O thread only (set through run)

    // ---- timers: I/O thread only -------------------------------------------
    uint64_t nextTick = 0;
    uint64_t nextHeartbeat = 0;
    uint32_t heartbeatPeriodSeen = 0;
    uint8_t heartbeatValue = 0;

    // ---- mirrors for readers on other threads ------------------------------
    std::atomic<uint16_t> tcpPort{0};
    std::atomic<uint16_t> udpPort{0};
    std::atomic<bool> tcpConnected{false};
    std::atomic<bool> ptyPresent{false};
    std::atomic<bool> plugged{false};

    // ---- inspection: guarded by mutex -------------------------------------
    mutable std::mutex mutex;
    Counters counters;
    std::deque<Record> records;
    std::deque<uint8_t> rawIn[2]; // [0] TCP, [1] pty
    std::deque<uint8_t> rawOut[2];

    // ---- commands: guarded by cmdMutex -------------------------------------
    std::mutex cmdMutex;
    std::condition_variable cmdDone;
    std::deque<std::function<void()>> commands;
    uint64_t commandsQueued = 0; // guarded by cmdMutex
    uint64_t commandsRun = 0;    // guarded by cmdMutex
    bool ioDone = false;         // the loop has ended, commands run inline; guarded by cmdMutex

    // ---- events for waitFor: guarded by eventMutex -------------------------
    mutable std::mutex eventMutex;
    mutable std::condition_variable eventCv;
    uint64_t eventSeq = 0;

    // ===================================================================
    void notifyEvent() {
        {
            std::lock_guard<std::mutex> lk(eventMutex);
            ++eventSeq;
        }
        eventCv.notify_all();
    }

    Module* moduleAt(uint8_t address) const {
        for (const auto& m : modules)
            if (m->address() == address) return m.get();
        return nullptr;
    }

    static int rawIndex(Channel c) { return c == Channel::kPty ? 1 : 0; }

    void record(Direction dir, Channel ch, const Packet& p) {
        std::lock_guard<std::mutex> lk(mutex);
        Record r;
        r.timeMs = nowMs();
        r.direction = dir;
        r.channel = ch;
        r.packet = p;
        records.push_back(std::move(r));
        if (records.size() > kMaxRecords) records.pop_front();
        if (dir == Direction::kIn) {
            ++counters.packetsIn;
        } else {
            ++counters.packetsOut;
        }
    }

    // ---- output ------------------------------------------------------------
    void flush(LinkState& link) {
        while (link.fd >= 0 && !link.out.empty()) {
            const ssize_t n = link.channel == Channel::kTcp
                                  ? ::send(link.fd, link.out.data(), link.out.size(), MSG_NOSIGNAL)
                                  : ::write(link.fd, link.out.data(), link.out.size());
            if (n > 0) {
                link.out.erase(link.out.begin(), link.out.begin() + n);
                continue;
            }
            if (n < 0 && errno == EINTR) continue;
            // EAGAIN: poll tells us when to go on. Other errors: the read
            // side notices the broken connection.
            break;
        }
    }

    // Queues bytes and accounts for them before they go out, so a host that
    // has read them finds the counters and records already up to date.
    bool queueBytes(LinkState& link, const uint8_t* data, size_t size) {
        if (link.fd < 0 || !link.present) return false;
        if (link.out.size() + size > kMaxPendingOut) return false; // host not reading: lose it
        link.out.insert(link.out.end(), data, data + size);
        std::lock_guard<std::mutex> lk(mutex);
        counters.bytesOut += size;
        appendCapped(rawOut[rawIndex(link.channel)], data, size);
        return true;
    }

    bool writeBytes(LinkState& link, const uint8_t* data, size_t size) {
        if (!queueBytes(link, data, size)) return false;
        flush(link);
        return true;
    }

    bool sendOn(LinkState& link, const Packet& p, bool syncAnswer = false, bool heartbeat = false) {
        Packet q = p;
        if (q.data.size() > 28) q.data.resize(28);
        std::vector<uint8_t> bytes;
        if (link.channel == Channel::kPty) {
            bytes = frameForLine(q);
        } else {
            bytes.reserve(q.data.size() + 2);
            bytes.push_back(q.address);
            bytes.push_back(static_cast<uint8_t>(q.data.size()));
            bytes.insert(bytes.end(), q.data.begin(), q.data.end());
        }
        if (!queueBytes(link, bytes.data(), bytes.size())) return false;
        record(Direction::kOut, link.channel, q);
        if (syncAnswer || heartbeat) {
            std::lock_guard<std::mutex> lk(mutex);
            if (syncAnswer) ++counters.syncAnswers;
            if (heartbeat) ++counters.heartbeatsSent;
        }
        flush(link);
        return true;
    }

    // A reply to something the host sent: subject to silence, dropping and delay.
    void reply(LinkState& link, const Packet& p, bool syncAnswer) {
        if (silent.load()) return;
        ++replyCount;
        const uint32_t nth = dropNth.load();
        if (nth != 0 && replyCount % nth == 0) {
            std::lock_guard<std::mutex> lk(mutex);
            ++counters.repliesDropped;
            return;
        }
        const uint32_t delay = delayMs.load();
        if (delay != 0 || !link.delayed.empty()) {
            // Once replies are held, later ones queue behind them so order holds.
            link.delayed.push_back(LinkState::Held{nowMs() + delay, p, syncAnswer});
            return;
        }
        sendOn(link, p, syncAnswer);
    }

    void releaseDelayed(LinkState& link, uint64_t now) {
        while (!link.delayed.empty() && link.delayed.front().due <= now) {
            LinkState::Held h = std::move(link.delayed.front());
            link.delayed.pop_front();
            if (silent.load()) continue;
            sendOn(link, h.packet, h.syncAnswer);
        }
    }

    // ---- input -------------------------------------------------------------
    void handlePacket(LinkState& link, const Packet& p) {
        record(Direction::kIn, link.channel, p);
        if (p.address & 1) {
            if (p.address == 0xAD && p.data.empty()) {
                {
                    std::lock_guard<std::mutex> lk(mutex);
                    ++counters.syncRequests;
                }
                Packet answer;
                answer.address = controller;
                reply(link, answer, true);
            } else if (p.address == 0xAF && p.data.size() == 1) {
                std::lock_guard<std::mutex> lk(mutex);
                ++counters.routePackets;
                counters.lastRoute = p.data[0];
            }
            return; // other odd addresses are host requests this module does not know
        }
        if (p.address == controller && p.data.size() == 2 && p.data[0] == 0) {
            const uint8_t v = static_cast<uint8_t>(p.data[1] - 2);
            const bool matched = link.unanswered.test(v);
            link.unanswered.reset(v);
            std::lock_guard<std::mutex> lk(mutex);
            ++counters.heartbeatAnswers;
            if (matched) ++counters.heartbeatMatched;
            return;
        }
        Module* m = moduleAt(p.address);
        if (!m) {
            {
                std::lock_guard<std::mutex> lk(mutex);
                ++counters.unknownAddress;
            }
            if (responder) {
                std::vector<Packet> out;
                responder(p, out);
                for (const auto& r : out) reply(link, r, false);
            }
            return;
        }
        {
            std::lock_guard<std::mutex> lk(mutex);
            ++counters.moduleRequests;
        }
        std::vector<Packet> out;
        m->handle(p, out);
        for (const auto& r : out) reply(link, r, false);
    }

    void receive(LinkState& link, const uint8_t* data, size_t size) {
        {
            std::lock_guard<std::mutex> lk(mutex);
            counters.bytesIn += size;
            appendCapped(rawIn[rawIndex(link.channel)], data, size);
        }
        std::vector<Packet> packets;
        const size_t errors =
            link.channel == Channel::kPty ? link.line.feed(data, size, packets) : link.plain.feed(data, size, packets);
        if (errors) {
            std::lock_guard<std::mutex> lk(mutex);
            counters.framingErrors += errors;
        }
        for (const auto& p : packets) handlePacket(link, p);
    }

    // ---- TCP ----------------------------------------------------------------
    void dropConnection(bool orderly) {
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

    bool openListener(std::string* error) {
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

    void acceptConnection() {
        const int fd = ::accept4(listenFd, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
        if (fd < 0) return;
        dropConnection(true); // one host at a time: the newcomer wins
        const int one = 1;
        ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        tcp.fd = fd;
        tcp.present = true;
        tcp.resetStream();
        tcpConnected.store(true);
        std::lock_guard<std::mutex> lk(mutex);
        ++counters.connectionsAccepted;
    }

    void readConnection() {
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

    // ---- pty ----------------------------------------------------------------
    bool openPty(std::string* error) {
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
    void checkPtyPresence() {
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
        }
    }

    void readPty() {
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

    // ---- discovery ------------------------------------------------------------
    bool openDiscovery(std::string* error) {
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
        udpPort.store(ntohs(got.sin_port));
        udpFd = fd;
        return true;
    }

    void readDiscovery() {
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
            if (::sendto(udpFd, r.data(), size, 0, reinterpret_cast<sockaddr*>(&from), sizeof from) ==
                static_cast<ssize_t>(size)) {
                std::lock_guard<std::mutex> lk(mutex);
                ++counters.discoveryReplies;
            }
        }
    }

    // ---- timers ---------------------------------------------------------------
    void presentLinks(LinkState** links, int* count) {
        *count = 0;
        if (tcp.present) links[(*count)++] = &tcp;
        if (pty.present) links[(*count)++] = &pty;
    }

    void runTimers(uint64_t now) {
        if (now >= nextTick) {
            std::vector<Packet> out;
            for (const auto& m : modules) m->tick(now, out);
            if (!out.empty() && !silent.load()) {
                LinkState* links[2];
                int n = 0;
                presentLinks(links, &n);
                for (int i = 0; i < n; ++i)
                    for (const auto& p : out) sendOn(*links[i], p);
            }
            const uint32_t period = config.tickMs ? config.tickMs : 1;
            nextTick += period;
            if (nextTick <= now) nextTick = now + period;
        }
        const uint32_t hb = heartbeatMs.load();
        if (hb != heartbeatPeriodSeen) {
            heartbeatPeriodSeen = hb;
            nextHeartbeat = now + hb;
        }
        if (hb != 0 && now >= nextHeartbeat) {
            nextHeartbeat = now + hb;
            if (!silent.load()) {
                LinkState* links[2];
                int n = 0;
                presentLinks(links, &n);
                Packet p;
                p.address = controller;
                p.data = {0, heartbeatValue};
                bool sent = false;
                for (int i = 0; i < n; ++i) {
                    if (sendOn(*links[i], p, false, true)) {
                        sent = true;
                        links[i]->unanswered.set(heartbeatValue);
                    }
                }
                if (sent) ++heartbeatValue;
            }
        }
    }

    uint64_t nextDeadline(uint64_t now) const {
        uint64_t next = nextTick;
        const uint32_t hb = heartbeatMs.load();
        if (hb != 0 && hb == heartbeatPeriodSeen && nextHeartbeat < next) next = nextHeartbeat;
        if (hb != heartbeatPeriodSeen) next = now;
        for (const LinkState* l : {&tcp, &pty})
            if (!l->delayed.empty() && l->delayed.front().due < next) next = l->delayed.front().due;
        return next;
    }

    // ---- the loop ---------------------------------------------------------------
    void runCommands() {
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

    void loop() {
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
            const int iTcp = tcp.fd >= 0 ? n : -1;
            if (iTcp >= 0) fds[n++] = {tcp.fd, static_cast<short>(POLLIN | (tcp.out.empty() ? 0 : POLLOUT)), 0};
            const int iPty = (pty.fd >= 0 && pty.present) ? n : -1;
            if (iPty >= 0) fds[n++] = {pty.fd, static_cast<short>(POLLIN | (pty.out.empty() ? 0 : POLLOUT)), 0};
            const int iUdp = udpFd >= 0 ? n : -1;
            if (iUdp >= 0) fds[n++] = {udpFd, POLLIN, 0};

            const int r = ::poll(fds, static_cast<nfds_t>(n), timeout);
            if (r < 0 && errno != EINTR) break;
            if (r > 0) {
                if (fds[0].revents) runCommands();
                if (iListen >= 0 && listenFd >= 0 && fds[iListen].revents) acceptConnection();
                if (iTcp >= 0 && tcp.fd >= 0 && fds[iTcp].fd == tcp.fd && fds[iTcp].revents) {
                    if (fds[iTcp].revents & POLLOUT) flush(tcp);
                    if (fds[iTcp].revents & (POLLIN | POLLHUP | POLLERR)) readConnection();
                }
                if (iPty >= 0 && pty.fd >= 0 && fds[iPty].revents) {
                    if (fds[iPty].revents & POLLOUT) flush(pty);
                    if (fds[iPty].revents & POLLIN) readPty();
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
    void run(const std::function<void()>& fn) {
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

    void closeAll() {
        dropConnection(true);
        closeFd(listenFd);
        closeFd(udpFd);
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
};

// =====================================================================

Simulator::Simulator() : d_(std::make_unique<State>()) {
    d_->pty.channel = Channel::kPty;
}

Simulator::~Simulator() {
    stop();
}

bool Simulator::start(const Config& config, std::string* error) {
    State& s = *d_;
    std::lock_guard<std::mutex> life(s.lifeMutex);
    if (s.running.load()) {
        if (error) *error = "simulator already running";
        return false;
    }
    std::vector<ModuleConfig> list = config.modules;
    if (list.empty()) list.push_back(ModuleConfig{});
    std::vector<std::shared_ptr<Module>> modules;
    for (size_t i = 0; i < list.size(); ++i) {
        const ModuleConfig& mc = list[i];
        if (mc.address == 0 || (mc.address & 1)) {
            if (error) *error = "module address " + std::to_string(mc.address) + " is not even and nonzero";
            return false;
        }
        for (size_t k = 0; k < i; ++k) {
            if (list[k].address == mc.address) {
                if (error) *error = "module address " + std::to_string(mc.address) + " used twice";
                return false;
            }
        }
        std::string why;
        std::shared_ptr<const Model> model = loadModel(mc.model, &why);
        if (!model) {
            if (error) *error = "model " + mc.model + ": " + (why.empty() ? "cannot be loaded" : why);
            return false;
        }
        try {
            auto m = std::make_shared<Module>(model, mc.address, mc.serialNumber);
            // Two modules of one model would share its default serial number;
            // the later one gets its position added, so each stays distinct.
            bool clash = false;
            for (const auto& o : modules) clash = clash || o->serialNumber() == m->serialNumber();
            if (clash && mc.serialNumber == 0)
                m = std::make_shared<Module>(model, mc.address, m->serialNumber() + static_cast<uint32_t>(i));
            modules.push_back(std::move(m));
        } catch (const std::exception& e) {
            if (error) *error = std::string("module: ") + e.what();
            return false;
        }
    }

    {
        std::lock_guard<std::mutex> lk(s.mutex);
        s.config = config;
        s.modules = modules;
        s.controller = modules.front()->address();
        s.controllerSerial = modules.front()->serialNumber();
        s.counters = Counters{};
        s.records.clear();
        for (int i = 0; i < 2; ++i) {
            s.rawIn[i].clear();
            s.rawOut[i].clear();
        }
        s.ptyName.clear();
    }
    s.heartbeatMs.store(config.heartbeatMs);
    s.replyCount = 0;
    s.heartbeatValue = 0;
    s.quit.store(false);

    auto fail = [&](const std::string& why) {
        if (error) *error = why;
        s.closeAll();
        std::lock_guard<std::mutex> lk(s.mutex);
        s.modules.clear();
        s.ptyName.clear();
        return false;
    };
    if (::pipe2(s.wake, O_CLOEXEC | O_NONBLOCK) != 0) return fail(errnoText("pipe"));
    std::string why;
    if (config.tcp) {
        s.bound = sockaddr_in{};
        s.bound.sin_family = AF_INET;
        s.bound.sin_port = htons(config.tcpPort);
        if (::inet_pton(AF_INET, config.bindAddress.c_str(), &s.bound.sin_addr) != 1)
            return fail("bad bind address " + config.bindAddress);
        if (!s.openListener(&why)) return fail(why);
    }
    if (config.pty && !s.openPty(&why)) return fail(why);
    if (config.discovery && !s.openDiscovery(&why)) return fail(why);

    try {
        s.running.store(true);
        {
            std::lock_guard<std::mutex> lk(s.cmdMutex);
            s.ioDone = false;
        }
        s.io = std::thread([&s] { s.loop(); });
    } catch (const std::exception& e) {
        s.running.store(false);
        return fail(std::string("thread: ") + e.what());
    }
    return true;
}

void Simulator::stop() {
    State& s = *d_;
    std::lock_guard<std::mutex> life(s.lifeMutex);
    if (!s.running.load()) return;
    s.quit.store(true);
    const uint8_t b = 1;
    (void)!::write(s.wake[1], &b, 1);
    s.io.join();
    s.ioId.store(std::thread::id{});
    s.running.store(false);
    s.closeAll();
    std::lock_guard<std::mutex> lk(s.mutex);
    s.modules.clear();
    s.ptyName.clear();
}

bool Simulator::running() const {
    return d_->running.load();
}
uint16_t Simulator::tcpPort() const {
    return d_->tcpPort.load();
}
uint16_t Simulator::discoveryPort() const {
    return d_->udpPort.load();
}

std::string Simulator::ptyPath() const {
    std::lock_guard<std::mutex> lk(d_->mutex);
    return d_->ptyName;
}

uint8_t Simulator::controllerAddress() const {
    std::lock_guard<std::mutex> lk(d_->mutex);
    return d_->modules.empty() ? 0 : d_->controller;
}

std::shared_ptr<Module> Simulator::module(uint8_t address) const {
    std::lock_guard<std::mutex> lk(d_->mutex);
    for (const auto& m : d_->modules)
        if (m->address() == address) return m;
    return nullptr;
}

std::vector<uint8_t> Simulator::addresses() const {
    std::lock_guard<std::mutex> lk(d_->mutex);
    std::vector<uint8_t> out;
    for (const auto& m : d_->modules) out.push_back(m->address());
    return out;
}

bool Simulator::tcpConnected() const {
    return d_->tcpConnected.load();
}
bool Simulator::ptyOpen() const {
    return d_->ptyPresent.load();
}

// The settings go through the I/O thread, so when a setter returns no send
// begun under the old setting is still under way.
void Simulator::setSilent(bool silent) {
    d_->run([&] { d_->silent.store(silent); });
}
void Simulator::setReplyDelayMs(uint32_t ms) {
    d_->run([&] { d_->delayMs.store(ms); });
}
void Simulator::setDropEveryNth(uint32_t n) {
    d_->run([&] { d_->dropNth.store(n); });
}
void Simulator::setResponder(Responder responder) {
    d_->run([&] { d_->responder = std::move(responder); });
}

void Simulator::setHeartbeatMs(uint32_t ms) {
    d_->run([&] { d_->heartbeatMs.store(ms); });
}

bool Simulator::sendRaw(const std::vector<uint8_t>& bytes, Channel channel) {
    bool ok = false;
    d_->run([&] {
        if (channel != Channel::kPty && d_->writeBytes(d_->tcp, bytes.data(), bytes.size())) ok = true;
        if (channel != Channel::kTcp && d_->writeBytes(d_->pty, bytes.data(), bytes.size())) ok = true;
    });
    return ok;
}

bool Simulator::sendPacket(const Packet& packet, Channel channel) {
    bool ok = false;
    d_->run([&] {
        if (channel != Channel::kPty && d_->sendOn(d_->tcp, packet)) ok = true;
        if (channel != Channel::kTcp && d_->sendOn(d_->pty, packet)) ok = true;
    });
    return ok;
}

void Simulator::closeConnection() {
    d_->run([&] { d_->dropConnection(true); });
}

void Simulator::resetConnection() {
    d_->run([&] { d_->dropConnection(false); });
}

void Simulator::unplug() {
    d_->run([&] {
        closeFd(d_->listenFd);
        d_->dropConnection(true);
        d_->plugged.store(false);
    });
}

bool Simulator::plug(std::string* error) {
    bool ok = false;
    d_->run([&] {
        if (!d_->running.load()) {
            if (error) *error = "simulator not running";
            return;
        }
        if (!d_->config.tcp) {
            if (error) *error = "no TCP transport configured";
            return;
        }
        if (d_->listenFd >= 0) {
            ok = true;
            return;
        }
        ok = d_->openListener(error);
    });
    return ok;
}

bool Simulator::plugged() const {
    return d_->plugged.load();
}

Counters Simulator::counters() const {
    std::lock_guard<std::mutex> lk(d_->mutex);
    return d_->counters;
}

std::vector<Record> Simulator::records() const {
    std::lock_guard<std::mutex> lk(d_->mutex);
    return std::vector<Record>(d_->records.begin(), d_->records.end());
}

std::vector<uint8_t> Simulator::bytesReceived(Channel channel) const {
    std::lock_guard<std::mutex> lk(d_->mutex);
    const auto& log = d_->rawIn[State::rawIndex(channel)];
    return std::vector<uint8_t>(log.begin(), log.end());
}

std::vector<uint8_t> Simulator::bytesSent(Channel channel) const {
    std::lock_guard<std::mutex> lk(d_->mutex);
    const auto& log = d_->rawOut[State::rawIndex(channel)];
    return std::vector<uint8_t>(log.begin(), log.end());
}

void Simulator::clear() {
    std::lock_guard<std::mutex> lk(d_->mutex);
    d_->counters = Counters{};
    d_->records.clear();
    for (int i = 0; i < 2; ++i) {
        d_->rawIn[i].clear();
        d_->rawOut[i].clear();
    }
}

bool Simulator::waitFor(const std::function<bool()>& predicate, uint32_t timeoutMs) const {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    for (;;) {
        uint64_t seen;
        {
            std::lock_guard<std::mutex> lk(d_->eventMutex);
            seen = d_->eventSeq;
        }
        if (predicate()) return true;
        const auto now = std::chrono::steady_clock::now();
        if (now >= deadline) return false;
        // Re-test at least every 20 ms: the predicate may look at things the
        // I/O thread does not announce (a test's own socket).
        auto until = now + std::chrono::milliseconds(20);
        if (until > deadline) until = deadline;
        std::unique_lock<std::mutex> lk(d_->eventMutex);
        d_->eventCv.wait_until(lk, until, [&] { return d_->eventSeq != seen; });
    }
}

bool Simulator::waitFor(uint64_t Counters::*counter, uint64_t atLeast, uint32_t timeoutMs) const {
    return waitFor([&] { return counters().*counter >= atLeast; }, timeoutMs);
}

} // namespace orvexsim
