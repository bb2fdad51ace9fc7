// Waiting without sleeping blindly, and CPU clocks for the tests and
// benchmarks that report what a component costs while it idles.
#ifndef ORVEX_TESTS_SUPPORT_TIMING_H
#define ORVEX_TESTS_SUPPORT_TIMING_H

#include <chrono>
#include <cstdint>
#include <functional>

namespace orvex::test {

// Milliseconds from now until deadline; zero or less once it has passed.
int64_t msLeft(std::chrono::steady_clock::time_point deadline);

// Polls pred() every 2 ms until it holds or timeoutMs pass; the last pred() result.
bool waitUntil(const std::function<bool()>& pred, int timeoutMs = 3000);

// Wall time since it was made (or restarted), for tests that bound a rate:
// the bound scales with the time that really passed, so a loaded machine that
// oversleeps a test's pause does not make a correct rate look too high.
class Stopwatch {
  public:
    Stopwatch() : start_(std::chrono::steady_clock::now()) {}
    void restart() { start_ = std::chrono::steady_clock::now(); }
    // Whole milliseconds passed.
    int64_t ms() const;
    // Seconds passed.
    double seconds() const;

  private:
    std::chrono::steady_clock::time_point start_;
};

// CPU seconds (user + system) of the whole process, all threads included.
double processCpuSeconds();

// CPU seconds of the calling thread.
double threadCpuSeconds();

} // namespace orvex::test

#endif
