// A reply that comes after its request gave up must never become the answer
// of a later request. The protocol ties nothing to a request, so each of
// these once returned the earlier request's value with aErrNone: with the
// module answering late, a get times out, its reply arrives, and the next get
// of the same option takes it. Each case runs with sharing off (the Link
// talks to the module) and on (through a sharing server of its own).
#include <gtest/gtest.h>

#include "tests/cpp/class_fixture.h"
#include "tests/support/timing.h"

namespace orvex::test {
namespace {

class StaleReply : public ClassFixture, public ::testing::WithParamInterface<bool> {
  protected:
    void SetUp() override {
        startSim();
        aEtherConfig config;
        config.sharingEnabled = GetParam();
        ASSERT_EQ(box.setConfig(config), aErrNone);
        ASSERT_EQ(box.connectFromSpec(tcpSpec()), aErrNone);
        ASSERT_TRUE(box.isConnected());
    }

    // Replies of entity 40 the simulator has sent since the last clear.
    size_t repliesSent() const {
        size_t n = 0;
        for (const auto& r : sim.records()) {
            if (r.direction == orvexsim::Direction::kOut && r.packet.address == kBoxAddress && !r.packet.data.empty() &&
                r.packet.data[0] == kBoxCmd) {
                ++n;
            }
        }
        return n;
    }

    // Changes the module's value behind the host's back, so a stale reply shows as the wrong value.
    void moduleValue(uint32_t value) {
        std::string error;
        ASSERT_TRUE(sim.module(kBoxAddress)->setValue(kBoxCmd, kOptU8, 0, value, &error)) << error;
    }

    Module box{kBoxAddress, false, 0};
    TestEntity entity{&box, kBoxCmd, 0};
};

// The probe's sequence: a late get, a late set, then the late replies are in before the next get.
TEST_P(StaleReply, ALateReplyQueuedBeforeTheNextGetIsDropped) {
    sim.clear();
    sim.setReplyDelayMs(1500);
    uint8_t value = 0;
    EXPECT_EQ(entity.getUEI8(kOptU8, &value), aErrTimeout);
    EXPECT_EQ(entity.setUEI8(kOptU8, 2), aErrTimeout);
    ASSERT_TRUE(waitUntil([&] { return repliesSent() >= 2; }, 10000));
    sim.setReplyDelayMs(0);
    value = 0;
    EXPECT_EQ(entity.getUEI8(kOptU8, &value), aErrNone);
    EXPECT_EQ(value, 2) << "the earlier get's late reply was taken as the answer";
}

// The late reply arrives after the next get went out: the next get lets it arrive first and drops it.
TEST_P(StaleReply, ALateReplyStillOnItsWayIsDropped) {
    sim.setReplyDelayMs(1300);
    uint8_t value = 0;
    EXPECT_EQ(entity.getUEI8(kOptU8, &value), aErrTimeout);
    moduleValue(77);
    sim.setReplyDelayMs(0); // later replies still leave after the held one, in order
    value = 0;
    EXPECT_EQ(entity.getUEI8(kOptU8, &value), aErrNone);
    EXPECT_EQ(value, 77) << "the earlier get's late reply was taken as the answer";
    value = 0;
    EXPECT_EQ(entity.getUEI8(kOptU8, &value), aErrNone);
    EXPECT_EQ(value, 77);
}

// A reply that never comes costs the next request a wait, not its answer.
TEST_P(StaleReply, AReplyThatNeverComesCostsTheNextGetNothingButAWait) {
    sim.setSilent(true);
    uint8_t value = 0;
    EXPECT_EQ(entity.getUEI8(kOptU8, &value), aErrTimeout);
    sim.setSilent(false);
    moduleValue(42);
    EXPECT_EQ(entity.getUEI8(kOptU8, &value), aErrNone);
    EXPECT_EQ(value, 42);
    // Other options and other instances were never held up.
    uint16_t wide = 0;
    EXPECT_EQ(entity.getUEI16(kOptU16, &wide), aErrNone);
    EXPECT_EQ(wide, 0x1234);
}

INSTANTIATE_TEST_SUITE_P(Sharing, StaleReply, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& i) { return i.param ? "Shared" : "Direct"; });

} // namespace
} // namespace orvex::test
