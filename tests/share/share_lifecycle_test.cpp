// How a server and its clients end: the last holder's destroy stops the
// tasks, the beacon and the served link and leaves no thread behind; a client
// whose server went away reports an I/O error until a server is back at its
// address and port (or a reset finds one); and the application's own interrupt handling is never taken over.
#include <gtest/gtest.h>
#include <signal.h>

#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <thread>

#include "tests/share/share_test_support.h"
#include "tests/support/process.h"

extern char** environ;

using namespace sharetest;

namespace {

// A served hub and its client link, made and torn down.
struct Served {
    orvexsim::Simulator sim;
    uint32_t client = 0;
    uint16_t port = 0;
    bool start() {
        std::string error;
        if (!sim.start(orvexsim::Config(), &error)) return false;
        uint32_t direct = aLink_CreateTCPIP(0, kLoopback, sim.tcpPort());
        uint32_t iface = 0;
        client = direct ? aLink_CreateServer(direct, &port, &iface, 1) : 0;
        if (!client && direct) aLink_Destroy(&direct);
        return client != 0;
    }
};

TEST(ShareTeardown, TheLastHoldersDestroyLeavesNoThreadBehind) {
    {
        // ZeroMQ's own I/O threads live for the whole process once started: start them before counting.
        Served warm;
        ASSERT_TRUE(warm.start());
        aLink_Destroy(&warm.client);
    }
    // The threads of what was torn down end a moment later: count once the number stays put.
    int baseline = orvex::test::threadCount();
    for (int settled = 0; settled < 3;) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        const int now = orvex::test::threadCount();
        settled = now == baseline ? settled + 1 : 0;
        baseline = now;
    }

    Served s;
    ASSERT_TRUE(s.start());
    uint32_t more[3];
    for (uint32_t& m : more) {
        m = aLink_CreateClient(kLoopback, s.port, 0);
        ASSERT_NE(m, 0u);
    }
    EXPECT_GT(orvex::test::threadCount(), baseline + 2);
    for (uint32_t& m : more) aLink_Destroy(&m);
    EXPECT_EQ(readModel(s.client).size(), 4u) << "other clients going leaves the server serving";
    ASSERT_TRUE(s.sim.tcpConnected());
    aLink_Destroy(&s.client);
    EXPECT_TRUE(waitUntil([&] { return !s.sim.tcpConnected(); })) << "the served link is closed";
    s.sim.stop();
    EXPECT_TRUE(waitUntil([&] { return orvex::test::threadCount() == baseline; }))
        << orvex::test::threadCount() << " threads, " << baseline << " before";
}

// A stand-in server: a ROUTER that answers each sync request with an empty packet from the module's address.
// It listens on a port below the system's ephemeral range, so that the port is still free when the stand-in
// comes back (a port the system handed out may meanwhile be another connection's).
class StandIn {
  public:
    explicit StandIn(uint16_t port) {
        ctx_ = zmq_ctx_new();
        router_ = zmq_socket(ctx_, ZMQ_ROUTER);
        const int linger = 0;
        zmq_setsockopt(router_, ZMQ_LINGER, &linger, sizeof linger);
        if (port == 0) {
            for (int i = 0; i < 200 && !bound_; ++i)
                bind(static_cast<uint16_t>(20000 + (getpid() * 7 + i * 131) % 10000));
        } else {
            for (int i = 0; i < 100 && !bound_; ++i) { // the old connection may take a moment to go
                if (!bind(port)) std::this_thread::sleep_for(std::chrono::milliseconds(20));
            }
        }
        if (bound_) thread_ = std::thread([this] { answer(); });
    }
    ~StandIn() {
        stop_ = true;
        if (thread_.joinable()) thread_.join();
        zmq_close(router_);
        zmq_ctx_term(ctx_);
    }
    bool bound() const { return bound_; }
    uint16_t port() const { return port_; }

  private:
    bool bind(uint16_t port) {
        const std::string endpoint = "tcp://127.0.0.1:" + std::to_string(port);
        bound_ = zmq_bind(router_, endpoint.c_str()) == 0;
        if (bound_) port_ = port;
        return bound_;
    }
    void answer() {
        while (!stop_) {
            zmq_pollitem_t item{router_, 0, ZMQ_POLLIN, 0};
            if (zmq_poll(&item, 1, 50) <= 0) continue;
            zmq_msg_t id, body;
            zmq_msg_init(&id);
            zmq_msg_init(&body);
            if (zmq_msg_recv(&id, router_, 0) >= 0 && zmq_msg_recv(&body, router_, 0) >= 0) {
                const uint8_t* b = static_cast<const uint8_t*>(zmq_msg_data(&body));
                if (zmq_msg_size(&body) == 2 && b[0] == 0xAD) {
                    const uint8_t reply[2] = {kModule, 0};
                    zmq_send(router_, zmq_msg_data(&id), zmq_msg_size(&id), ZMQ_SNDMORE);
                    zmq_send(router_, reply, 2, 0);
                }
            }
            zmq_msg_close(&id);
            zmq_msg_close(&body);
        }
    }
    void* ctx_ = nullptr;
    void* router_ = nullptr; // the answering thread's while it runs
    bool bound_ = false;
    uint16_t port_ = 0;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

bool sAddressAnswered(uint32_t link) {
    if (!put(link, 0xAD, {})) return false;
    PacketPtr reply(aLink_AwaitPacket(link, 1500));
    return reply && reply->address == kModule && reply->dataSize == 0;
}

// Fault: a client link whose server had gone kept reporting itself running (so Link::isConnected said 1)
// while every call timed out. The server goes with its last holder; a client of another holder then
// reports an I/O error, and its requests go unanswered.
TEST(ShareTeardown, AClientWhoseServerWentAwaySaysSo) {
    Served s;
    ASSERT_TRUE(s.start());
    uint32_t orphan = aLink_CreateClient(kLoopback, s.port, 0);
    ASSERT_NE(orphan, 0u);
    EXPECT_EQ(readModel(orphan).size(), 4u);
    EXPECT_EQ(aLink_GetStatus(orphan), kLinkStatusRunning);
    aLink_Destroy(&s.client);
    EXPECT_TRUE(waitUntil([&] { return aLink_GetStatus(orphan) == kLinkStatusIOError; }, 10000))
        << "status " << aLink_GetStatus(orphan);
    EXPECT_TRUE(readModel(orphan, 1200).empty());
    EXPECT_EQ(aLink_GetStatus(orphan), kLinkStatusIOError);
    aLink_Destroy(&orphan);
}

// Fault: as above; and a client link made while its server is away says so from the start.
TEST(ShareTeardown, AClientOfNoServerSaysSo) {
    uint16_t port = 0;
    {
        StandIn gone(0);
        ASSERT_TRUE(gone.bound());
        port = gone.port();
    }
    uint32_t link = aLink_CreateClient(kLoopback, port, 0);
    ASSERT_NE(link, 0u);
    EXPECT_TRUE(waitUntil([&] { return aLink_GetStatus(link) == kLinkStatusIOError; }, 10000))
        << "status " << aLink_GetStatus(link);
    aLink_Destroy(&link);
}

// A client link whose server went away and came back at the same address and port finds it by itself:
// it reports the loss, then runs again and is answered, without a reset.
TEST(ShareTeardown, AClientRunsAgainOnceItsServerIsBackAtTheSamePort) {
    uint16_t port = 0;
    uint32_t link = 0;
    {
        StandIn first(0);
        ASSERT_TRUE(first.bound());
        port = first.port();
        link = aLink_CreateClient(kLoopback, port, 0);
        ASSERT_NE(link, 0u);
        EXPECT_TRUE(sAddressAnswered(link));
    }
    EXPECT_TRUE(waitUntil([&] { return aLink_GetStatus(link) == kLinkStatusIOError; }, 10000))
        << "status " << aLink_GetStatus(link);
    StandIn back(port);
    ASSERT_TRUE(back.bound());
    EXPECT_TRUE(waitUntil([&] { return aLink_GetStatus(link) == kLinkStatusRunning; }, 10000))
        << "status " << aLink_GetStatus(link);
    EXPECT_TRUE(sAddressAnswered(link));
    aLink_Destroy(&link);
}

// Once a server is back on the same port, aLink_Reset gives the client link a new stream to it.
TEST(ShareTeardown, AResetReconnectsOnceTheServerIsBack) {
    uint16_t port = 0;
    uint32_t link = 0;
    {
        StandIn first(0);
        ASSERT_TRUE(first.bound());
        port = first.port();
        link = aLink_CreateClient(kLoopback, port, 0);
        ASSERT_NE(link, 0u);
        EXPECT_TRUE(sAddressAnswered(link));
    }
    EXPECT_FALSE(sAddressAnswered(link)) << "nobody answers while the server is away";
    StandIn back(port);
    ASSERT_TRUE(back.bound());
    EXPECT_EQ(aLink_Reset(link), aErrNone);
    EXPECT_EQ(aLink_GetStatus(link), kLinkStatusRunning);
    EXPECT_TRUE(sAddressAnswered(link));
    aLink_Destroy(&link);
}

// A process may end with servers and client links still open: it exits normally (CZMQ's exit handler closes
// the sockets under the tasks, which must not bring the process down).
TEST(ShareTeardown, AProcessEndsCleanlyWithLinksStillOpen) {
    if (std::getenv("ORVEX_SHARE_EXIT_CHILD")) {
        Served* s = new Served; // left open on purpose
        if (!s->start()) std::_Exit(3);
        uint32_t extra = aLink_CreateClient(kLoopback, s->port, 0);
        if (extra == 0 || readModel(extra).size() != 4) std::_Exit(4);
        std::exit(0);
    }
    char exe[4096];
    const ssize_t n = readlink("/proc/self/exe", exe, sizeof exe - 1);
    ASSERT_GT(n, 0);
    exe[n] = 0;
    std::string filter = "--gtest_filter=ShareTeardown.AProcessEndsCleanlyWithLinksStillOpen";
    char* argv[] = {exe, filter.data(), nullptr};
    std::vector<std::string> envs;
    for (char** e = environ; *e; ++e) {
        if (std::strncmp(*e, "ASAN_OPTIONS=", 13) != 0) envs.emplace_back(*e);
    }
    envs.emplace_back("ORVEX_SHARE_EXIT_CHILD=1");
    envs.emplace_back("ASAN_OPTIONS=detect_leaks=0"); // what it leaves open it leaves on purpose
    std::vector<char*> envp;
    for (auto& e : envs) envp.push_back(e.data());
    envp.push_back(nullptr);
    pid_t child = 0;
    ASSERT_EQ(posix_spawn(&child, exe, nullptr, nullptr, argv, envp.data()), 0);
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status)) << "ended by signal " << (WIFSIGNALED(status) ? WTERMSIG(status) : 0);
    EXPECT_EQ(WEXITSTATUS(status), 0);
}

std::atomic<int> sInterrupts{0};
void sOnInterrupt(int) {
    sInterrupts.fetch_add(1);
}

// The application's SIGINT and SIGTERM handlers see each signal exactly once, and the server goes on serving.
TEST(ShareSignals, InterruptsReachTheApplicationOnceAndTheServerKeepsWorking) {
    struct sigaction mine {
    }, oldInt{}, oldTerm{};
    mine.sa_handler = sOnInterrupt;
    sigemptyset(&mine.sa_mask);
    ASSERT_EQ(sigaction(SIGINT, &mine, &oldInt), 0);
    ASSERT_EQ(sigaction(SIGTERM, &mine, &oldTerm), 0);
    Served s;
    ASSERT_TRUE(s.start());
    struct sigaction now {};
    sigaction(SIGINT, nullptr, &now);
    EXPECT_EQ(now.sa_handler, sOnInterrupt) << "the library installed a handler of its own";

    sInterrupts = 0;
    ASSERT_EQ(kill(getpid(), SIGINT), 0);
    EXPECT_TRUE(waitUntil([] { return sInterrupts.load() >= 1; }));
    EXPECT_EQ(readModel(s.client).size(), 4u);
    EXPECT_EQ(sInterrupts.load(), 1);
    ASSERT_EQ(kill(getpid(), SIGTERM), 0);
    EXPECT_TRUE(waitUntil([] { return sInterrupts.load() >= 2; }));
    EXPECT_EQ(readModel(s.client).size(), 4u);
    EXPECT_EQ(sInterrupts.load(), 2);

    aLink_Destroy(&s.client);
    sigaction(SIGINT, &oldInt, nullptr);
    sigaction(SIGTERM, &oldTerm, nullptr);
}

} // namespace
