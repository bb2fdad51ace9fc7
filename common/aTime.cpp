// Monotonic millisecond ticks and sleeps.
#include "aTime.h"

#include <atomic>

#include "aTime_internal.h"
#include "thread.h"

namespace {

// Added to every tick result; written by tests through _aTime_SetTestOffset, read by any thread.
std::atomic<uint32_t> sTestOffset{0};

uint64_t sFrequency() {
    // Asked once: the counter's rate never changes while the process runs.
    static const uint64_t frequency = _platCounterFrequency();
    return frequency;
}

}  // namespace

uint32_t aTime_GetMSTicks(void) {
    const uint64_t f = sFrequency();
    uint64_t ms;
    if (f != 0) {
        const uint64_t c = _platCounter();
        // Split so that counter * 1000 cannot overflow 64 bits on a long-running host.
        ms = (c / f) * 1000u + (c % f) * 1000u / f;
    } else {
        ms = _platTickCountMS();
    }
    return static_cast<uint32_t>(ms) + sTestOffset.load(std::memory_order_relaxed);
}

aErr aTime_MSSleep(uint32_t msec) {
    _platSleepMS(msec);
    return aErrNone;
}

void _aTime_SetTestOffset(uint32_t offset) {
    sTestOffset.store(offset, std::memory_order_relaxed);
}
