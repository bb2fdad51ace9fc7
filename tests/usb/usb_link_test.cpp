// USB links to the simulated module through a fake USB module whose bulk
// endpoints are bridged to the simulator's TCP listener: the library makes
// real libusb transfers, the simulator answers as a module. Pinned: the
// forced resynchronisation and the emptied queues of aLink_CreateUSB, holders
// sharing one link, a module that never comes in step leaving nothing
// registered, and aLink_Reset reaching a module that was unplugged and
// plugged in again.
#include <gtest/gtest.h>

#include "common/link/link_internal.h"
#include "sim/sim.h"
#include "tests/support/packets.h"
#include "tests/support/timing.h"
#include "tests/usb/fake_usb.h"

using namespace orvex;
using orvex::test::Bytes;
using orvex::test::PacketPtr;

namespace {

constexpr int kWait = 3000;
// The module's heartbeats, as a real module sends them: bytes that let a
// reader blocked in its 1000 ms transfer wait see at once that it must sync.
constexpr uint32_t kHeartbeatMs = 200;
constexpr uint32_t kSerial = 0x5E000001; // the simulated module's, and its USB serial string

// A UEI read of the serial number (command 3, option 9) from the controller at address 2.
uint8_t sIsSerialReply(const aPacket* p, const void*) {
    return p->dataSize == 7 && p->data[0] == 3 && p->data[1] == 9;
}
// The serial number the module reports over the link; 0 when no reply came.
uint32_t sReadSerial(uint32_t id) {
    PacketPtr req = orvex::test::makePacket(2, {3, 0x40 | 9, 0x20});
    if (aLink_PutPacket(id, req.p) != aErrNone) return 0;
    PacketPtr reply{aLink_AwaitFirst(id, sIsSerialReply, nullptr, kWait)};
    if (!reply) return 0;
    return static_cast<uint32_t>(reply->data[3]) << 24 | static_cast<uint32_t>(reply->data[4]) << 16 |
           static_cast<uint32_t>(reply->data[5]) << 8 | reply->data[6];
}

class UsbLink : public ::testing::Test {
  protected:
    void SetUp() override {
        orvexsim::Config config;
        config.modules = {{"hub8", 2, kSerial}};
        config.heartbeatMs = kHeartbeatMs;
        std::string error;
        ASSERT_TRUE(sim.start(config, &error)) << error;
    }
    void TearDown() override {
        if (id) aLink_Destroy(&id);
        sim.stop();
    }
    // Plugs the fake module in at port 1 and bridges it to the simulator.
    void plug() {
        path = tree.addDevice(root, 1, test::moduleSpec("5E000001"));
        ASSERT_TRUE(tree.device(path));
        ASSERT_TRUE(tree.device(path)->bridgeTo(sim.tcpPort()));
        ASSERT_TRUE(sim.waitFor([&] { return sim.tcpConnected(); }, kWait));
    }

    orvexsim::Simulator sim;
    test::FakeUsbTree tree;
    std::string root = tree.addRootHub(1);
    std::string path;
    uint32_t id = 0;
};

TEST_F(UsbLink, CreatedInStepWithEmptyQueues) {
    plug();
    id = aLink_CreateUSB(kSerial);
    ASSERT_NE(id, 0u);
    EXPECT_EQ(aLink_GetStatus(id), kLinkStatusRunning);
    EXPECT_GE(sim.counters().syncRequests, 1u); // the forced resynchronisation went out
    PacketPtr leftover{aLink_GetPacket(id)};
    EXPECT_FALSE(leftover) << "answers to the sync requests must not reach the caller";
    EXPECT_EQ(sReadSerial(id), kSerial);
    EXPECT_EQ(sim.counters().lastRoute, 1);
}

TEST_F(UsbLink, HoldersShareOneLink) {
    plug();
    id = aLink_CreateUSB(kSerial);
    ASSERT_NE(id, 0u);
    uint32_t second = aLink_CreateUSB(kSerial);
    EXPECT_EQ(second, id);
    ASSERT_EQ(aLink_Destroy(&second), aErrNone);
    EXPECT_EQ(aLink_GetStatus(id), kLinkStatusRunning);
    EXPECT_EQ(sReadSerial(id), kSerial);
    ASSERT_EQ(aLink_Destroy(&id), aErrNone);
    EXPECT_EQ(aLink_GetStatus(second), kLinkStatusNoStream);
    ASSERT_TRUE(sim.waitFor([&] { return sim.counters().lastRoute == 0; }, kWait)); // the host said goodbye
}

TEST_F(UsbLink, AbsentOrSilentModuleMakesNoLink) {
    EXPECT_EQ(aLink_CreateUSB(kSerial), 0u); // nothing plugged in
    plug();
    sim.setSilent(true);
    EXPECT_EQ(aLink_CreateUSB(kSerial), 0u); // never in step within about 2 s
    EXPECT_EQ(link::sLookupEntryByIdent(kSerial, kLinkTypeUSB), nullptr);
    sim.setSilent(false);
    id = aLink_CreateUSB(kSerial); // the half-made link left nothing that stands in the way
    ASSERT_NE(id, 0u);
    EXPECT_EQ(sReadSerial(id), kSerial);
}

TEST_F(UsbLink, ServedModuleIsReachedOnlyThroughItsServer) {
    plug();
    id = aLink_CreateUSB(kSerial);
    ASSERT_NE(id, 0u);
    int server = 0;
    link::linkEntryRef entry = link::sLookupEntryByID(id);
    ASSERT_EQ(link::sSetServer(entry, &server, nullptr), aErrNone);
    EXPECT_EQ(aLink_CreateUSB(kSerial), 0u);
    link::sSetServer(entry, nullptr, nullptr);
}

TEST_F(UsbLink, ResetReachesTheModulePluggedInAgain) {
    plug();
    id = aLink_CreateUSB(kSerial);
    ASSERT_NE(id, 0u);
    ASSERT_EQ(aLink_InstallUserPacketFilter(
                  id, [](const aPacket*, const void*) -> uint8_t { return 0; }, nullptr),
              aErrNone);
    tree.unplug(path);
    EXPECT_TRUE(test::waitUntil([&] { return aLink_GetStatus(id) == kLinkStatusIOError; }, kWait));
    // While it is away every attempt fails, and the link stays stopped.
    EXPECT_EQ(aLink_Reset(id), aErrNotFound);
    EXPECT_EQ(aLink_GetStatus(id), kLinkStatusStopped);
    plug();
    ASSERT_EQ(aLink_Reset(id), aErrNone);
    EXPECT_EQ(aLink_GetStatus(id), kLinkStatusRunning);
    EXPECT_EQ(sReadSerial(id), kSerial);
}

} // namespace
