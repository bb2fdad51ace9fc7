/*
 * Checks the aUEI helpers in two groups: predicates that classify a packet by its command byte,
 * flag bits and size, and routines that move big-endian integers in and out of byte buffers. The
 * packet tests build their input with sPacket and then, where a fault is wanted, overwrite a
 * single field such as the marker or the size. The tests share no state, so their order does not
 * matter.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <initializer_list>

#include "aUEI.h"
#include "common/core/core_internal.h"

namespace {

// Value-initialisation zeroes the whole record, so data past the given bytes reads as 0. The list
// must fit in the data array, since the loop does not check.
aPacket sPacket(std::initializer_list<uint8_t> bytes) {
    aPacket p{};
    p.check = aPACKET_CHECK;
    p.address = 2;
    for (uint8_t b : bytes) p.data[p.dataSize++] = b;
    return p;
}

} // namespace

TEST(UEIPayload, CommandClassification) {
    const uint8_t nonUEI[] = {0, 1, 2, 4, 8, 9, 23, 24, 73, 94, 95, 173, 175};
    // The counter is an int because a uint8_t would wrap from 255 to 0 and never end the loop.
    for (int cmd = 0; cmd < 256; ++cmd) {
        const bool listed = std::memchr(nonUEI, cmd, sizeof nonUEI) != nullptr;
        const aPacket p = sPacket({static_cast<uint8_t>(cmd), 1, 0});
        EXPECT_EQ(aUEI_isNotUEIPayload(&p), listed) << cmd;
        EXPECT_EQ(aUEI_isUEIPayload(&p), !listed) << cmd;
    }
}

TEST(UEIPayload, NullInvalidAndEmptyPackets) {
    EXPECT_FALSE(aUEI_isNotUEIPayload(nullptr));
    EXPECT_FALSE(aUEI_isUEIPayload(nullptr));

    // Command 3 classifies as UEI when the marker is intact, so the cleared marker alone makes
    // both predicates false; they are opposites only for valid packets.
    aPacket bad = sPacket({3, 1, 0});
    bad.check = 0;
    EXPECT_FALSE(aUEI_isUEIPayload(&bad));
    EXPECT_FALSE(aUEI_isNotUEIPayload(&bad));
    EXPECT_FALSE(aUEI_isStreamPacket(&bad));

    // A size beyond the data array must not be trusted for the last-byte lookups.
    aPacket oversize = sPacket({3, 1, 0x40, 0, 0x85});
    // With its real size of 5 this packet would pass as a stream packet, and its last byte 0x85
    // would give continue and sequence 5. Only the size changes the answers.
    oversize.dataSize = 200;
    EXPECT_FALSE(aUEI_getBytesContinue(&oversize));
    EXPECT_EQ(aUEI_getBytesSequence(&oversize), 0);
    EXPECT_FALSE(aUEI_getBytesFullPacket(&oversize));
    EXPECT_FALSE(aUEI_isStreamPacket(&oversize));

    // Unlike null, a valid packet without data does get a class: not UEI.
    const aPacket empty = sPacket({});
    EXPECT_TRUE(aUEI_isNotUEIPayload(&empty));
    EXPECT_FALSE(aUEI_isUEIPayload(&empty));
    EXPECT_FALSE(aUEI_getBytesContinue(&empty));
    EXPECT_EQ(aUEI_getBytesSequence(&empty), 0);
}

TEST(UEIStream, StreamPacketRule) {
    struct Case {
        aPacket packet;
        bool stream;
        const char* what;
    };
    // The first row meets every condition, and the false rows break it: dropping its last byte,
    // for instance, leaves 4 bytes, one too few.
    const Case cases[] = {
        {sPacket({3, 9, 0x40, 0, 1}), true, "streamed value"},
        {sPacket({3, 9, 0x40, 0, 1, 2, 3, 4}), true, "longer streamed value"},
        {sPacket({3, 9, 0x00, 0, 1}), false, "read reply: bit 6 of byte 2 clear"},
        {sPacket({3, 9, 0x40, 0}), false, "4 data bytes"},
        {sPacket({3, 64, 0x40, 0, 1}), false, "request or reply flag in byte 1"},
        {sPacket({3, 0x80 | 9, 0x40, 0, 1}), false, "reply flag in byte 1"},
        {sPacket({73, 9, 0x40, 0, 1}), false, "command 73"},
        {sPacket({73, 0, 0xFF, 0xFF, 0xFF, 0xFF}), false, "command 73, any bytes"},
        {sPacket({0, 9, 0x40, 0, 1}), false, "heartbeat command"},
    };
    for (const Case& c : cases) EXPECT_EQ(aUEI_isStreamPacket(&c.packet), c.stream) << c.what;
    EXPECT_FALSE(aUEI_isStreamPacket(nullptr));
}

TEST(UEIBytes, ChunkFlags) {
    // The last byte holds both values: 0x85 is 0x80 (more to come) plus sequence 5. In 0x7F below
    // the top bit is clear, leaving the highest sequence, 127.
    const aPacket chunk = sPacket({3, 1, 0, 'a', 'b', 0x85});
    EXPECT_TRUE(aUEI_getBytesContinue(&chunk));
    EXPECT_EQ(aUEI_getBytesSequence(&chunk), 5);
    const aPacket last = sPacket({3, 1, 0, 'a', 0x7F});
    EXPECT_FALSE(aUEI_getBytesContinue(&last));
    EXPECT_EQ(aUEI_getBytesSequence(&last), 0x7F);
    EXPECT_FALSE(aUEI_getBytesContinue(nullptr));
    EXPECT_EQ(aUEI_getBytesSequence(nullptr), 0);

    for (uint8_t size = 0; size <= aMAX_PACKET_DATA; ++size) {
        aPacket p = sPacket({});
        // Only the size is set and the data stays zero, so the answer can depend on nothing but
        // the length.
        p.dataSize = size;
        EXPECT_EQ(aUEI_getBytesFullPacket(&p), size == 27 || size == 28) << int(size);
    }
    EXPECT_FALSE(aUEI_getBytesFullPacket(nullptr));
}

TEST(UEIValues, BigEndianRetrieveAndStore) {
    const uint8_t s[] = {0x12, 0x34};
    EXPECT_EQ(aUEI_RetrieveShort(s), 0x1234);
    const uint8_t i[] = {0x01, 0x02, 0x03, 0x04};
    EXPECT_EQ(aUEI_RetrieveInt(i), 0x01020304u);
    // Bytes with the top bit set would show a sign extension during widening.
    const uint8_t high[] = {0xFF, 0xFE, 0xFD, 0xFC};
    EXPECT_EQ(aUEI_RetrieveInt(high), 0xFFFEFDFCu);
    EXPECT_EQ(aUEI_RetrieveShort(nullptr), 0);
    EXPECT_EQ(aUEI_RetrieveInt(nullptr), 0u);

    // The 0xAA bytes at both ends are guards: the int store may touch only out[1] to out[4].
    uint8_t out[6] = {0xAA, 0, 0, 0, 0, 0xAA};
    aUEI_StoreInt(out + 1, 0xDEADBEEFu);
    EXPECT_EQ(out[1], 0xDE);
    EXPECT_EQ(out[4], 0xEF);
    EXPECT_EQ(aUEI_RetrieveInt(out + 1), 0xDEADBEEFu);
    aUEI_StoreShort(out + 1, 0xBEEF);
    EXPECT_EQ(aUEI_RetrieveShort(out + 1), 0xBEEF);
    EXPECT_EQ(out[0], 0xAA);
    EXPECT_EQ(out[5], 0xAA);
    // Nothing to compare here; the null stores pass by returning.
    aUEI_StoreInt(nullptr, 1);
    aUEI_StoreShort(nullptr, 1);
}

TEST(UEIValues, ModifyIntBufferConvertsExactlyCountGroups) {
    uint8_t buf[13] = {0, 0, 0, 1, 0x01, 0x02, 0x03, 0x04, 9, 9, 9, 9, 9};
    uint8_t before[13];
    std::memcpy(before, buf, sizeof buf);

    aUEI_ModifyIntBuffer(buf, 0);
    EXPECT_EQ(std::memcmp(buf, before, sizeof buf), 0);

    // Start one byte in, so the groups are not aligned.
    uint8_t shifted[14] = {0x77};
    std::memcpy(shifted + 1, before, sizeof before);
    aUEI_ModifyIntBuffer(shifted + 1, 2);
    // Copied out with memcpy because the groups start at an odd offset, where a direct uint32_t
    // read could be misaligned. The bytes 0, 0, 0, 1 must now read as 1 in host order.
    uint32_t v[2];
    std::memcpy(v, shifted + 1, sizeof v);
    EXPECT_EQ(v[0], 1u);
    EXPECT_EQ(v[1], 0x01020304u);
    EXPECT_EQ(shifted[0], 0x77);
    EXPECT_EQ(std::memcmp(shifted + 9, before + 8, 5), 0);
    aUEI_ModifyIntBuffer(nullptr, 3);
}
