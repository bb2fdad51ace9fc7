// Streams of the test's own: a Wire is the far end of a stream that the link
// (or any stream user) reads from and writes to, recording every write call
// and every read, with faults the test switches on; and a bounded reader for
// any stream.
#ifndef ORVEX_TESTS_SUPPORT_STREAMS_H
#define ORVEX_TESTS_SUPPORT_STREAMS_H

#include <atomic>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include "aStream.h"
#include "tests/support/bytes.h"

namespace orvex::test {

// The far end of a test stream. Every member may be used from any thread.
class Wire {
  public:
    // Bytes the stream's reader will get next.
    void feed(const Bytes& b);
    // The next `count` reads fail with `error`.
    void failReads(int count, aErr error);
    // Everything written, in order.
    Bytes written() const;
    // Size of each write call, in order.
    std::vector<size_t> writes() const;
    void clearWritten();
    // While closed, write calls block (the writer thread is held inside a write).
    void closeGate();
    void openGate();
    // True once a write is blocked on the closed gate.
    bool writerHeld() const;
    uint64_t reads() const { return reads_.load(); }
    bool deleted() const { return deleted_.load(); }

    // Waits until pred() holds or timeoutMs pass; the last pred() result.
    bool waitUntil(const std::function<bool()>& pred, int timeoutMs = 3000) const;
    // Waits until at least n bytes were written; false when the time-out passed first.
    bool waitWritten(size_t n, int timeoutMs = 3000) const;

    // ---- the stream kind's operations ----
    aErr get(uint8_t* byte);
    aErr write(const uint8_t* data, size_t n);
    aErr wait(uint32_t timeoutMs);
    void markDeleted() { deleted_ = true; }

  private:
    mutable std::mutex m_;
    std::condition_variable cv_;
    std::deque<uint8_t> rx_;     // guarded by m_
    Bytes tx_;                   // guarded by m_
    std::vector<size_t> writes_; // guarded by m_
    int failCount_ = 0;          // guarded by m_
    aErr failError_ = aErrIO;    // guarded by m_
    bool gateClosed_ = false;    // guarded by m_
    bool writerHeld_ = false;    // guarded by m_
    std::atomic<uint64_t> reads_{0};
    std::atomic<bool> deleted_{false};
};

enum class WaitKind {
    kBlocking,    // the wait returns when a byte arrives or the time passed
    kNone,        // no wait operation: aStream_Wait pauses 1 ms
    kAlwaysReady, // the wait claims readiness at once, whatever is there
    kFailing,     // the wait fails at once (aErrIO), as a poll that cannot be made
};

// A stream over wire (which it keeps alive); the stream's delete marks the
// wire deleted. nullptr when the stream cannot be made.
aStream* makeStream(const std::shared_ptr<Wire>& wire, WaitKind kind = WaitKind::kBlocking);

// Reads count bytes one call each, waiting on the stream in between, for at
// most about two seconds; what arrived by then.
Bytes readBytes(aStream* s, size_t count);

} // namespace orvex::test

#endif
