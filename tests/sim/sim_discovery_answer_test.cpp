// The discovery answer of a simulator names an address it listens on: the
// host connects to the answer's source address, so a listener bound to
// loopback must answer from loopback, not from the interface the request
// came in by. Runs in a private network namespace (it multicasts).
#include <gtest/gtest.h>

#include <arpa/inet.h>

#include <cstring>
#include <string>
#include <vector>

#include "Module.h"
#include "aDiscovery.h"
#include "sim/sim.h"
#include "tests/support/netns.h"

using Vantrel::Orvex::Module;

namespace {

uint32_t sNet(const char* dotted) {
    in_addr a{};
    inet_pton(AF_INET, dotted, &a);
    return a.s_addr;
}

bool sCollect(const linkSpec* spec, bool* success, void* ref) {
    static_cast<std::vector<linkSpec>*>(ref)->push_back(*spec);
    *success = true;
    return true;
}

// Fault: a simulator listening on 127.0.0.1 answered discovery from the
// interface's address (192.0.2.1 here), where nothing listens, so the module
// found could not be connected to.
TEST(SimDiscoveryAnswer, LoopbackListenerAnswersWithAnAddressItListensOn) {
    ORVEX_REQUIRE_NETNS();
    ASSERT_TRUE(orvex::test::addVeth());
    struct Case {
        const char* bind;
        const char* expected;
    } cases[] = {{"127.0.0.1", "127.0.0.1"}, {"192.0.2.1", "192.0.2.1"}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.bind);
        orvexsim::Simulator sim;
        orvexsim::Config config;
        config.modules = {{"hub8", 2, 0x5EED0001}};
        config.bindAddress = c.bind;
        config.discovery = true;
        config.discoveryInterface = "192.0.2.1";
        std::string error;
        ASSERT_TRUE(sim.start(config, &error)) << error;
        std::vector<linkSpec> found;
        aDiscovery_EnumerateModules(kLinkTypeTCPIP, sCollect, &found, sNet("192.0.2.1"));
        ASSERT_EQ(found.size(), 1u);
        EXPECT_EQ(found[0].t.ip.ipAddress, sNet(c.expected));
        EXPECT_EQ(found[0].t.ip.ipPort, sim.tcpPort());
        // What discovery found is where the module is.
        Module m(2, false, 0);
        aEtherConfig ether;
        ether.sharingEnabled = false;
        ASSERT_EQ(m.setConfig(ether), aErrNone);
        EXPECT_EQ(m.connectFromSpec(found[0]), aErrNone);
        m.disconnect();
        sim.stop();
    }
}

} // namespace

ORVEX_NETNS_TEST_MAIN()
