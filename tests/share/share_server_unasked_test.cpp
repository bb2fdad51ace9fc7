// What the module sends on its own that is not a stream sample (an
// application's result, a value a program awaits) reaches the clients through
// the server as it reaches a program on a direct link: the client whose
// request addressed the entity gets it, and a value of an entity nobody
// addressed goes to every client, each of which takes what is its own. A late
// reply to a request the server gave up on still reaches nobody.
#include <gtest/gtest.h>

#include <cstdio>
#include <thread>

#include "Orvex.h"
#include "tests/share/share_test_support.h"
#include "tests/support/linked_sim.h"
#include "tests/support/sockets.h"

using namespace sharetest;
using Vantrel::Orvex::AppClass;
using Vantrel::Orvex::EntityClass;
using Vantrel::Orvex::Module;

namespace {

constexpr uint8_t kApp = 5;     // the application entity
constexpr uint8_t kExecute = 1; // its option that starts a run with a parameter
constexpr uint8_t kResult = 2;  // its option the module sends the run's result on (the parameter plus one)
constexpr uint32_t kHubSerial = 0x2C1A0017;

using orvex::test::be32;
using orvex::test::operator+;

// Frame bytes as hex, for failure messages.
std::string sHex(const Bytes& b) {
    std::string s;
    char t[4];
    for (uint8_t x : b) {
        std::snprintf(t, sizeof t, "%02x ", x);
        s += t;
    }
    return s;
}

// An application run as a client of another binding starts it: a write of the parameter.
Bytes sExecuteRequest(uint8_t index, uint32_t parameter) {
    Bytes r{kApp, static_cast<uint8_t>(0x80 | kExecute), static_cast<uint8_t>(0x20 | index)};
    const Bytes v = be32(parameter);
    r.insert(r.end(), v.begin(), v.end());
    return r;
}

// The packet frame of a result: module address, size, app/2/index, value.
Bytes sResultFrame(uint8_t index, uint32_t value) {
    Bytes f{kModule, 7, kApp, kResult, index};
    const Bytes v = be32(value);
    f.insert(f.end(), v.begin(), v.end());
    return f;
}

class AppEntity : public EntityClass {
  public:
    AppEntity(Module* module, uint8_t index) { init(module, kApp, index); }
};

// A simulated hub opened by a Module with sharing on (its Link runs the server, the Module is its first
// client), and the server's port for other clients.
class UnaskedThroughServer : public ::testing::Test {
  protected:
    void SetUp() override {
        orvex::test::LinkedSimOptions options;
        options.moduleAddress = kModule;
        options.serialNumber = kHubSerial;
        options.sharing = true;
        ASSERT_NO_FATAL_FAILURE(rig.start({}, options));
        aEtherConfig config;
        ASSERT_EQ(hub().getConfig(&config), aErrNone);
        ASSERT_TRUE(config.sharingEnabled);
        port = config.serverPort;
        ASSERT_NE(port, 0);
    }
    void TearDown() override { rig.stop(); }
    Module& hub() { return *rig.module; }

    orvex::test::LinkedSimulator rig; // the hub, opened by a Module with sharing on
    orvexsim::Simulator& sim = rig.sim;
    uint16_t port = 0;
};

// Fault: the server dropped every packet that was not the reply of the request in flight, so an
// application's result never reached a client: execute with a result answered aErrTimeout through the server
// (aErrNone and the result on a direct link).
TEST_F(UnaskedThroughServer, ExecuteGetsItsResult) {
    AppClass app;
    app.init(&hub(), 1);
    uint32_t result = 0;
    ASSERT_EQ(app.execute(20, &result, 0), aErrNone);
    EXPECT_EQ(result, 21u);
    // Again on the same entity: the second run's result, not a leftover of the first.
    ASSERT_EQ(app.execute(40, &result, 0), aErrNone);
    EXPECT_EQ(result, 41u);
}

// Two clients run applications at once, one through the Module, one as a client of another binding: each
// gets its own run's result and never the other's.
TEST_F(UnaskedThroughServer, TwoClientsEachGetTheirOwnRunsResult) {
    RawDealer other(port);
    ASSERT_TRUE(other.connected());
    AppClass app;
    app.init(&hub(), 1);
    for (uint32_t round = 0; round < 5; ++round) {
        SCOPED_TRACE(round);
        const uint32_t mine = 100 + round;
        const uint32_t theirs = 200 + round;
        ASSERT_TRUE(other.send(Bytes{kModule, 7} + sExecuteRequest(2, theirs)));
        uint32_t result = 0;
        ASSERT_EQ(app.execute(mine, &result, 0), aErrNone);
        EXPECT_EQ(result, mine + 1);
        EXPECT_EQ(other.receivePrefix(sResultFrame(2, theirs + 1), 3000), sResultFrame(2, theirs + 1))
            << "the other client's result did not reach it";
    }
    // Nothing of app 1 ever reached the other client.
    for (bool got = true; got;) {
        const Bytes f = other.receive(300, &got);
        if (got) {
            EXPECT_FALSE(f.size() >= 5 && f[2] == kApp && f[4] == 1) << sHex(f);
        }
    }
}

// A value the module sends on its own about an entity no client addressed goes to every client:
// awaitUEI32Val through the server takes it, and so does a client of another binding.
TEST_F(UnaskedThroughServer, AwaitedValueOfAnEntityNobodyAddressedReachesEveryClient) {
    RawDealer other(port);
    ASSERT_TRUE(other.connected());
    // The other client is known to the server once it has asked something.
    ASSERT_TRUE(other.send({kModule, 3, 3, 0x48, 0x20}));
    ASSERT_FALSE(other.receivePrefix({kModule, 4, 3, 8, 0}, 3000).empty());
    AppEntity app3(&hub(), 3);
    std::thread send([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        sim.sendPacket({kModule, {kApp, kResult, 3, 0, 0, 0x12, 0x34}});
    });
    uint32_t value = 0;
    EXPECT_EQ(app3.awaitUEI32Val(kResult, &value, 0), aErrNone);
    send.join();
    EXPECT_EQ(value, 0x1234u);
    EXPECT_EQ(other.receivePrefix(sResultFrame(3, 0x1234), 3000), sResultFrame(3, 0x1234));
}

// The reply to a request the server gave up on is not an unasked packet: nobody gets it, neither the client
// that asked (it stopped waiting) nor another asking the same (it would take it for its own answer).
TEST_F(UnaskedThroughServer, ALateReplyStillReachesNobody) {
    RawDealer other(port);
    ASSERT_TRUE(other.connected());
    RawDealer asker(port);
    ASSERT_TRUE(asker.connected());
    ASSERT_TRUE(other.send({kModule, 3, 3, 0x48, 0x20})); // known to the server
    ASSERT_FALSE(other.receivePrefix({kModule, 4, 3, 8, 0}, 3000).empty());
    sim.setReplyDelayMs(1500);
    sim.clear();
    ASSERT_TRUE(asker.send({kModule, 3, 3, 0x41, 0x20}));
    ASSERT_TRUE(sim.waitFor(&orvexsim::Counters::moduleRequests, 1, 3000));
    sim.setReplyDelayMs(0);
    bool got = false;
    const Bytes toAsker = asker.receive(2500, &got);
    EXPECT_FALSE(got) << sHex(toAsker);
    const Bytes toOther = other.receive(500, &got);
    EXPECT_FALSE(got) << sHex(toOther);
}

} // namespace
