/*
 * Provides an in-memory stream for tests: Wire holds the bytes, and makeStream() wraps it in an
 * aStream whose callbacks lead back to it. What a test passes to feed() comes out through get(),
 * and what the library writes gathers in tx_, with the size of each write in writes_. One mutex
 * guards these, and one condition variable wakes both readers waiting for bytes and writers held
 * at the closed gate.
 */
#include "tests/support/streams.h"

#include <chrono>

#include "tests/support/timing.h"

using orvex::test::Bytes;
using orvex::test::Wire;

void Wire::feed(const Bytes& b) {
    {
        std::lock_guard<std::mutex> l(m_);
        rx_.insert(rx_.end(), b.begin(), b.end());
    }
    cv_.notify_all();
}

void Wire::failReads(int count, aErr error) {
    std::lock_guard<std::mutex> l(m_);
    failCount_ = count;
    failError_ = error;
}

Bytes Wire::written() const {
    std::lock_guard<std::mutex> l(m_);
    return tx_;
}

std::vector<size_t> Wire::writes() const {
    std::lock_guard<std::mutex> l(m_);
    return writes_;
}

void Wire::clearWritten() {
    std::lock_guard<std::mutex> l(m_);
    tx_.clear();
    writes_.clear();
}

void Wire::closeGate() {
    std::lock_guard<std::mutex> l(m_);
    gateClosed_ = true;
}

void Wire::openGate() {
    {
        std::lock_guard<std::mutex> l(m_);
        gateClosed_ = false;
    }
    cv_.notify_all();
}

bool Wire::writerHeld() const {
    std::lock_guard<std::mutex> l(m_);
    return writerHeld_;
}

// m_ is not held here, so the predicate may call methods that lock it, as waitWritten() does with
// written().
bool Wire::waitUntil(const std::function<bool()>& pred, int timeoutMs) const {
    return orvex::test::waitUntil(pred, timeoutMs);
}

bool Wire::waitWritten(size_t n, int timeoutMs) const {
    return waitUntil([&] { return written().size() >= n; }, timeoutMs);
}

aErr Wire::get(uint8_t* byte) {
    reads_.fetch_add(1);
    std::lock_guard<std::mutex> l(m_);
    // Injected failures come before queued bytes: after failReads(2, e) with one byte queued,
    // three calls give e, e and then the byte.
    if (failCount_ > 0) {
        --failCount_;
        return failError_;
    }
    if (rx_.empty()) return aErrNotReady;
    *byte = rx_.front();
    rx_.pop_front();
    return aErrNone;
}

aErr Wire::write(const uint8_t* data, size_t n) {
    std::unique_lock<std::mutex> l(m_);
    if (gateClosed_) {
        writerHeld_ = true;
        // Waiting releases the mutex, so the test can still call writerHeld(), feed() or
        // openGate() while a writer is held. The bytes are recorded only after the gate opens.
        cv_.wait(l, [&] { return !gateClosed_; });
        writerHeld_ = false;
    }
    tx_.insert(tx_.end(), data, data + n);
    writes_.push_back(n);
    return aErrNone;
}

aErr Wire::wait(uint32_t timeoutMs) {
    std::unique_lock<std::mutex> l(m_);
    // A pending failure counts as ready too, so that the caller goes on to read and meets the
    // error.
    const bool ready =
        cv_.wait_for(l, std::chrono::milliseconds(timeoutMs), [&] { return !rx_.empty() || failCount_ > 0; });
    return ready ? aErrNone : aErrTimeout;
}

namespace {

Wire& sWire(void* ref) {
    return **static_cast<std::shared_ptr<Wire>*>(ref);
}
aErr sGet(uint8_t* b, void* ref) {
    return sWire(ref).get(b);
}
aErr sPut(const uint8_t* b, void* ref) {
    // A single put is recorded as a write of size 1.
    return sWire(ref).write(b, 1);
}
aErr sWrite(const uint8_t* d, size_t n, void* ref) {
    return sWire(ref).write(d, n);
}
aErr sWaitBlocking(uint32_t ms, void* ref) {
    return sWire(ref).wait(ms);
}
aErr sWaitReady(uint32_t, void*) {
    return aErrNone;
}
aErr sWaitFailing(uint32_t, void*) {
    return aErrIO;
}
aErr sDelete(void* ref) {
    auto* holder = static_cast<std::shared_ptr<Wire>*>(ref);
    (*holder)->markDeleted();
    // This drops only the stream's share; the Wire lives on while the test holds its own pointer.
    delete holder;
    return aErrNone;
}

} // namespace

aStream* orvex::test::makeStream(const std::shared_ptr<Wire>& wire, WaitKind kind) {
    // The callbacks get a plain pointer, so a shared_ptr on the heap keeps the Wire alive for
    // them. sDelete frees it, or the branch below when no stream was created.
    auto* holder = new std::shared_ptr<Wire>(wire);
    aStream* s = aStream_Create(sGet, sPut, sWrite, sDelete, holder);
    if (!s) {
        delete holder;
        return nullptr;
    }
    if (kind == WaitKind::kBlocking) aStream_SetWaitProc(s, sWaitBlocking);
    if (kind == WaitKind::kAlwaysReady) aStream_SetWaitProc(s, sWaitReady);
    if (kind == WaitKind::kFailing) aStream_SetWaitProc(s, sWaitFailing);
    return s;
}

// Any read error, not just an empty stream, leads to a wait of up to 20 ms and another try. After
// two seconds the result may be shorter than count.
Bytes orvex::test::readBytes(aStream* s, size_t count) {
    Bytes out;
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
