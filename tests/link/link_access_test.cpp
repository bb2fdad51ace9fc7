// Packet access on a link: the answers for unregistered ids, awaiting only
// while the link runs (and across the tick counter's wrap), several waiters
// with their own filters, the packet log's sizes and results.
#include <gtest/gtest.h>

#include "common/link/link_internal.h"
#include "aTime.h"
#include "common/core/core_internal.h"
#include "tests/support/packets.h"
#include "tests/support/streams.h"

using namespace orvex;

using orvex::test::Bytes;
using orvex::test::PacketPtr;
using orvex::test::Wire;

namespace {

uint8_t sAll(const aPacket*, const void*) {
    return 1;
}
uint8_t sFirstDataByteIs(const aPacket* p, const void* ref) {
    return p->dataSize > 0 && p->data[0] == *static_cast<const uint8_t*>(ref);
}

// A running link on a test stream the test feeds: pins that awaiting needs a
// running link, survives the tick wrap, and leaves refused packets queued.
class Access : public ::testing::Test {
  protected:
    void SetUp() override {
        wire = std::make_shared<Wire>();
        id = aLink_Create(orvex::test::makeStream(wire));
        ASSERT_NE(id, 0u);
        // The start's route packet is out before the test begins, so it never
        // lands in a packet log the test has just switched on.
        ASSERT_TRUE(wire->waitUntil([&] { return wire->written().size() >= 3; }));
    }
    void TearDown() override {
        core::setTickOffsetForTest(0);
        if (id) aLink_Destroy(&id);
    }
    std::shared_ptr<Wire> wire;
    uint32_t id = 0;
};

TEST(AccessUnregistered, EveryFunctionRefusesAnUnknownId) {
    const uint32_t none = 4242;
    PacketPtr p = orvex::test::makePacket(4, {1});
    uint8_t buf[8];
    uint32_t dir = 0, len = sizeof buf;
    EXPECT_EQ(aLink_PutPacket(none, p.p), aErrParam);
    EXPECT_EQ(aLink_GetPacket(none), nullptr);
    EXPECT_EQ(aLink_GetFirst(none, sAll, nullptr), nullptr);
    EXPECT_EQ(aLink_AwaitPacket(none, 10), nullptr);
    EXPECT_EQ(aLink_AwaitFirst(none, sAll, nullptr, 10), nullptr);
    EXPECT_EQ(aLink_DrainPackets(none, sAll, nullptr), 0u);
    EXPECT_EQ(aLink_InstallUserPacketFilter(none, sAll, nullptr), aErrParam);
    EXPECT_EQ(aLink_EnablePooledPackets(none, true), aErrParam);
    EXPECT_EQ(aLink_PacketDebug_SetLogSize(none, 100), aErrParam);
    EXPECT_EQ(aLink_PacketDebug_Enable(none), aErrParam);
    EXPECT_EQ(aLink_PacketDebug_Disable(none), aErrParam);
    EXPECT_EQ(aLink_PacketDebug_Write(none, 3, 1, buf), aErrParam);
    EXPECT_EQ(aLink_PacketDebug_Read(none, &dir, &len, buf), aErrParam);
}

TEST_F(Access, GetDrainAndFilterOnTheInQueue) {
    EXPECT_EQ(aLink_InstallUserPacketFilter(id, nullptr, nullptr), aErrNone); // none installed: fine
    wire->feed({4, 1, 1, 4, 1, 2, 4, 1, 3, 4, 1, 2});
    ASSERT_TRUE(wire->waitUntil([&] { return aPacketFifo_GetLength(link::sLookupLinkByID(id)->inFifo) == 4; }));
    const uint8_t three = 3, two = 2;
    PacketPtr p{aLink_GetFirst(id, sFirstDataByteIs, &three)};
    EXPECT_EQ(p.bytes(), (Bytes{4, 1, 3}));
    EXPECT_EQ(aLink_DrainPackets(id, sFirstDataByteIs, &two), 2u);
    PacketPtr q{aLink_GetPacket(id)};
    EXPECT_EQ(q.bytes(), (Bytes{4, 1, 1}));
    EXPECT_EQ(aLink_GetPacket(id), nullptr);
}

// Awaiting replies needs a running link: a syncing one answers null at once,
// though GetFirst still finds the packet.
TEST_F(Access, AwaitFirstOnASyncingLinkReturnsAtOnce) {
    wire->feed({4, 1, 7, 5});
    ASSERT_TRUE(wire->waitUntil([&] { return aLink_GetStatus(id) == kLinkStatusSyncing; }));
    const auto t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(aLink_AwaitFirst(id, sAll, nullptr, 20000), nullptr);
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(10));
    PacketPtr p{aLink_GetFirst(id, sAll, nullptr)};
    EXPECT_EQ(p.bytes(), (Bytes{4, 1, 7}));
    EXPECT_EQ(aLink_AwaitFirst(id, sAll, nullptr, 0), nullptr);
}

// A running link whose in-queue is gone (here destroyed behind its back) ends
// the wait at once instead of re-entering a wait that can only fail, in a loop.
TEST_F(Access, AwaitFirstOnAVanishedQueueDoesNotSpin) {
    uint64_t in = link::sLookupLinkByID(id)->inFifo;
    ASSERT_EQ(aPacketFifo_Destroy(&in), aErrNone);
    // A wait that spun on the failing queue lasted its whole time-out; at once
    // is far below half of it, however loaded the machine.
    const auto t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(aLink_AwaitFirst(id, sAll, nullptr, 60000), nullptr);
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(30));
}

// A wait that spans the wrap of the 32-bit tick counter still lasts its time-out.
TEST_F(Access, AwaitFirstWaitsItsTimeoutAcrossTheTickWrap) {
    core::setTickOffsetForTest(0u - aTime_GetMSTicks() - 200u); // 200 ms before the wrap
    const auto t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(aLink_AwaitFirst(id, sAll, nullptr, 600), nullptr);
    const auto waited = std::chrono::steady_clock::now() - t0;
    EXPECT_GE(waited, std::chrono::milliseconds(550));
    EXPECT_LT(waited, std::chrono::seconds(5));
}

// Each waiter takes the reply its own filter accepts; a refused packet stays for the others.
TEST_F(Access, SeveralWaitersTakeTheirOwnReplies) {
    const uint8_t keys[3] = {10, 20, 30};
    Bytes got[3];
    std::vector<std::thread> waiters;
    for (int i = 0; i < 3; ++i) {
        waiters.emplace_back([&, i] {
            PacketPtr p{aLink_AwaitFirst(id, sFirstDataByteIs, &keys[i], 3000)};
            got[i] = p.bytes();
        });
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    wire->feed({4, 1, 30, 4, 1, 99, 4, 1, 10, 4, 1, 20});
    for (auto& t : waiters) t.join();
    EXPECT_EQ(got[0], (Bytes{4, 1, 10}));
    EXPECT_EQ(got[1], (Bytes{4, 1, 20}));
    EXPECT_EQ(got[2], (Bytes{4, 1, 30}));
    PacketPtr left{aLink_GetPacket(id)};
    EXPECT_EQ(left.bytes(), (Bytes{4, 1, 99}));
}

TEST_F(Access, PacketLogSizesAndResults) {
    uint8_t buf[64];
    uint32_t dir = 0, len = sizeof buf;
    EXPECT_EQ(aLink_PacketDebug_Read(id, &dir, &len, buf), aErrNotReady);
    EXPECT_EQ(aLink_PacketDebug_Write(id, 3, 2, buf), aErrNotReady);
    EXPECT_EQ(aLink_PacketDebug_Disable(id), aErrNotReady);
    EXPECT_EQ(aLink_PacketDebug_SetLogSize(id, 67108865), aErrParam);
    EXPECT_EQ(aLink_PacketDebug_SetLogSize(id, 67108864), aErrNone);
    EXPECT_EQ(aLink_PacketDebug_SetLogSize(id, -5), aErrNone); // back to the default
    EXPECT_EQ(aLink_PacketDebug_SetLogSize(id, 64), aErrNone);
    ASSERT_EQ(aLink_PacketDebug_Enable(id), aErrNone);
    EXPECT_EQ(aLink_PacketDebug_SetLogSize(id, 128), aErrBusy);
    EXPECT_EQ(aLink_PacketDebug_Read(id, &dir, &len, buf), aErrNotFound);
    // The caller's direction keeps its low 8 bits; the text mark of the class layer.
    ASSERT_EQ(aLink_PacketDebug_Write(id, 0x103, 6, reinterpret_cast<const uint8_t*>("START")), aErrNone);
    len = 3;
    EXPECT_EQ(aLink_PacketDebug_Read(id, &dir, &len, buf), aErrOverrun);
    EXPECT_EQ(len, 6u);
    len = sizeof buf;
    ASSERT_EQ(aLink_PacketDebug_Read(id, &dir, &len, buf), aErrNone);
    EXPECT_EQ(dir, 3u);
    EXPECT_STREQ(reinterpret_cast<const char*>(buf), "START");
    EXPECT_EQ(aLink_PacketDebug_Write(id, 3, 63, buf), aErrOverrun); // never fits a 64-byte ring
    EXPECT_EQ(aLink_PacketDebug_Disable(id), aErrNone);
    EXPECT_EQ(aLink_PacketDebug_Enable(id), aErrNone);
}

} // namespace
