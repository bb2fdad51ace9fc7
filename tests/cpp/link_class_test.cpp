// The Link class against the simulated module: state and configuration,
// connecting and its refusals, raw packets, the address query, the packet
// log file, and sharing one engine link between two Links.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <type_traits>

#include "cpp/cpp_internal.h"
#include "tests/cpp/class_fixture.h"
#include "tests/support/timing.h"

namespace orvex::test {
namespace {

// A Link is a held connection: it can be neither copied nor moved.
static_assert(!std::is_copy_constructible_v<Link> && !std::is_copy_assignable_v<Link>);
static_assert(!std::is_move_constructible_v<Link> && !std::is_move_assignable_v<Link>);
static_assert(!std::is_polymorphic_v<Link>, "Link has no virtual operations");

std::string sReadFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

TEST(LinkState, NeverConnected) {
    Link link("a name");
    EXPECT_STREQ(link.getName(), "a name");
    EXPECT_EQ(link.getStatus(), linkStatus(kLinkStatusFault));
    EXPECT_FALSE(link.isConnected());
    EXPECT_EQ(link.connect(), aErrConfiguration);
    linkSpec spec;
    EXPECT_EQ(link.getLinkSpecifier(&spec), aErrNotFound);
    EXPECT_EQ(link.getConfig(nullptr), aErrParam);
    EXPECT_EQ(link.enablePacketLog("/tmp/never"), aErrConfiguration);
    EXPECT_EQ(link.disablePacketLog(), aErrConfiguration);
    EXPECT_EQ(link.disconnect(), aErrNone);
    EXPECT_EQ(link.reset(), aErrNone);
    uint8_t address = 9;
    EXPECT_EQ(link.getModuleAddress(&address), aErrNotReady);
    EXPECT_EQ(address, 0);
    const uint8_t data[1] = {0};
    EXPECT_EQ(link.sendPacket(2, 23, 1, data), aErrConnection);
}

TEST(LinkState, DefaultConfiguration) {
    Link link(nullptr);
    EXPECT_STREQ(link.getName(), "");
    aEtherConfig c;
    c.sharingEnabled = false;
    ASSERT_EQ(link.getConfig(&c), aErrNone);
    EXPECT_TRUE(c.sharingEnabled);
    EXPECT_TRUE(c.fallbackEnabled);
    EXPECT_TRUE(c.localOnly);
    EXPECT_EQ(c.serverPort, 0);
    uint8_t bytes[4];
    std::memcpy(bytes, &c.interfaceAddress, 4);
    EXPECT_EQ(bytes[0], 127);
    EXPECT_EQ(bytes[1], 0);
    EXPECT_EQ(bytes[2], 0);
    EXPECT_EQ(bytes[3], 1);
}

TEST(LinkState, LongNamesAreCutAt1024) {
    const std::string name(3000, 'n');
    Link link(name.c_str());
    EXPECT_EQ(std::strlen(link.getName()), 1024u);
}

TEST(LinkState, UnknownTransportAndClientWithoutSharing) {
    linkSpec spec;
    std::memset(&spec, 0, sizeof spec);
    spec.type = 9;
    Link unknown(spec, "x");
    EXPECT_EQ(unknown.connect(), aErrMode);
    EXPECT_EQ(unknown.getStatus(), linkStatus(kLinkStatusFault));

    spec.type = kLinkTypeClient;
    Link client(spec, "x");
    aEtherConfig off;
    off.sharingEnabled = false;
    ASSERT_EQ(client.setConfig(off), aErrNone);
    EXPECT_EQ(client.connect(), aErrConfiguration);
    EXPECT_FALSE(client.isConnected());
}

// Discovery paths that never leave the machine: serial lines are not discovered (and never fall back), and
// USB enumeration without fallback finds no module on a machine without hardware.
TEST(LinkState, DiscoveryFindsNothingWithoutModules) {
    Link link("x");
    EXPECT_EQ(link.discoverAndConnect(kLinkTypeSerial, 0, 0), aErrNotFound);
    EXPECT_EQ(link.discoverAndConnect(kLinkTypeSerial, 1234, 0), aErrNotFound);
    aEtherConfig c;
    c.fallbackEnabled = false;
    ASSERT_EQ(link.setConfig(c), aErrNone);
    EXPECT_EQ(link.discoverAndConnect(kLinkTypeUSB, 0, 0), aErrNotFound);
    EXPECT_FALSE(link.isConnected());

    std::list<linkSpec> found(2);
    EXPECT_EQ(Link::sDiscover(kLinkTypeSerial, &found, 0), aErrNotFound);
    EXPECT_EQ(found.size(), 2u);
    EXPECT_EQ(Link::sDiscover(kLinkTypeSerial, static_cast<std::list<linkSpec>*>(nullptr), 0), aErrParam);
}

TEST(LinkState, FindAllCollectsEveryModule) {
    std::list<linkSpec> found;
    linkSpec spec;
    std::memset(&spec, 0, sizeof spec);
    bool success = false;
    for (uint32_t serial = 1; serial <= 3; ++serial) {
        spec.serialNumber = serial;
        EXPECT_TRUE(Link::sFindAll(&spec, &success, &found));
    }
    EXPECT_TRUE(success);
    ASSERT_EQ(found.size(), 3u);
    EXPECT_EQ(found.back().serialNumber, 3u);
}

class LinkClass : public ClassFixture {
  protected:
    void SetUp() override { startSim(); }

    // A Link to the simulator over TCP with sharing off.
    std::unique_ptr<Link> connected() {
        auto link = std::make_unique<Link>(tcpSpec(), "test");
        EXPECT_EQ(link->setConfig(sharingOff()), aErrNone);
        EXPECT_EQ(link->connect(), aErrNone);
        return link;
    }
};

TEST_F(LinkClass, ConnectRefusesChangesWhileRunning) {
    auto link = connected();
    ASSERT_TRUE(link->isConnected());
    EXPECT_EQ(link->getStatus(), linkStatus(kLinkStatusRunning));
    EXPECT_EQ(link->connect(), aErrConnection);
    EXPECT_EQ(link->setConfig(sharingOff()), aErrMode);
    EXPECT_EQ(link->setLinkSpecifier(tcpSpec()), aErrBusy);
    EXPECT_EQ(link->disconnect(), aErrNone);
    EXPECT_FALSE(link->isConnected());
    EXPECT_EQ(link->getStatus(), linkStatus(kLinkStatusFault));
    EXPECT_EQ(link->setConfig(sharingOff()), aErrNone);
    EXPECT_EQ(link->setLinkSpecifier(tcpSpec()), aErrNone);
    // Connected again with the stored specifier.
    EXPECT_EQ(link->connect(), aErrNone);
    EXPECT_TRUE(link->isConnected());
    EXPECT_EQ(link->enablePooledPackets(true), aErrNone);
    EXPECT_EQ(link->reset(), aErrNone);
    EXPECT_TRUE(waitUntil([&] { return link->isConnected(); }));
}

TEST_F(LinkClass, SendPacketLimits) {
    auto link = connected();
    uint8_t data[28] = {};
    EXPECT_EQ(link->sendPacket(kScriptAddress, 23, 27, data), aErrNone);
    EXPECT_EQ(link->sendPacket(kScriptAddress, 23, 28, data), aErrParam);
    EXPECT_EQ(link->sendPacket(0, 23, 1, data), aErrPacket);
    EXPECT_EQ(link->sendPacket(3, 23, 1, data), aErrPacket);
    ASSERT_TRUE(sim.waitFor([&] { return sentTo(kScriptAddress).size() == 1; }, 2000));
    EXPECT_EQ(sentTo(kScriptAddress)[0].size(), 28u);
    EXPECT_EQ(sentTo(kScriptAddress)[0][0], 23);
}

TEST_F(LinkClass, ReceivePacketMatchesLeadingBytes) {
    auto link = connected();
    // The echo answers with the bytes sent; a match of 0 bytes takes whatever comes first.
    const uint8_t ping[3] = {1, 2, 3};
    ASSERT_EQ(link->sendPacket(kBoxAddress, 23, 3, ping), aErrNone);
    uint8_t length = 0;
    uint8_t reply[28];
    ASSERT_EQ(link->receivePacket(kBoxAddress, nullptr, &length, reply), aErrNone);
    ASSERT_EQ(length, 4);
    EXPECT_EQ(reply[0], 23);
    EXPECT_EQ(reply[3], 3);

    // Two echoes queued; a match on the leading bytes takes the second one first.
    const uint8_t a[1] = {0xAA}, b[1] = {0xBB};
    ASSERT_EQ(link->sendPacket(kBoxAddress, 23, 1, a), aErrNone);
    ASSERT_EQ(link->sendPacket(kBoxAddress, 23, 1, b), aErrNone);
    const uint8_t wantB[2] = {23, 0xBB};
    length = 2;
    ASSERT_EQ(link->receivePacket(kBoxAddress, wantB, &length, reply), aErrNone);
    EXPECT_EQ(reply[1], 0xBB);
    const uint8_t wantA[2] = {23, 0xAA};
    length = 2;
    ASSERT_EQ(link->receivePacket(kBoxAddress, wantA, &length, reply), aErrNone);
    EXPECT_EQ(reply[1], 0xAA);
    EXPECT_EQ(link->receivePacket(1, wantA, &length, reply), aErrPacket);
}

TEST_F(LinkClass, ModuleAddressQuery) {
    auto link = connected();
    uint8_t address = 0;
    ASSERT_EQ(link->getModuleAddress(&address), aErrNone);
    EXPECT_EQ(address, kBoxAddress);
    sim.setSilent(true);
    address = 7;
    EXPECT_EQ(link->getModuleAddress(&address), aErrNotReady);
    EXPECT_EQ(address, 0);
}

// The log file: a start marker on each enable (text, without its terminating zero), then one line per packet.
TEST_F(LinkClass, PacketLogLines) {
    auto link = connected();
    char path[] = "/tmp/orvex-packetlog-XXXXXX";
    const int fd = mkstemp(path);
    ASSERT_GE(fd, 0);
    close(fd);
    // The writer records a packet after writing it: an echo answered now means the route packet of the
    // link's start is behind us and cannot land in the log.
    const uint8_t ping[1] = {1};
    uint8_t length = 0, reply[28];
    ASSERT_EQ(link->sendPacket(kBoxAddress, 23, 1, ping), aErrNone);
    ASSERT_EQ(link->receivePacket(kBoxAddress, nullptr, &length, reply), aErrNone);
    ASSERT_EQ(link->enablePacketLog(path), aErrNone);
    ASSERT_EQ(link->enablePacketLog(path), aErrNone); // the same logger, a second marker
    const uint8_t read[2] = {0x48, 0x20};             // a read of the system entity's option 8
    ASSERT_EQ(link->sendPacket(kBoxAddress, 3, 2, read), aErrNone);
    const std::string sent = "5 > 0x2 0x3 0x3 0x48 0x20 \r\n";
    const std::string received = "6 < 0x2 0x4 0x3 0x8 0x0 0x63 \r\n"; // the model code 99
    ASSERT_TRUE(waitUntil([&] { return sReadFile(path).find(received) != std::string::npos; }));
    ASSERT_EQ(link->disablePacketLog(), aErrNone);
    const std::string log = sReadFile(path);
    // The writer records a packet once it is on the wire, so the echo's own line may still land after the
    // enable (its reply can overtake the record); nothing else may come before the two markers, each the
    // six bytes of "START" with its terminating zero.
    const std::string marker("6 < START\0\r\n", 12);
    const size_t markers = log.find(marker + marker);
    ASSERT_NE(markers, std::string::npos) << log;
    const std::string before = log.substr(0, markers);
    EXPECT_TRUE(before.empty() || before == "4 > 0x2 0x2 0x17 0x1 \r\n") << log;
    EXPECT_NE(log.find(sent), std::string::npos) << log;

    // After a reconnect the log follows the new engine link.
    ASSERT_EQ(link->disconnect(), aErrNone);
    ASSERT_EQ(link->connect(), aErrNone);
    ASSERT_EQ(link->sendPacket(kBoxAddress, 23, 1, ping), aErrNone);
    length = 0;
    ASSERT_EQ(link->receivePacket(kBoxAddress, nullptr, &length, reply), aErrNone);
    ASSERT_EQ(link->enablePacketLog(path), aErrNone);
    ASSERT_EQ(link->sendPacket(kBoxAddress, 3, 2, read), aErrNone);
    ASSERT_TRUE(waitUntil([&] {
        const std::string now = sReadFile(path);
        return now.find(received, log.size()) != std::string::npos;
    }));
    EXPECT_EQ(link->disablePacketLog(), aErrNone);
    std::remove(path);
}

TEST_F(LinkClass, PacketLogFileThatCannotBeOpened) {
    auto link = connected();
    EXPECT_EQ(link->enablePacketLog("/nonexistent-dir/log.txt"), aErrIO);
    EXPECT_EQ(link->enablePacketLog(nullptr), aErrParam);
}

// Two Links on one engine link: the second holds a use of its own, so either may go first.
TEST_F(LinkClass, ConnectThroughAnotherLink) {
    auto first = connected();
    Link second(tcpSpec(), "second");
    ASSERT_EQ(second.setConfig(sharingOff()), aErrNone);
    ASSERT_EQ(second.connectThroughLinkModule(*first), aErrNone);
    EXPECT_TRUE(second.isConnected());
    EXPECT_EQ(second.connectThroughLinkModule(*first), aErrConnection); // it already holds one
    first.reset();
    uint8_t address = 0;
    EXPECT_EQ(second.getModuleAddress(&address), aErrNone);
    EXPECT_EQ(address, kBoxAddress);
}

// A through-connect that fails to open held no use of the other's link: ending it must not end the other's.
TEST_F(LinkClass, FailedThroughConnectLeavesTheOtherLinkAlone) {
    auto first = connected();
    Link nothing("y");
    EXPECT_EQ(first->connectThroughLinkModule(nothing), aErrInitialization);
    {
        Link noSpec("no specifier");
        EXPECT_EQ(noSpec.connectThroughLinkModule(*first), aErrConfiguration);
        EXPECT_FALSE(noSpec.isConnected());
    }
    {
        linkSpec client = tcpSpec();
        client.type = kLinkTypeClient;
        Link refused(client, "client without sharing");
        ASSERT_EQ(refused.setConfig(sharingOff()), aErrNone);
        EXPECT_EQ(refused.connectThroughLinkModule(*first), aErrConfiguration);
        EXPECT_EQ(refused.disconnect(), aErrNone);
    }
    EXPECT_TRUE(first->isConnected());
    uint8_t address = 0;
    EXPECT_EQ(first->getModuleAddress(&address), aErrNone);
}

} // namespace
} // namespace orvex::test
