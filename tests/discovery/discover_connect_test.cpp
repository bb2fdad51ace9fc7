// Connecting by discovery through the class layer, inside a private network
// namespace: Link::discoverAndConnect by serial number and by first of a
// model, with and without the fallback to the other transport family (never
// for serial lines), a search that finds modules but none of the model, the
// Module forms that discover, and sDiscover into a list.
#include <gtest/gtest.h>

#include <arpa/inet.h>

#include <list>
#include <memory>
#include <string>
#include <vector>

#include "EntityClasses.h"
#include "Link.h"
#include "Module.h"
#include "aLink.h"
#include "aShare.h"
#include "sim/sim.h"
#include "tests/support/netns.h"

using Vantrel::Orvex::Link;
using Vantrel::Orvex::Module;
using Vantrel::Orvex::SystemClass;

namespace {

constexpr uint8_t kHub8 = 17;
constexpr uint8_t kPdMeter = 26;

uint32_t sNet(const char* dotted) {
    in_addr a{};
    inet_pton(AF_INET, dotted, &a);
    return a.s_addr;
}

// Simulated modules on the veth that answer TCP/IP discovery, one module each.
struct NetworkModules {
    std::vector<std::unique_ptr<orvexsim::Simulator>> sims;
    bool add(const char* model, uint32_t serial, bool discovery = true) {
        auto sim = std::make_unique<orvexsim::Simulator>();
        orvexsim::Config c;
        c.modules = {{model, 2, serial}};
        c.bindAddress = "192.0.2.1";
        c.discovery = discovery;
        c.discoveryInterface = "192.0.2.1";
        std::string why;
        if (!sim->start(c, &why)) {
            ADD_FAILURE() << why;
            return false;
        }
        sims.push_back(std::move(sim));
        return true;
    }
};

// A module served by a sharing server on this host only, found by beacon discovery (types 4 to 7).
struct SharedHere {
    orvexsim::Simulator sim;
    uint32_t client = 0;
    bool start(uint32_t serial) {
        orvexsim::Config c;
        c.modules = {{"hub8", 2, serial}};
        std::string why;
        if (!sim.start(c, &why)) return false;
        const uint32_t direct = aLink_CreateTCPIP(serial, sNet("127.0.0.1"), sim.tcpPort());
        uint16_t port = 0;
        uint32_t iface = 0;
        client = direct ? aLink_CreateServer(direct, &port, &iface, 1) : 0;
        return client != 0;
    }
    ~SharedHere() {
        if (client) aLink_Destroy(&client);
    }
};

aEtherConfig sConfig(bool sharing, bool fallback) {
    aEtherConfig c;
    c.sharingEnabled = sharing;
    c.fallbackEnabled = fallback;
    return c;
}

class DiscoverConnect : public ::testing::Test {
  protected:
    void SetUp() override {
        ORVEX_REQUIRE_NETNS();
        ASSERT_TRUE(orvex::test::addVeth());
    }
};

// By serial number and by the first module of a model, with the sharing wrap on and off.
TEST_F(DiscoverConnect, BySerialNumberAndByFirstOfAModel) {
    NetworkModules net;
    ASSERT_TRUE(net.add("hub8", 0x1001));
    ASSERT_TRUE(net.add("pd-meter", 0x1002));
    for (bool sharing : {false, true}) {
        SCOPED_TRACE(sharing);
        struct Case {
            uint32_t serial;
            uint8_t model;
            uint32_t expect;
        };
        for (const Case& c : {Case{0x1002, 0, 0x1002}, Case{0, kPdMeter, 0x1002}, Case{0, kHub8, 0x1001}}) {
            SCOPED_TRACE(c.serial);
            Link link("found");
            ASSERT_EQ(link.setConfig(sConfig(sharing, false)), aErrNone);
            ASSERT_EQ(link.discoverAndConnect(kLinkTypeTCPIP, c.serial, c.model), aErrNone);
            EXPECT_TRUE(link.isConnected());
            linkSpec s;
            ASSERT_EQ(link.getLinkSpecifier(&s), aErrNone);
            EXPECT_EQ(s.type, uint32_t{kLinkTypeTCPIP});
            EXPECT_EQ(s.serialNumber, c.expect);
            EXPECT_EQ(s.t.ip.ipAddress, sNet("192.0.2.1"));
            EXPECT_EQ(s.t.ip.ipPort, net.sims[c.expect - 0x1001]->tcpPort());
            uint8_t address = 0;
            EXPECT_EQ(link.getModuleAddress(&address), aErrNone);
            EXPECT_EQ(address, 2);
        }
    }
}

// Modules answer, but none of the model asked for: nothing is found, and no link is opened from the empty
// search record (it would name no module at all).
TEST_F(DiscoverConnect, ModulesOfAnotherModelAreNotFound) {
    NetworkModules net;
    ASSERT_TRUE(net.add("hub8", 0x2001));
    Link link("none");
    ASSERT_EQ(link.setConfig(sConfig(true, false)), aErrNone);
    EXPECT_EQ(link.discoverAndConnect(kLinkTypeTCPIP, 0, kPdMeter), aErrNotFound);
    EXPECT_FALSE(link.isConnected());
    EXPECT_EQ(link.getStatus(), kLinkStatusFault);
    EXPECT_EQ(link.discoverAndConnect(kLinkTypeTCPIP, 0x9999, 0), aErrNotFound);
    EXPECT_FALSE(link.isConnected());
    // A client link opened from the empty record would even report itself running, with nothing behind it.
    SharedHere shared;
    ASSERT_TRUE(shared.start(0x2002));
    EXPECT_EQ(link.discoverAndConnect(kLinkTypeClient, 0, kPdMeter), aErrNotFound);
    EXPECT_FALSE(link.isConnected());
}

// No module answers TCP/IP discovery, but a sharing server on this host serves the module: the fallback to the
// client types finds it by beacon; without the fallback nothing is found.
TEST_F(DiscoverConnect, TcpipFallsBackToASharingServer) {
    NetworkModules silent;
    ASSERT_TRUE(silent.add("hub8", 0x3001, false));
    SharedHere shared;
    ASSERT_TRUE(shared.start(0x3002));

    Link without("without");
    ASSERT_EQ(without.setConfig(sConfig(true, false)), aErrNone);
    EXPECT_EQ(without.discoverAndConnect(kLinkTypeTCPIP, 0x3002, 0), aErrNotFound);
    EXPECT_FALSE(without.isConnected());

    Link with("with");
    ASSERT_EQ(with.setConfig(sConfig(true, true)), aErrNone);
    ASSERT_EQ(with.discoverAndConnect(kLinkTypeTCPIP, 0x3002, 0), aErrNone);
    linkSpec s;
    ASSERT_EQ(with.getLinkSpecifier(&s), aErrNone);
    EXPECT_EQ(s.type, uint32_t{kLinkTypeClientTCPIP});
    EXPECT_EQ(s.serialNumber, 0x3002u);
    uint8_t address = 0;
    EXPECT_EQ(with.getModuleAddress(&address), aErrNone);
    EXPECT_EQ(address, 2);
}

// Serial lines are never discovered and never fall back, although a sharing server serves the module.
TEST_F(DiscoverConnect, SerialNeverFallsBack) {
    SharedHere shared;
    ASSERT_TRUE(shared.start(0x4001));
    Link link("serial");
    ASSERT_EQ(link.setConfig(sConfig(true, true)), aErrNone);
    EXPECT_EQ(link.discoverAndConnect(kLinkTypeSerial, 0x4001, 0), aErrNotFound);
    EXPECT_EQ(link.discoverAndConnect(kLinkTypeSerial, 0, 0), aErrNotFound);
    EXPECT_FALSE(link.isConnected());
    linkSpec s;
    EXPECT_EQ(link.getLinkSpecifier(&s), aErrNotFound);
}

// A client type finds the server directly; a running Link keeps its specifier and refuses a second one.
TEST_F(DiscoverConnect, ClientTypeFindsTheServerAndARunningLinkRefusesAnother) {
    SharedHere shared;
    ASSERT_TRUE(shared.start(0x5001));
    Link link("client");
    ASSERT_EQ(link.setConfig(sConfig(true, false)), aErrNone); // the fallback would try USB and find nothing
    ASSERT_EQ(link.discoverAndConnect(kLinkTypeClient, 0x5001, 0), aErrNone);
    EXPECT_TRUE(link.isConnected());
    EXPECT_EQ(link.discoverAndConnect(kLinkTypeClient, 0x5001, 0), aErrConnection);
    EXPECT_TRUE(link.isConnected());
}

// A Module connects by discovery (first module, then by serial number), adopts the module's address and reads
// its serial number; a second Module reaches the same module through the first one's sharing server.
TEST_F(DiscoverConnect, ModuleDiscoversConnectsAndReadsItsSerialNumber) {
    NetworkModules net;
    ASSERT_TRUE(net.add("hub8", 0x6001));
    Module first(0, 0);
    ASSERT_EQ(first.discoverAndConnect(kLinkTypeTCPIP, 0), aErrNone);
    EXPECT_EQ(first.getModuleAddress(), 2);
    SystemClass sys;
    sys.init(&first, 0);
    uint32_t serial = 0;
    ASSERT_EQ(sys.getSerialNumber(&serial), aErrNone);
    EXPECT_EQ(serial, 0x6001u);

    Module second(0, kHub8);
    ASSERT_EQ(second.connect(kLinkTypeClient, 0x6001), aErrNone);
    SystemClass sys2;
    sys2.init(&second, 0);
    serial = 0;
    ASSERT_EQ(sys2.getSerialNumber(&serial), aErrNone);
    EXPECT_EQ(serial, 0x6001u);
    linkSpec s;
    ASSERT_EQ(second.getLinkSpecifier(&s), aErrNone);
    EXPECT_EQ(s.type, uint32_t{kLinkTypeClientTCPIP});
}

// sDiscover appends after what the list holds.
TEST_F(DiscoverConnect, DiscoverIntoAListAppends) {
    NetworkModules net;
    for (uint32_t i = 0; i < 3; ++i) ASSERT_TRUE(net.add("hub8", 0x7001 + i));
    std::list<linkSpec> found(2);
    EXPECT_EQ(Link::sDiscover(kLinkTypeTCPIP, &found, 0), aErrNone);
    EXPECT_EQ(found.size(), 5u);
    std::list<linkSpec> none;
    EXPECT_EQ(Link::sDiscover(kLinkTypeClient, &none, 0), aErrNotFound);
    EXPECT_TRUE(none.empty());
}

} // namespace

ORVEX_NETNS_TEST_MAIN()
