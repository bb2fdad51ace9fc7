// TCP/IP discovery inside a private network namespace, against simulated
// modules: one module and twenty at once (each reported once, fields at their
// offsets), replies of every size, repeated and junk answers from a hostile
// responder, a callback that stops, the searches, and another host on the
// network reached through a second namespace.
#include <gtest/gtest.h>

#include <arpa/inet.h>

#include <atomic>
#include <cstring>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "aDiscovery.h"
#include "aLink.h"
#include "common/discovery/discovery_internal.h"
#include "platform/udp.h"
#include "sim/sim.h"
#include "tests/support/netns.h"

using namespace orvex;

namespace {

uint32_t sNet(const char* dotted) {
    in_addr a{};
    inet_pton(AF_INET, dotted, &a);
    return a.s_addr;
}

const uint32_t kVeth = sNet("192.0.2.1");

// Simulated modules answering discovery on the veth, one module each, with serial numbers base, base+1, ...
struct Modules {
    std::vector<std::unique_ptr<orvexsim::Simulator>> sims;
    bool start(int count, uint32_t base, uint32_t replySize = 16) {
        for (int i = 0; i < count; ++i) {
            auto sim = std::make_unique<orvexsim::Simulator>();
            orvexsim::Config c;
            c.modules = {{"hub8", 4, base + static_cast<uint32_t>(i)}};
            c.bindAddress = "192.0.2.1";
            c.discovery = true;
            c.discoveryInterface = "192.0.2.1";
            c.discoveryReplySize = replySize;
            std::string why;
            if (!sim->start(c, &why)) {
                ADD_FAILURE() << why;
                return false;
            }
            sims.push_back(std::move(sim));
        }
        return true;
    }
};

struct Found {
    std::vector<linkSpec> specs;
    int stopAfter = -1;    // the callback answers false once it has seen this many (-1: never)
    bool acceptAll = true; // the success flag the callback sets
};

bool sCollect(const linkSpec* spec, bool* success, void* ref) {
    Found* f = static_cast<Found*>(ref);
    f->specs.push_back(*spec);
    *success = f->acceptAll;
    return f->stopAfter < 0 || static_cast<int>(f->specs.size()) < f->stopAfter;
}

// A responder of our own on the request port: once it hears the request it sends these datagrams, then
// (when repeatEveryMs is set) keeps repeating the last one until stopped.
class Responder {
  public:
    Responder(std::vector<std::vector<uint8_t>> datagrams, int repeatEveryMs = 0)
        : datagrams_(std::move(datagrams)), repeatEveryMs_(repeatEveryMs) {
        EXPECT_EQ(plat::udpCreate(&sock_), plat::kPlatSockOk);
        EXPECT_EQ(plat::udpSetReuseAddress(sock_, true), plat::kPlatSockOk);
        EXPECT_EQ(plat::udpBind(sock_, 0, discovery::kTcpipRequestPort), plat::kPlatSockOk);
        uint32_t group;
        std::memcpy(&group, discovery::kTcpipGroup, 4);
        EXPECT_EQ(plat::udpJoinGroup(sock_, group, kVeth), plat::kPlatSockOk);
        thread_ = std::thread([this] { run(); });
    }
    ~Responder() {
        stop_ = true;
        thread_.join();
        plat::socketClose(sock_);
    }
    int sent() const { return sent_; }

  private:
    void run() {
        uint8_t request[64];
        size_t size = 0;
        uint32_t from = 0;
        while (!stop_) {
            if (plat::udpReceiveFrom(sock_, request, sizeof request, 50, &size, &from, nullptr) != plat::kPlatSockOk) {
                continue;
            }
            if (size != 16 || request[0] != 1) continue;
            for (const auto& d : datagrams_) send(d, from);
            while (repeatEveryMs_ && !stop_) {
                std::this_thread::sleep_for(std::chrono::milliseconds(repeatEveryMs_));
                send(datagrams_.back(), from);
            }
        }
    }
    void send(const std::vector<uint8_t>& d, uint32_t to) {
        size_t n = 0;
        if (plat::udpSendTo(sock_, d.data(), d.size(), to, discovery::kTcpipReplyPort, &n) == plat::kPlatSockOk) {
            ++sent_;
        }
    }

    std::vector<std::vector<uint8_t>> datagrams_;
    int repeatEveryMs_;
    plat::Socket sock_ = plat::kPlatSocketNone;
    std::atomic<bool> stop_{false}; // set by the destructor, read by the responder thread
    std::atomic<int> sent_{0};      // written by the responder thread
    std::thread thread_;
};

std::vector<uint8_t> sReply(uint32_t serial, uint8_t address = 6, uint16_t port = 4000, uint8_t model = 0x11) {
    std::vector<uint8_t> r(16, 0);
    r[1] = address;
    r[2] = port & 0xFF;
    r[3] = port >> 8;
    for (int i = 0; i < 4; ++i) r[4 + i] = static_cast<uint8_t>(serial >> (8 * i));
    r[12] = model;
    return r;
}

TEST(TcpipDiscovery, OneModuleWithTheFieldsOfItsReply) {
    ORVEX_REQUIRE_NETNS();
    ASSERT_TRUE(orvex::test::addVeth());
    Modules m;
    ASSERT_TRUE(m.start(1, 0x0A0B0C0D));
    orvexsim::Simulator& sim = *m.sims[0];
    // Any interface, then the veth's own address: the same single module.
    for (uint32_t iface : {0u, kVeth}) {
        SCOPED_TRACE(iface);
        Found f;
        EXPECT_EQ(aDiscovery_EnumerateModules(kLinkTypeTCPIP, sCollect, &f, iface), 1);
        ASSERT_EQ(f.specs.size(), 1u);
        const linkSpec& s = f.specs[0];
        EXPECT_EQ(s.type, uint32_t{kLinkTypeTCPIP});
        EXPECT_EQ(s.serialNumber, 0x0A0B0C0Du);
        EXPECT_EQ(s.routerSerialNumber, 0x0A0B0C0Du);
        EXPECT_EQ(s.moduleAddress, 4u);
        EXPECT_EQ(s.routerAddress, 4u);
        EXPECT_EQ(s.model, sim.module(4)->modelCode() & 0xFFu);
        EXPECT_EQ(s.t.ip.ipAddress, kVeth);
        EXPECT_EQ(s.t.ip.ipPort, sim.tcpPort());
    }
    EXPECT_EQ(sim.counters().discoveryRequests, 2u);
}

TEST(TcpipDiscovery, TwentyModulesAnsweringAtOnceAreEachReportedOnce) {
    ORVEX_REQUIRE_NETNS();
    ASSERT_TRUE(orvex::test::addVeth());
    Modules m;
    ASSERT_TRUE(m.start(20, 5000));
    Found f;
    EXPECT_EQ(aDiscovery_EnumerateModules(kLinkTypeTCPIP, sCollect, &f, 0), 20);
    std::set<uint32_t> serials;
    std::set<uint32_t> ports;
    for (const linkSpec& s : f.specs) {
        serials.insert(s.serialNumber);
        ports.insert(s.t.ip.ipPort);
    }
    EXPECT_EQ(f.specs.size(), 20u);
    EXPECT_EQ(serials.size(), 20u);
    EXPECT_EQ(*serials.begin(), 5000u);
    EXPECT_EQ(*serials.rbegin(), 5019u);
    std::set<uint32_t> expectedPorts;
    for (const auto& sim : m.sims) expectedPorts.insert(sim->tcpPort());
    EXPECT_EQ(ports, expectedPorts);
}

// Replies of 0 to 65,507 bytes: those under 8 bytes carry no serial number and are passed over; the others are
// read at their offsets only, the model being 255 when the reply ends before byte 12.
TEST(TcpipDiscovery, RepliesOfEverySize) {
    ORVEX_REQUIRE_NETNS();
    ASSERT_TRUE(orvex::test::addVeth());
    const uint32_t sizes[] = {0, 1, 7, 8, 12, 13, 16, 17, 1000, 65507};
    std::vector<std::unique_ptr<Modules>> groups;
    for (size_t i = 0; i < std::size(sizes); ++i) {
        groups.push_back(std::make_unique<Modules>());
        ASSERT_TRUE(groups.back()->start(1, 100 + static_cast<uint32_t>(i), sizes[i]));
    }
    Found f;
    EXPECT_EQ(aDiscovery_EnumerateModules(kLinkTypeTCPIP, sCollect, &f, 0), 7);
    std::set<uint32_t> serials;
    for (const linkSpec& s : f.specs) {
        serials.insert(s.serialNumber);
        const uint32_t size = sizes[s.serialNumber - 100];
        EXPECT_EQ(s.model, size >= 13 ? groups[s.serialNumber - 100]->sims[0]->module(4)->modelCode() & 0xFF : 255u)
            << "reply of " << size << " bytes";
        EXPECT_EQ(s.t.ip.ipPort, groups[s.serialNumber - 100]->sims[0]->tcpPort());
    }
    EXPECT_EQ(serials, (std::set<uint32_t>{103, 104, 105, 106, 107, 108, 109}));
    for (size_t i = 0; i < 3; ++i) EXPECT_EQ(groups[i]->sims[0]->counters().discoveryReplies, 1u);
}

// A responder that repeats one answer every 20 ms for as long as it runs, after junk: the module is reported
// once, and neither junk nor repeats keep the enumeration going (it would not return while they come).
TEST(TcpipDiscovery, RepeatsAndJunkAreReportedOnceAndDoNotProlongTheWait) {
    ORVEX_REQUIRE_NETNS();
    ASSERT_TRUE(orvex::test::addVeth());
    Responder r({{}, {1, 2, 3}, std::vector<uint8_t>(7, 0xFF), sReply(77), sReply(77)}, 20);
    Found f;
    EXPECT_EQ(aDiscovery_EnumerateModules(kLinkTypeTCPIP, sCollect, &f, 0), 1);
    ASSERT_EQ(f.specs.size(), 1u);
    EXPECT_EQ(f.specs[0].serialNumber, 77u);
    EXPECT_GT(r.sent(), 5);
}

TEST(TcpipDiscovery, CallbackThatStopsEndsTheEnumeration) {
    ORVEX_REQUIRE_NETNS();
    ASSERT_TRUE(orvex::test::addVeth());
    Modules m;
    ASSERT_TRUE(m.start(3, 900));
    for (bool accept : {true, false}) {
        SCOPED_TRACE(accept);
        Found f;
        f.stopAfter = 1;
        f.acceptAll = accept;
        EXPECT_EQ(aDiscovery_EnumerateModules(kLinkTypeTCPIP, sCollect, &f, 0), accept ? 1 : 0);
        EXPECT_EQ(f.specs.size(), 1u);
    }
}

TEST(TcpipDiscovery, FindModuleBySerialNumberAndFirstWithOne) {
    ORVEX_REQUIRE_NETNS();
    ASSERT_TRUE(orvex::test::addVeth());
    Modules m;
    ASSERT_TRUE(m.start(2, 0x5150));
    // A module without a serial number is no first module.
    Responder zero({sReply(0)});
    linkSpec* s = aDiscovery_FindModule(kLinkTypeTCPIP, 0x5151, 0);
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(s->serialNumber, 0x5151u);
    EXPECT_EQ(s->t.ip.ipPort, m.sims[1]->tcpPort());
    EXPECT_EQ(aLinkSpec_Destroy(&s), aErrNone);
    // Replies arrive, but none with that serial number: none.
    EXPECT_EQ(aDiscovery_FindModule(kLinkTypeTCPIP, 0x9999, 0), nullptr);
    s = aDiscovery_FindFirstModule(kLinkTypeTCPIP, 0);
    ASSERT_NE(s, nullptr);
    EXPECT_TRUE(s->serialNumber == 0x5150u || s->serialNumber == 0x5151u) << s->serialNumber;
    aLinkSpec_Destroy(&s);
}

// Three threads enumerating at once, two on any interface and one on the veth's address, each see every module:
// modules answer to the one reply port, and the kernel hands each datagram to one socket only.
TEST(TcpipDiscovery, ConcurrentEnumerationsEachSeeEveryModule) {
    ORVEX_REQUIRE_NETNS();
    ASSERT_TRUE(orvex::test::addVeth());
    Modules m;
    ASSERT_TRUE(m.start(3, 0x3300));
    Found found[3];
    uint8_t counts[3] = {};
    const uint32_t interfaces[3] = {0, 0, kVeth};
    std::vector<std::thread> threads;
    for (int i = 0; i < 3; ++i) {
        threads.emplace_back(
            [&, i] { counts[i] = aDiscovery_EnumerateModules(kLinkTypeTCPIP, sCollect, &found[i], interfaces[i]); });
    }
    for (std::thread& t : threads) t.join();
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(counts[i], 3) << "enumeration " << i;
        EXPECT_EQ(found[i].specs.size(), 3u) << "enumeration " << i;
    }
}

// With only the loopback interface there is nowhere to send the request: nothing is found, at once.
TEST(TcpipDiscovery, OnlyLoopbackSendsNothing) {
    ORVEX_REQUIRE_NETNS();
    Found f;
    const uint32_t loopback = sNet("127.0.0.1");
    EXPECT_EQ(aDiscovery_EnumerateModules(kLinkTypeTCPIP, sCollect, &f, 0), 0);
    EXPECT_EQ(aDiscovery_EnumerateModules(kLinkTypeTCPIP, sCollect, &f, loopback), 0);
    // An interface address this host does not have.
    EXPECT_EQ(aDiscovery_EnumerateModules(kLinkTypeTCPIP, sCollect, &f, sNet("203.0.113.1")), 0);
    EXPECT_TRUE(f.specs.empty());
}

TEST(TcpipDiscovery, NoModuleOnTheNetworkFindsNothing) {
    ORVEX_REQUIRE_NETNS();
    ASSERT_TRUE(orvex::test::addVeth());
    Found f;
    EXPECT_EQ(aDiscovery_EnumerateModules(kLinkTypeTCPIP, sCollect, &f, 0), 0);
    EXPECT_TRUE(f.specs.empty());
}

// A module on another host, which this host reaches on two addresses of one interface: the module hears the
// request twice and answers both, yet it is reported once, and a link opened from what was found talks to it.
TEST(TcpipDiscovery, ModuleOnAnotherHostReportedOnceAndReachable) {
    ORVEX_REQUIRE_NETNS();
    orvex::test::RemoteHost remote(orvex::test::RemoteHost::simCommand({"--model", "hub8#0x00C0FFEE"}), 9, {2});
    ASSERT_TRUE(remote.ok()) << remote.line();
    Found f;
    EXPECT_EQ(aDiscovery_EnumerateModules(kLinkTypeTCPIP, sCollect, &f, 0), 1);
    ASSERT_EQ(f.specs.size(), 1u);
    const linkSpec s = f.specs[0];
    EXPECT_EQ(s.serialNumber, 0x00C0FFEEu);
    EXPECT_EQ(s.t.ip.ipAddress, sNet("192.0.2.9"));
    EXPECT_EQ(s.t.ip.ipPort, remote.tcpPort());

    uint32_t id = aLink_CreateTCPIP(s.serialNumber, s.t.ip.ipAddress, static_cast<uint16_t>(s.t.ip.ipPort));
    ASSERT_NE(id, 0u);
    const uint8_t none = 0;
    aPacket* sync = aPacket_CreateWithData(0xAD, 0, &none);
    ASSERT_NE(sync, nullptr);
    aPacket* got = nullptr;
    for (int i = 0; i < 50 && !got; ++i) {
        if (aLink_GetStatus(id) == kLinkStatusRunning && aLink_PutPacket(id, sync) == aErrNone) {
            got = aLink_AwaitPacket(id, 200);
        } else {
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
    }
    ASSERT_NE(got, nullptr);
    EXPECT_EQ(got->address, s.moduleAddress);
    aPacket_Destroy(&got);
    aPacket_Destroy(&sync);
    aLink_Destroy(&id);
}

} // namespace

ORVEX_NETNS_TEST_MAIN()
