// Waiting on one descriptor, shared by the socket and serial bindings.
#ifndef ORVEX_PLATFORM_FDWAIT_H
#define ORVEX_PLATFORM_FDWAIT_H

#include <cstdint>

namespace orvex::plat {

// poll() on one descriptor for at most timeoutMs, resumed after signals until
// the time is up. Returns poll's result (errno set when negative); *revents
// receives the events seen.
int pollOne(int fd, short events, uint32_t timeoutMs, short* revents);

} // namespace orvex::plat

#endif
