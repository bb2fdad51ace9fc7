// The simulator's inside, shared by its sources and by nothing else. One
// state object, Simulator::State, holds what the I/O thread works on; its
// duties are spread over one source each:
//   simulator.cpp            the public Simulator calls: start, stop, faults, inspection
//   simulator_loop.cpp       the I/O thread's loop and the commands other threads hand it
//   simulator_link.cpp       link duties on any transport: records, replies, sync and route packets
//   simulator_tcp.cpp        the TCP listener and its one connection
//   simulator_pty.cpp        the pseudo-terminal and its host's presence
//   simulator_discovery.cpp  the UDP discovery answer
//   simulator_timers.cpp     module ticks and heartbeats
// One thread owns every descriptor; calls from other threads that touch a
// descriptor are handed to it as commands and waited for, so a test that
// returns from closeConnection() knows the socket is closed.
#ifndef ORVEX_SIM_SIMULATOR_INTERNAL_H
#define ORVEX_SIM_SIMULATOR_INTERNAL_H

#include <fcntl.h>
#include <netinet/in.h>
#include <unistd.h>

#include <atomic>
#include <bitset>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "sim/sim.h"

namespace orvexsim {

inline constexpr size_t kMaxRecords = 100000;
inline constexpr size_t kMaxRawLog = 1u << 20;
inline constexpr size_t kMaxPendingOut = 1u << 20; // output held for a host that does not read

inline uint64_t nowMs() {
    return static_cast<uint64_t>(
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
            .count());
}

inline void closeFd(int& fd) {
    if (fd >= 0) ::close(fd);
    fd = -1;
}

inline bool setNonBlocking(int fd) {
    const int flags = ::fcntl(fd, F_GETFL, 0);
    return flags >= 0 && ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) == 0;
}

inline std::string errnoText(const char* what) {
    return std::string(what) + ": " + std::strerror(errno);
}

inline void appendCapped(std::deque<uint8_t>& log, const uint8_t* data, size_t size) {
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
    std::vector<int>
        behind; // per module: the controller's port it sits behind, -1 none; I/O thread only (set through run)

    // ---- the modules' clock: guarded by clockMutex ------------------------------
    mutable std::mutex clockMutex;
    double speedFactor = 1.0;
    uint64_t realBase = 0; // real ms when the speed last changed
    double moduleBase = 0; // module ms at that moment
    uint64_t moduleNow(uint64_t real) const;

    // ---- descriptors: owned by the I/O thread while it runs ---------------
    int wake[2] = {-1, -1}; // self-pipe that wakes poll for commands and stop
    int listenFd = -1;
    int udpFd = -1;
    int replyFd = -1;    // discovery answers leave from the listener's address; -1: from udpFd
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
    std::atomic<bool> deaf{false};
    uint64_t replyCount = 0;       // replies produced, for dropNth; I/O thread only
    Responder responder;           // answers packets to addresses no module has; I/O thread only (set through run)
    std::vector<uint8_t> greeting; // sent to each arriving host; I/O thread only (set through run)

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

    // ---- records and events ------------------------------------------------------
    void notifyEvent();
    Module* moduleAt(uint8_t address) const;
    static int rawIndex(Channel c) { return c == Channel::kPty ? 1 : 0; }
    void record(Direction dir, Channel ch, const Packet& p);

    // ---- output (simulator_link.cpp) ---------------------------------------------
    void flush(LinkState& link);
    // Queues bytes and accounts for them before they go out, so a host that
    // has read them finds the counters and records already up to date.
    bool queueBytes(LinkState& link, const uint8_t* data, size_t size);
    bool writeBytes(LinkState& link, const uint8_t* data, size_t size);
    bool sendOn(LinkState& link, const Packet& p, bool syncAnswer = false, bool heartbeat = false);
    // A reply to something the host sent: subject to silence, dropping and delay.
    void reply(LinkState& link, const Packet& p, bool syncAnswer);
    void releaseDelayed(LinkState& link, uint64_t now);

    // ---- input (simulator_link.cpp) ----------------------------------------------
    void handlePacket(LinkState& link, const Packet& p);
    void receive(LinkState& link, const uint8_t* data, size_t size);

    // ---- TCP (simulator_tcp.cpp) -------------------------------------------------
    void dropConnection(bool orderly);
    bool openListener(std::string* error);
    void acceptConnection();
    void readConnection();

    // ---- pty (simulator_pty.cpp) -------------------------------------------------
    bool openPty(std::string* error);
    // The master reports a hang-up while no one holds the slave open.
    void checkPtyPresence();
    void readPty();

    // ---- discovery (simulator_discovery.cpp) -------------------------------------
    bool openDiscovery(std::string* error);
    void readDiscovery();

    // ---- module ticks and heartbeats (simulator_timers.cpp) ----------------------
    void presentLinks(LinkState** links, int* count);
    void runTimers(uint64_t now);
    uint64_t nextDeadline(uint64_t now) const;

    // ---- the I/O loop and commands (simulator_loop.cpp) --------------------------
    void runCommands();
    void loop();
    // Runs fn on the I/O thread and waits for it; inline when the thread is not
    // running or when called from it.
    void run(const std::function<void()>& fn);
    void closeAll();
};

} // namespace orvexsim

#endif
