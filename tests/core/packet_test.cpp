/*
 * Feeds byte streams and hand-built records to the aPacket functions and checks result codes,
 * record fields and serialized bytes. A packet starts with an address and a size byte, followed by
 * up to 28 data bytes, and is complete when byteCount equals dataSize + 2. The parameterized suite
 * drives assembly from a table, while the separate tests cover create, copy, destroy, reset,
 * serialization and the field getters. Many checks plant a marker value first, so that a refused
 * call that still wrote something shows up.
 */
#include <gtest/gtest.h>

#include <cstddef>
#include <cstring>
#include <vector>

#include "aPacket.h"
#include "tests/support/packets.h"

namespace {

using orvex::test::PacketPtr;

// One assembly: the bytes fed in, the result of each, and the final state.
struct AssemblyCase {
    const char* name;
    std::vector<uint8_t> bytes;
    // Holds one result per entry in bytes, in feeding order.
    std::vector<aErr> results;
    bool complete;
    // Counts refused bytes as well, so it can exceed dataSize + 2.
    uint8_t byteCount;
    // The last size byte stored, even an oversized one: {4, 29} leaves 29 here.
    uint8_t dataSize;
};

// The announced size and the real number of data bytes are separate so that a case can make them
// disagree: sSeq(4, 5, 6) yields 4, 5, then 0x40 to 0x45, one byte more than announced.
std::vector<uint8_t> sSeq(uint8_t addr, uint8_t size, size_t dataBytes) {
    std::vector<uint8_t> v{addr, size};
    for (size_t i = 0; i < dataBytes; ++i) v.push_back(static_cast<uint8_t>(0x40 + i));
    return v;
}

std::vector<aErr> sOk(size_t n) {
    return std::vector<aErr>(n, aErrNone);
}

// Takes the vector by value, so the caller's list is unchanged; sThen(sOk(30), aErrOverrun) gives
// 31 results with the failure last.
std::vector<aErr> sThen(std::vector<aErr> v, aErr last) {
    v.push_back(last);
    return v;
}

class AssemblyTest : public ::testing::TestWithParam<AssemblyCase> {};

TEST_P(AssemblyTest, ResultsAndState) {
    const AssemblyCase& c = GetParam();
    PacketPtr p(aPacket_Create());
    ASSERT_NE(p.p, nullptr);
    // Must stop the test on a mismatch, because the loop indexes results by the length of bytes.
    ASSERT_EQ(c.bytes.size(), c.results.size());
    for (size_t i = 0; i < c.bytes.size(); ++i) {
        EXPECT_EQ(aPacket_AddByte(p.p, c.bytes[i]), c.results[i]) << "byte " << i;
    }
    EXPECT_EQ(aPacket_IsComplete(p.p), c.complete);
    EXPECT_EQ(p->byteCount, c.byteCount);
    EXPECT_EQ(p->dataSize, c.dataSize);
    // Neither accepted nor refused bytes may disturb the check word.
    EXPECT_EQ(p->check, aPACKET_CHECK);
}

std::vector<uint8_t> sPlus(std::vector<uint8_t> v, uint8_t b) {
    v.push_back(b);
    return v;
}

// In RefusedByteStillCounts the refused 0 leaves the address unset, so 6 becomes the address and 1
// the size. The 9 is then the fourth counted byte where 1 + 2 = 3 are allowed, hence aErrPacket
// and a final dataSize of 1.
INSTANTIATE_TEST_SUITE_P(
    Packets, AssemblyTest,
    ::testing::Values(
        AssemblyCase{"ThreeDataBytes", sSeq(4, 3, 3), sOk(5), true, 5, 3},
        // Size 0 completes at two bytes; a further byte is taken as the size again.
        AssemblyCase{"SizeZero", {4, 0}, sOk(2), true, 2, 0},
        AssemblyCase{"SizeZeroThenAnotherSize", {4, 0, 5}, sOk(3), false, 3, 5},
        AssemblyCase{"FullSize", sSeq(4, 28, 28), sOk(30), true, 30, 28},
        AssemblyCase{"ByteAfterFullIsOverrun", sPlus(sSeq(4, 28, 28), 1), sThen(sOk(30), aErrOverrun), false, 31, 28},
        AssemblyCase{"SizeTooLarge", {4, 29}, sThen(sOk(1), aErrPacket), false, 2, 29},
        AssemblyCase{"ByteBeyondAnnouncedSize", sSeq(4, 5, 6), sThen(sOk(7), aErrPacket), false, 8, 5},
        AssemblyCase{"ZeroAddressRefused", {0}, {aErrPacket}, false, 1, 0},
        // Refused bytes still count, so the caller must reset after an error.
        AssemblyCase{
            "RefusedByteStillCounts", {0, 6, 1, 9}, {aErrPacket, aErrNone, aErrNone, aErrPacket}, false, 4, 1}),
    [](const auto& info) { return std::string(info.param.name); });

// Once overrun, a packet stays overrun: the counter must not wrap back into the
// data area and write before data[0].
TEST(PacketAssembly, LongGarbageStaysOverrunAndInBounds) {
    PacketPtr p(aPacket_Create());
    ASSERT_EQ(aPacket_AddByte(p.p, 4), aErrNone);
    ASSERT_EQ(aPacket_AddByte(p.p, 200), aErrPacket); // oversized size byte stays stored
    uint8_t before[aMAX_PACKET_DATA];
    // With 200 still stored as the size, these 28 bytes stay within the announced length and fill
    // the data area, bringing the count to 30.
    for (int i = 0; i < 28; ++i) EXPECT_EQ(aPacket_AddByte(p.p, 0xEE), aErrNone) << i;
    memcpy(before, p->data, sizeof before);
    // An 8-bit counter that kept counting from 30 would wrap twice in 600 steps; it must stop at
    // 255 instead.
    for (int i = 0; i < 600; ++i) ASSERT_EQ(aPacket_AddByte(p.p, 0x77), aErrOverrun) << i;
    EXPECT_EQ(p->byteCount, 255);
    EXPECT_EQ(p->address, 4);
    EXPECT_EQ(memcmp(before, p->data, sizeof before), 0);
    EXPECT_FALSE(aPacket_IsComplete(p.p));
    // A size byte above 28 has no wire form, even with a roomy buffer.
    uint8_t buf[300];
    EXPECT_EQ(aPacket_GetBytes(p.p, buf, sizeof buf, nullptr), aErrParam);
    EXPECT_EQ(aPacket_Copy(p.p), nullptr);
    // Reset is the way out of the overrun state: the next byte is taken as an address again.
    EXPECT_EQ(aPacket_Reset(p.p), aErrNone);
    EXPECT_EQ(aPacket_AddByte(p.p, 4), aErrNone);
}

TEST(PacketCreate, TemplateAndData) {
    PacketPtr empty(aPacket_Create());
    ASSERT_NE(empty.p, nullptr);
    EXPECT_EQ(empty->check, aPACKET_CHECK);
    EXPECT_EQ(empty->byteCount, 0);
    EXPECT_FALSE(aPacket_IsComplete(empty.p)); // 0 is not 2

    const uint8_t data[aMAX_PACKET_DATA] = {1, 2, 3, 4, 5};
    // A null data pointer is refused even when the size is 0, which is why the zero-size packet
    // below still passes data.
    EXPECT_EQ(aPacket_CreateWithData(4, 0, nullptr), nullptr);
    EXPECT_EQ(aPacket_CreateWithData(4, 3, nullptr), nullptr);
    EXPECT_EQ(aPacket_CreateWithData(4, 29, data), nullptr);

    PacketPtr zero(aPacket_CreateWithData(4, 0, data));
    ASSERT_NE(zero.p, nullptr);
    EXPECT_TRUE(aPacket_IsComplete(zero.p));
    EXPECT_EQ(zero->byteCount, 2);
    EXPECT_EQ(zero->data[0], 0); // nothing copied for size 0

    PacketPtr three(aPacket_CreateWithData(6, 3, data));
    ASSERT_NE(three.p, nullptr);
    EXPECT_TRUE(aPacket_IsComplete(three.p));
    EXPECT_EQ(three->address, 6);
    EXPECT_EQ(three->data[2], 3);
    // The source holds 4 at this position, so a 0 shows that only three bytes were copied.
    EXPECT_EQ(three->data[3], 0); // bytes beyond dataSize are 0

    PacketPtr full(aPacket_CreateWithData(6, 28, data));
    ASSERT_NE(full.p, nullptr);
    EXPECT_EQ(full->byteCount, 30);
}

// The copy is built from dataSize, not from byteCount: 4, 5, 9, 8 announces five bytes but
// delivers two, and the copy gets byteCount 5 + 2 = 7 with the three missing bytes as 0.
// Completeness must therefore be checked on the source, since the copy no longer shows the gap.
TEST(PacketCopy, HalfAssembledBecomesCompleteOfAnnouncedSize) {
    PacketPtr p(aPacket_Create());
    for (uint8_t b : {4, 5, 9, 8}) ASSERT_EQ(aPacket_AddByte(p.p, b), aErrNone);
    ASSERT_FALSE(aPacket_IsComplete(p.p));
    PacketPtr c(aPacket_Copy(p.p));
    ASSERT_NE(c.p, nullptr);
    EXPECT_NE(c.p, p.p);
    EXPECT_TRUE(aPacket_IsComplete(c.p));
    EXPECT_EQ(c->byteCount, 7);
    EXPECT_EQ(c->dataSize, 5);
    EXPECT_EQ(c->data[0], 9);
    EXPECT_EQ(c->data[1], 8);
    EXPECT_EQ(c->data[2], 0);
    EXPECT_EQ(p->byteCount, 4); // the source is untouched
}

TEST(PacketCopy, JunkBeyondSizeIsNotCopied) {
    // byteCount stays 0 in this record, yet the copy succeeds because only dataSize decides how
    // much is taken.
    aPacket src{};
    src.check = aPACKET_CHECK;
    src.address = 2;
    src.dataSize = 2;
    memset(src.data, 0xAB, sizeof src.data);
    PacketPtr c(aPacket_Copy(&src));
    ASSERT_NE(c.p, nullptr);
    EXPECT_EQ(c->data[1], 0xAB);
    EXPECT_EQ(c->data[2], 0);
    src.dataSize = 29;
    EXPECT_EQ(aPacket_Copy(&src), nullptr);
    EXPECT_EQ(aPacket_Copy(nullptr), nullptr);
}

TEST(PacketDestroy, SecondCallAndNullsAreParam) {
    aPacket* p = aPacket_Create();
    EXPECT_EQ(aPacket_Destroy(&p), aErrNone);
    // Destroy clears the caller's pointer, so the second call sees null and not a released packet.
    EXPECT_EQ(p, nullptr);
    EXPECT_EQ(aPacket_Destroy(&p), aErrParam);
    EXPECT_EQ(aPacket_Destroy(nullptr), aErrParam);
}

TEST(PacketGetBytes, ExactFitAndOneShort) {
    const uint8_t data[] = {0x11, 0x22, 0x33};
    PacketPtr p(aPacket_CreateWithData(8, 3, data));
    uint8_t buf[8];
    memset(buf, 0xCC, sizeof buf);
    uint64_t written = 99;
    // Size 3 needs 3 + 2 = 5 bytes, so a capacity of 4 is one short.
    EXPECT_EQ(aPacket_GetBytes(p.p, buf, 4, &written), aErrOverrun);
    EXPECT_EQ(written, 99u);
    for (uint8_t b : buf) EXPECT_EQ(b, 0xCC); // nothing written on overrun

    EXPECT_EQ(aPacket_GetBytes(p.p, buf, 5, &written), aErrNone);
    EXPECT_EQ(written, 5u);
    // The trailing 0xCC checks that the byte after the packet was left alone.
    const uint8_t wire[] = {8, 3, 0x11, 0x22, 0x33, 0xCC};
    EXPECT_EQ(memcmp(buf, wire, sizeof wire), 0);

    // The written count is optional, the buffer is not.
    EXPECT_EQ(aPacket_GetBytes(p.p, buf, sizeof buf, nullptr), aErrNone);
    EXPECT_EQ(aPacket_GetBytes(p.p, nullptr, sizeof buf, &written), aErrParam);
}

// Each getter needs its own data byte to exist: command at size 1, option at size 2, index at size
// 3. The command comes back whole, while 0xC9 loses its 0xC0 bits to give 0x09 and 0xE5 loses 0xE0
// to give 0x05.
TEST(PacketFields, GettersMaskAndCheckLength) {
    const uint8_t data[] = {0x33, 0xC9, 0xE5};
    struct Case {
        uint8_t size;
        aErr cmd, opt, idx;
    };
    const Case cases[] = {
        {0, aErrPacket, aErrPacket, aErrPacket},
        {1, aErrNone, aErrPacket, aErrPacket},
        {2, aErrNone, aErrNone, aErrPacket},
        {3, aErrNone, aErrNone, aErrNone},
    };
    for (const Case& c : cases) {
        PacketPtr p(aPacket_CreateWithData(2, c.size, data));
        uint8_t v = 0;
        EXPECT_EQ(aPacket_GetCmd(p.p, &v), c.cmd) << int(c.size);
        if (c.cmd == aErrNone) {
            EXPECT_EQ(v, 0x33);
        }
        EXPECT_EQ(aPacket_GetOption(p.p, &v), c.opt) << int(c.size);
        if (c.opt == aErrNone) {
            EXPECT_EQ(v, 0x09);
        } // flag bits masked off
        EXPECT_EQ(aPacket_GetIndex(p.p, &v), c.idx) << int(c.size);
        if (c.idx == aErrNone) {
            EXPECT_EQ(v, 0x05);
        }
        // A null output is aErrParam before anything else.
        EXPECT_EQ(aPacket_GetCmd(p.p, nullptr), aErrParam);
        EXPECT_EQ(aPacket_GetOption(p.p, nullptr), aErrParam);
        EXPECT_EQ(aPacket_GetIndex(p.p, nullptr), aErrParam);
    }
}

TEST(PacketCheckWord, EveryOperationRefusesAForeignRecord) {
    const uint8_t data[] = {1, 2, 3};
    PacketPtr good(aPacket_CreateWithData(2, 3, data));
    // A by-value copy differing only in its check word, so that word alone must cause each
    // refusal.
    aPacket bad = *good.p;
    bad.check = 0xBEEE;
    const aPacket before = bad;
    uint8_t v = 0x5A;
    uint8_t buf[32] = {};
    uint64_t written = 7;

    EXPECT_FALSE(aVALIDPACKET(&bad));
    EXPECT_FALSE(aVALIDPACKET(nullptr));
    EXPECT_TRUE(aVALIDPACKET(good.p));
    EXPECT_FALSE(aPacket_IsComplete(&bad));
    EXPECT_FALSE(aPacket_IsComplete(nullptr));
    EXPECT_EQ(aPacket_Copy(&bad), nullptr);
    EXPECT_EQ(aPacket_AddByte(&bad, 1), aErrParam);
    EXPECT_EQ(aPacket_AddByte(nullptr, 1), aErrParam);
    EXPECT_EQ(aPacket_Reset(&bad), aErrParam);
    EXPECT_EQ(aPacket_Reset(nullptr), aErrParam);
    EXPECT_EQ(aPacket_GetBytes(&bad, buf, sizeof buf, &written), aErrParam);
    EXPECT_EQ(aPacket_GetBytes(nullptr, buf, sizeof buf, &written), aErrParam);
    // The getters report a bad or null packet as aErrPacket, unlike the aErrParam of the calls
    // above, but a null output is tested first and gives aErrParam.
    EXPECT_EQ(aPacket_GetCmd(&bad, &v), aErrPacket);
    EXPECT_EQ(aPacket_GetOption(&bad, &v), aErrPacket);
    EXPECT_EQ(aPacket_GetIndex(&bad, &v), aErrPacket);
    EXPECT_EQ(aPacket_GetCmd(nullptr, &v), aErrPacket);
    EXPECT_EQ(aPacket_GetCmd(&bad, nullptr), aErrParam);
    EXPECT_EQ(v, 0x5A);
    EXPECT_EQ(written, 7u);
    // The comparison ends with the data area, so padding after it cannot affect the result.
    EXPECT_EQ(memcmp(&bad, &before, offsetof(aPacket, data) + aMAX_PACKET_DATA), 0); // nothing was changed
}

TEST(PacketReset, ClearsEverythingButTheCheckWord) {
    // Nonzero data makes any byte that reset leaves behind visible in the comparison.
    const uint8_t data[] = {9, 9, 9, 9};
    PacketPtr p(aPacket_CreateWithData(2, 4, data));
    EXPECT_EQ(aPacket_Reset(p.p), aErrNone);
    aPacket zero{};
    zero.check = aPACKET_CHECK;
    EXPECT_EQ(memcmp(p.p, &zero, offsetof(aPacket, data) + aMAX_PACKET_DATA), 0);
    EXPECT_FALSE(aPacket_IsComplete(p.p));
}

} // namespace
