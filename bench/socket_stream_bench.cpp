// Reading a module's traffic through the socket stream, one byte per call as
// the link does, against receiving the same bytes in blocks; and what an idle
// reader costs while it waits.
//
// Each iteration moves 100,000 bytes that a peer thread sends as 30-byte
// packets over a loopback TCP connection.
#include <benchmark/benchmark.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include "aStream.h"
#include "aStreamSocket.h"
#include "tests/support/sockets.h"
#include "tests/support/timing.h"

namespace {

using orvex::test::HostEnd;
using orvex::test::Listener;

constexpr size_t kTotal = 100000;
constexpr size_t kPacket = 30;
const uint32_t kLoopback = orvex::test::loopbackAddress();

// The far end: on each go() sends kTotal bytes as 30-byte packets.
class Sender {
  public:
    explicit Sender(int fd) : fd_(fd) {
        int one = 1;
        setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        thread_ = std::thread([this] { run(); });
    }
    ~Sender() {
        {
            std::lock_guard<std::mutex> l(lock_);
            quit_ = true;
        }
        cv_.notify_all();
        thread_.join();
        close(fd_);
    }
    void go() {
        {
            std::lock_guard<std::mutex> l(lock_);
            ++rounds_;
        }
        cv_.notify_all();
    }

  private:
    void run() {
        std::vector<uint8_t> packet(kPacket);
        uint64_t done = 0;
        for (;;) {
            {
                std::unique_lock<std::mutex> l(lock_);
                cv_.wait(l, [&] { return quit_ || rounds_ > done; });
                if (quit_) return;
            }
            ++done;
            size_t left = kTotal;
            uint8_t seq = 0;
            while (left > 0) {
                size_t n = left < kPacket ? left : kPacket;
                for (size_t i = 0; i < n; ++i) packet[i] = seq++;
                size_t off = 0;
                while (off < n) {
                    ssize_t r = send(fd_, packet.data() + off, n - off, MSG_NOSIGNAL);
                    if (r <= 0) return;
                    off += size_t(r);
                }
                left -= n;
            }
        }
    }
    int fd_;
    std::mutex lock_;
    std::condition_variable cv_;
    uint64_t rounds_ = 0; // guarded by lock_
    bool quit_ = false;   // guarded by lock_
    std::thread thread_;
};

// The socket stream, read one byte per aStream_Read as the link reads it.
void BM_SocketStreamByteReads(benchmark::State& state) {
    Listener listener(4);
    aStream* s = nullptr;
    if (listener.port == 0 || aStream_CreateSocket(kLoopback, listener.port, &s) != aErrNone) {
        state.SkipWithError("no loopback connection");
        return;
    }
    Sender sender(listener.accept());
    uint64_t sum = 0;
    for (auto _ : state) {
        sender.go();
        size_t got = 0;
        while (got < kTotal) {
            uint8_t b;
            if (aStream_Read(s, &b, 1) == aErrNone) {
                sum += b;
                ++got;
            } else {
                aStream_Wait(s, 100);
            }
        }
    }
    benchmark::DoNotOptimize(sum);
    state.SetBytesProcessed(int64_t(state.iterations() * kTotal));
    aStream_Destroy(&s);
}

// Baseline: the same bytes taken with recv in blocks of up to 4096 bytes.
void BM_RecvBlocks(benchmark::State& state) {
    Listener listener(4);
    const HostEnd raw = orvex::test::connectLoopback(listener.port);
    const int fd = raw.fd();
    Sender sender(listener.accept());
    uint64_t sum = 0;
    uint8_t buf[4096];
    for (auto _ : state) {
        sender.go();
        size_t got = 0;
        while (got < kTotal) {
            ssize_t n = recv(fd, buf, sizeof buf, MSG_DONTWAIT);
            if (n > 0) {
                for (ssize_t i = 0; i < n; ++i) sum += buf[i];
                got += size_t(n);
            } else {
                pollfd p{fd, POLLIN, 0};
                poll(&p, 1, 100);
            }
        }
    }
    benchmark::DoNotOptimize(sum);
    state.SetBytesProcessed(int64_t(state.iterations() * kTotal));
}

// Reference: two system calls per byte (look at one byte, then take it), the
// way a byte-at-a-time socket read works without a buffer of its own.
void BM_PeekRecvPerByte(benchmark::State& state) {
    Listener listener(4);
    const HostEnd raw = orvex::test::connectLoopback(listener.port);
    const int fd = raw.fd();
    Sender sender(listener.accept());
    uint64_t sum = 0;
    for (auto _ : state) {
        sender.go();
        size_t got = 0;
        while (got < kTotal) {
            uint8_t b;
            if (recv(fd, &b, 1, MSG_DONTWAIT | MSG_PEEK) == 1 && recv(fd, &b, 1, MSG_DONTWAIT) == 1) {
                sum += b;
                ++got;
            } else {
                pollfd p{fd, POLLIN, 0};
                poll(&p, 1, 100);
            }
        }
    }
    benchmark::DoNotOptimize(sum);
    state.SetBytesProcessed(int64_t(state.iterations() * kTotal));
}

// An idle link reader for 5 s: read, and on "not ready" wait up to 100 ms.
// Reports the CPU the reading thread used as a share of one core. With
// closePeer the module has closed the connection in order first.
void sIdleReader(benchmark::State& state, bool closePeer) {
    Listener listener(4);
    aStream* s = nullptr;
    if (listener.port == 0 || aStream_CreateSocket(kLoopback, listener.port, &s) != aErrNone) {
        state.SkipWithError("no loopback connection");
        return;
    }
    int peer = listener.accept();
    if (closePeer) {
        close(peer);
        peer = -1;
    }
    double cpu = 0, wall = 0;
    uint64_t calls = 0;
    for (auto _ : state) {
        std::thread reader([&] {
            const double c0 = orvex::test::threadCpuSeconds();
            const auto t0 = std::chrono::steady_clock::now();
            const auto end = t0 + std::chrono::seconds(5);
            while (std::chrono::steady_clock::now() < end) {
                uint8_t b;
                ++calls;
                if (aStream_Read(s, &b, 1) != aErrNone) aStream_Wait(s, 100);
            }
            cpu = orvex::test::threadCpuSeconds() - c0;
            wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        });
        reader.join();
    }
    state.counters["cpu_ms"] = cpu * 1e3;
    state.counters["cpu_pct_of_core"] = 100.0 * cpu / wall;
    state.counters["reads"] = double(calls);
    aStream_Destroy(&s);
    if (peer >= 0) close(peer);
}

void BM_IdleReaderCpu(benchmark::State& state) {
    sIdleReader(state, false);
}
void BM_IdleReaderCpuAfterPeerClosed(benchmark::State& state) {
    sIdleReader(state, true);
}

} // namespace

BENCHMARK(BM_SocketStreamByteReads)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_RecvBlocks)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_PeekRecvPerByte)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_IdleReaderCpu)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_IdleReaderCpuAfterPeerClosed)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

BENCHMARK_MAIN();
