// The sharing server against the simulated module: creation, requests through
// client links, the wire seen by a client of another ZeroMQ binding, replies
// routed to the client that asked.
#include <gtest/gtest.h>

#include "aLinkSpec.h"
#include "common/link/link_internal.h"
#include "common/share/share_internal.h"
#include "tests/share/share_test_support.h"

using namespace sharetest;
using namespace orvex;

namespace {

TEST_F(SharedModule, ServerClientLinkReachesTheModule) {
    EXPECT_NE(client, direct);
    EXPECT_NE(port, 0);
    EXPECT_EQ(iface, kLoopback);
    EXPECT_EQ(aLink_GetStatus(client), kLinkStatusRunning);
    const Bytes reply = readModel(client);
    ASSERT_EQ(reply.size(), 4u);
    EXPECT_EQ(reply[3], 17); // hub8
}

TEST_F(SharedModule, AnswerCarriesTheServedLinkAndTheModule) {
    share::aServer* server = share::serverOfLinkForTest(direct);
    ASSERT_NE(server, nullptr);
    linkSpec answer;
    ASSERT_TRUE(share::serverAnswerForTest(server, &answer));
    const uint8_t* raw = reinterpret_cast<const uint8_t*>(&answer);
    EXPECT_EQ(answer.type, static_cast<uint32_t>(kLinkTypeClientTCPIP));
    EXPECT_EQ(answer.moduleAddress, kModule);
    EXPECT_EQ(answer.model, 17u);
    EXPECT_EQ(answer.routerAddress, 0u);
    EXPECT_EQ(answer.routerSerialNumber, 0u);
    EXPECT_EQ(raw[24], 127); // 127.0.0.1 as bytes on the wire
    EXPECT_EQ(raw[25], 0);
    EXPECT_EQ(raw[26], 0);
    EXPECT_EQ(raw[27], 1);
    EXPECT_EQ(answer.t.ip.ipPort, port);
    for (size_t i = 32; i < sizeof answer; ++i) EXPECT_EQ(raw[i], 0) << "byte " << i;
}

TEST(ShareCreate, RefusesWhatCannotBeServed) {
    uint16_t port = 0;
    uint32_t iface = 0;
    EXPECT_EQ(aLink_CreateServer(0, &port, &iface, 1), 0u);
    EXPECT_EQ(aLink_CreateServer(12345678, &port, &iface, 1), 0u);
    uint32_t caller = link::sCreate(1, 0, kLinkTypeNone); // a link on a caller's own stream
    EXPECT_EQ(aLink_CreateServer(caller, nullptr, &iface, 1), 0u);
    EXPECT_EQ(aLink_CreateServer(caller, &port, nullptr, 1), 0u);
    EXPECT_EQ(aLink_CreateServer(caller, &port, &iface, 1), 0u);
    aLink_Destroy(&caller);
}

// A second server on a link already served would replace the first while it still runs.
TEST_F(SharedModule, ASecondServerOnTheSameLinkIsRefused) {
    uint16_t p2 = 0;
    uint32_t i2 = 0;
    EXPECT_EQ(aLink_CreateServer(direct, &p2, &i2, 1), 0u);
    EXPECT_EQ(readModel(client).size(), 4u);
}

// A module that tells nothing: creation fails after the device information query gave up, and the caller
// still holds its link exactly once (no release behind its back).
TEST(ShareCreate, SilentModuleFailsAndLeavesTheCallersHold) {
    orvexsim::Simulator sim;
    std::string error;
    ASSERT_TRUE(sim.start(orvexsim::Config(), &error)) << error;
    uint32_t direct = aLink_CreateTCPIP(0, kLoopback, sim.tcpPort());
    ASSERT_NE(direct, 0u);
    sim.setSilent(true);
    uint16_t port = 0;
    uint32_t iface = 0;
    EXPECT_EQ(aLink_CreateServer(direct, &port, &iface, 1), 0u);
    EXPECT_EQ(iface, 0u) << "the interface is written only on success";
    EXPECT_NE(aLink_GetStatus(direct), kLinkStatusNoStream) << "still registered";
    uint32_t again = direct;
    EXPECT_EQ(aLink_Destroy(&again), aErrNone);
    EXPECT_EQ(aLink_GetStatus(direct), kLinkStatusNoStream) << "the caller's one hold was the last";
    sim.stop();
}

TEST_F(SharedModule, ClientCreationSharesAnExistingIdOrMakesANewLink) {
    uint32_t same = aLink_CreateClient(0, 0, client);
    EXPECT_EQ(same, client);
    aLink_Destroy(&same);
    EXPECT_EQ(aLink_GetStatus(client), kLinkStatusRunning) << "one hold released, one left";
    EXPECT_EQ(aLink_CreateClient(kLoopback, port, 987654321), 0u);

    uint32_t a = aLink_CreateClient(kLoopback, port, 0);
    uint32_t b = aLink_CreateClient(kLoopback, port, 0);
    ASSERT_NE(a, 0u);
    ASSERT_NE(b, 0u);
    EXPECT_NE(a, b);
    EXPECT_EQ(readModel(a).size(), 4u);
    EXPECT_EQ(readModel(b).size(), 4u);
    aLink_Destroy(&a);
    aLink_Destroy(&b);
    EXPECT_EQ(readModel(client).size(), 4u) << "other clients going leaves the server serving";
}

// The wire as the server's own section describes it, seen by a client that is not this library: packet
// frames in, reply frames back, byte for byte.
TEST_F(SharedModule, PlainDealerOfAnotherBindingGetsReplyFramesByteForByte) {
    RawDealer dealer(port);
    ASSERT_TRUE(dealer.connected());
    ASSERT_TRUE(dealer.send({kModule, 3, 3, 0x48, 0x20}));
    Bytes reply = dealer.receivePrefix({kModule}, 3000);
    EXPECT_EQ(reply, (Bytes{kModule, 4, 3, 8, 0, 17}));

    // A sync request is answered by the module's empty packet.
    ASSERT_TRUE(dealer.send({0xAD, 0}));
    EXPECT_EQ(dealer.receivePrefix({kModule}, 3000), (Bytes{kModule, 0}));
}

} // namespace
