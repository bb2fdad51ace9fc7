// How a server and its clients end: the last holder's destroy stops the
// tasks, the beacon and the served link and leaves no thread behind; a client
// whose server went away is met with silence until a reset finds a server
// again; and the application's own interrupt handling is never taken over.
#include <dirent.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <atomic>

#include "tests/share/share_test_support.h"

using namespace sharetest;

namespace {

int sThreads() {
    int n = 0;
    if (DIR* d = opendir("/proc/self/task")) {
        while (dirent* e = readdir(d)) {
            if (e->d_name[0] != '.') ++n;
        }
        closedir(d);
    }
    return n;
}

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
    orvexsim::Simulator probe; // the simulator's own thread is not counted either
    std::string error;
    ASSERT_TRUE(probe.start(orvexsim::Config(), &error));
    const int before = sThreads();
    probe.stop();
    const int baseline = before - 1;

    Served s;
    ASSERT_TRUE(s.start());
    uint32_t more[3];
    for (uint32_t& m : more) {
        m = aLink_CreateClient(kLoopback, s.port, 0);
        ASSERT_NE(m, 0u);
    }
    EXPECT_GT(sThreads(), baseline + 1);
    for (uint32_t& m : more) aLink_Destroy(&m);
    EXPECT_EQ(readModel(s.client).size(), 4u) << "other clients going leaves the server serving";
    ASSERT_TRUE(s.sim.tcpConnected());
    aLink_Destroy(&s.client);
    EXPECT_TRUE(waitUntil([&] { return !s.sim.tcpConnected(); })) << "the served link is closed";
    s.sim.stop();
    EXPECT_TRUE(waitUntil([&] { return sThreads() == baseline; }))
        << sThreads() << " threads, " << baseline << " before";
}

// Answers the sync request a stand-in server gets with an empty packet from the module's address.
void sAnswerSyncRequests(void* router, std::atomic<bool>* stop) {
    while (!*stop) {
        zmq_pollitem_t item{router, 0, ZMQ_POLLIN, 0};
        if (zmq_poll(&item, 1, 50) <= 0) continue;
        zmq_msg_t id, body;
        zmq_msg_init(&id);
        zmq_msg_init(&body);
        if (zmq_msg_recv(&id, router, 0) >= 0 && zmq_msg_recv(&body, router, 0) >= 0) {
            const uint8_t* b = static_cast<const uint8_t*>(zmq_msg_data(&body));
            if (zmq_msg_size(&body) == 2 && b[0] == 0xAD) {
                const uint8_t answer[2] = {kModule, 0};
                zmq_send(router, zmq_msg_data(&id), zmq_msg_size(&id), ZMQ_SNDMORE);
                zmq_send(router, answer, 2, 0);
            }
        }
        zmq_msg_close(&id);
        zmq_msg_close(&body);
    }
}

TEST(ShareTeardown, AClientWhoseServerWentAwayIsMetWithSilenceUntilAResetFindsOneAgain) {
    Served s;
    ASSERT_TRUE(s.start());
    uint32_t orphan = aLink_CreateClient(kLoopback, s.port, 0);
    ASSERT_NE(orphan, 0u);
    EXPECT_EQ(readModel(orphan).size(), 4u);
    aLink_Destroy(&s.client); // the server goes with its last holder

    // Requests go out, nothing comes back; the link itself does not notice.
    EXPECT_TRUE(readModel(orphan, 1200).empty());
    EXPECT_EQ(aLink_GetStatus(orphan), kLinkStatusRunning);

    // A server is back on the same port.
    void* ctx = zmq_ctx_new();
    void* router = zmq_socket(ctx, ZMQ_ROUTER);
    const int linger = 0;
    zmq_setsockopt(router, ZMQ_LINGER, &linger, sizeof linger);
    const std::string endpoint = "tcp://127.0.0.1:" + std::to_string(s.port);
    ASSERT_EQ(zmq_bind(router, endpoint.c_str()), 0) << zmq_strerror(zmq_errno());
    std::atomic<bool> stop{false};
    std::thread answering(sAnswerSyncRequests, router, &stop);

    EXPECT_EQ(aLink_Reset(orphan), aErrNone);
    EXPECT_EQ(aLink_GetStatus(orphan), kLinkStatusRunning);
    ASSERT_TRUE(put(orphan, 0xAD, {}));
    PacketPtr reply(aLink_AwaitPacket(orphan, 3000));
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->address, kModule);
    EXPECT_EQ(reply->dataSize, 0);

    aLink_Destroy(&orphan);
    stop = true;
    answering.join();
    zmq_close(router);
    zmq_ctx_term(ctx);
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
