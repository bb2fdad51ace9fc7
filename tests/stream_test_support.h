// Helpers shared by the transport stream tests.
#ifndef ORVEX_TESTS_STREAM_TEST_SUPPORT_H
#define ORVEX_TESTS_STREAM_TEST_SUPPORT_H

#include <chrono>
#include <cstdint>
#include <vector>

#include "aStream.h"

namespace streamtest {

// Reads count bytes one call each, waiting on the stream in between, for at
// most about two seconds; what arrived by then.
inline std::vector<uint8_t> readBytes(aStream* s, size_t count) {
    std::vector<uint8_t> out;
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(2);
    while (out.size() < count && std::chrono::steady_clock::now() < end) {
        uint8_t b;
        if (aStream_Read(s, &b, 1) == aErrNone)
            out.push_back(b);
        else
            aStream_Wait(s, 20);
    }
    return out;
}

} // namespace streamtest

#endif
