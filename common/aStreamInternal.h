// The stream record, shared by the generic operations and the stream kinds.
#ifndef ORVEX_COMMON_ASTREAMINTERNAL_H
#define ORVEX_COMMON_ASTREAMINTERNAL_H

#include <atomic>
#include <cstddef>
#include <cstdint>

#include "aStream.h"

// Marker of a live stream; cleared when it is destroyed.
constexpr uint16_t kStreamLive = 0x4321;
// Marker of a live stream buffer (the state of a pipe) and of a log stream's state.
constexpr uint32_t kStreamBufferLive = 0xCDEF;
// Step by which the push-back area grows.
constexpr uint32_t kStreamPushBackStep = 512;

struct aStream {
    // Written at creation and by aStream_Destroy only; the caller must not
    // destroy a stream while another thread still uses it.
    uint16_t live;
    // The kind's operations and reference: set at creation, read-only after.
    aStreamGetProc getProc;
    aStreamPutProc putProc;
    aStreamWriteProc writeProc;
    aStreamDeleteProc deleteProc;
    void* procRef;
    // Set by the stream's maker (usually before the stream is shared); read by the reading thread.
    std::atomic<aStreamWaitProc> waitProc;
    // Push-back ring: bytes handed back by an incomplete read, read again
    // before anything new. Touched by the reading thread only.
    uint8_t* pushData;
    uint32_t pushCount;
    uint32_t pushCapacity;
    uint32_t pushRead;
    uint32_t pushWrite;
};

// True when stream points at a record carrying the live marker.
inline bool _aStream_IsLive(const aStream* stream) { return stream != nullptr && stream->live == kStreamLive; }

// Puts n bytes back in front of whatever the push-back area holds, in their
// order, so they are the next bytes read; aErrResource when the area cannot grow.
aErr _aStream_Unread(aStream* stream, const uint8_t* bytes, size_t n);

// Test hook: number of threads blocked in the wait of a pipe stream, or -1
// when the stream is not a live pipe.
int _aStreamBuffer_Waiters(aStream* pipe);

#endif
