// The server's discovery beacon and the host's interfaces, inside a private
// network namespace of the test's own (nothing here may broadcast on the
// machine's real interfaces): a local-only server answers on loopback with
// 127.0.0.1 for a little over 2000 ms after a request, a server whose model
// is not known stays silent, and a server on a named interface answers there
// through zbeacon. Also the interface list, dotted text and the process-wide
// beacon interface setting.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <thread>

#include "aDiscovery.h"
#include "aNetInterface.h"
#include "common/share/share_internal.h"
#include "tests/share/share_test_support.h"
#include "tests/support/netns.h"

using namespace sharetest;
using namespace orvex;

namespace {

constexpr uint32_t kVethAddress = 0x010200C0u; // 192.0.2.1 in network byte order

// A discovering process's side of the beacon, on the interface named.
class Asker {
  public:
    explicit Asker(const char* interfaceText) {
        if (!zBeaconInterface_setAndLock(interfaceText)) return;
        beacon_ = share::Beacon::open(share::kBeaconPort);
        zBeaconInterface_unlock();
        if (beacon_) beacon_->subscribe(nullptr, 0);
    }
    bool ok() const { return beacon_ != nullptr; }
    void ask() {
        beacon_->publish(reinterpret_cast<const uint8_t*>(share::kDiscoveryTopic), share::kDiscoveryTopicLength,
                         share::kBeaconIntervalMs);
    }
    void stopAsking() { beacon_->silence(); }
    // Answers (128-byte payloads) heard within ms, with the time each came, in ms from the call.
    std::vector<std::pair<int, linkSpec>> listen(int ms) {
        std::vector<std::pair<int, linkSpec>> heard;
        const auto start = std::chrono::steady_clock::now();
        for (;;) {
            const int elapsed = static_cast<int>(
                std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start)
                    .count());
            if (elapsed >= ms) break;
            std::string sender;
            std::vector<uint8_t> payload;
            if (!beacon_->receive(static_cast<uint32_t>(ms - elapsed), &sender, &payload)) continue;
            if (payload.size() != sizeof(linkSpec)) continue;
            linkSpec answer;
            std::memcpy(&answer, payload.data(), sizeof answer);
            heard.emplace_back(static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                                    std::chrono::steady_clock::now() - start)
                                                    .count()),
                               answer);
        }
        return heard;
    }

  private:
    std::unique_ptr<share::Beacon> beacon_;
};

class Beacons : public ::testing::Test {
  protected:
    void TearDown() override {
        if (client) aLink_Destroy(&client);
        sim.stop();
    }
    bool serve(bool localOnly) {
        std::string error;
        if (!sim.start(orvexsim::Config(), &error)) return false;
        uint32_t direct = aLink_CreateTCPIP(0, kLoopback, sim.tcpPort());
        iface = 0;
        client = direct ? aLink_CreateServer(direct, &port, &iface, localOnly ? 1 : 0) : 0;
        if (!client && direct) aLink_Destroy(&direct);
        return client != 0;
    }
    orvexsim::Simulator sim;
    uint32_t client = 0;
    uint16_t port = 0;
    uint32_t iface = 0;
};

TEST_F(Beacons, ALocalOnlyServerAnswersWithLoopbackForAboutTwoSeconds) {
    ORVEX_REQUIRE_NETNS();
    ASSERT_TRUE(serve(true));
    Asker asker("127.0.0.1");
    ASSERT_TRUE(asker.ok());
    asker.ask();
    std::this_thread::sleep_for(std::chrono::milliseconds(250));
    asker.stopAsking();
    const auto heard = asker.listen(4500);
    ASSERT_FALSE(heard.empty()) << "no answer to the discovery request";
    for (const auto& [at, answer] : heard) {
        const uint8_t* raw = reinterpret_cast<const uint8_t*>(&answer);
        EXPECT_EQ(answer.type, static_cast<uint32_t>(kLinkTypeClientTCPIP));
        EXPECT_EQ(answer.model, 17u);
        EXPECT_EQ(answer.moduleAddress, kModule);
        EXPECT_EQ(answer.t.ip.ipPort, port);
        EXPECT_EQ(raw[24], 127);
        EXPECT_EQ(raw[27], 1);
    }
    // Answers every 100 ms for a publishing period of a little over 2000 ms (the check runs at least once a
    // second), then silence. Bounds generous for a loaded machine.
    const int span = heard.back().first - heard.front().first;
    std::printf("[ figures  ] %zu answers over %d ms after one request\n", heard.size(), span);
    EXPECT_GE(span, 1500);
    EXPECT_LE(span, 3600);
    EXPECT_GE(heard.size(), 10u);
    EXPECT_LT(heard.back().first, 4000) << "the beacon went quiet after its period";
}

TEST_F(Beacons, AServerWhoseModelIsUnknownStaysSilent) {
    ORVEX_REQUIRE_NETNS();
    ASSERT_TRUE(serve(true));
    // The served link is the one the client link was made for.
    share::aServer* server = nullptr;
    for (uint32_t id = client; id > 0 && !server; --id) server = share::serverOfLinkForTest(id);
    ASSERT_NE(server, nullptr);
    ASSERT_EQ(share::setServerModel(server, 0), aErrNone);
    Asker asker("127.0.0.1");
    ASSERT_TRUE(asker.ok());
    asker.ask();
    EXPECT_TRUE(asker.listen(1200).empty());
}

TEST_F(Beacons, AServerOnANamedInterfaceAnswersThereThroughZbeacon) {
    ORVEX_REQUIRE_NETNS();
    ASSERT_TRUE(orvex::test::addVeth(1));
    ASSERT_TRUE(serve(false));
    EXPECT_EQ(iface, kVethAddress) << "the first interface of the host is served";
    EXPECT_EQ(readModel(client).size(), 4u) << "the client link reaches the server on that interface";
    Asker asker("192.0.2.1");
    ASSERT_TRUE(asker.ok());
    asker.ask();
    const auto heard = asker.listen(1500);
    asker.stopAsking();
    ASSERT_FALSE(heard.empty());
    EXPECT_EQ(heard[0].second.t.ip.ipAddress, kVethAddress);
    EXPECT_EQ(heard[0].second.t.ip.ipPort, port);
}

// Fault: clients of a server that came back on another port timed out on every call while reporting
// themselves connected. A client link whose server has gone says so (an I/O error, so Link::isConnected
// is false); the caller finds the server again by its beacon, as discovery does, and its new client link
// works. The old link stays in its I/O error: its server is not at its address and port any more.
struct Found {
    uint32_t serial = 0;
    linkSpec spec{};
    bool found = false;
};

// A plain TCP listener on 127.0.0.1:port; its descriptor, or -1.
int sListenOn(uint16_t port) {
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0) return -1;
    const int one = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(fd, 16) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

bool sTakeServer(const linkSpec* spec, bool* success, void* ref) {
    Found* f = static_cast<Found*>(ref);
    if (spec->serialNumber != f->serial) return true;
    f->spec = *spec;
    f->found = true;
    *success = true;
    return false;
}

TEST(ServerMoved, AClientSaysItsServerIsGoneAndTheServerIsFoundAgainByItsBeacon) {
    ORVEX_REQUIRE_NETNS();
    orvexsim::Simulator sim;
    std::string error;
    ASSERT_TRUE(sim.start(orvexsim::Config(), &error)) << error;
    uint32_t direct = aLink_CreateTCPIP(0, kLoopback, sim.tcpPort());
    ASSERT_NE(direct, 0u);
    uint16_t firstPort = 0;
    uint32_t iface = 0;
    uint32_t first = aLink_CreateServer(direct, &firstPort, &iface, 1);
    ASSERT_NE(first, 0u);
    linkSpec answer{};
    ASSERT_TRUE(share::serverAnswerForTest(share::serverOfLinkForTest(direct), &answer));
    uint32_t user = aLink_CreateClient(kLoopback, firstPort, 0);
    ASSERT_NE(user, 0u);
    EXPECT_EQ(readModel(user).size(), 4u);
    EXPECT_EQ(aLink_GetStatus(user), kLinkStatusRunning);

    aLink_Destroy(&first); // the last holder: the server and its served link go
    EXPECT_TRUE(waitUntil([&] { return aLink_GetStatus(user) == kLinkStatusIOError; }, 10000))
        << "status " << aLink_GetStatus(user);

    // Something else takes the old port, so the server comes back on another (and the old link's attempts
    // meet a listener that speaks no ZeroMQ: it must not count as connected).
    const int squatter = sListenOn(firstPort);
    ASSERT_GE(squatter, 0);
    direct = aLink_CreateTCPIP(0, kLoopback, sim.tcpPort());
    ASSERT_NE(direct, 0u);
    uint16_t secondPort = 0;
    iface = 0;
    uint32_t second = aLink_CreateServer(direct, &secondPort, &iface, 1);
    ASSERT_NE(second, 0u);
    ASSERT_NE(secondPort, firstPort);

    Found found;
    found.serial = answer.serialNumber;
    aDiscovery_Enumerate_aEtherModules(sTakeServer, &found, 0);
    ASSERT_TRUE(found.found) << "the server was not heard";
    EXPECT_EQ(found.spec.t.ip.ipPort, secondPort);
    EXPECT_EQ(aLink_GetStatus(user), kLinkStatusIOError) << "nothing answers at the old port";
    uint32_t again = aLink_CreateClient(found.spec.t.ip.ipAddress, static_cast<uint16_t>(found.spec.t.ip.ipPort), 0);
    ASSERT_NE(again, 0u);
    EXPECT_EQ(readModel(again), (Bytes{3, 8, 0, 17}));
    EXPECT_EQ(aLink_GetStatus(again), kLinkStatusRunning);
    aLink_Destroy(&again);
    aLink_Destroy(&user);
    aLink_Destroy(&second);
    close(squatter);
    sim.stop();
}

// ---- interfaces and the beacon interface setting -----------------------------

TEST(NetInterfaces, ListsTheHostsIPv4InterfacesUpToTheMaximum) {
    ORVEX_REQUIRE_NETNS();
    ASSERT_TRUE(orvex::test::addVeth(1));
    ASSERT_TRUE(orvex::test::sh("ip addr add 192.0.2.7/24 dev ovx1 && ip link set ovx1 up"));
    uint32_t all[50] = {};
    const uint32_t n = aDiscovery_GetIPv4Interfaces(all, 50);
    ASSERT_GE(n, 2u);
    EXPECT_NE(std::find(all, all + n, kVethAddress), all + n);
    uint32_t one[2] = {0, 0};
    EXPECT_EQ(aDiscovery_GetIPv4Interfaces(one, 1), 1u);
    EXPECT_EQ(one[1], 0u);
    EXPECT_EQ(aDiscovery_GetIPv4Interfaces(nullptr, 50), 0u);
}

TEST(NetInterfaces, DottedText) {
    const uint8_t bytes[4] = {192, 168, 1, 10};
    uint32_t address = 0;
    std::memcpy(&address, bytes, 4);
    char small[21];
    std::memset(small, 'x', sizeof small);
    EXPECT_EQ(aDiscovery_ConvertIPv4Interface(address, small, sizeof small), 0u);
    EXPECT_EQ(small[0], 'x') << "a buffer too small is left untouched";
    char buffer[22];
    std::memset(buffer, 'x', sizeof buffer);
    EXPECT_EQ(aDiscovery_ConvertIPv4Interface(address, buffer, sizeof buffer), 12u);
    EXPECT_STREQ(buffer, "192.168.1.10");
    EXPECT_EQ(buffer[21], 0) << "the buffer is cleared first";
    EXPECT_EQ(aDiscovery_ConvertIPv4Interface(address, nullptr, 64), 0u);
}

TEST(BeaconInterface, AcceptsAddressesEmptyAndStarOnly) {
    struct Case {
        const char* name;
        bool accepted;
    } cases[] = {{"127.0.0.1", true}, {"192.0.2.1", true}, {"", true},          {"*", true},
                 {"eth0", false},     {"1.2.3", false},    {"1.2.3.4 ", false}, {nullptr, false}};
    for (const Case& c : cases) {
        EXPECT_EQ(zBeaconInterface_setAndLock(c.name), c.accepted) << (c.name ? c.name : "(null)");
        if (c.accepted) {
            EXPECT_STREQ(zBeaconInterface_get(), c.name);
            zBeaconInterface_unlock();
        }
    }
}

TEST(BeaconInterface, BackupIsRestoredAndTheLockFreed) {
    ASSERT_TRUE(zBeaconInterface_setAndLock("192.0.2.1"));
    zBeaconInterface_unlock();
    ASSERT_TRUE(zBeaconInterface_backupSetAndLock("127.0.0.1"));
    EXPECT_STREQ(zBeaconInterface_get(), "127.0.0.1");
    EXPECT_STREQ(zBeaconInterface_getBackup(), "192.0.2.1");
    zBeaconInterface_restoreAndUnlock();
    EXPECT_STREQ(zBeaconInterface_get(), "192.0.2.1");
    EXPECT_FALSE(zBeaconInterface_backupSetAndLock("eth0")) << "refused, no lock taken";
    // The lock is free: another thread takes it at once.
    std::thread other([] {
        EXPECT_STREQ(zBeaconInterface_getAndLock(), "192.0.2.1");
        zBeaconInterface_unlock();
    });
    other.join();
    ASSERT_TRUE(zBeaconInterface_setAndLock(""));
    zBeaconInterface_unlock();
}

} // namespace

ORVEX_NETNS_TEST_MAIN()
