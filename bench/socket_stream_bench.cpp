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

namespace {

constexpr size_t kTotal = 100000;
constexpr size_t kPacket = 30;
const uint32_t kLoopback = htonl(INADDR_LOOPBACK);

int sListen(uint16_t* port) {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = kLoopback;
    if (bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 || listen(fd, 4) != 0) return -1;
    socklen_t len = sizeof sa;
    getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len);
    *port = ntohs(sa.sin_port);
    return fd;
}

// A plain non-blocking socket connected to 127.0.0.1:port, for the baselines.
int sConnectRaw(uint16_t port) {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = kLoopback;
    sa.sin_port = htons(port);
    connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
    pollfd pc{fd, POLLOUT, 0};
    poll(&pc, 1, 2000);
    return fd;
}

// The far end: on each go() sends kTotal bytes as 30-byte packets.
class Sender {
  public:
    explicit Sender(int fd) : mFd(fd) {
        int one = 1;
        setsockopt(mFd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        mThread = std::thread([this] { run(); });
    }
    ~Sender() {
        {
            std::lock_guard<std::mutex> l(mLock);
            mQuit = true;
        }
        mCv.notify_all();
        mThread.join();
        close(mFd);
    }
    void go() {
        {
            std::lock_guard<std::mutex> l(mLock);
            ++mRounds;
        }
        mCv.notify_all();
    }

  private:
    void run() {
        std::vector<uint8_t> packet(kPacket);
        uint64_t done = 0;
        for (;;) {
            {
                std::unique_lock<std::mutex> l(mLock);
                mCv.wait(l, [&] { return mQuit || mRounds > done; });
                if (mQuit) return;
            }
            ++done;
            size_t left = kTotal;
            uint8_t seq = 0;
            while (left > 0) {
                size_t n = left < kPacket ? left : kPacket;
                for (size_t i = 0; i < n; ++i) packet[i] = seq++;
                size_t off = 0;
                while (off < n) {
                    ssize_t r = send(mFd, packet.data() + off, n - off, MSG_NOSIGNAL);
                    if (r <= 0) return;
                    off += size_t(r);
                }
                left -= n;
            }
        }
    }
    int mFd;
    std::mutex mLock;
    std::condition_variable mCv;
    uint64_t mRounds = 0; // guarded by mLock
    bool mQuit = false;   // guarded by mLock
    std::thread mThread;
};

// The socket stream, read one byte per aStream_Read as the link reads it.
void BM_SocketStreamByteReads(benchmark::State& state) {
    uint16_t port = 0;
    int listener = sListen(&port);
    aStream* s = nullptr;
    if (listener < 0 || aStream_CreateSocket(kLoopback, port, &s) != aErrNone) {
        state.SkipWithError("no loopback connection");
        return;
    }
    Sender sender(accept(listener, nullptr, nullptr));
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
    close(listener);
}

// Baseline: the same bytes taken with recv in blocks of up to 4096 bytes.
void BM_RecvBlocks(benchmark::State& state) {
    uint16_t port = 0;
    int listener = sListen(&port);
    int fd = sConnectRaw(port);
    Sender sender(accept(listener, nullptr, nullptr));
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
    close(fd);
    close(listener);
}

// Reference: two system calls per byte (look at one byte, then take it), the
// way a byte-at-a-time socket read works without a buffer of its own.
void BM_PeekRecvPerByte(benchmark::State& state) {
    uint16_t port = 0;
    int listener = sListen(&port);
    int fd = sConnectRaw(port);
    Sender sender(accept(listener, nullptr, nullptr));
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
    close(fd);
    close(listener);
}

double sThreadCpuSeconds() {
    timespec ts;
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return double(ts.tv_sec) + double(ts.tv_nsec) * 1e-9;
}

// An idle link reader for 5 s: read, and on "not ready" wait up to 100 ms.
// Reports the CPU the reading thread used as a share of one core. With
// closePeer the module has closed the connection in order first.
void sIdleReader(benchmark::State& state, bool closePeer) {
    uint16_t port = 0;
    int listener = sListen(&port);
    aStream* s = nullptr;
    if (listener < 0 || aStream_CreateSocket(kLoopback, port, &s) != aErrNone) {
        state.SkipWithError("no loopback connection");
        return;
    }
    int peer = accept(listener, nullptr, nullptr);
    if (closePeer) {
        close(peer);
        peer = -1;
    }
    double cpu = 0, wall = 0;
    uint64_t calls = 0;
    for (auto _ : state) {
        std::thread reader([&] {
            const double c0 = sThreadCpuSeconds();
            const auto t0 = std::chrono::steady_clock::now();
            const auto end = t0 + std::chrono::seconds(5);
            while (std::chrono::steady_clock::now() < end) {
                uint8_t b;
                ++calls;
                if (aStream_Read(s, &b, 1) != aErrNone) aStream_Wait(s, 100);
            }
            cpu = sThreadCpuSeconds() - c0;
            wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        });
        reader.join();
    }
    state.counters["cpu_ms"] = cpu * 1e3;
    state.counters["cpu_pct_of_core"] = 100.0 * cpu / wall;
    state.counters["reads"] = double(calls);
    aStream_Destroy(&s);
    if (peer >= 0) close(peer);
    close(listener);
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
