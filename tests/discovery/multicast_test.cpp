// Multicast endpoints, inside a private network namespace: the exchange on
// loopback, the wrong direction, the receive time-out, a group that is no
// multicast address, and a receiver that hears only its own interface.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "aMulticast.h"
#include "platform/udp.h"
#include "tests/support/netns.h"

using namespace orvex;

namespace {

uint32_t sNet(uint8_t a, uint8_t b, uint8_t c, uint8_t d) {
    const uint8_t bytes[4] = {a, b, c, d};
    uint32_t v;
    std::memcpy(&v, bytes, sizeof v);
    return v;
}

const uint32_t kGroup = sNet(239, 255, 7, 7);
const uint32_t kLoopback = sNet(127, 0, 0, 1);
constexpr uint16_t kPort = 47001;

struct Endpoint {
    aMulticast* m;
    explicit Endpoint(aMulticast* e) : m(e) {}
    ~Endpoint() { aMulticast_Destroy(&m); }
};

TEST(Multicast, SenderAndReceiverOnLoopbackExchangeADatagram) {
    ORVEX_REQUIRE_NETNS();
    for (uint32_t iface : {0u, kLoopback}) {
        SCOPED_TRACE(iface);
        Endpoint rx(aMulticast_Create(iface, kGroup, kPort, 0));
        Endpoint tx(aMulticast_Create(iface, kGroup, kPort, 1));
        ASSERT_NE(rx.m, nullptr);
        ASSERT_NE(tx.m, nullptr);
        const uint8_t hello[] = "hello, group";
        ASSERT_EQ(aMulticast_Send(tx.m, hello, sizeof hello), static_cast<int64_t>(sizeof hello));
        uint8_t got[64] = {};
        ASSERT_EQ(aMulticast_Receive(rx.m, got, sizeof got), static_cast<int64_t>(sizeof hello));
        EXPECT_EQ(std::memcmp(got, hello, sizeof hello), 0);
        // A longer datagram than the buffer: only what fits is stored and reported.
        ASSERT_EQ(aMulticast_Send(tx.m, hello, sizeof hello), static_cast<int64_t>(sizeof hello));
        uint8_t small[5] = {};
        EXPECT_EQ(aMulticast_Receive(rx.m, small, sizeof small), 5);
        EXPECT_EQ(std::memcmp(small, hello, 5), 0);
    }
}

TEST(Multicast, WrongDirectionIsRefusedAndSendsNothing) {
    ORVEX_REQUIRE_NETNS();
    Endpoint rx(aMulticast_Create(0, kGroup, kPort, 0));
    Endpoint tx(aMulticast_Create(0, kGroup, kPort, 1));
    ASSERT_NE(rx.m, nullptr);
    ASSERT_NE(tx.m, nullptr);
    uint8_t b[8] = {1, 2, 3};
    EXPECT_EQ(aMulticast_Send(rx.m, b, sizeof b), aMULTICAST_WRONG_DIRECTION);
    EXPECT_EQ(aMulticast_Receive(tx.m, b, sizeof b), aMULTICAST_WRONG_DIRECTION);
    // The refused send put nothing on the group: the receiver runs into its time-out.
    EXPECT_EQ(aMulticast_Receive(rx.m, b, sizeof b), aMULTICAST_SOCKET_ERROR);
    EXPECT_EQ(aMulticast_Send(tx.m, nullptr, 4), aMULTICAST_SOCKET_ERROR);
    EXPECT_EQ(aMulticast_Receive(rx.m, nullptr, 4), aMULTICAST_SOCKET_ERROR);
}

TEST(Multicast, CreationRefusals) {
    ORVEX_REQUIRE_NETNS();
    // Not a multicast group: joining it is refused.
    EXPECT_EQ(aMulticast_Create(0, sNet(192, 0, 2, 5), kPort, 0), nullptr);
    EXPECT_EQ(aMulticast_Create(0, sNet(192, 0, 2, 5), kPort, 1), nullptr);
    // An interface address this host does not have.
    EXPECT_EQ(aMulticast_Create(sNet(203, 0, 113, 9), kGroup, kPort, 0), nullptr);
    // Address reuse is off: a second receiver on the same port is refused while the first lives.
    Endpoint first(aMulticast_Create(0, kGroup, kPort, 0));
    ASSERT_NE(first.m, nullptr);
    EXPECT_EQ(aMulticast_Create(0, kGroup, kPort, 0), nullptr);
}

TEST(Multicast, DestroyEmptiesThePlace) {
    ORVEX_REQUIRE_NETNS();
    aMulticast* m = aMulticast_Create(0, kGroup, kPort, 1);
    ASSERT_NE(m, nullptr);
    EXPECT_EQ(aMulticast_Destroy(&m), 0);
    EXPECT_EQ(m, nullptr);
    EXPECT_EQ(aMulticast_Destroy(&m), aMULTICAST_NO_ENDPOINT);
    // The port is free again.
    Endpoint again(aMulticast_Create(0, kGroup, kPort, 0));
    EXPECT_NE(again.m, nullptr);
}

// A receiver joined on loopback must not hear the same group arriving on another interface, although a socket
// joined the group there (Linux delivers such datagrams to every socket on the port unless told otherwise).
TEST(Multicast, ReceiverHearsOnlyItsOwnInterface) {
    ORVEX_REQUIRE_NETNS();
    ASSERT_TRUE(orvex::test::addVeth());
    const uint32_t veth = sNet(192, 0, 2, 1);
    Endpoint rx(aMulticast_Create(0, kGroup, kPort, 0));
    ASSERT_NE(rx.m, nullptr);

    // Another socket (another port) joins the group on the veth, and a raw sender sends there.
    plat::Socket member = plat::kPlatSocketNone, raw = plat::kPlatSocketNone;
    ASSERT_EQ(plat::udpCreate(&member), plat::kPlatSockOk);
    ASSERT_EQ(plat::udpJoinGroup(member, kGroup, veth), plat::kPlatSockOk);
    ASSERT_EQ(plat::udpCreate(&raw), plat::kPlatSockOk);
    ASSERT_EQ(plat::udpSetMulticastInterface(raw, veth), plat::kPlatSockOk);
    const uint8_t foreign[] = "from the veth";
    size_t sent = 0;
    ASSERT_EQ(plat::udpSendTo(raw, foreign, sizeof foreign, kGroup, kPort, &sent), plat::kPlatSockOk);
    uint8_t b[64];
    EXPECT_EQ(aMulticast_Receive(rx.m, b, sizeof b), aMULTICAST_SOCKET_ERROR);

    // The same sender on loopback is heard.
    ASSERT_EQ(plat::udpSetMulticastInterface(raw, kLoopback), plat::kPlatSockOk);
    ASSERT_EQ(plat::udpSendTo(raw, foreign, sizeof foreign, kGroup, kPort, &sent), plat::kPlatSockOk);
    EXPECT_EQ(aMulticast_Receive(rx.m, b, sizeof b), static_cast<int64_t>(sizeof foreign));
    plat::socketClose(member);
    plat::socketClose(raw);
}

} // namespace

ORVEX_NETNS_TEST_MAIN()
