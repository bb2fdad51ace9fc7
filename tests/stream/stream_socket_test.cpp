// The socket stream against listeners on 127.0.0.1 that the test controls:
// the test accepts, sends, closes in order or resets, and watches what the
// stream does about it.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "aStream.h"
#include "tests/support/sockets.h"
#include "tests/support/streams.h"
#include "aStreamSocket.h"
#include "platform/socket.h"

using namespace orvex;

namespace {

using orvex::test::Bytes;
using orvex::test::Listener;
using orvex::test::resetConnection;
using clock_type = std::chrono::steady_clock;

const uint32_t kLoopback = orvex::test::loopbackAddress();

// Whatever arrives on fd until it has been quiet for ms, or for at most maxMs.
Bytes sReceiveFor(int fd, int ms = 100, int maxMs = 2000) {
    Bytes out;
    auto end = clock_type::now() + std::chrono::milliseconds(maxMs);
    while (clock_type::now() < end) {
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, ms) <= 0) break;
        uint8_t buf[4096];
        ssize_t n = recv(fd, buf, sizeof buf, MSG_DONTWAIT);
        if (n <= 0) break;
        out.insert(out.end(), buf, buf + n);
    }
    return out;
}

void sSendAll(int fd, const Bytes& b) {
    ASSERT_EQ(send(fd, b.data(), b.size(), MSG_NOSIGNAL), ssize_t(b.size()));
}

using orvex::test::readBytes;

// A stream connected to a fresh listener, with the accepted far end.
class SocketPair : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_NE(listener.port, 0);
        ASSERT_EQ(aStream_CreateSocket(kLoopback, listener.port, &s), aErrNone);
        ASSERT_NE(s, nullptr);
        peer = listener.accept();
        ASSERT_GE(peer, 0);
    }
    void TearDown() override {
        if (s) {
            EXPECT_EQ(aStream_Destroy(&s), aErrNone);
        }
        if (peer >= 0) close(peer);
    }
    Listener listener;
    aStream* s = nullptr;
    int peer = -1;
};

TEST(SocketCreate, RefusedWithoutAPlaceOrAListener) {
    EXPECT_EQ(aStream_CreateSocket(kLoopback, 1, nullptr), aErrResource);
    uint16_t freePort;
    {
        Listener gone;
        freePort = gone.port;
    }
    aStream* s = reinterpret_cast<aStream*>(1);
    EXPECT_EQ(aStream_CreateSocket(kLoopback, freePort, &s), aErrResource);
    EXPECT_EQ(s, nullptr);
}

// An address that never answers: the connect gives up after its wait of about 5 s.
TEST(SocketCreate, GivesUpOnAPeerThatNeverAnswers) {
    Listener full(0);
    int filler = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = kLoopback;
    sa.sin_port = htons(full.port);
    ASSERT_EQ(connect(filler, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
    // The accept queue is now full, so the next handshake is never answered.
    aStream* s = reinterpret_cast<aStream*>(1);
    auto t0 = clock_type::now();
    EXPECT_EQ(aStream_CreateSocket(kLoopback, full.port, &s), aErrResource);
    auto took = clock_type::now() - t0;
    EXPECT_EQ(s, nullptr);
    EXPECT_GE(took, std::chrono::milliseconds(4500));
    EXPECT_LE(took, std::chrono::seconds(20));
    close(filler);
}

TEST(SocketCreate, StartsTheSocketLayerOnce) {
    Listener l;
    aStream* a = nullptr;
    aStream* b = nullptr;
    ASSERT_EQ(aStream_CreateSocket(kLoopback, l.port, &a), aErrNone);
    ASSERT_EQ(aStream_CreateSocket(kLoopback, l.port, &b), aErrNone);
    EXPECT_EQ(plat::socketStartupCount(), 1u);
    EXPECT_EQ(aStream_Destroy(&a), aErrNone);
    EXPECT_EQ(aStream_Destroy(&b), aErrNone);
    EXPECT_EQ(a, nullptr);
}

TEST_F(SocketPair, MovesBytesBothWaysAndNeverBlocks) {
    uint8_t b;
    EXPECT_EQ(aStream_Read(s, &b, 1), aErrNotReady);
    const Bytes in = {1, 2, 3, 0, 255, 7};
    sSendAll(peer, in);
    EXPECT_EQ(readBytes(s, in.size()), in);
    EXPECT_EQ(aStream_Read(s, &b, 1), aErrNotReady);

    const Bytes out = {9, 8, 7, 6};
    EXPECT_EQ(aStream_Write(s, out.data(), out.size()), aErrNone);
    EXPECT_EQ(aStream_Write(s, out.data(), 1), aErrNone);
    EXPECT_EQ(aStream_Write(s, out.data(), 0), aErrNone);
    Bytes expect = out;
    expect.push_back(9);
    EXPECT_EQ(sReceiveFor(peer), expect);
}

// Bytes that one receive brought but the reader has not taken yet count as
// waiting: the wait returns at once, and a multi-byte read is served from them.
TEST_F(SocketPair, WaitSeesBufferedAndArrivingBytes) {
    EXPECT_EQ(aStream_Wait(s, 30), aErrTimeout);
    sSendAll(peer, {0x10, 0x20, 0x30});
    EXPECT_EQ(aStream_Wait(s, 2000), aErrNone);
    uint8_t b;
    ASSERT_EQ(aStream_Read(s, &b, 1), aErrNone);
    EXPECT_EQ(aStream_Wait(s, 2000), aErrNone);
    uint8_t two[2];
    ASSERT_EQ(aStream_Read(s, two, 2), aErrNone);
    EXPECT_EQ(two[0], 0x20);
    EXPECT_EQ(two[1], 0x30);
    uint8_t four[4];
    EXPECT_EQ(aStream_Read(s, four, 4), aErrNotReady);
}

// After an orderly close nothing more can come: reads find nothing, nothing is
// reconnected, and the wait sleeps instead of reporting the closed socket as
// readable again and again (which made an idle reader spin).
TEST_F(SocketPair, OrderlyCloseIsIdleNotReconnected) {
    sSendAll(peer, {0x42});
    close(peer);
    peer = -1;
    EXPECT_EQ(readBytes(s, 1), Bytes{0x42});
    uint8_t b;
    for (int i = 0; i < 3; ++i) EXPECT_EQ(aStream_Read(s, &b, 1), aErrNotReady);
    auto t0 = clock_type::now();
    EXPECT_EQ(aStream_Wait(s, 100), aErrTimeout);
    EXPECT_GE(clock_type::now() - t0, std::chrono::milliseconds(80));
    EXPECT_EQ(aStream_Read(s, &b, 1), aErrNotReady);
    EXPECT_EQ(listener.accept(100), -1) << "no reconnect after an orderly close";
}

TEST_F(SocketPair, ResetIsReconnectedByTheNextRead) {
    resetConnection(peer);
    peer = -1;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    uint8_t b;
    EXPECT_EQ(aStream_Read(s, &b, 1), aErrNotReady);
    peer = listener.accept();
    ASSERT_GE(peer, 0) << "the read made a new connection";
    const Bytes out = {2, 1, 0};
    EXPECT_EQ(aStream_Write(s, out.data(), out.size()), aErrNone);
    EXPECT_EQ(sReceiveFor(peer), out);
    sSendAll(peer, {5});
    EXPECT_EQ(readBytes(s, 1), Bytes{5});
}

TEST_F(SocketPair, ResetIsReconnectedByTheNextWrite) {
    resetConnection(peer);
    peer = -1;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    const Bytes out = {4, 2, 0xAA, 0xBB};
    // The write that meets the reset reconnects and sends its bytes on the new connection.
    EXPECT_EQ(aStream_Write(s, out.data(), out.size()), aErrNone);
    peer = listener.accept();
    ASSERT_GE(peer, 0);
    EXPECT_EQ(sReceiveFor(peer), out);
}

// With the module gone for good, the reconnect fails and the stream says so on
// every call. Writing towards the dead peer must not raise SIGPIPE (which would
// end this test process).
TEST_F(SocketPair, FailedReconnectLeavesTheStreamUnconnected) {
    listener.stop();
    close(peer);
    peer = -1;
    const Bytes out = {1, 2, 3};
    aErr e = aErrNone;
    for (int i = 0; i < 20 && e == aErrNone; ++i) {
        e = aStream_Write(s, out.data(), out.size());
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    EXPECT_EQ(e, aErrConnection);
    uint8_t b;
    EXPECT_EQ(aStream_Read(s, &b, 1), aErrConnection);
    EXPECT_EQ(aStream_Write(s, out.data(), out.size()), aErrConnection);
    EXPECT_EQ(aStream_Wait(s, 20), aErrTimeout);
}

// A peer that never reads: once every buffer is full the write gives up after
// its ten pauses and must say so, not report the unsent bytes as written.
TEST(SocketWrite, GivingUpIsReportedAsTimeout) {
    Listener l;
    int small = 4096;
    setsockopt(l.fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    aStream* s = nullptr;
    ASSERT_EQ(aStream_CreateSocket(kLoopback, l.port, &s), aErrNone);
    int peer = l.accept();
    ASSERT_GE(peer, 0);
    Bytes big(64u << 20, 0x5A);
    EXPECT_EQ(aStream_Write(s, big.data(), big.size()), aErrTimeout);
    EXPECT_EQ(aStream_Destroy(&s), aErrNone);
    close(peer);
}

// The reader and the writer both notice resets and reconnect while the other is
// in the middle of its own call. Neither may ever use a descriptor number that no
// longer names this stream's socket: a squatter thread keeps grabbing freed
// numbers with socket pairs and checks that nothing is ever written into them.
TEST(SocketConcurrency, ResetsUnderConcurrentReadsAndWrites) {
    Listener l;
    int small = 8192;
    setsockopt(l.fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    aStream* s = nullptr;
    ASSERT_EQ(aStream_CreateSocket(kLoopback, l.port, &s), aErrNone);
    std::atomic<bool> stop{false};
    std::atomic<uint64_t> bytesRead{0}, writesOk{0}, strayBytes{0}, writeFaults{0};

    std::thread reader([&] {
        while (!stop.load()) {
            uint8_t b;
            if (aStream_Read(s, &b, 1) == aErrNone)
                bytesRead.fetch_add(1);
            else
                aStream_Wait(s, 5);
        }
    });
    // Blocks larger than the far end takes keep the writer inside its retry
    // pauses, where a reconnect by the reader can happen under its feet.
    std::thread writer([&] {
        const Bytes packet(30, 0x33);
        const Bytes block(8u << 20, 0x34);
        for (unsigned n = 0; !stop.load(); ++n) {
            const Bytes& b = (n % 4 == 3) ? block : packet;
            aErr e = aStream_Write(s, b.data(), b.size());
            if (e == aErrNone) writesOk.fetch_add(1);
            // Reconnects may make a write wait or fail to connect, never hit a foreign descriptor.
            if (e != aErrNone && e != aErrConnection && e != aErrTimeout) writeFaults.fetch_add(1);
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    });
    std::thread squatter([&] {
        while (!stop.load()) {
            int p[4][2];
            int made = 0;
            while (made < 4 && socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, p[made]) == 0) ++made;
            std::this_thread::sleep_for(std::chrono::microseconds(300));
            for (int i = 0; i < made; ++i) {
                for (int end : p[i]) {
                    uint8_t buf[64];
                    ssize_t n = recv(end, buf, sizeof buf, MSG_DONTWAIT);
                    if (n > 0) strayBytes.fetch_add(uint64_t(n));
                    close(end);
                }
            }
        }
    });

    const int kResets = 15;
    int connections = 0;
    for (int i = 0; i < kResets; ++i) {
        int peer = l.accept();
        ASSERT_GE(peer, 0) << "round " << i;
        ++connections;
        sSendAll(peer, Bytes(30, 0x44));
        sReceiveFor(peer, 10, 10);
        resetConnection(peer);
    }
    int last = l.accept();
    ASSERT_GE(last, 0);
    ++connections;
    const uint64_t readBefore = bytesRead.load();
    sSendAll(last, Bytes(30, 0x55));
    Bytes got = sReceiveFor(last, 200, 200);
    for (int i = 0; i < 100 && bytesRead.load() < readBefore + 30; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));

    stop.store(true);
    reader.join();
    writer.join();
    squatter.join();
    EXPECT_FALSE(got.empty()) << "the writer goes on over the newest connection";
    EXPECT_GE(bytesRead.load(), readBefore + 30) << "the reader goes on over the newest connection";
    EXPECT_EQ(strayBytes.load(), 0u) << "a stream call wrote into a descriptor that was not its socket";
    EXPECT_EQ(writeFaults.load(), 0u);
    EXPECT_EQ(l.accept(50), -1) << "one reconnect per reset, not one per thread";
    EXPECT_EQ(aStream_Destroy(&s), aErrNone);
    close(last);
    EXPECT_EQ(connections, kResets + 1);
}

} // namespace
