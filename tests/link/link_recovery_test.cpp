// A TCP link whose module goes away and comes back on the same port: once the
// module is back, the link answers again on a new connection, directly and
// through a sharing server on it. A connect that fails while the module is away
// must not leave the link dead for good.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "aLink.h"
#include "aShare.h"
#include "common/stream/stream_internal.h"
#include "sim/sim.h"
#include "tests/support/link_exchange.h"
#include "tests/support/sockets.h"
#include "tests/support/timing.h"

using orvexsim::Counters;

namespace {

constexpr uint32_t kSerial = 0x5E000032;
constexpr int kWait = 3000;
// How long the module is given to be answered again once it is back: many times
// the slowest pace of the link's reconnect attempts (about 1 s).
constexpr int kBackWithin = 15000;

// Asks through a link every pauseMs on its own thread and counts the answers
// (each request waits up to replyMs for its reply).
class Asker {
  public:
    Asker(uint32_t id, uint32_t pauseMs, uint32_t replyMs) {
        thread_ = std::thread([this, id, pauseMs, replyMs] {
            while (!stop_.load()) {
                if (!orvex::test::roundTrip(id, replyMs).empty()) answers_.fetch_add(1);
                std::this_thread::sleep_for(std::chrono::milliseconds(pauseMs));
            }
        });
    }
    ~Asker() { stop(); }
    Asker(const Asker&) = delete;
    Asker& operator=(const Asker&) = delete;
    void stop() {
        stop_ = true;
        if (thread_.joinable()) thread_.join();
    }
    uint64_t answers() const { return answers_.load(); }

  private:
    std::atomic<bool> stop_{false};
    std::atomic<uint64_t> answers_{0};
    std::thread thread_;
};

// The module is unplugged (its connection closed, connects refused) for outageMs,
// then plugged again on the same port; the caller keeps asking meanwhile.
void sAway(orvexsim::Simulator& sim, int outageMs) {
    sim.unplug();
    std::this_thread::sleep_for(std::chrono::milliseconds(outageMs));
    std::string error;
    ASSERT_TRUE(sim.plug(&error)) << error;
}

// Fault: once one reconnect attempt failed (the module away), nothing tried again: the link stayed in
// I/O error for good and the module never saw a new connection.
TEST(TcpLinkRecovery, ModuleAwayOneSecondIsAnsweredAgainOnANewConnection) {
    orvexsim::Simulator sim;
    std::string error;
    ASSERT_TRUE(sim.start({}, &error)) << error;
    uint32_t id = aLink_CreateTCPIP(kSerial, orvex::test::loopbackAddress(), sim.tcpPort());
    ASSERT_NE(id, 0u);
    ASSERT_FALSE(orvex::test::roundTrip(id).empty());
    const uint64_t accepted = sim.counters().connectionsAccepted;
    {
        Asker asker(id, 10, 50);
        ASSERT_TRUE(orvex::test::waitUntil([&] { return asker.answers() > 0; }, kWait));
        sAway(sim, 1000);
        const uint64_t before = asker.answers();
        orvex::test::Stopwatch back;
        EXPECT_TRUE(orvex::test::waitUntil([&] { return asker.answers() > before; }, kBackWithin))
            << "answers after the module came back: " << asker.answers() - before;
        RecordProperty("first_answer_after_plug_ms", static_cast<int>(back.ms()));
        EXPECT_TRUE(orvex::test::waitUntil([&] { return asker.answers() > before + 5; }, kBackWithin));
    }
    EXPECT_GT(sim.counters().connectionsAccepted, accepted);
    EXPECT_EQ(aLink_GetStatus(id), kLinkStatusRunning);
    aLink_Destroy(&id);
    sim.stop();
}

// While the module stays away the link keeps trying, paced, and a destroy meanwhile still ends it.
TEST(TcpLinkRecovery, ModuleThatStaysAwayIsTriedAgainPacedAndDestroyStillEnds) {
    orvexsim::Simulator sim;
    std::string error;
    ASSERT_TRUE(sim.start({}, &error)) << error;
    uint32_t id = aLink_CreateTCPIP(kSerial + 1, orvex::test::loopbackAddress(), sim.tcpPort());
    ASSERT_NE(id, 0u);
    sim.unplug();
    const uint64_t connects = orvex::stream::socketConnectsForTest();
    orvex::test::Stopwatch away;
    {
        Asker asker(id, 10, 20);
        std::this_thread::sleep_for(std::chrono::milliseconds(3000));
    }
    // Paced: a caller writing every 10 ms must not make it try at that rate.
    const uint64_t tries = orvex::stream::socketConnectsForTest() - connects;
    RecordProperty("connects_while_away", static_cast<int>(tries));
    RecordProperty("away_ms", static_cast<int>(away.ms()));
    EXPECT_GE(tries, 2u);
    EXPECT_LE(static_cast<double>(tries), 8 + 5 * away.seconds()) << tries << " connects in " << away.seconds() << " s";
    // Only now does the module listen again: the attempts must still be going on.
    const uint64_t accepted = sim.counters().connectionsAccepted;
    ASSERT_TRUE(sim.plug(&error)) << error;
    EXPECT_TRUE(sim.waitFor(&Counters::connectionsAccepted, accepted + 1, kBackWithin));
    EXPECT_TRUE(orvex::test::waitUntil([&] { return !orvex::test::roundTrip(id, 200).empty(); }, kBackWithin));
    sim.unplug();
    aLink_Destroy(&id);
    EXPECT_EQ(aLink_GetStatus(id), kLinkStatusNoStream);
    sim.stop();
}

// Fault: through a sharing server, a 4 s outage of the module killed the served link for good.
TEST(ServedTcpLinkRecovery, FourSecondOutageAndTheServedLinkAnswersAgain) {
    orvexsim::Simulator sim;
    std::string error;
    ASSERT_TRUE(sim.start({}, &error)) << error;
    uint32_t direct = aLink_CreateTCPIP(kSerial + 2, orvex::test::loopbackAddress(), sim.tcpPort());
    ASSERT_NE(direct, 0u);
    uint16_t port = 0;
    uint32_t iface = 0;
    uint32_t client = aLink_CreateServer(direct, &port, &iface, 1); // takes over the hold on direct
    ASSERT_NE(client, 0u);
    ASSERT_FALSE(orvex::test::roundTrip(client).empty());
    const uint64_t accepted = sim.counters().connectionsAccepted;
    {
        // One request at a time, each waiting for its reply as a client's caller does.
        Asker asker(client, 10, 1000);
        sAway(sim, 4000);
        const uint64_t before = asker.answers();
        orvex::test::Stopwatch back;
        EXPECT_TRUE(orvex::test::waitUntil([&] { return asker.answers() > before; }, 4 * kBackWithin));
        RecordProperty("first_answer_after_plug_ms", static_cast<int>(back.ms()));
        EXPECT_TRUE(orvex::test::waitUntil([&] { return asker.answers() > before + 3; }, 4 * kBackWithin))
            << "answers through the server after the module came back: " << asker.answers() - before;
    }
    EXPECT_GT(sim.counters().connectionsAccepted, accepted);
    EXPECT_EQ(aLink_GetStatus(direct), kLinkStatusRunning);
    aLink_Destroy(&client);
    sim.stop();
}

} // namespace
