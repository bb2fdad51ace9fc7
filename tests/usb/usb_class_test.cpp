// The class layer over USB: a Module opened from a USB specifier reads its
// serial number end to end through real libusb transfers to a fake module
// bridged to the simulated module, directly and through the Link's own
// sharing server.
#include <gtest/gtest.h>

#include <cstring>
#include <list>

#include "Orvex.h"
#include "sim/sim.h"
#include "tests/usb/fake_usb.h"

using namespace orvex;
using Vantrel::Orvex::Module;
using Vantrel::Orvex::SystemClass;

namespace {

constexpr int kWait = 3000;
// The module's heartbeats, as a real module sends them: bytes that let a
// reader blocked in its 1000 ms transfer wait see at once that it must sync.
constexpr uint32_t kHeartbeatMs = 200;
constexpr uint32_t kSerial = 0x5E000001;

class UsbClass : public ::testing::Test {
  protected:
    void SetUp() override {
        orvexsim::Config config;
        config.modules = {{"hub8", 2, kSerial}};
        config.heartbeatMs = kHeartbeatMs;
        std::string error;
        ASSERT_TRUE(sim.start(config, &error)) << error;
        const std::string path = tree.addDevice(root, 1, test::moduleSpec("5E000001"));
        ASSERT_TRUE(tree.device(path) && tree.device(path)->bridgeTo(sim.tcpPort()));
        ASSERT_TRUE(sim.waitFor([&] { return sim.tcpConnected(); }, kWait));
    }
    void TearDown() override { sim.stop(); }

    static linkSpec usbSpec() {
        linkSpec s;
        std::memset(&s, 0, sizeof s);
        s.type = kLinkTypeUSB;
        s.serialNumber = kSerial;
        s.t.usb.usbId = kSerial;
        return s;
    }
    static uint32_t readSerial(Module& m) {
        SystemClass system;
        system.init(&m, 0);
        uint32_t serial = 0;
        EXPECT_EQ(system.getSerialNumber(&serial), aErrNone);
        return serial;
    }

    orvexsim::Simulator sim;
    test::FakeUsbTree tree;
    std::string root = tree.addRootHub(1);
};

TEST_F(UsbClass, ModuleReadsItsSerialNumberOverUsb) {
    Module m(2, 0);
    aEtherConfig config;
    config.sharingEnabled = false;
    ASSERT_EQ(m.setConfig(config), aErrNone);
    ASSERT_EQ(m.connectFromSpec(usbSpec()), aErrNone);
    EXPECT_TRUE(m.isConnected());
    EXPECT_EQ(readSerial(m), kSerial);
    EXPECT_EQ(m.getModuleAddress(), 2); // adopted from the link's address query
}

// With sharing on (the default) the Link holds a client link of its own
// sharing server, not the direct USB link; requests pass through the server.
TEST_F(UsbClass, SharedUsbLinkIsReachedThroughItsServer) {
    Module m(2, 0);
    ASSERT_EQ(m.connectFromSpec(usbSpec()), aErrNone);
    const uint32_t direct = aLink_CreateUSB(kSerial); // the served link refuses a second direct holder
    EXPECT_EQ(direct, 0u);
    aEtherConfig config;
    ASSERT_EQ(m.getLink()->getConfig(&config), aErrNone);
    EXPECT_NE(config.serverPort, 0);
    EXPECT_EQ(readSerial(m), kSerial);
}

// Found by USB discovery: by serial number, and by model (the product ID's low byte, 0x11 for the hub).
TEST_F(UsbClass, ModuleFoundByUsbDiscovery) {
    std::list<linkSpec> found;
    ASSERT_EQ(Vantrel::Orvex::Link::sDiscover(kLinkTypeUSB, &found, 0), aErrNone);
    ASSERT_EQ(found.size(), 1u);
    EXPECT_EQ(found.front().serialNumber, kSerial);
    EXPECT_EQ(found.front().model, 0x11u);

    Module bySerial(2, 0);
    ASSERT_EQ(bySerial.connect(kLinkTypeUSB, kSerial), aErrNone);
    EXPECT_EQ(readSerial(bySerial), kSerial);
    EXPECT_EQ(bySerial.disconnect(), aErrNone);

    Module byModel(2, 0x11);
    ASSERT_EQ(byModel.discoverAndConnect(kLinkTypeUSB, 0), aErrNone);
    EXPECT_EQ(readSerial(byModel), kSerial);
}

// No USB module of that serial number and no fallback: aErrNotFound, nothing opened.
TEST_F(UsbClass, AbsentSerialNumberIsNotFound) {
    Vantrel::Orvex::Link link("usb");
    aEtherConfig config;
    config.fallbackEnabled = false;
    ASSERT_EQ(link.setConfig(config), aErrNone);
    EXPECT_EQ(link.discoverAndConnect(kLinkTypeUSB, kSerial + 1, 0), aErrNotFound);
    EXPECT_FALSE(link.isConnected());
}

} // namespace
