// Store slots and factory data on a Link: against the simulated module's
// stores and factory blocks, and against scripted replies for the faults
// (wrong checksum, refused open, no answer).
#include <gtest/gtest.h>

#include "tests/cpp/class_fixture.h"

namespace orvex::test {
namespace {

// Moves data in and out of store slots and factory blocks through the box's Link, checking result
// codes and the exact requests that reach the module. A slot transfer opens the slot, sends or
// reads chunks under the handle from the open reply, then closes it; a factory transfer has no
// handle and finishes with a request carrying the total length. StoreScripted uses the same Link
// but talks to kScriptAddress, where each test supplies the replies. Wherever requests to the box
// are counted, the simulator's records are cleared first, so earlier traffic stays out of the
// count.
class StoreSlots : public ConnectedFixture {
  protected:
    Link& link() { return *box.getLink(); }
};

TEST_F(StoreSlots, CapacityAndSize) {
    size_t n = 0;
    ASSERT_EQ(link().storeSlotCapacity(kBoxAddress, 0, 0, &n), aErrNone);
    EXPECT_EQ(n, 1024u);
    ASSERT_EQ(link().storeSlotSize(kBoxAddress, 0, 1, &n), aErrNone);
    EXPECT_EQ(n, 30u);
    EXPECT_EQ(link().storeSlotSize(kBoxAddress, 0, 9, &n), aErrIndexRange);
    EXPECT_EQ(link().storeSlotSize(kBoxAddress, 0, 1, nullptr), aErrParam);
    EXPECT_EQ(link().storeSlotSize(3, 0, 1, &n), aErrPacket);
}

TEST_F(StoreSlots, LoadSixtyBytesInThreeChunks) {
    std::vector<uint8_t> data(60);
    // The values wrap at i = 56, running 200 to 255 and then 0 to 3; all 60 differ, so a swapped
    // or repeated chunk would show in the read-back.
    for (size_t i = 0; i < data.size(); ++i) data[i] = uint8_t(200 + i);
    sim.clear();
    ASSERT_EQ(link().loadStoreSlot(kBoxAddress, 0, 2, data.data(), data.size()), aErrNone);
    const auto sent = sentTo(kBoxAddress);
    ASSERT_EQ(sent.size(), 5u); // open, three chunks, close
    EXPECT_EQ(sent[0], (std::vector<uint8_t>{4, 4, 0, 2}));
    // The module chooses the handle, so it is taken from the first chunk instead of being assumed;
    // the close must carry the same one.
    const uint8_t handle = sent[1][2];
    const size_t sizes[3] = {25, 25, 10};
    for (int i = 0; i < 3; ++i) {
        // Three header bytes (4, 7, handle) come before the data, so 60 bytes travel in packets of
        // 28, 28 and 13.
        EXPECT_EQ(sent[size_t(1 + i)].size(), 3 + sizes[i]);
        EXPECT_EQ(sent[size_t(1 + i)][1], 7);
    }
    EXPECT_EQ(sent[4], (std::vector<uint8_t>{4, 8, handle}));
    std::vector<uint8_t> back(100);
    size_t count = 0;
    ASSERT_EQ(link().unloadStoreSlot(kBoxAddress, 0, 2, back.data(), back.size(), &count), aErrNone);
    back.resize(count);
    EXPECT_EQ(back, data);
    EXPECT_EQ(link().loadStoreSlot(kBoxAddress, 0, 2, nullptr, 1), aErrParam);
}

// Slot 1 holds 30 bytes. With room for 20, the first 20 are still delivered and counted, and
// aErrOverrun tells the caller that the rest was cut off.
TEST_F(StoreSlots, UnloadIntoASmallerBuffer) {
    uint8_t buffer[20];
    size_t count = 0;
    EXPECT_EQ(link().unloadStoreSlot(kBoxAddress, 0, 1, buffer, sizeof buffer, &count), aErrOverrun);
    EXPECT_EQ(count, 20u);
    EXPECT_EQ(std::memcmp(buffer, "thirty bytes of slot", 20), 0);
}

TEST_F(StoreSlots, UnloadAnEmptySlot) {
    uint8_t buffer[20];
    // Starts at 7 so that the 0 expected below must have been written by the call.
    size_t count = 7;
    sim.clear();
    EXPECT_EQ(link().unloadStoreSlot(kBoxAddress, 0, 3, buffer, sizeof buffer, &count), aErrNone);
    EXPECT_EQ(count, 0u);
    const auto sent = sentTo(kBoxAddress);
    ASSERT_EQ(sent.size(), 3u); // size, open, close: no read chunk
    EXPECT_EQ(sent[1], (std::vector<uint8_t>{4, 3, 0, 3}));
    EXPECT_EQ(sent[2][1], 8);
}

TEST_F(StoreSlots, FactoryBlocks) {
    // A block of exactly 26 bytes fills the first reply, so a second read follows; the end carries 26.
    uint8_t buffer[26];
    size_t length = 0;
    sim.clear();
    ASSERT_EQ(link().getFactoryData(kBoxAddress, 2, buffer, sizeof buffer, &length), aErrNone);
    EXPECT_EQ(length, 26u);
    EXPECT_EQ(std::memcmp(buffer, "twenty-six bytes exactly..", 26), 0);
    const auto sent = sentTo(kBoxAddress);
    ASSERT_EQ(sent.size(), 3u);
    // The low four bits are the block number and 0x40 marks the first request: 0x42 starts block
    // 2, 0x02 continues it.
    EXPECT_EQ(sent[0], (std::vector<uint8_t>{94, 0x42}));
    EXPECT_EQ(sent[1], (std::vector<uint8_t>{94, 0x02}));
    // The total length goes high byte first.
    EXPECT_EQ(sent[2], (std::vector<uint8_t>{94, 0x20, 0, 26}));
    uint8_t small[25];
    EXPECT_EQ(link().getFactoryData(kBoxAddress, 2, small, sizeof small, &length), aErrOverrun);
    EXPECT_EQ(link().getFactoryData(kBoxAddress, 9, small, sizeof small, &length), aErrNotFound);
    // 16 does not fit in the four-bit block number, whereas 9 fits but names no existing block.
    EXPECT_EQ(link().getFactoryData(kBoxAddress, 16, small, sizeof small, &length), aErrParam);

    // 52 bytes go out as two writes of 26 and the end with 52.
    std::vector<uint8_t> data(52);
    for (size_t i = 0; i < data.size(); ++i) data[i] = uint8_t('A' + i % 26);
    sim.clear();
    ASSERT_EQ(link().setFactoryData(kBoxAddress, 3, data.data(), data.size()), aErrNone);
    const auto wrote = sentTo(kBoxAddress);
    ASSERT_EQ(wrote.size(), 3u);
    EXPECT_EQ(wrote[0].size(), 28u);
    // 0x10 marks a write: 0x53 is 0x40 + 0x10 + block 3, and the second packet drops the 0x40.
    EXPECT_EQ(wrote[0][1], 0x53);
    EXPECT_EQ(wrote[1][1], 0x13);
    EXPECT_EQ(wrote[2], (std::vector<uint8_t>{94, 0x20, 0, 52}));
    std::vector<uint8_t> back(52);
    ASSERT_EQ(link().getFactoryData(kBoxAddress, 3, back.data(), back.size(), &length), aErrNone);
    EXPECT_EQ(length, 52u);
    EXPECT_EQ(back, data);
    // Nothing but the end for an empty block.
    sim.clear();
    ASSERT_EQ(link().setFactoryData(kBoxAddress, 4, nullptr, 0), aErrNone);
    EXPECT_EQ(sentTo(kBoxAddress), (std::vector<std::vector<uint8_t>>{{94, 0x20, 0, 0}}));
}

// Scripted slot and factory replies at address 8.
class StoreScripted : public StoreSlots {
  protected:
    using Handler = std::function<void(const std::vector<uint8_t>&, std::vector<std::vector<uint8_t>>&)>;
    // Each byte vector that h adds is sent back from kScriptAddress; adding none leaves the
    // request unanswered. h is captured by value because the simulator keeps the responder after
    // this method returns.
    void respond(Handler h) {
        sim.setResponder([h](const orvexsim::Packet& in, std::vector<orvexsim::Packet>& out) {
            std::vector<std::vector<uint8_t>> replies;
            h(in.data, replies);
            for (auto& r : replies) out.push_back({kScriptAddress, r});
        });
    }
};

// The open hands out handle 5, then the chunk is answered with 0xEE, which is not the checksum of
// 1, 2, 3. The load fails, yet must still send the close, or the slot would stay open.
TEST_F(StoreScripted, AWrongChecksumClosesTheSlot) {
    respond([](const std::vector<uint8_t>& in, std::vector<std::vector<uint8_t>>& out) {
        if (in[0] != 4) return;
        if (in[1] == 4) out.push_back({4, 4, in[2], in[3], 5});
        if (in[1] == 7) out.push_back({4, 7, 5, 0xEE});
        if (in[1] == 8) out.push_back({4, 8, 5, 0});
    });
    const uint8_t data[3] = {1, 2, 3};
    EXPECT_EQ(link().loadStoreSlot(kScriptAddress, 0, 0, data, sizeof data), aErrIO);
    const auto sent = sentTo(kScriptAddress);
    ASSERT_EQ(sent.size(), 3u);
    EXPECT_EQ(sent[2], (std::vector<uint8_t>{4, 8, 5}));
}

// 0x84 is option 4 with the error bit 0x80. The caller gets aErrMedia, not the module's
// aErrPermission, and without a handle there is nothing to close, so only the open is sent.
TEST_F(StoreScripted, ARefusedOpen) {
    respond([](const std::vector<uint8_t>& in, std::vector<std::vector<uint8_t>>& out) {
        if (in[0] == 4 && in[1] == 4) out.push_back({4, 0x84, in[2], in[3], uint8_t(aErrPermission)});
    });
    const uint8_t data[3] = {1, 2, 3};
    EXPECT_EQ(link().loadStoreSlot(kScriptAddress, 0, 0, data, sizeof data), aErrMedia);
    EXPECT_EQ(sentTo(kScriptAddress).size(), 1u);
}

// An open reply one byte short carries no handle: the open has failed, rather than use a byte past the reply.
TEST_F(StoreScripted, AnOpenReplyWithoutHandle) {
    respond([](const std::vector<uint8_t>& in, std::vector<std::vector<uint8_t>>& out) {
        if (in[0] != 4) return;
        // A size of 10 takes the unload past its size query and on to the open.
        if (in[1] == 2) out.push_back({4, 2, in[2], in[3], 0, 10});
        if (in[1] == 3 || in[1] == 4) out.push_back({4, in[1], in[2], in[3]});
    });
    uint8_t buffer[20];
    size_t count = 99;
    EXPECT_EQ(link().unloadStoreSlot(kScriptAddress, 0, 0, buffer, sizeof buffer, &count), aErrMedia);
    // A failed open leaves count untouched, unlike a failed read, which sets it to 0.
    EXPECT_EQ(count, 99u);
    EXPECT_EQ(link().loadStoreSlot(kScriptAddress, 0, 0, buffer, 1), aErrMedia);
}

TEST_F(StoreScripted, AnUnansweredSizeLeavesItAlone) {
    // No responder is installed, so the query goes unanswered; 77 must survive the failure.
    size_t size = 77;
    EXPECT_EQ(link().storeSlotSize(kScriptAddress, 0, 0, &size), aErrTimeout);
    EXPECT_EQ(size, 77u);
}

// The slot announces 40 bytes and opens with handle 6, then refuses the first read. Here the
// module's own error code does reach the caller.
TEST_F(StoreScripted, AnUnloadThatStopsEarlySaysWhy) {
    respond([](const std::vector<uint8_t>& in, std::vector<std::vector<uint8_t>>& out) {
        if (in[0] != 4) return;
        if (in[1] == 2) out.push_back({4, 2, in[2], in[3], 0, 40});
        if (in[1] == 3) out.push_back({4, 3, in[2], in[3], 6});
        if (in[1] == 6) out.push_back({4, 0x86, 6, uint8_t(aErrIO)});
        if (in[1] == 8) out.push_back({4, 8, 6, 0});
    });
    // Larger than the announced 40 bytes, so aErrOverrun cannot be the result.
    uint8_t buffer[64];
    size_t count = 99;
    EXPECT_EQ(link().unloadStoreSlot(kScriptAddress, 0, 0, buffer, sizeof buffer, &count), aErrIO);
    EXPECT_EQ(count, 0u);
}

TEST_F(StoreScripted, FactoryWriteRefusals) {
    respond([](const std::vector<uint8_t>& in, std::vector<std::vector<uint8_t>>& out) {
        if (in[0] != 94) return;
        const uint8_t code = in[1] & 0x0F;
        // The block number picks the fault: block 1 refuses with an error code, which is passed
        // on; block 2 refuses without one, giving aErrUnknown; block 3 accepts but adds a surplus
        // byte, giving aErrSize.
        if (code == 1) out.push_back({94, uint8_t(0x80 | code), uint8_t(aErrOverrun)});
        if (code == 2) out.push_back({94, uint8_t(0x80 | code)});
        if (code == 3) out.push_back({94, code, 0});
    });
    const uint8_t data[4] = {1, 2, 3, 4};
    EXPECT_EQ(link().setFactoryData(kScriptAddress, 1, data, sizeof data), aErrOverrun);
    EXPECT_EQ(link().setFactoryData(kScriptAddress, 2, data, sizeof data), aErrUnknown);
    EXPECT_EQ(link().setFactoryData(kScriptAddress, 3, data, sizeof data), aErrSize);
}

} // namespace
} // namespace orvex::test
