// Links under faults, each fixture named after the fault it pins:
//   - line noise on a serial line (frames that fail their check, noise without
//     a delimiter) made the link deaf for 100 ms per bad frame and drained
//     noise at one byte per millisecond;
//   - a module that sends garbage as soon as the connection opens made the
//     creation fail, because the start waited for the running state exactly;
//   - destroying a link whose peer stopped reading took five seconds and left
//     the writer thread and the descriptor behind;
//   - a reset after a pipe thread outlived its join leaked the old stream, and
//     the late thread went on with the link's new queue and stream.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>

#include "common/core/core_internal.h"
#include "common/link/link_internal.h"
#include "sim/sim.h"
#include "tests/support/link_exchange.h"
#include "tests/support/packets.h"
#include "tests/support/sockets.h"
#include "tests/support/streams.h"
#include "tests/support/process.h"
#include "tests/support/timing.h"

using namespace orvex;

using orvex::test::Bytes;
using orvex::test::PacketPtr;
using orvexsim::Channel;
using orvexsim::Counters;

namespace {

// Generous for a loaded machine under a sanitizer; each fault used to cost far
// longer than this (10 s, 33 s, 5 s) or for ever.
constexpr int kWait = 3000;
constexpr uint32_t kSerial = 0x5E000001; // the simulator's default for its first module

// The firmware-version read of tests/support/link_exchange.h.
const Bytes& kReadReply = orvex::test::readReply();
Bytes sRoundTrip(uint32_t id) {
    return orvex::test::roundTrip(id, kWait);
}

bool sWaitStatus(uint32_t id, linkStatus s) {
    return orvex::test::waitUntil([&] { return aLink_GetStatus(id) == s; }, kWait);
}

// ---- line noise on a serial line ----------------------------------------------

Bytes sBadFrames(int count) {
    Bytes b;
    for (int i = 0; i < count; ++i) b.insert(b.end(), {0x03, 0x11, 0x22, 0x33, 0x00}); // fails its check
    return b;
}

// Noise bytes, none of them a delimiter, then one delimiter: the whole burst is
// one over-long frame, dropped at its end, and the next frame counts again.
Bytes sNoiseThenDelimiter(int count) {
    Bytes b;
    uint32_t x = 12345;
    for (int i = 0; i < count; ++i) {
        x = x * 1103515245u + 12345u;
        b.push_back(static_cast<uint8_t>(1 + (x >> 16) % 255));
    }
    b.push_back(0x00);
    return b;
}

struct NoiseCase {
    const char* name;
    Bytes burst;
};

// Pins that a dropped frame costs no pause and needs no resynchronisation
// (each frame carries whole packets), and that noise drains at line speed.
class SerialNoise : public ::testing::TestWithParam<NoiseCase> {
  protected:
    void SetUp() override {
        orvexsim::Config c;
        c.tcp = false;
        c.pty = true;
        std::string error;
        ASSERT_TRUE(sim.start(c, &error)) << error;
        id = aLink_CreateSerial(kSerial, sim.ptyPath().c_str(), 115200);
        ASSERT_NE(id, 0u);
        ASSERT_TRUE(sim.waitFor([&] { return sim.ptyOpen() && sim.counters().lastRoute == 1; }, kWait));
    }
    void TearDown() override {
        if (id) aLink_Destroy(&id);
        sim.stop();
    }
    orvexsim::Simulator sim;
    uint32_t id = 0;
};

TEST_P(SerialNoise, NextRequestIsAnsweredAndTheLinkStaysInStep) {
    ASSERT_EQ(sRoundTrip(id), kReadReply);
    const uint64_t syncRequests = sim.counters().syncRequests;
    ASSERT_TRUE(sim.sendRaw(GetParam().burst, Channel::kPty));
    EXPECT_EQ(sRoundTrip(id), kReadReply);
    EXPECT_EQ(aLink_GetStatus(id), kLinkStatusRunning);
    EXPECT_EQ(sim.counters().syncRequests, syncRequests);
}

INSTANTIATE_TEST_SUITE_P(Bursts, SerialNoise,
                         ::testing::Values(NoiseCase{"HundredBadFrames", sBadFrames(100)},
                                           NoiseCase{"ThirtyThousandNoiseBytes", sNoiseThenDelimiter(30000)}),
                         [](const ::testing::TestParamInfo<NoiseCase>& i) { return std::string(i.param.name); });

// ---- garbage as the connection opens -----------------------------------------------

// Pins that a start is done once both threads run: the module greets every new
// host with garbage and then stays busy (silent) for a while, so the link is
// still resynchronising when the creation call returns. On the serial line the
// garbage that throws the link out of step is a checked frame of a packet with
// an odd address (raw noise is dropped by the framing and needs no resync).
class GarbageAtOpen : public ::testing::TestWithParam<bool> {
  protected:
    void TearDown() override {
        if (id) aLink_Destroy(&id);
        sim.stop();
    }
    orvexsim::Simulator sim;
    uint32_t id = 0;
};

TEST_P(GarbageAtOpen, CreationGivesALinkThatResynchronises) {
    const bool serial = GetParam();
    orvexsim::Config c;
    c.tcp = !serial;
    c.pty = serial;
    std::string error;
    ASSERT_TRUE(sim.start(c, &error)) << error;
    const Bytes garbage{0x05, 0xFF, 0x13, 0x00, 0x99};
    sim.setGreeting(serial ? orvexsim::frameForLine({0x05, {0x01}}) : garbage);
    sim.setSilent(true);
    id = serial ? aLink_CreateSerial(kSerial, sim.ptyPath().c_str(), 115200)
                : aLink_CreateTCPIP(kSerial, orvex::test::loopbackAddress(), sim.tcpPort());
    ASSERT_NE(id, 0u);
    ASSERT_TRUE(sim.waitFor([&] { return sim.counters().syncRequests >= 6; }, kWait));
    EXPECT_EQ(aLink_GetStatus(id), kLinkStatusSyncing);
    sim.setSilent(false);
    ASSERT_TRUE(sWaitStatus(id, kLinkStatusRunning));
    aLink_DrainPackets(
        id, [](const aPacket*, const void*) -> uint8_t { return 1; }, nullptr); // late sync answers
    EXPECT_EQ(sRoundTrip(id), kReadReply);
}

INSTANTIATE_TEST_SUITE_P(Transports, GarbageAtOpen, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& i) { return i.param ? "Serial" : "Tcp"; });

// ---- a peer that stopped reading ------------------------------------------------------

// Puts packets until the out-queue holds 900 and the writer has taken none of
// them for 300 ms (the line is full); false when that does not happen in time.
bool sFillUntilStuck(uint32_t id) {
    link::linkRef link = link::sLookupLinkByID(id);
    if (!link) return false;
    const uint64_t fifo = link->outFifo.load();
    PacketPtr p = orvex::test::makePacket(0x40, Bytes(28, 0));
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (std::chrono::steady_clock::now() < deadline) {
        while (aPacketFifo_GetLength(fifo) < 900) aLink_PutPacket(id, p.p);
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        if (aPacketFifo_GetLength(fifo) >= 900) return true;
    }
    return false;
}

// Pins that the drain at stop is bounded: the writer is stuck on a full line
// with the out-queue nearly full, and once destroy returns no thread and no
// descriptor of the link is left. A TCP peer that stopped reading is a
// listener with small buffers that never reads (on loopback the kernel would
// take megabytes first); a serial one is the simulated module gone deaf.
class DeafPeer : public ::testing::TestWithParam<bool> {};

TEST_P(DeafPeer, DestroyLeavesNoThreadOrDescriptor) {
    const bool serial = GetParam();
    orvexsim::Simulator sim;
    orvex::test::Listener listener(16, true);
    ASSERT_NE(listener.port, 0);
    if (serial) {
        orvexsim::Config c;
        c.tcp = false;
        c.pty = true;
        std::string error;
        ASSERT_TRUE(sim.start(c, &error)) << error;
    }
    std::thread([] {}).join(); // a sanitizer starts its own helper thread with the first thread made
    const int threads = orvex::test::threadCount();
    const int descriptors = orvex::test::descriptorCount();
    uint32_t id = 0;
    int peer = -1;
    if (serial) {
        id = aLink_CreateSerial(kSerial, sim.ptyPath().c_str(), 115200);
        ASSERT_NE(id, 0u);
        ASSERT_TRUE(sim.waitFor([&] { return sim.counters().lastRoute == 1; }, kWait));
        sim.setDeaf(true);
    } else {
        id = aLink_CreateTCPIP(kSerial, orvex::test::loopbackAddress(), listener.port);
        ASSERT_NE(id, 0u);
        peer = listener.accept();
        ASSERT_GE(peer, 0);
    }
    ASSERT_EQ(aLink_EnablePooledPackets(id, true), aErrNone);
    ASSERT_TRUE(sFillUntilStuck(id));
    ASSERT_EQ(aLink_Destroy(&id), aErrNone);
    // The peer stays as it is meanwhile (its end counts as one descriptor more):
    // a late writer must not get away because the peer changed its mind.
    const int peerEnds = peer >= 0 ? 1 : 0;
    EXPECT_TRUE(orvex::test::waitUntil([&] { return orvex::test::threadCount() == threads; }, kWait))
        << orvex::test::threadCount() << " threads";
    EXPECT_TRUE(orvex::test::waitUntil([&] { return orvex::test::descriptorCount() == descriptors + peerEnds; }, kWait))
        << orvex::test::descriptorCount() << " descriptors";
    if (peer >= 0) ::close(peer);
}

INSTANTIATE_TEST_SUITE_P(Transports, DeafPeer, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& i) { return i.param ? "Serial" : "Tcp"; });

// ---- a reset after a pipe thread outlived its join --------------------------------------

// Shortens the join grace for one test (a thread then outlives its join in
// 200 ms instead of five seconds) and restores it however the test ends.
struct ShortJoinGrace {
    ShortJoinGrace() { core::setJoinGraceForTest(200); }
    ~ShortJoinGrace() { core::setJoinGraceForTest(0); }
};

// Pins that a writer which outlived its join is superseded: a TCP link starts
// on a stream of the test's own whose writes the test holds, aLink_Reset gives
// up on the held writer and makes a socket stream to the simulated module, and
// when the old writer is let go it ends without touching the new queue or
// stream, and the old stream goes with it.
TEST(ResetAfterLateThread, LateWriterIsSupersededAndItsStreamGoesWithIt) {
    orvexsim::Simulator sim;
    std::string error;
    ASSERT_TRUE(sim.start({}, &error)) << error;
    uint32_t id = link::sCreate2(kSerial, orvex::test::loopbackAddress(), sim.tcpPort(), kLinkTypeTCPIP);
    ASSERT_NE(id, 0u);
    link::linkEntryRef entry = link::sLookupEntryByID(id);
    auto wire = std::make_shared<orvex::test::Wire>();
    ASSERT_EQ(aLink_Init(id, orvex::test::makeStream(wire)), id);
    link::sChangeUseCount(entry, 1);
    ASSERT_EQ(aLink_Start(id), aErrNone);
    ASSERT_TRUE(wire->waitWritten(3)); // the route packet 1
    wire->closeGate();
    PacketPtr plug = orvex::test::makePacket(6, {0});
    ASSERT_EQ(aLink_PutPacket(id, plug.p), aErrNone);
    ASSERT_TRUE(wire->waitUntil([&] { return wire->writerHeld(); }));
    {
        ShortJoinGrace grace;
        ASSERT_EQ(aLink_Reset(id), aErrNone);
    }
    EXPECT_FALSE(wire->deleted()) << "the late writer is still inside the old stream";
    ASSERT_TRUE(sim.waitFor([&] { return sim.counters().lastRoute == 1; }, kWait));
    EXPECT_EQ(sRoundTrip(id), kReadReply);

    wire->openGate();
    EXPECT_TRUE(wire->waitUntil([&] { return wire->deleted(); })) << "the old stream went with its last user";
    EXPECT_EQ(sRoundTrip(id), kReadReply);
    // The old writer finished its write and nothing after it: no packet of the new run, no drain.
    EXPECT_EQ(wire->written(), (Bytes{0xAF, 1, 1, 6, 1, 0}));
    EXPECT_EQ(aLink_GetStatus(id), kLinkStatusRunning);
    aLink_Destroy(&id);
}

} // namespace
