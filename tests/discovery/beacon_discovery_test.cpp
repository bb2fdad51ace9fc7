// Beacon discovery of sharing servers inside a private network namespace:
// servers in this process, in another process and on another host; each
// server once although it is heard again and again; a callback that stops;
// foreign answers kept out of a local discovery; and the beacon interface
// setting and its lock as they were afterwards, also when a discovery and a
// server start race.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "aDiscovery.h"
#include "aLink.h"
#include "aNetInterface.h"
#include "aShare.h"
#include "common/share/share_internal.h"
#include "sim/sim.h"
#include "tests/support/netns.h"

using namespace orvex;

namespace {

uint32_t sNet(const char* dotted) {
    in_addr a{};
    inet_pton(AF_INET, dotted, &a);
    return a.s_addr;
}

const uint32_t kLoopback = sNet("127.0.0.1");

// A simulated hub behind a direct TCP link, served by a sharing server on address (127.0.0.1: local only).
struct Served {
    orvexsim::Simulator sim;
    uint32_t client = 0; // the server's own client link; holds the served link
    uint16_t port = 0;
    uint32_t serial = 0;
    bool start(uint32_t serialNumber, const char* address = "127.0.0.1") {
        orvexsim::Config c;
        c.modules = {{"hub8", 2, serialNumber}};
        c.bindAddress = address;
        std::string why;
        if (!sim.start(c, &why)) {
            ADD_FAILURE() << why;
            return false;
        }
        serial = serialNumber;
        const uint32_t ip = sNet(address);
        const uint32_t direct = aLink_CreateTCPIP(serialNumber, ip, sim.tcpPort());
        if (!direct) return false;
        uint32_t iface = ip;
        client = aLink_CreateServer(direct, &port, &iface, ip == kLoopback ? 1 : 0);
        return client != 0;
    }
    ~Served() {
        if (client) aLink_Destroy(&client);
    }
};

struct Found {
    std::vector<linkSpec> specs;
    int stopAfter = -1;
    bool accept = true;
};

bool sCollect(const linkSpec* spec, bool* success, void* ref) {
    Found* f = static_cast<Found*>(ref);
    f->specs.push_back(*spec);
    *success = f->accept;
    return f->stopAfter < 0 || static_cast<int>(f->specs.size()) < f->stopAfter;
}

// True when another thread can take the beacon interface lock within 10 s (the lock is free).
bool sLockIsFree() {
    auto taken = std::make_shared<std::atomic<bool>>(false);
    std::thread t([taken] {
        zBeaconInterface_getAndLock();
        zBeaconInterface_unlock();
        *taken = true;
    });
    for (int i = 0; i < 1000 && !*taken; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    if (!*taken) {
        t.detach(); // still waiting for a lock that is never given back
        return false;
    }
    t.join();
    return true;
}

// The helper process of the tests below: a served module, on this host (local only) or, started on
// another host, on that host's address; it prints its port and serves until its input ends.
TEST(BeaconChild, DISABLED_ServeUntilInputEnds) {
    const char* remote = std::getenv("ORVEX_REMOTE_ADDRESS");
    Served s;
    ASSERT_TRUE(s.start(remote ? 0x5EC0DE02u : 0x5EC0DE01u, remote ? remote : "127.0.0.1"));
    std::printf("{\"tcp_port\":%u}\n", s.port);
    std::fflush(stdout);
    char c;
    while (::read(0, &c, 1) > 0) {}
}

// A local server is found with the fields of its answer; it answers every 100 ms while the discovery runs,
// and is reported once.
TEST(BeaconDiscovery, FindsAServerOfThisProcessOnce) {
    ORVEX_REQUIRE_NETNS();
    Served s;
    ASSERT_TRUE(s.start(0x00ABCDEF));
    for (uint32_t iface : {0u, kLoopback}) {
        SCOPED_TRACE(iface);
        Found f;
        EXPECT_EQ(aDiscovery_Enumerate_aEtherModules(sCollect, &f, iface), 1);
        ASSERT_EQ(f.specs.size(), 1u);
        const linkSpec& a = f.specs[0];
        EXPECT_EQ(a.type, uint32_t{kLinkTypeClientTCPIP});
        EXPECT_EQ(a.serialNumber, 0x00ABCDEFu);
        EXPECT_EQ(a.moduleAddress, 2u);
        EXPECT_EQ(a.model, s.sim.module(2)->modelCode() & 0xFFu);
        EXPECT_EQ(a.t.ip.ipAddress, kLoopback);
        EXPECT_EQ(a.t.ip.ipPort, s.port);
    }
    // Through the general entry point, for the first and the last client type.
    for (uint32_t t : {uint32_t{kLinkTypeClient}, uint32_t{kLinkTypeClientSerial}}) {
        Found f;
        EXPECT_EQ(aDiscovery_EnumerateModules(static_cast<linkType>(t), sCollect, &f, 0), 1) << t;
    }
    linkSpec* one = aDiscovery_FindModule(kLinkTypeClient, 0x00ABCDEF, 0);
    ASSERT_NE(one, nullptr);
    EXPECT_EQ(one->t.ip.ipPort, s.port);
    aLinkSpec_Destroy(&one);
}

TEST(BeaconDiscovery, FindsServersOfThisAndAnotherProcess) {
    ORVEX_REQUIRE_NETNS();
    Served here;
    ASSERT_TRUE(here.start(0x11110001));
    test::Child other(test::selfCommand("BeaconChild.DISABLED_ServeUntilInputEnds"), test::childEnvironment());
    other.awaitReady(10000);
    ASSERT_TRUE(other.ok()) << other.line();
    Found f;
    EXPECT_EQ(aDiscovery_Enumerate_aEtherModules(sCollect, &f, 0), 2);
    ASSERT_EQ(f.specs.size(), 2u);
    std::vector<uint32_t> ports = {f.specs[0].t.ip.ipPort, f.specs[1].t.ip.ipPort};
    std::sort(ports.begin(), ports.end());
    std::vector<uint32_t> want = {here.port, other.tcpPort()};
    std::sort(want.begin(), want.end());
    EXPECT_EQ(ports, want);
    // The other process's module answers through what was found.
    for (const linkSpec& a : f.specs) {
        if (a.t.ip.ipPort != other.tcpPort()) continue;
        EXPECT_EQ(a.serialNumber, 0x5EC0DE01u);
        uint32_t id = aLink_CreateClient(a.t.ip.ipAddress, static_cast<uint16_t>(a.t.ip.ipPort), 0);
        ASSERT_NE(id, 0u);
        EXPECT_NE(aLink_GetStatus(id), kLinkStatusStopped);
        aLink_Destroy(&id);
    }
}

// An answer published every 10 ms is heard on nearly every attempt, and still reported once.
TEST(BeaconDiscovery, AnAnswerHeardAgainAndAgainIsReportedOnce) {
    ORVEX_REQUIRE_NETNS();
    linkSpec answer;
    std::memset(&answer, 0, sizeof answer);
    answer.type = kLinkTypeClientUSB;
    answer.serialNumber = 4242;
    answer.t.ip.ipAddress = kLoopback;
    answer.t.ip.ipPort = 9;
    ASSERT_TRUE(zBeaconInterface_setAndLock("127.0.0.1"));
    std::unique_ptr<share::Beacon> fake = share::Beacon::open(share::kBeaconPort);
    zBeaconInterface_unlock();
    ASSERT_NE(fake, nullptr);
    ASSERT_TRUE(fake->publish(reinterpret_cast<const uint8_t*>(&answer), sizeof answer, 10));
    Found f;
    EXPECT_EQ(aDiscovery_Enumerate_aEtherModules(sCollect, &f, 0), 1);
    ASSERT_EQ(f.specs.size(), 1u);
    EXPECT_EQ(f.specs[0].serialNumber, 4242u);
}

// Answers from anyone: one carrying another host's address, one of a type that would open a device here,
// one of the wrong size. A local discovery passes none of them on.
TEST(BeaconDiscovery, LocalDiscoveryPassesOnlyAnswersOfThisHost) {
    ORVEX_REQUIRE_NETNS();
    ASSERT_TRUE(zBeaconInterface_setAndLock("127.0.0.1"));
    std::unique_ptr<share::Beacon> b1 = share::Beacon::open(share::kBeaconPort);
    std::unique_ptr<share::Beacon> b2 = share::Beacon::open(share::kBeaconPort);
    std::unique_ptr<share::Beacon> b3 = share::Beacon::open(share::kBeaconPort);
    zBeaconInterface_unlock();
    ASSERT_TRUE(b1 && b2 && b3);
    linkSpec foreign;
    std::memset(&foreign, 0, sizeof foreign);
    foreign.type = kLinkTypeClientTCPIP;
    foreign.serialNumber = 1;
    foreign.t.ip.ipAddress = sNet("198.51.100.7");
    foreign.t.ip.ipPort = 5555;
    linkSpec serial = foreign;
    serial.type = kLinkTypeSerial;
    serial.t.ip.ipAddress = kLoopback;
    std::strcpy(serial.t.serial.portName, "/dev/ttyS0");
    ASSERT_TRUE(b1->publish(reinterpret_cast<const uint8_t*>(&foreign), sizeof foreign, 20));
    ASSERT_TRUE(b2->publish(reinterpret_cast<const uint8_t*>(&serial), sizeof serial, 20));
    ASSERT_TRUE(b3->publish(reinterpret_cast<const uint8_t*>(&foreign), 100, 20));
    Found f;
    EXPECT_EQ(aDiscovery_Enumerate_aEtherModules(sCollect, &f, 0), 0);
    EXPECT_TRUE(f.specs.empty());
}

TEST(BeaconDiscovery, CallbackThatStopsEndsTheDiscovery) {
    ORVEX_REQUIRE_NETNS();
    Served a, b;
    ASSERT_TRUE(a.start(0x0A));
    ASSERT_TRUE(b.start(0x0B));
    for (bool accept : {true, false}) {
        SCOPED_TRACE(accept);
        Found f;
        f.stopAfter = 1;
        f.accept = accept;
        EXPECT_EQ(aDiscovery_Enumerate_aEtherModules(sCollect, &f, 0), accept ? 1 : 0);
        EXPECT_EQ(f.specs.size(), 1u);
    }
}

TEST(BeaconDiscovery, SettingRestoredAndLockFreeAfterwards) {
    ORVEX_REQUIRE_NETNS();
    ASSERT_TRUE(zBeaconInterface_setAndLock("192.0.2.77"));
    zBeaconInterface_unlock();
    Found f;
    // On loopback, and on an interface the host does not have (nothing can be heard there).
    EXPECT_EQ(aDiscovery_Enumerate_aEtherModules(sCollect, &f, 0), 0);
    EXPECT_STREQ(zBeaconInterface_get(), "192.0.2.77");
    EXPECT_TRUE(sLockIsFree());
    EXPECT_EQ(aDiscovery_Enumerate_aEtherModules(sCollect, &f, sNet("203.0.113.5")), 0);
    EXPECT_STREQ(zBeaconInterface_get(), "192.0.2.77");
    EXPECT_TRUE(sLockIsFree());
}

// Discoveries and server starts from two threads at once: each waits for the other, none is lost, and
// the lock is free at the end. A server start sets the setting for its beacon and leaves it so; a discovery
// puts back what it found.
TEST(BeaconDiscovery, DiscoveryAndServerStartRacing) {
    ORVEX_REQUIRE_NETNS();
    ASSERT_TRUE(zBeaconInterface_setAndLock("127.0.0.1"));
    zBeaconInterface_unlock();
    std::vector<std::unique_ptr<Served>> servers;
    std::atomic<int> started{0};
    std::thread starter([&] {
        for (int i = 0; i < 3; ++i) {
            auto s = std::make_unique<Served>();
            if (s->start(0x7700 + i)) ++started;
            servers.push_back(std::move(s));
        }
    });
    int found = 0;
    for (int i = 0; i < 2; ++i) {
        Found f;
        found = aDiscovery_Enumerate_aEtherModules(sCollect, &f, 0);
        EXPECT_EQ(found, static_cast<int>(f.specs.size()));
    }
    starter.join();
    EXPECT_EQ(started.load(), 3);
    EXPECT_STREQ(zBeaconInterface_get(), "127.0.0.1");
    EXPECT_TRUE(sLockIsFree());
    Found all;
    EXPECT_EQ(aDiscovery_Enumerate_aEtherModules(sCollect, &all, 0), 3);
}

// A server on another host, on that host's address (not local only): found by a discovery on the interface
// that reaches it, not by a local discovery, and usable through what was found.
TEST(BeaconDiscovery, ServerOnAnotherHost) {
    ORVEX_REQUIRE_NETNS();
    test::RemoteHost remote(test::selfCommand("BeaconChild.DISABLED_ServeUntilInputEnds"), 9, {},
                            test::childEnvironment());
    ASSERT_TRUE(remote.ok()) << remote.line();
    Found local;
    EXPECT_EQ(aDiscovery_Enumerate_aEtherModules(sCollect, &local, 0), 0);
    Found f;
    EXPECT_EQ(aDiscovery_Enumerate_aEtherModules(sCollect, &f, sNet("192.0.2.1")), 1);
    ASSERT_EQ(f.specs.size(), 1u);
    const linkSpec& a = f.specs[0];
    EXPECT_EQ(a.serialNumber, 0x5EC0DE02u);
    EXPECT_EQ(a.t.ip.ipAddress, sNet("192.0.2.9"));
    EXPECT_EQ(a.t.ip.ipPort, remote.tcpPort());
}

} // namespace

ORVEX_NETNS_TEST_MAIN()
