// A load generator for benchmarks that must hold on a busy machine: one thread
// per CPU this process may run on (what `nproc` counts), each spinning at
// normal priority until the generator is destroyed, so every core always has
// another runnable thread competing with ours.
#ifndef ORVEX_BENCH_BUSY_LOAD_H
#define ORVEX_BENCH_BUSY_LOAD_H

#include <sched.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <thread>
#include <vector>

namespace orvex::bench {

// The number of CPUs this process may run on; at least 1.
inline unsigned usableCpus() {
    cpu_set_t set;
    CPU_ZERO(&set);
    if (sched_getaffinity(0, sizeof set, &set) != 0) return std::max(1u, std::thread::hardware_concurrency());
    const int n = CPU_COUNT(&set);
    return n > 0 ? static_cast<unsigned>(n) : 1u;
}

class BusyLoad {
  public:
    explicit BusyLoad(unsigned threads = usableCpus()) {
        for (unsigned i = 0; i < threads; ++i)
            threads_.emplace_back([this] {
                uint64_t x = 88172645463325252ull; // never optimised away: the result is published below
                while (!stop_.load(std::memory_order_relaxed))
                    for (int k = 0; k < 1024; ++k) {
                        x ^= x << 13;
                        x ^= x >> 7;
                        x ^= x << 17;
                    }
                sink_.fetch_xor(x, std::memory_order_relaxed);
            });
    }
    ~BusyLoad() {
        stop_.store(true);
        for (auto& t : threads_) t.join();
    }
    BusyLoad(const BusyLoad&) = delete;
    BusyLoad& operator=(const BusyLoad&) = delete;
    unsigned threads() const { return static_cast<unsigned>(threads_.size()); }

  private:
    std::atomic<bool> stop_{false};    // set once by the destructor
    std::atomic<uint64_t> sink_{0};    // written by each thread as it ends
    std::vector<std::thread> threads_; // the owner's
};

} // namespace orvex::bench

#endif
