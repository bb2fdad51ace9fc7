#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "aPacketLog.h"
#include "tests/support/bytes.h"

namespace {

// A log that is destroyed with the test.
class PacketLog : public ::testing::Test {
  protected:
    void make(uint32_t size) {
        log = aPacketLog_Create(size);
        ASSERT_NE(log, nullptr);
    }
    void TearDown() override { EXPECT_EQ(aPacketLog_Destroy(&log), aErrNone); }

    aErr put(uint8_t direction, std::vector<uint8_t> bytes) {
        return aPacketLog_Put(log, direction, static_cast<uint32_t>(bytes.size()), bytes.data());
    }
    uint32_t used() const { return (log->writeIndex + log->size - log->readIndex) % log->size; }

    // Takes the oldest entry with a roomy buffer and checks it.
    void expectEntry(uint32_t direction, const std::vector<uint8_t>& bytes) {
        uint32_t d = 0, n = 64;
        uint8_t buf[64];
        ASSERT_EQ(aPacketLog_Get(log, &d, &n, buf), aErrNone);
        EXPECT_EQ(d, direction);
        ASSERT_EQ(n, bytes.size());
        EXPECT_EQ(std::vector<uint8_t>(buf, buf + n), bytes);
    }
    void expectEmpty() {
        uint32_t d = 0, n = 64;
        uint8_t buf[64];
        EXPECT_EQ(aPacketLog_Get(log, &d, &n, buf), aErrNotFound);
    }

    aPacketLog* log = nullptr;
};

} // namespace

TEST(PacketLogCreate, SizesAndDestroy) {
    EXPECT_EQ(aPacketLog_Create(0), nullptr);
    aPacketLog* log = aPacketLog_Create(16);
    ASSERT_NE(log, nullptr);
    EXPECT_EQ(log->enabled, 0);
    EXPECT_EQ(log->size, 16u);
    EXPECT_EQ(log->readIndex, 0u);
    EXPECT_EQ(log->writeIndex, 0u);
    EXPECT_EQ(aPacketLog_Destroy(&log), aErrNone);
    EXPECT_EQ(log, nullptr);
    EXPECT_EQ(aPacketLog_Destroy(&log), aErrNone);
    EXPECT_EQ(aPacketLog_Destroy(nullptr), aErrNone);
}

TEST_F(PacketLog, OldestEntryDroppedWhenFreeSpaceIsExactlyNeeded) {
    make(16);
    ASSERT_EQ(put(1, orvex::test::sequence(10)), aErrNone);
    EXPECT_EQ(used(), 12u);
    ASSERT_EQ(put(2, {0xAA, 0xBB}), aErrNone); // needs 4, only 4 free: the first entry goes
    EXPECT_EQ(used(), 4u);
    expectEntry(2, {0xAA, 0xBB});
    expectEmpty();
}

TEST_F(PacketLog, KeepsSeveralEntriesInOrder) {
    make(64);
    ASSERT_EQ(put(1, {1, 2, 3}), aErrNone);
    ASSERT_EQ(put(2, {4}), aErrNone);
    ASSERT_EQ(put(3, {'S', 'T', 'A', 'R', 'T', 0}), aErrNone);
    expectEntry(1, {1, 2, 3});
    expectEntry(2, {4});
    expectEntry(3, {'S', 'T', 'A', 'R', 'T', 0});
    expectEmpty();
}

TEST_F(PacketLog, RefusesEntriesThatCanNeverFit) {
    make(16);
    ASSERT_EQ(put(1, {7, 7}), aErrNone);
    EXPECT_EQ(put(1, orvex::test::sequence(14)), aErrOverrun); // 16 bytes needed, ring of 16
    EXPECT_EQ(used(), 4u);                                     // earlier entry kept
    ASSERT_EQ(put(2, orvex::test::sequence(13)), aErrNone);    // 15 bytes: accepted, drops the rest
    expectEntry(2, orvex::test::sequence(13));
    expectEmpty();
}

// The length byte cannot express more than 255: a longer put must not store a
// truncated length (which would make every later entry unreadable).
TEST_F(PacketLog, RefusesMoreThan255Bytes) {
    make(4096);
    ASSERT_EQ(put(1, {9}), aErrNone);
    const uint32_t before = used();
    EXPECT_EQ(put(2, orvex::test::sequence(256)), aErrOverrun);
    EXPECT_EQ(aPacketLog_Put(log, 2, UINT32_MAX, orvex::test::sequence(8).data()),
              aErrOverrun); // no wrap of length + 2
    EXPECT_EQ(aPacketLog_Put(log, 2, UINT32_MAX - 1, orvex::test::sequence(8).data()), aErrOverrun);
    EXPECT_EQ(used(), before);
    ASSERT_EQ(put(3, orvex::test::sequence(255, 0)), aErrNone);
    expectEntry(1, {9});
    uint32_t d = 0, n = 255;
    std::vector<uint8_t> buf(255);
    ASSERT_EQ(aPacketLog_Get(log, &d, &n, buf.data()), aErrNone);
    EXPECT_EQ(d, 3u);
    EXPECT_EQ(buf, orvex::test::sequence(255, 0));
    expectEmpty();
}

TEST_F(PacketLog, EntryAcrossTheEndOfTheRing) {
    make(20);
    // Walk the write position around the ring a few times with entries of odd sizes.
    for (int round = 0; round < 12; ++round) {
        const auto bytes = orvex::test::sequence(3 + round % 5, static_cast<uint8_t>(round * 10));
        ASSERT_EQ(put(static_cast<uint8_t>(round), bytes), aErrNone);
        expectEntry(static_cast<uint32_t>(round), bytes);
        expectEmpty();
    }
    // Fill so the next entry has to wrap, and check both survive intact.
    ASSERT_EQ(put(1, orvex::test::sequence(6, 100)), aErrNone);
    ASSERT_EQ(put(2, orvex::test::sequence(7, 200)), aErrNone);
    expectEntry(1, orvex::test::sequence(6, 100));
    expectEntry(2, orvex::test::sequence(7, 200));
}

TEST_F(PacketLog, ShortBufferKeepsEntry) {
    make(64);
    ASSERT_EQ(put(2, orvex::test::sequence(6)), aErrNone);
    uint32_t d = 0, n = 3;
    uint8_t small[3] = {0xEE, 0xEE, 0xEE};
    EXPECT_EQ(aPacketLog_Get(log, &d, &n, small), aErrOverrun);
    EXPECT_EQ(d, 2u);
    EXPECT_EQ(n, 6u);
    EXPECT_EQ(small[0], 0xEE); // nothing copied
    expectEntry(2, orvex::test::sequence(6));
}

TEST_F(PacketLog, EmptyEntryAndDirectionLowByte) {
    make(8);
    ASSERT_EQ(aPacketLog_Put(log, 0x03, 0, nullptr), aErrNone);
    EXPECT_EQ(used(), 2u);
    uint32_t d = 0, n = 0;
    EXPECT_EQ(aPacketLog_Get(log, &d, &n, nullptr), aErrNone);
    EXPECT_EQ(d, 3u);
    EXPECT_EQ(n, 0u);
    expectEmpty();
}

TEST_F(PacketLog, BadArguments) {
    make(16);
    uint8_t byte = 1;
    uint32_t d = 0, n = 4;
    EXPECT_EQ(aPacketLog_Put(nullptr, 1, 1, &byte), aErrParam);
    EXPECT_EQ(aPacketLog_Put(log, 1, 1, nullptr), aErrParam);
    EXPECT_EQ(aPacketLog_Get(nullptr, &d, &n, &byte), aErrParam);
    EXPECT_EQ(aPacketLog_Get(log, nullptr, &n, &byte), aErrParam);
    EXPECT_EQ(aPacketLog_Get(log, &d, nullptr, &byte), aErrParam);
    EXPECT_EQ(aPacketLog_Get(log, &d, &n, nullptr), aErrParam); // capacity 4 with no buffer
    // Indexes edited out of range are refused instead of read past the ring.
    log->readIndex = 99;
    EXPECT_EQ(aPacketLog_Put(log, 1, 1, &byte), aErrParam);
    EXPECT_EQ(aPacketLog_Get(log, &d, &n, &byte), aErrParam);
    log->readIndex = 0;
}
