// Monotonic millisecond ticks and sleeps.
#include "aTime.h"

#include <atomic>

#include "common/core/core_internal.h"
#include "platform/thread.h"

using namespace orvex;

namespace {

// Added to every tick result; written by tests through core::setTickOffsetForTest, read by any thread.
std::atomic<uint32_t> sTestOffset{0};

uint64_t sFrequency() {
    // Asked once: the counter's rate never changes while the process runs.
    static const uint64_t frequency = plat::counterFrequency();
    return frequency;
}

} // namespace

uint32_t aTime_GetMSTicks(void) {
    const uint64_t f = sFrequency();
    uint64_t ms;
    if (f != 0) {
        const uint64_t c = plat::counter();
        // Split so that counter * 1000 cannot overflow 64 bits on a long-running host.
        ms = (c / f) * 1000u + (c % f) * 1000u / f;
    } else {
        ms = plat::tickCountMS();
    }
    return static_cast<uint32_t>(ms) + sTestOffset.load(std::memory_order_relaxed);
}

aErr aTime_MSSleep(uint32_t msec) {
    plat::sleepMS(msec);
    return aErrNone;
}

void orvex::core::setTickOffsetForTest(uint32_t offset) {
    sTestOffset.store(offset, std::memory_order_relaxed);
}
