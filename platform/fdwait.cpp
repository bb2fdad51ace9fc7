/*
 * Wraps poll for a single descriptor and, after a signal, polls again with the time left.
 */
#include "platform/fdwait.h"

#include <poll.h>

#include <cerrno>
#include <chrono>
#include <cstdint>

int orvex::plat::pollOne(int fd, short events, uint32_t timeoutMs, short* revents) {
    struct pollfd p = {fd, events, 0};
    // The deadline is fixed before the first poll, so a retry counts down to the same instant
    // instead of starting the full timeout again.
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    int timeout = timeoutMs > INT32_MAX ? INT32_MAX : static_cast<int>(timeoutMs);
    int rc;
    for (;;) {
        rc = ::poll(&p, 1, timeout);
        if (rc >= 0 || errno != EINTR) break;
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
        timeout = left.count() > 0 ? static_cast<int>(left.count()) : 0;
    }
    if (revents) *revents = p.revents;
    return rc;
}
