// Packet queue against a plain mutex + condition variable + deque doing the same
// copies (a put copies the packet in, a get hands out a new heap packet).
#include <benchmark/benchmark.h>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

#include "aPacketFifo.h"
#include "aTime.h"

namespace {

constexpr uint8_t kStop = 0xFE; // address of the packet that ends a ping-pong partner

// Fills the data with 0, 1, 2 and so on up to the maximum size, so each put and get copies a
// packet of the largest length. The caller owns the result and must destroy it.
aPacket* sMakeFull(uint8_t address) {
    uint8_t data[aMAX_PACKET_DATA];
    for (int i = 0; i < aMAX_PACKET_DATA; ++i) data[i] = static_cast<uint8_t>(i);
    return aPacket_CreateWithData(address, aMAX_PACKET_DATA, data); // 30 wire bytes
}

// The baseline: what a caller would write by hand.
class PlainQueue {
  public:
    // Frees whatever is still queued, such as the 99 unwanted packets left by
    // BM_AwaitFirstOf100_Baseline. No other thread may still be using the queue.
    ~PlainQueue() {
        for (aPacket* p : q_) aPacket_Destroy(&p);
    }
    void put(const aPacket* packet) {
        // The copy is made before the lock is taken, which keeps the allocation out of the
        // critical section. The caller still owns the packet it passed in.
        aPacket* copy = aPacket_Copy(packet);
        {
            std::lock_guard<std::mutex> g(m_);
            q_.push_back(copy);
        }
        // Wakes every waiter, because a single wakeup could go to an awaitFirst whose filter
        // rejects this packet while another waiter would take it.
        cv_.notify_all();
    }
    // Never waits: on an empty queue begin() equals end(), and takeAt turns that into null.
    aPacket* get() {
        std::lock_guard<std::mutex> g(m_);
        return takeAt(q_.begin());
    }
    aPacket* await(uint32_t timeout) {
        // A fixed deadline on the steady clock keeps spurious or unrelated wakeups from extending
        // the total wait.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout);
        std::unique_lock<std::mutex> l(m_);
        // The predicate is tested before any sleep, so a packet already queued is returned at
        // once, even with a timeout of 0.
        if (!cv_.wait_until(l, deadline, [&] { return !q_.empty(); })) return nullptr;
        return takeAt(q_.begin());
    }
    // Scans from the oldest packet and starts over after each wakeup, since the deque may have
    // changed while the mutex was released. The filter runs with the mutex held, so it must not
    // call back into this queue.
    aPacket* awaitFirst(aPacketFilter filter, const void* ref, uint32_t timeout) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout);
        std::unique_lock<std::mutex> l(m_);
        for (;;) {
            for (auto it = q_.begin(); it != q_.end(); ++it) {
                if (filter(*it, ref)) return takeAt(it);
            }
            if (cv_.wait_until(l, deadline) == std::cv_status::timeout) return nullptr;
        }
    }

  private:
    // The caller must hold m_. It hands out a fresh copy and destroys the stored one, so a packet
    // is copied twice on its way through: once in put and once here. The pointer is read before
    // erase, which invalidates the iterator.
    aPacket* takeAt(std::deque<aPacket*>::iterator it) {
        if (it == q_.end()) return nullptr;
        aPacket* stored = *it;
        aPacket* out = aPacket_Copy(stored);
        q_.erase(it);
        aPacket_Destroy(&stored);
        return out;
    }
    std::mutex m_;
    std::condition_variable cv_;
    std::deque<aPacket*> q_;
};

// ref must point to a uint8_t that stays alive for the whole wait.
uint8_t sAcceptAddress(const aPacket* p, const void* ref) {
    return p->address == *static_cast<const uint8_t*>(ref);
}

// (a) put + get of one 30-byte packet on one thread.
void BM_PutGet_Fifo(benchmark::State& state) {
    uint64_t fifo = aPacketFifo_Create();
    aPacket* p = sMakeFull(2);
    // Each pass takes out what it put in, so the queue never holds more than one packet here.
    for (auto _ : state) {
        aPacketFifo_Put(fifo, p);
        aPacket* got = aPacketFifo_Get(fifo);
        benchmark::DoNotOptimize(got);
        aPacket_Destroy(&got);
    }
    aPacket_Destroy(&p);
    aPacketFifo_Destroy(&fifo);
}
BENCHMARK(BM_PutGet_Fifo);

void BM_PutGet_Baseline(benchmark::State& state) {
    PlainQueue q;
    aPacket* p = sMakeFull(2);
    for (auto _ : state) {
        q.put(p);
        aPacket* got = q.get();
        benchmark::DoNotOptimize(got);
        aPacket_Destroy(&got);
    }
    aPacket_Destroy(&p);
}
BENCHMARK(BM_PutGet_Baseline);

// (b) a handoff between two threads through two queues and back.
void BM_PingPong_Fifo(benchmark::State& state) {
    uint64_t ping = aPacketFifo_Create();
    uint64_t pong = aPacketFifo_Create();
    std::thread partner([ping, pong] {
        for (;;) {
            aPacket* p = aPacketFifo_Await(ping, 10000);
            // A timeout only starts another wait; the partner ends solely on a kStop packet.
            if (!p) continue;
            // Read before the packet is destroyed, and acted on only after the echo, so the stop
            // packet is sent back too.
            const bool stop = p->address == kStop;
            aPacketFifo_Put(pong, p);
            aPacket_Destroy(&p);
            if (stop) return;
        }
    });
    aPacket* p = sMakeFull(2);
    for (auto _ : state) {
        aPacketFifo_Put(ping, p);
        aPacket* back = aPacketFifo_Await(pong, 10000);
        benchmark::DoNotOptimize(back);
        aPacket_Destroy(&back);
    }
    aPacket* stop = sMakeFull(kStop);
    aPacketFifo_Put(ping, stop);
    // The partner must have ended before the queues it uses are destroyed below.
    partner.join();
    aPacket_Destroy(&stop);
    aPacket_Destroy(&p);
    aPacketFifo_Destroy(&ping);
    aPacketFifo_Destroy(&pong);
}
// Wall time is what counts, as the main thread's own CPU time would leave out the partner's work
// and the time spent blocked.
BENCHMARK(BM_PingPong_Fifo)->UseRealTime();

void BM_PingPong_Baseline(benchmark::State& state) {
    PlainQueue ping, pong;
    // Captured by reference, since a PlainQueue holds a mutex and cannot be copied; both queues
    // must outlive the join.
    std::thread partner([&ping, &pong] {
        for (;;) {
            aPacket* p = ping.await(10000);
            if (!p) continue;
            const bool stop = p->address == kStop;
            pong.put(p);
            aPacket_Destroy(&p);
            if (stop) return;
        }
    });
    aPacket* p = sMakeFull(2);
    for (auto _ : state) {
        ping.put(p);
        aPacket* back = pong.await(10000);
        benchmark::DoNotOptimize(back);
        aPacket_Destroy(&back);
    }
    aPacket* stop = sMakeFull(kStop);
    ping.put(stop);
    partner.join();
    // Collects the echoed stop packet. No wait is needed, because the partner put it before it
    // ended.
    aPacket* last = pong.get();
    aPacket_Destroy(&last);
    aPacket_Destroy(&stop);
    aPacket_Destroy(&p);
}
BENCHMARK(BM_PingPong_Baseline)->UseRealTime();

// (c) pick the one wanted packet out of 100 queued (99 others stay queued).
void BM_AwaitFirstOf100_Fifo(benchmark::State& state) {
    uint64_t fifo = aPacketFifo_Create();
    aPacket* other = sMakeFull(2);
    aPacket* wanted = sMakeFull(4);
    for (int i = 0; i < 99; ++i) aPacketFifo_Put(fifo, other);
    const uint8_t addr = 4;
    for (auto _ : state) {
        // Brings the queue back to 100 packets, with the wanted one behind the 99 others.
        aPacketFifo_Put(fifo, wanted);
        aPacket* got = aPacketFifo_AwaitFirst(fifo, sAcceptAddress, &addr, 1000);
        benchmark::DoNotOptimize(got);
        aPacket_Destroy(&got);
    }
    aPacket_Destroy(&other);
    aPacket_Destroy(&wanted);
    aPacketFifo_Destroy(&fifo);
}
BENCHMARK(BM_AwaitFirstOf100_Fifo);

void BM_AwaitFirstOf100_Baseline(benchmark::State& state) {
    PlainQueue q;
    // Hide the filter from the optimiser: inlined here, the baseline would call it
    // directly, while every real queue user calls it through a pointer.
    aPacketFilter filter = sAcceptAddress;
    benchmark::DoNotOptimize(filter);
    aPacket* other = sMakeFull(2);
    aPacket* wanted = sMakeFull(4);
    for (int i = 0; i < 99; ++i) q.put(other);
    const uint8_t addr = 4;
    for (auto _ : state) {
        q.put(wanted);
        // The filter rejects 99 packets with address 2 and accepts the hundredth, with address 4,
        // so each pass makes 100 filter calls and never sleeps.
        aPacket* got = q.awaitFirst(filter, &addr, 1000);
        benchmark::DoNotOptimize(got);
        aPacket_Destroy(&got);
    }
    aPacket_Destroy(&other);
    aPacket_Destroy(&wanted);
}
BENCHMARK(BM_AwaitFirstOf100_Baseline);

// Granularity of short sleeps and timed waits (requested 1, 2, 5, 10 ms); the
// baseline is the standard library's own sleep on the same clock.
void BM_Sleep_aTime(benchmark::State& state) {
    const auto ms = static_cast<uint32_t>(state.range(0));
    for (auto _ : state) aTime_MSSleep(ms);
}
// Reported in microseconds so that the overshoot shows: a 1 ms request that took 1.06 ms reads as
// 1060.
BENCHMARK(BM_Sleep_aTime)->Arg(1)->Arg(2)->Arg(5)->Arg(10)->UseRealTime()->Unit(benchmark::kMicrosecond);

void BM_Sleep_Baseline(benchmark::State& state) {
    const auto ms = std::chrono::milliseconds(state.range(0));
    for (auto _ : state) std::this_thread::sleep_for(ms);
}
BENCHMARK(BM_Sleep_Baseline)->Arg(1)->Arg(2)->Arg(5)->Arg(10)->UseRealTime()->Unit(benchmark::kMicrosecond);

void BM_AwaitTimeout_Fifo(benchmark::State& state) {
    uint64_t fifo = aPacketFifo_Create();
    const auto ms = static_cast<uint32_t>(state.range(0));
    // Nothing is ever put in this queue, so each wait runs to its timeout.
    for (auto _ : state) benchmark::DoNotOptimize(aPacketFifo_Await(fifo, ms));
    aPacketFifo_Destroy(&fifo);
}
BENCHMARK(BM_AwaitTimeout_Fifo)->Arg(1)->Arg(2)->Arg(5)->Arg(10)->UseRealTime()->Unit(benchmark::kMicrosecond);

void BM_AwaitTimeout_Baseline(benchmark::State& state) {
    PlainQueue q;
    const auto ms = static_cast<uint32_t>(state.range(0));
    // With the queue always empty, await returns null and there is no packet to destroy.
    for (auto _ : state) benchmark::DoNotOptimize(q.await(ms));
}
BENCHMARK(BM_AwaitTimeout_Baseline)->Arg(1)->Arg(2)->Arg(5)->Arg(10)->UseRealTime()->Unit(benchmark::kMicrosecond);

} // namespace

// Stands outside the unnamed namespace because it defines main, which must be at global scope.
BENCHMARK_MAIN();
