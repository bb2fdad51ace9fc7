// The link registry and lifecycle: ids, holders, status of unknown ids,
// refusal of a null stream, start and stop, and destroy racing with threads
// that are inside operations on the same link (the fault this pins: records
// handed out by a lookup were used after the link was freed).
#include <gtest/gtest.h>

#include "common/link/link_internal.h"
#include "tests/support/packets.h"
#include "tests/support/streams.h"

using namespace orvex;

using orvex::test::Bytes;
using orvex::test::PacketPtr;
using orvex::test::Wire;

namespace {

uint32_t sOpen(std::shared_ptr<Wire>* wire) {
    *wire = std::make_shared<Wire>();
    return aLink_Create(orvex::test::makeStream(*wire));
}

TEST(LinkRegistry, IdsCountFromOneAndAreNeverReused) {
    std::shared_ptr<Wire> w1, w2, w3;
    uint32_t a = sOpen(&w1);
    uint32_t b = link::sCreate(1234, 0, kLinkTypeSerial); // a bare entry of another kind
    EXPECT_EQ(a, 1u);
    EXPECT_EQ(b, 2u);
    ASSERT_EQ(aLink_Destroy(&a), aErrNone);
    ASSERT_EQ(aLink_Destroy(&b), aErrNone);
    uint32_t c = sOpen(&w3);
    EXPECT_EQ(c, 3u);
    aLink_Destroy(&c);
}

TEST(LinkRegistry, NullStreamIsRefusedAndLeavesNothing) {
    std::shared_ptr<Wire> w1, w2;
    uint32_t before = sOpen(&w1);
    EXPECT_EQ(aLink_Create(nullptr), 0u);
    uint32_t after = sOpen(&w2);
    EXPECT_EQ(after, before + 1); // the refused call made no entry
    aLink_Destroy(&before);
    aLink_Destroy(&after);
}

TEST(LinkRegistry, UnknownIdsAnswerAsUnregistered) {
    EXPECT_EQ(aLink_GetStatus(0), kLinkStatusNoStream);
    EXPECT_EQ(aLink_GetStatus(77), kLinkStatusNoStream);
    uint32_t id = 77;
    EXPECT_EQ(aLink_Destroy(&id), aErrParam);
    EXPECT_EQ(id, 0u);
    EXPECT_EQ(aLink_Destroy(nullptr), aErrParam);
    EXPECT_EQ(aLink_Init(77, nullptr), 0u);
    EXPECT_EQ(aLink_Start(77), aErrParam);
    EXPECT_EQ(aLink_Stop(nullptr), aErrParam);
    EXPECT_EQ(aLink_ForceRoute(77, 1), aErrNotFound);
    EXPECT_FALSE(aLink_Sync(77));

    std::shared_ptr<Wire> w;
    uint32_t live = sOpen(&w);
    const uint32_t saved = live;
    EXPECT_EQ(aLink_GetStatus(live), kLinkStatusRunning);
    aLink_Destroy(&live);
    EXPECT_EQ(aLink_GetStatus(saved), kLinkStatusNoStream);
    uint32_t again = saved;
    EXPECT_EQ(aLink_Destroy(&again), aErrParam);
}

TEST(LinkRegistry, EveryHolderNeedsItsDestroy) {
    std::shared_ptr<Wire> w;
    uint32_t first = sOpen(&w);
    link::linkEntryRef entry = link::sLookupEntryByID(first);
    ASSERT_TRUE(entry);
    EXPECT_EQ(link::sChangeUseCount(entry, 1), 2);
    uint32_t second = first;
    ASSERT_EQ(aLink_Destroy(&first), aErrNone);
    EXPECT_EQ(first, 0u);
    EXPECT_EQ(aLink_GetStatus(second), kLinkStatusRunning);
    EXPECT_FALSE(w->deleted());
    ASSERT_EQ(aLink_Destroy(&second), aErrNone);
    EXPECT_TRUE(w->deleted());
    entry.reset();
}

TEST(LinkRegistry, LookupsFindNewestFirst) {
    uint32_t a = link::sCreate2(10, 20, 30, kLinkTypeTCPIP);
    uint32_t b = link::sCreate2(10, 21, 31, kLinkTypeTCPIP);
    uint32_t c = link::sCreate2(11, 20, 30, kLinkTypeTCPIP);
    EXPECT_EQ(link::sLookupEntryByIdent(10, kLinkTypeTCPIP)->id, b);
    EXPECT_EQ(link::sLookupEntryByIdents(10, 20, 30)->id, a);
    EXPECT_EQ(link::sLookupEntryByIdent(10, kLinkTypeSerial), nullptr);
    link::linkEntryRef e = link::sExtractEntry(b);
    ASSERT_TRUE(e);
    EXPECT_EQ(link::sExtractEntry(b), nullptr);
    EXPECT_EQ(link::sLookupEntryByIdent(10, kLinkTypeTCPIP)->id, a);
    for (uint32_t id : {a, c}) aLink_Destroy(&id);
}

TEST(LinkLifecycle, StopAndStartAgain) {
    std::shared_ptr<Wire> w;
    uint32_t id = sOpen(&w);
    link::linkRef link = link::sLookupLinkByID(id);
    ASSERT_TRUE(w->waitWritten(3));
    ASSERT_EQ(aLink_Stop(link.get()), aErrNone);
    EXPECT_EQ(aLink_GetStatus(id), kLinkStatusStopped);
    EXPECT_EQ(w->written(), (Bytes{0xAF, 1, 1, 0xAF, 1, 0}));
    EXPECT_EQ(aLink_Stop(link.get()), aErrNone); // already stopped: nothing happens
    // A packet put on a stopped link waits and goes out once it runs again.
    PacketPtr p = orvex::test::makePacket(4, {9});
    EXPECT_EQ(aLink_PutPacket(id, p.p), aErrNone);
    EXPECT_EQ(w->written().size(), 6u);
    ASSERT_EQ(aLink_Start(id), aErrNone);
    EXPECT_EQ(aLink_Start(id), aErrNone); // already running
    ASSERT_TRUE(w->waitWritten(12));
    EXPECT_EQ(w->written(), (Bytes{0xAF, 1, 1, 0xAF, 1, 0, 4, 1, 9, 0xAF, 1, 1}));
    link.reset();
    aLink_Destroy(&id);
}

uint8_t sNever(const aPacket*, const void*) {
    return 0;
}

// A link destroyed while other threads wait on it: the waiters return null
// promptly, and the threads still calling into it meet an unregistered id
// (ASan and TSan builds check that nothing is touched after it is freed).
TEST(LinkLifecycle, DestroyWhileOthersWaitAndCall) {
    std::shared_ptr<Wire> w;
    uint32_t id = sOpen(&w);
    const uint32_t saved = id;
    std::atomic<int> returned{0};
    std::atomic<bool> stop{false};
    std::vector<std::thread> threads;
    const auto t0 = std::chrono::steady_clock::now();
    threads.emplace_back([&] {
        PacketPtr p{aLink_AwaitFirst(saved, sNever, nullptr, 60000)};
        EXPECT_FALSE(p);
        ++returned;
    });
    threads.emplace_back([&] {
        PacketPtr p{aLink_AwaitPacket(saved, 60000)};
        EXPECT_FALSE(p);
        ++returned;
    });
    for (int i = 0; i < 3; ++i) {
        threads.emplace_back([&] {
            uint8_t buf[32];
            while (!stop) {
                PacketPtr p = orvex::test::makePacket(4, {1});
                aLink_PutPacket(saved, p.p);
                PacketPtr q{aLink_GetPacket(saved)};
                aLink_InstallUserPacketFilter(saved, sNever, nullptr);
                aLink_EnablePooledPackets(saved, true);
                aLink_PacketDebug_Enable(saved);
                aLink_PacketDebug_Write(saved, 3, 2, buf);
                uint32_t dir = 0, len = sizeof buf;
                aLink_PacketDebug_Read(saved, &dir, &len, buf);
                aLink_DrainPackets(saved, sNever, nullptr);
                aLink_GetStatus(saved);
            }
        });
    }
    w->feed({4, 2, 0, 1, 4, 2, 0, 2}); // heartbeats: answered, never queued for the waiters
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    ASSERT_EQ(aLink_Destroy(&id), aErrNone);
    threads[0].join();
    threads[1].join();
    EXPECT_EQ(returned.load(), 2);
    // Both waits ended with the link, long before their minute was up.
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(30));
    stop = true;
    for (size_t i = 2; i < threads.size(); ++i) threads[i].join();
    EXPECT_EQ(aLink_PutPacket(saved, nullptr), aErrParam);
    EXPECT_TRUE(w->deleted());
}

} // namespace
