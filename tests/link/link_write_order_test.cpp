// A caller whose packet finds the out-queue empty writes it to the stream
// itself instead of handing it to the writer thread. The fixture pins what
// that must never change: no packet overtakes one queued before it, whether
// it went straight out or through the queue, and the packet log holds the
// same entries in the same order. The peer is a listener with small buffers
// that reads in bursts, so the line keeps filling and draining and the
// packets take both ways.
#include <gtest/gtest.h>
#include <poll.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <map>
#include <thread>
#include <vector>

#include "common/link/link_internal.h"
#include "common/stream/stream_internal.h"
#include "tests/support/packets.h"
#include "tests/support/sockets.h"

using namespace orvex;

using orvex::test::Bytes;
using orvex::test::PacketPtr;

namespace {

constexpr uint32_t kSerial = 0x5E00000A;
constexpr uint8_t kAddress = 0x40;

// A packet that names its sender and its number: address 0x40, data t, n (4 bytes, big-endian).
PacketPtr sNumbered(uint8_t sender, uint32_t n) {
    return orvex::test::makePacket(kAddress, {sender, uint8_t(n >> 24), uint8_t(n >> 16), uint8_t(n >> 8), uint8_t(n)});
}

class WriteOrder : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_NE(listener.port, 0);
        id = aLink_CreateTCPIP(kSerial, orvex::test::loopbackAddress(), listener.port);
        ASSERT_NE(id, 0u);
        peer = listener.accept();
        ASSERT_GE(peer, 0);
        link = link::sLookupLinkByID(id);
        ASSERT_TRUE(link);
    }
    void TearDown() override {
        link.reset();
        if (id) aLink_Destroy(&id);
        if (peer >= 0) ::close(peer);
    }

    // Reads until `count` bytes came (or 20 s passed), pausing after every few
    // kilobytes so the link's side of the line fills up now and then.
    Bytes readBursts(size_t count) {
        Bytes got;
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        size_t sinceRest = 0;
        while (got.size() < count && std::chrono::steady_clock::now() < deadline) {
            pollfd p{peer, POLLIN, 0};
            if (::poll(&p, 1, 100) <= 0) continue;
            uint8_t buf[512];
            const ssize_t n = ::read(peer, buf, sizeof buf);
            if (n <= 0) break;
            got.insert(got.end(), buf, buf + n);
            sinceRest += size_t(n);
            if (sinceRest > 6000) {
                sinceRest = 0;
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
            }
        }
        return got;
    }

    // Puts `count` numbered packets, holding back while the out-queue is well
    // filled so its overflow rule never drops any.
    void putNumbered(uint8_t sender, uint32_t count) {
        for (uint32_t n = 0; n < count; ++n) {
            while (aPacketFifo_GetLength(link->outFifo.load()) > 400) std::this_thread::yield();
            PacketPtr p = sNumbered(sender, n);
            ASSERT_EQ(aLink_PutPacket(id, p.p), aErrNone);
        }
    }

    orvex::test::Listener listener{16, true};
    uint32_t id = 0;
    int peer = -1;
    link::linkRef link;
};

// The numbered packets out of a byte stream that starts with the route packet 1.
std::vector<std::pair<uint8_t, uint32_t>> sNumbers(const Bytes& line, bool* framed) {
    std::vector<std::pair<uint8_t, uint32_t>> out;
    *framed = line.size() >= 3 && line[0] == 0xAF && line[1] == 1 && line[2] == 1;
    for (size_t i = 3; *framed && i + 7 <= line.size(); i += 7) {
        if (line[i] != kAddress || line[i + 1] != 5) {
            *framed = false;
            break;
        }
        out.emplace_back(line[i + 2], uint32_t(line[i + 3]) << 24 | uint32_t(line[i + 4]) << 16 |
                                          uint32_t(line[i + 5]) << 8 | line[i + 6]);
    }
    return out;
}

TEST_F(WriteOrder, OneCallerSeesItsPacketsInOrderAndTheLogAgrees) {
    constexpr uint32_t kCount = 6000;
    ASSERT_EQ(aLink_PacketDebug_SetLogSize(id, 4 << 20), aErrNone);
    ASSERT_EQ(aLink_PacketDebug_Enable(id), aErrNone);
    Bytes line;
    std::thread reader([&] { line = readBursts(3 + 7 * kCount); });
    putNumbered(1, kCount);
    reader.join();
    bool framed = false;
    const auto numbers = sNumbers(line, &framed);
    ASSERT_TRUE(framed) << line.size() << " bytes";
    ASSERT_EQ(numbers.size(), kCount);
    for (uint32_t n = 0; n < kCount; ++n) ASSERT_EQ(numbers[n].second, n) << "at " << n;
    // The log: every numbered packet in the order it went out (after the route
    // packet 1, when that was written only once the log was on).
    uint8_t buf[64];
    uint32_t dir = 0, len = sizeof buf;
    ASSERT_EQ(aLink_PacketDebug_Read(id, &dir, &len, buf), aErrNone);
    if (Bytes(buf, buf + len) == Bytes{0xAF, 1, 1}) {
        len = sizeof buf;
        ASSERT_EQ(aLink_PacketDebug_Read(id, &dir, &len, buf), aErrNone);
    }
    for (uint32_t n = 0; n < kCount; ++n) {
        if (n > 0) {
            len = sizeof buf;
            ASSERT_EQ(aLink_PacketDebug_Read(id, &dir, &len, buf), aErrNone) << "entry " << n;
        }
        ASSERT_EQ(dir, kLinkLogWritten);
        ASSERT_EQ(Bytes(buf, buf + len), sNumbered(1, n).bytes()) << "entry " << n;
    }
}

TEST_F(WriteOrder, SeveralCallersEachKeepTheirOrder) {
    constexpr int kSenders = 4;
    constexpr uint32_t kEach = 1500;
    Bytes line;
    std::thread reader([&] { line = readBursts(3 + 7 * kSenders * kEach); });
    std::vector<std::thread> senders;
    for (int s = 0; s < kSenders; ++s) senders.emplace_back([this, s] { putNumbered(uint8_t(s), kEach); });
    for (auto& t : senders) t.join();
    reader.join();
    bool framed = false;
    const auto numbers = sNumbers(line, &framed);
    ASSERT_TRUE(framed) << line.size() << " bytes";
    ASSERT_EQ(numbers.size(), size_t(kSenders) * kEach);
    std::map<uint8_t, uint32_t> next;
    for (const auto& [sender, n] : numbers) {
        ASSERT_EQ(n, next[sender]) << "sender " << int(sender);
        ++next[sender];
    }
}

// A packet of the largest size that carries its number: address 0x40, data n (big-endian), then 24 fill bytes.
PacketPtr sFullNumbered(uint32_t n) {
    Bytes data = {uint8_t(n >> 24), uint8_t(n >> 16), uint8_t(n >> 8), uint8_t(n)};
    data.resize(aMAX_PACKET_DATA, 0x5A);
    return orvex::test::makePacket(kAddress, data);
}

// Fault: against a peer that stopped reading, the caller's put finished a write the socket had taken
// only in part itself, pausing 60 ms up to 10 times with the writer's lock held (about 0.5 s), although a
// put only queues. The peer here reads nothing while the caller puts, in rounds, until the caller's puts
// go to the queue; only then does it read all that was put.
TEST_F(WriteOrder, APutToAPeerThatStoppedReadingNeverWaitsOnTheSocket) {
    constexpr int kRounds = 20;
    constexpr int kQueuedPerRound = 20;
    const uint64_t pausesBefore = stream::socketWritePausesForTest();
    Bytes line;
    uint32_t n = 0;
    for (int round = 0; round < kRounds; ++round) {
        int queued = 0;
        while (queued < kQueuedPerRound) {
            PacketPtr p = sFullNumbered(n++);
            ASSERT_EQ(aLink_PutPacket(id, p.p), aErrNone);
            if (aPacketFifo_GetLength(link->outFifo.load()) > 0) ++queued;
        }
        // Nothing was read while those puts ran, and none of them waited for the socket.
        ASSERT_EQ(stream::socketWritePausesForTest(), pausesBefore) << "round " << round << ", packet " << n;
        const size_t want = 3 + size_t(aMAX_PACKET_BYTES) * n;
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (line.size() < want && std::chrono::steady_clock::now() < deadline) {
            pollfd pf{peer, POLLIN, 0};
            if (::poll(&pf, 1, 100) <= 0) continue;
            uint8_t buf[4096];
            const ssize_t got = ::read(peer, buf, sizeof buf);
            if (got <= 0) break;
            line.insert(line.end(), buf, buf + got);
        }
        ASSERT_EQ(line.size(), want) << "round " << round;
    }
    // Everything arrived whole and in the order it was put, after the route packet 1.
    ASSERT_EQ(Bytes(line.begin(), line.begin() + 3), (Bytes{0xAF, 1, 1}));
    for (uint32_t k = 0; k < n; ++k) {
        const size_t at = 3 + size_t(aMAX_PACKET_BYTES) * k;
        ASSERT_EQ(Bytes(line.begin() + at, line.begin() + at + aMAX_PACKET_BYTES), sFullNumbered(k).bytes())
            << "packet " << k;
    }
}

} // namespace
