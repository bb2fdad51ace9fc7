// The Module class against the simulated module: connecting and address
// adoption, the module questions (also against scripted replies), the echo,
// and a module reached through another module's link.
#include <gtest/gtest.h>

#include <type_traits>

#include "cpp/cpp_internal.h"
#include "tests/cpp/class_fixture.h"

namespace orvex::test {
namespace {

static_assert(!std::is_copy_constructible_v<Module> && !std::is_copy_assignable_v<Module>);
static_assert(!std::is_move_constructible_v<Module> && std::has_virtual_destructor_v<Module>);

TEST(ModuleState, WithoutConnection) {
    Module m(2, 0);
    ASSERT_NE(m.getLink(), nullptr);
    EXPECT_STREQ(m.getLink()->getName(), "Link");
    EXPECT_FALSE(m.isConnected());
    EXPECT_EQ(m.getStatus(), linkStatus(kLinkStatusFault));
    EXPECT_EQ(m.connect(kLinkTypeTCPIP, 0), aErrParam); // no discovery without a serial number
    EXPECT_EQ(m.reconnect(), aErrConfiguration);
    uint8_t count = 5;
    EXPECT_EQ(m.classQuantity(40, &count), aErrConnection);
    EXPECT_EQ(count, 0);
    uint32_t build = 0;
    EXPECT_EQ(m.getBuild(&build), aErrConnection);
    EXPECT_EQ(m.getBuild(nullptr), aErrParam);
    EXPECT_EQ(m.debug(nullptr, 0), aErrConnection);
    EXPECT_EQ(m.hasUEI(40, 1, 0, 0x40), aErrConnection);
    EXPECT_EQ(m.enablePacketLog("/tmp/x"), aErrConfiguration);
    Module other(4, 0);
    EXPECT_EQ(m.connectThroughLinkModule(&other), aErrNotFound); // the other has no specifier
    EXPECT_EQ(m.connectThroughLinkModule(nullptr), aErrInitialization);
    m.setModuleAddress(10);
    EXPECT_EQ(m.getModuleAddress(), 10);
}

// Address adoption: the box answers the address query from address 6.
class ModuleAdoption : public ClassFixture, public ::testing::WithParamInterface<bool> {};

TEST_P(ModuleAdoption, TakesTheReportedAddressOnlyInNetworkingMode) {
    startSim(false, 6);
    const bool networking = GetParam();
    Module m(2, networking, 0);
    connectModule(m, tcpSpec());
    EXPECT_EQ(m.getModuleAddress(), networking ? 6 : 2);
    // Disconnected and connected again: the same answer.
    EXPECT_EQ(m.disconnect(), aErrNone);
    EXPECT_FALSE(m.isConnected());
    EXPECT_EQ(m.reconnect(), aErrNone);
    EXPECT_EQ(m.getModuleAddress(), networking ? 6 : 2);
    EXPECT_EQ(m.connectFromSpec(tcpSpec()), aErrBusy);
}

INSTANTIATE_TEST_SUITE_P(NetworkingMode, ModuleAdoption, ::testing::Bool());

// A module at a known host and port took a hand-filled linkSpec with the address in network byte order; one call
// does it, and text that is not an address is refused before anything is opened.
TEST_F(ClassFixture, ConnectTCPTakesAHostAndAPort) {
    startSim(false, 6);
    Module m(2, true, 0);
    ASSERT_EQ(m.connectTCP("127.0.0.1", static_cast<uint16_t>(sim.tcpPort())), aErrNone);
    EXPECT_TRUE(m.isConnected());
    EXPECT_EQ(m.getModuleAddress(), 6);
    linkSpec spec{};
    ASSERT_EQ(m.getLinkSpecifier(&spec), aErrNone);
    EXPECT_EQ(spec.type, kLinkTypeTCPIP);
    EXPECT_EQ(spec.t.ip.ipAddress, loopbackAddress());
    EXPECT_EQ(m.connectTCP("localhost", static_cast<uint16_t>(sim.tcpPort())), aErrBusy);
    EXPECT_EQ(m.disconnect(), aErrNone);
    ASSERT_EQ(m.connectTCP("localhost", static_cast<uint16_t>(sim.tcpPort())), aErrNone);
    Module other(2, true, 0);
    for (const char* bad : {"", "127.0.0", "127.0.0.1.5", "256.0.0.1", "127.0.0.1 ", "example.org", "1..2.3"})
        EXPECT_EQ(other.connectTCP(bad, 5000), aErrParam) << bad;
    EXPECT_EQ(other.connectTCP(nullptr, 5000), aErrParam);
    EXPECT_EQ(other.connectTCP("127.0.0.1", 0), aErrParam);
    EXPECT_FALSE(other.isConnected());
}

// A module that never answers the address query: four tries, then aErrNotReady, and the link stays up.
TEST_F(ClassFixture, ModuleThatNeverAnswersTheAddressQuery) {
    startSim();
    sim.setSilent(true);
    Module m(2, true, 0);
    ASSERT_EQ(m.setConfig(sharingOff()), aErrNone);
    EXPECT_EQ(m.connectFromSpec(tcpSpec()), aErrNotReady);
    EXPECT_TRUE(m.isConnected());
    EXPECT_EQ(m.getModuleAddress(), 2);
    size_t queries = 0;
    for (const auto& r : sim.records())
        if (r.direction == orvexsim::Direction::kIn && r.packet.address == 0xAD) ++queries;
    EXPECT_EQ(queries, 4u);
}

class ModuleQuestions : public ConnectedFixture {};

TEST_F(ModuleQuestions, AgainstTheModel) {
    uint8_t n = 0;
    ASSERT_EQ(box.classQuantity(kBoxCmd, &n), aErrNone);
    EXPECT_EQ(n, 2);
    ASSERT_EQ(box.subClassQuantity(kBoxCmd, 0, &n), aErrNone);
    EXPECT_EQ(n, 4);
    ASSERT_EQ(box.entityGroup(kBoxCmd, 1, &n), aErrNone);
    EXPECT_EQ(n, 7);
    EXPECT_EQ(box.hasUEI(kBoxCmd, kOptU8, 0, 0x40), aErrNone);
    EXPECT_EQ(box.hasUEI(kBoxCmd, 63, 0, 0x40), aErrInvalidOption);
    EXPECT_EQ(box.hasUEI(kBoxCmd, kOptU8, 0, 0xC0), aErrParam);
    EXPECT_EQ(box.hasUEI(kBoxCmd, kOptU8, 0, 0x01), aErrParam);
    uint32_t build = 0;
    ASSERT_EQ(box.getBuild(&build), aErrNone);
    EXPECT_EQ(build, 0x00010203u);
    ASSERT_EQ(meter.getBuild(&build), aErrNone);
    EXPECT_EQ(build, 3090u);
    ASSERT_EQ(meter.classQuantity(36, &n), aErrNone);
    EXPECT_EQ(n, 2);
}

TEST_F(ModuleQuestions, Echo) {
    uint8_t bytes[28];
    for (uint8_t i = 0; i < sizeof bytes; ++i) bytes[i] = uint8_t(i + 1);
    EXPECT_EQ(box.debug(bytes, 27), aErrNone);
    EXPECT_EQ(box.debug(bytes, 28), aErrParam);
    EXPECT_EQ(box.debug(bytes, 0), aErrNone);
}

// Replies that are not what the question asked for.
class ModuleScripted : public ConnectedFixture {
  protected:
    void SetUp() override {
        ConnectedFixture::SetUp();
        ASSERT_EQ(scripted.connectThroughLinkModule(&box), aErrNone);
    }
    void answer(std::vector<uint8_t> reply) {
        sim.setResponder([reply](const orvexsim::Packet&, std::vector<orvexsim::Packet>& out) {
            out.push_back({kScriptAddress, reply});
        });
    }
    Module scripted{kScriptAddress, false, 0};
};

TEST_F(ModuleScripted, UnexpectedReplies) {
    uint8_t n = 9;
    answer({73, 4, 41, 3}); // another class
    EXPECT_EQ(scripted.classQuantity(40, &n), aErrUnknown);
    EXPECT_EQ(n, 0);
    answer({73, 4, 40, 3, 0}); // one byte too many
    EXPECT_EQ(scripted.classQuantity(40, &n), aErrUnknown);
    answer({73, 4, 40, 3});
    EXPECT_EQ(scripted.classQuantity(40, &n), aErrNone);
    EXPECT_EQ(n, 3);
    answer({73, 255, 0, 1, 2, 3});
    uint32_t build = 0;
    EXPECT_EQ(scripted.getBuild(&build), aErrNone);
    EXPECT_EQ(build, 0x00010203u);
    answer({73, 255, 0, 1, 2});
    EXPECT_EQ(scripted.getBuild(&build), aErrSize);
    answer({73, 1, 40, 1, 0, uint8_t(aErrInvalidOption)});
    EXPECT_EQ(scripted.hasUEI(40, 1, 0, 0x80), aErrInvalidOption);
    answer({23, 1, 2, 4});
    const uint8_t ping[3] = {1, 2, 3};
    EXPECT_EQ(scripted.debug(ping, 3), aErrIO);
    sim.setResponder(nullptr);
    EXPECT_EQ(scripted.classQuantity(40, &n), aErrTimeout);
}

// A module behind another one: its own address, the other's engine link, a use of its own.
TEST_F(ModuleQuestions, ThroughAnotherModulesLink) {
    EXPECT_EQ(meter.getModuleAddress(), kMeterAddress);
    EXPECT_EQ(meter.connectThroughLinkModule(&box), aErrNone); // already connected: nothing changes
    linkSpec spec;
    ASSERT_EQ(meter.getLinkSpecifier(&spec), aErrNone);
    EXPECT_EQ(spec.type, uint32_t(kLinkTypeTCPIP));
    aEtherConfig config;
    ASSERT_EQ(meter.getConfig(&config), aErrNone);
    EXPECT_FALSE(config.sharingEnabled);
    // The box lets go of the link; the meter still holds it.
    ASSERT_EQ(box.disconnect(), aErrNone);
    uint32_t build = 0;
    EXPECT_EQ(meter.getBuild(&build), aErrNone);
    EXPECT_EQ(build, 3090u);
}

// With sharing on (the default) a module through another one copies that one's specifier, turned into a
// client specifier of the sharing server its Link reaches, and holds the same link id. Each case also
// disconnects and reconnects the copy with what it stored: a copy pointing at no server (the other Link's
// own server port, 0 on a Link that is itself a client) connected through the borrowed id but could never
// connect again.
struct ThroughSharedCase {
    const char* name;
    bool throughClient; // the other Link is a client of a server another Link runs, with no server of its own
};

class ModuleThroughShared : public ClassFixture, public ::testing::WithParamInterface<ThroughSharedCase> {};

TEST_P(ModuleThroughShared, CopiedSpecifierReachesTheServerAndReconnects) {
    startSim();
    Module hub(kBoxAddress, false, 0);
    ASSERT_EQ(hub.connectFromSpec(tcpSpec()), aErrNone);
    aEtherConfig hubConfig;
    ASSERT_EQ(hub.getConfig(&hubConfig), aErrNone);
    ASSERT_TRUE(hubConfig.sharingEnabled);
    ASSERT_NE(hubConfig.serverPort, 0);

    // The server as discovery reports it: type 4 plus the served link's type, its address and port.
    linkSpec served;
    std::memset(&served, 0, sizeof served);
    served.type = kLinkTypeClientTCPIP;
    served.serialNumber = kBoxSerial;
    served.t.ip.ipAddress = hubConfig.interfaceAddress;
    served.t.ip.ipPort = hubConfig.serverPort;
    Module client(kBoxAddress, false, 0);
    if (GetParam().throughClient) {
        ASSERT_EQ(client.connectFromSpec(served), aErrNone);
    }
    Module& other = GetParam().throughClient ? client : hub;

    Module meter(kMeterAddress, false, 0);
    ASSERT_EQ(meter.connectThroughLinkModule(&other), aErrNone);
    linkSpec spec;
    ASSERT_EQ(meter.getLinkSpecifier(&spec), aErrNone);
    if (GetParam().throughClient) {
        EXPECT_EQ(std::memcmp(&spec, &served, sizeof spec), 0); // the other's own client specifier
    } else {
        EXPECT_EQ(spec.type, uint32_t(kLinkTypeClient));
        EXPECT_EQ(spec.t.ip.ipAddress, hubConfig.interfaceAddress);
        EXPECT_EQ(spec.t.ip.ipPort, hubConfig.serverPort);
    }
    EXPECT_EQ(orvex::cpp::LinkAccess::state(*meter.getLink())->linkId.load(),
              orvex::cpp::LinkAccess::state(*other.getLink())->linkId.load());
    uint32_t build = 0;
    EXPECT_EQ(meter.getBuild(&build), aErrNone);
    EXPECT_EQ(build, 3090u);

    ASSERT_EQ(meter.disconnect(), aErrNone);
    ASSERT_EQ(meter.reconnect(), aErrNone);
    EXPECT_NE(orvex::cpp::LinkAccess::state(*meter.getLink())->linkId.load(),
              orvex::cpp::LinkAccess::state(*other.getLink())->linkId.load());
    build = 0;
    EXPECT_EQ(meter.getBuild(&build), aErrNone);
    EXPECT_EQ(build, 3090u);
}

INSTANTIATE_TEST_SUITE_P(Cases, ModuleThroughShared,
                         ::testing::Values(ThroughSharedCase{"ThroughTheServersOwnLink", false},
                                           ThroughSharedCase{"ThroughAClientOfTheServer", true}),
                         [](const auto& info) { return std::string(info.param.name); });

} // namespace
} // namespace orvex::test
