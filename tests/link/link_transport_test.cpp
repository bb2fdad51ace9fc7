// Links to the simulated module over TCP and over a pseudo-terminal serial
// line: requests and replies, a module that sends garbage and is brought
// back in step, heartbeats, a module that falls silent (the fault pinned: the
// reader re-sent its sync requests at every empty read), connection resets,
// aLink_Reset, holders sharing one link, route packets, and the idle cost of
// a running link.
#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <algorithm>

#include "common/link/link_internal.h"
#include "tests/support/link_exchange.h"
#include "tests/support/packets.h"
#include "tests/support/sockets.h"
#include "tests/support/timing.h"
#include "sim/sim.h"

using namespace orvex;

using orvex::test::Bytes;
using orvex::test::PacketPtr;
using orvexsim::Channel;
using orvexsim::Counters;
using orvexsim::Direction;

namespace {

constexpr int kWait = 3000;
constexpr uint32_t kSerial = 0x5E000001;      // the simulator's default for its first module
constexpr uint32_t kFirmwareValue = 12040000; // hub8 option 3/12

// The firmware-version read of tests/support/link_exchange.h.
const Bytes& kReadReply = orvex::test::readReply();
Bytes sRoundTrip(uint32_t id) {
    return orvex::test::roundTrip(id, kWait);
}

bool sWaitStatus(uint32_t id, linkStatus s, int ms = kWait) {
    return orvex::test::waitUntil([&] { return aLink_GetStatus(id) == s; }, ms);
}

// A link to the simulated module over TCP: pins what only a real transport
// shows (exact bytes the module saw, resets, silence, the idle cost).
class TcpLink : public ::testing::Test {
  protected:
    void start(orvexsim::Config c = {}) {
        std::string error;
        ASSERT_TRUE(sim.start(c, &error)) << error;
        id = aLink_CreateTCPIP(kSerial, orvex::test::loopbackAddress(), sim.tcpPort());
        ASSERT_NE(id, 0u);
        ASSERT_TRUE(sim.waitFor([&] { return sim.counters().lastRoute == 1; }, kWait));
    }
    void TearDown() override {
        if (id) aLink_Destroy(&id);
        sim.stop();
    }
    orvexsim::Simulator sim;
    uint32_t id = 0;
};

TEST_F(TcpLink, RequestAndReplyWithExactBytes) {
    start();
    EXPECT_EQ(sRoundTrip(id), kReadReply);
    const Bytes in = sim.bytesReceived(Channel::kTcp);
    EXPECT_EQ(in, (Bytes{0xAF, 1, 1, 2, 3, 3, 0x4C, 0x20}));
}

// Route 1 when the link starts, route 0 as the last packet when the last holder leaves.
TEST_F(TcpLink, HoldersShareOneLinkAndRoutePacketsFrameIt) {
    start();
    uint32_t second = aLink_CreateTCPIP(kSerial, orvex::test::loopbackAddress(), sim.tcpPort());
    EXPECT_EQ(second, id);
    EXPECT_EQ(sim.counters().connectionsAccepted, 1u);
    ASSERT_EQ(aLink_Destroy(&second), aErrNone);
    EXPECT_EQ(second, 0u);
    EXPECT_EQ(aLink_GetStatus(id), kLinkStatusRunning);
    EXPECT_EQ(sRoundTrip(id), kReadReply);
    ASSERT_EQ(aLink_Destroy(&id), aErrNone);
    ASSERT_TRUE(sim.waitFor([&] { return sim.counters().routePackets == 2; }, kWait));
    EXPECT_EQ(sim.counters().lastRoute, 0);
    const std::vector<orvexsim::Record> records = sim.records();
    ASSERT_FALSE(records.empty());
    const orvexsim::Record& last = records.back();
    EXPECT_EQ(last.direction, Direction::kIn);
    EXPECT_EQ(last.packet.address, 0xAF);
    EXPECT_EQ(last.packet.data, (std::vector<uint8_t>{0}));
}

// Two modules on the network whose serial numbers the caller does not know
// (0) are two links: sharing by serial number alone handed the second caller
// a link to the first module.
TEST(TcpLinkSharing, SameSerialNumberAtAnotherPortIsAnotherLink) {
    orvexsim::Simulator a, b;
    std::string error;
    ASSERT_TRUE(a.start({}, &error)) << error;
    ASSERT_TRUE(b.start({}, &error)) << error;
    uint32_t first = aLink_CreateTCPIP(0, orvex::test::loopbackAddress(), a.tcpPort());
    uint32_t second = aLink_CreateTCPIP(0, orvex::test::loopbackAddress(), b.tcpPort());
    uint32_t again = aLink_CreateTCPIP(0, orvex::test::loopbackAddress(), a.tcpPort());
    ASSERT_NE(first, 0u);
    ASSERT_NE(second, 0u);
    EXPECT_NE(first, second);
    EXPECT_EQ(again, first);
    EXPECT_EQ(sRoundTrip(second), kReadReply);
    EXPECT_EQ(b.counters().connectionsAccepted, 1u);
    EXPECT_EQ(a.counters().connectionsAccepted, 1u);
    aLink_Destroy(&again);
    aLink_Destroy(&second);
    aLink_Destroy(&first);
}

TEST_F(TcpLink, GarbageIsFollowedByResyncAndTheLinkWorksAgain) {
    start();
    ASSERT_TRUE(sim.sendRaw({0x05, 0xFF, 0x13, 0x00, 0x99}));
    ASSERT_TRUE(sim.waitFor(&Counters::syncRequests, 6, kWait));
    ASSERT_TRUE(sWaitStatus(id, kLinkStatusRunning));
    EXPECT_EQ(sRoundTrip(id), kReadReply);
    // Requests go out in rounds of six.
    EXPECT_EQ(sim.counters().syncRequests % 6, 0u);
}

// Heartbeats are answered with v + 2 and never reach the in-queue.
TEST_F(TcpLink, HeartbeatsAreAnsweredAndNotQueued) {
    orvexsim::Config c;
    c.heartbeatMs = 10;
    start(c);
    ASSERT_TRUE(sim.waitFor(&Counters::heartbeatMatched, 5, kWait));
    const Counters n = sim.counters();
    EXPECT_LE(n.heartbeatAnswers, n.heartbeatsSent);
    EXPECT_GE(n.heartbeatMatched + 1, n.heartbeatAnswers); // one may be in flight
    EXPECT_EQ(aLink_GetPacket(id), nullptr);
    EXPECT_EQ(sRoundTrip(id), kReadReply);
}

// A silent module leaves the link syncing; its sync requests come at a bounded
// pace (one round of six per wait period) and replies are not awaited.
TEST_F(TcpLink, SilentModuleKeepsTheLinkSyncingAtABoundedPace) {
    start();
    sim.setSilent(true);
    const orvex::test::Stopwatch watch;
    sim.clear();
    ASSERT_TRUE(sim.sendRaw({0x05}));
    ASSERT_TRUE(sWaitStatus(id, kLinkStatusSyncing));
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    const uint64_t requests = sim.counters().syncRequests;
    EXPECT_GE(requests, 12u);
    // One round of six per wait period of the time that really passed, plus slack.
    const int64_t ms = std::max<int64_t>(1500, watch.ms());
    EXPECT_LE(requests, 6u * (static_cast<uint64_t>(ms) / kInPipeWaitMs + 3)) << requests << " in " << ms << " ms";
    PacketPtr req = orvex::test::readRequest();
    ASSERT_EQ(aLink_PutPacket(id, req.p), aErrNone);
    EXPECT_EQ(aLink_AwaitFirst(id, orvex::test::isReadReply, nullptr, kWait), nullptr);
    sim.setSilent(false);
    ASSERT_TRUE(sWaitStatus(id, kLinkStatusRunning));
    aLink_DrainPackets(id, orvex::test::isReadReply, nullptr);
    EXPECT_EQ(sRoundTrip(id), kReadReply);
}

// A reset connection is made again by the stream itself on its next read.
TEST_F(TcpLink, ConnectionResetIsReconnected) {
    start();
    sim.resetConnection();
    ASSERT_TRUE(sim.waitFor(&Counters::connectionsAccepted, 2, kWait));
    EXPECT_EQ(sRoundTrip(id), kReadReply);
}

uint8_t sCountingFilter(const aPacket*, const void* ref) {
    ++*static_cast<std::atomic<int>*>(const_cast<void*>(ref));
    return 0;
}

// After the module went away, aLink_Reset reaches it again at the address and
// port given at creation, without the user filter installed before.
TEST_F(TcpLink, ResetReachesTheModuleAgain) {
    start();
    std::atomic<int> calls{0};
    ASSERT_EQ(aLink_InstallUserPacketFilter(id, sCountingFilter, &calls), aErrNone);
    ASSERT_EQ(aLink_EnablePooledPackets(id, true), aErrNone);
    EXPECT_EQ(sRoundTrip(id), kReadReply);
    EXPECT_GE(calls.load(), 1);
    sim.unplug();
    ASSERT_TRUE(sim.waitFor([&] { return !sim.tcpConnected(); }, kWait));
    std::string error;
    ASSERT_TRUE(sim.plug(&error)) << error;
    ASSERT_EQ(aLink_Reset(id), aErrNone);
    EXPECT_EQ(aLink_GetStatus(id), kLinkStatusRunning);
    ASSERT_TRUE(sim.waitFor([&] { return sim.tcpConnected(); }, kWait));
    const int before = calls.load();
    EXPECT_EQ(sRoundTrip(id), kReadReply);
    EXPECT_EQ(calls.load(), before);
    ASSERT_TRUE(sim.waitFor([&] { return sim.counters().lastRoute == 1; }, kWait));
}

TEST_F(TcpLink, NoModuleListeningGivesNoLink) {
    orvexsim::Simulator other;
    std::string error;
    ASSERT_TRUE(other.start({}, &error)) << error;
    const uint16_t port = other.tcpPort();
    other.unplug();
    EXPECT_EQ(aLink_CreateTCPIP(kSerial, orvex::test::loopbackAddress(), port), 0u);
    EXPECT_EQ(link::sLookupEntryByIdent(kSerial, kLinkTypeTCPIP), nullptr);
}

// A running link on an idle connection costs next to nothing: the process
// (the simulator's own thread included) uses far less than one busy core.
TEST_F(TcpLink, IdleLinkDoesNotBusyWait) {
    start();
    const double cpu0 = orvex::test::processCpuSeconds();
    const auto t0 = std::chrono::steady_clock::now();
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    const double cpu = orvex::test::processCpuSeconds() - cpu0;
    EXPECT_LT(cpu, 0.10 * wall) << cpu << " s of CPU in " << wall << " s";
    EXPECT_EQ(aLink_GetStatus(id), kLinkStatusRunning);
}

// ---- serial line over a pseudo-terminal --------------------------------------

// A link to the simulated module over a pty: pins the serial kind's sharing,
// its rate table and that a serial port cannot be reset.
class SerialLink : public ::testing::Test {
  protected:
    void SetUp() override {
        orvexsim::Config c;
        c.tcp = false;
        c.pty = true;
        std::string error;
        ASSERT_TRUE(sim.start(c, &error)) << error;
    }
    void TearDown() override {
        if (id) aLink_Destroy(&id);
        sim.stop();
    }
    // The simulator empties the line when it notices a new host, which may be
    // after the link's first packets: requests wait until it has.
    uint32_t open(uint32_t baud) {
        const uint32_t link = aLink_CreateSerial(kSerial, sim.ptyPath().c_str(), baud);
        if (link) {
            EXPECT_TRUE(sim.waitFor([&] { return sim.ptyOpen(); }, kWait));
        }
        return link;
    }
    orvexsim::Simulator sim;
    uint32_t id = 0;
};

TEST_F(SerialLink, RequestAndReplyOverFramedLine) {
    id = open(115200);
    ASSERT_NE(id, 0u);
    EXPECT_EQ(sRoundTrip(id), kReadReply);
    EXPECT_EQ(sim.counters().framingErrors, 0u);
    // The same module again: one more holder of the same link.
    uint32_t again = aLink_CreateSerial(kSerial, sim.ptyPath().c_str(), 9600);
    EXPECT_EQ(again, id);
    aLink_Destroy(&again);
    EXPECT_EQ(sRoundTrip(id), kReadReply);
}

TEST_F(SerialLink, UnsupportedRateLeavesNothingBehind) {
    EXPECT_EQ(aLink_CreateSerial(kSerial, sim.ptyPath().c_str(), 12345), 0u);
    EXPECT_EQ(link::sLookupEntryByIdent(kSerial, kLinkTypeSerial), nullptr);
    EXPECT_EQ(aLink_CreateSerial(kSerial, nullptr, 115200), 0u);
    id = open(230400);
    ASSERT_NE(id, 0u);
    EXPECT_EQ(sRoundTrip(id), kReadReply);
}

TEST_F(SerialLink, GarbageOnTheLineIsSurvived) {
    id = open(115200);
    ASSERT_NE(id, 0u);
    // A frame that fails its check, then a valid frame of an odd-address packet.
    ASSERT_TRUE(sim.sendRaw({0x03, 0x11, 0x22, 0x33, 0x00}));
    ASSERT_TRUE(sim.sendPacket({0x05, {1}}));
    ASSERT_TRUE(sim.waitFor(&Counters::syncRequests, 6, kWait));
    ASSERT_TRUE(sWaitStatus(id, kLinkStatusRunning));
    aLink_DrainPackets(
        id, [](const aPacket*, const void*) -> uint8_t { return 1; }, nullptr);
    EXPECT_EQ(sRoundTrip(id), kReadReply);
}

// A serial port cannot be made again by a reset: 20 refused attempts, and the link stays stopped.
TEST_F(SerialLink, ResetIsRefusedAndLeavesTheLinkStopped) {
    id = open(115200);
    ASSERT_NE(id, 0u);
    EXPECT_EQ(aLink_Reset(id), aErrParam);
    EXPECT_EQ(aLink_GetStatus(id), kLinkStatusStopped);
    PacketPtr req = orvex::test::readRequest();
    EXPECT_EQ(aLink_PutPacket(id, req.p), aErrParam); // no queues left
}

} // namespace

namespace {

// A reset of an id that names no link changes nothing. (USB links are reset
// in tests/usb/, client links in tests/share/.)
TEST(LinkReset, UnknownIdIsRefused) {
    EXPECT_EQ(aLink_Reset(0), aErrParam);
    EXPECT_EQ(aLink_Reset(0x7FFFFFFF), aErrParam);
}

} // namespace
