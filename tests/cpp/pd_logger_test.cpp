// The power-delivery channel logger against the simulated pd-meter: logged
// messages in one, two and three chunks, samples on option 47, the ring's
// capacity, switching off, and teardown while entries keep arriving.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "Link.h"
#include "Module.h"
#include "PDChannelLogger.h"
#include "sim/sim.h"
#include "tests/support/linked_sim.h"
#include "tests/support/timing.h"

using orvex::test::waitUntil;
using Vantrel::Orvex::Link;
using Vantrel::Orvex::Module;
using Vantrel::Orvex::Utilities::OX_PD_Packet;
using Vantrel::Orvex::Utilities::PDChannelLogger;

namespace {

constexpr uint8_t kAddress = 2;

constexpr int kWaitMs = 5000; // generous for a loaded machine

// The message the simulated meter logs as its n-th entry on a channel: a control message, source capabilities
// and a 40-byte extended message in turn (one, two and three chunks on the wire).
std::vector<uint8_t> sExpectedMessage(uint8_t index, uint32_t n) {
    switch (n % 3) {
        case 0: return {0x41, static_cast<uint8_t>((n & 7) << 1)};
        case 1: return {0xA1, 0x31, 0x2C, 0x91, 0x01, 0x0A, 0x2C, 0xD1, 0x02, 0x00, 0xE6, 0xC0, 0x03, 0x00};
        default: {
            std::vector<uint8_t> m{0xB0, 0x90, 0x28, 0x80};
            for (uint8_t i = 0; i < 36; ++i) m.push_back(static_cast<uint8_t>(index * 16 + i));
            return m;
        }
    }
}

// A simulated pd-meter and a Module connected to it over TCP or the serial line (the parameter).
class PdLogger : public ::testing::TestWithParam<orvex::test::SimTransport> {
  protected:
    void SetUp() override {
        orvexsim::Config config;
        config.modules = {{"pd-meter", kAddress, 0}};
        orvex::test::LinkedSimOptions options;
        options.moduleAddress = kAddress;
        options.transport = GetParam();
        rig.start(config, options);
    }
    void TearDown() override { rig.stop(); }

    orvex::test::LinkedSimulator rig;
    orvexsim::Simulator& sim = rig.sim;
    std::unique_ptr<Module>& module = rig.module;
};

} // namespace

TEST_P(PdLogger, MessagesInOneAndSeveralChunksAndSamples) {
    PDChannelLogger logger(module.get(), 1, 64);
    EXPECT_EQ(logger.getIndex(), 1);
    OX_PD_Packet record;
    EXPECT_EQ(logger.getPacket(record), aErrNotReady);
    ASSERT_EQ(logger.setEnabled(true), aErrNone);
    // Three messages (one of each size) and their samples.
    std::vector<OX_PD_Packet> records;
    ASSERT_TRUE(waitUntil(
        [&] {
            OX_PD_Packet r;
            while (logger.getPacket(r) == aErrNone) records.push_back(r);
            size_t messages = 0;
            for (const auto& x : records) messages += x.value == 1 && !x.payload.empty();
            return messages >= 3;
        },
        kWaitMs));
    ASSERT_EQ(logger.setEnabled(false), aErrNone);

    uint32_t n = 0;
    size_t samples = 0;
    for (const OX_PD_Packet& r : records) {
        EXPECT_EQ(r.channel, 1);
        if (r.payload.empty()) { // a sample on option 47
            ++samples;
            EXPECT_EQ(r.value, 20010000u);
            EXPECT_EQ(r.attribute1, 4u);
            EXPECT_EQ(r.attribute2, 5u);
            EXPECT_EQ(r.trailerByte, 3u);
            continue;
        }
        SCOPED_TRACE(n);
        EXPECT_EQ(r.value, 1u);
        EXPECT_EQ(r.payload, sExpectedMessage(1, n));
        EXPECT_EQ(r.attribute1, 0u);
        EXPECT_EQ(r.attribute2, n & 1);
        EXPECT_EQ(r.trailerWord, 0xC0DE0000u | n);
        EXPECT_EQ(r.trailerByte, 0u);
        ++n;
    }
    EXPECT_GE(samples, 2u);
    EXPECT_EQ(logger.getDiscardedCount(), 0u);
    EXPECT_EQ(logger.getDroppedCount(), 0u);
    EXPECT_TRUE(module->getLink()->filterActiveStreamKeys(kAddress, 255, 255, 255, 255, true).empty());
}

TEST_P(PdLogger, RingOfEightKeepsSeven) {
    PDChannelLogger logger(module.get(), 0, 8);
    ASSERT_EQ(logger.setEnabled(true), aErrNone);
    ASSERT_TRUE(waitUntil([&] { return logger.getDroppedCount() > 0; }, kWaitMs));
    ASSERT_EQ(logger.setEnabled(false), aErrNone); // the ring stays full meanwhile: nothing more gets in
    std::vector<OX_PD_Packet> records(3);          // replaced, not appended to
    EXPECT_EQ(logger.getPackets(records, 2), aErrNone);
    EXPECT_EQ(records.size(), 2u);
    EXPECT_EQ(logger.getPackets(records, 100), aErrNone);
    EXPECT_EQ(records.size(), 5u);
    EXPECT_EQ(logger.getPackets(records, 100), aErrNotReady);
    EXPECT_TRUE(records.empty());
}

// Switching off while the module does not answer still takes the callbacks off the link (the switch's error is
// the result), so the logger cannot stay reachable from the link because its module went quiet.
TEST_P(PdLogger, SwitchingOffASilentModuleStillRemovesTheCallbacks) {
    PDChannelLogger logger(module.get(), 0, 8);
    ASSERT_EQ(logger.setEnabled(true), aErrNone);
    sim.setSilent(true);
    EXPECT_EQ(logger.setEnabled(false), aErrTimeout);
    EXPECT_TRUE(module->getLink()->filterActiveStreamKeys(kAddress, 255, 255, 255, 255, true).empty());
    sim.setSilent(false);
}

TEST_P(PdLogger, WithoutModule) {
    PDChannelLogger logger(nullptr, 0, 8);
    OX_PD_Packet r;
    std::vector<OX_PD_Packet> v;
    EXPECT_EQ(logger.setEnabled(true), aErrInitialization);
    EXPECT_EQ(logger.getPacket(r), aErrInitialization);
    EXPECT_EQ(logger.getPackets(v, 4), aErrInitialization);
}

// Destroying an enabled logger while entries arrive and a callback may be queued leaves nothing that reaches
// its freed ring (the sanitizers watch); the Link goes on working.
TEST_P(PdLogger, DestroyedWhileEntriesKeepArriving) {
    for (int round = 0; round < 5; ++round) {
        auto logger = std::make_unique<PDChannelLogger>(module.get(), 0, 4);
        ASSERT_EQ(logger->setEnabled(true), aErrNone);
        ASSERT_TRUE(waitUntil([&] { return logger->getDroppedCount() > 0; }, kWaitMs));
        logger.reset();
    }
    EXPECT_TRUE(module->getLink()->filterActiveStreamKeys(kAddress, 255, 255, 255, 255, true).empty());
}

INSTANTIATE_TEST_SUITE_P(Transports, PdLogger,
                         ::testing::Values(orvex::test::SimTransport::kTcp, orvex::test::SimTransport::kSerial),
                         [](const auto& info) { return std::string(orvex::test::transportName(info.param)); });
