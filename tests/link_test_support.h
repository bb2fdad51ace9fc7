// Helpers of the link tests: a stream of the test's own that the link reads
// from and writes to (recording every write call and every read), and small
// waiting helpers so no test sleeps blindly.
#ifndef ORVEX_TESTS_LINK_TEST_SUPPORT_H
#define ORVEX_TESTS_LINK_TEST_SUPPORT_H

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "aLink.h"
#include "aPacket.h"
#include "aStream.h"

namespace linktest {

using Bytes = std::vector<uint8_t>;

// The far end of a test stream. Every member may be used from any thread.
class Wire {
  public:
    // Bytes the link will read next.
    void feed(const Bytes& b) {
        {
            std::lock_guard<std::mutex> l(m_);
            rx_.insert(rx_.end(), b.begin(), b.end());
        }
        cv_.notify_all();
    }
    // The next `count` reads fail with `error`.
    void failReads(int count, aErr error) {
        std::lock_guard<std::mutex> l(m_);
        failCount_ = count;
        failError_ = error;
    }
    // Everything the link wrote, in order.
    Bytes written() const {
        std::lock_guard<std::mutex> l(m_);
        return tx_;
    }
    // Size of each write call, in order.
    std::vector<size_t> writes() const {
        std::lock_guard<std::mutex> l(m_);
        return writes_;
    }
    void clearWritten() {
        std::lock_guard<std::mutex> l(m_);
        tx_.clear();
        writes_.clear();
    }
    // While closed, write calls block (the writer thread is held inside a write).
    void closeGate() {
        std::lock_guard<std::mutex> l(m_);
        gateClosed_ = true;
    }
    void openGate() {
        {
            std::lock_guard<std::mutex> l(m_);
            gateClosed_ = false;
        }
        cv_.notify_all();
    }
    // True once a write is blocked on the closed gate.
    bool writerHeld() const {
        std::lock_guard<std::mutex> l(m_);
        return writerHeld_;
    }
    uint64_t reads() const { return reads_.load(); }
    bool deleted() const { return deleted_.load(); }

    // Waits until pred() holds or timeoutMs pass; the last pred() result.
    bool waitUntil(const std::function<bool()>& pred, int timeoutMs = 3000) const {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
        while (!pred()) {
            if (std::chrono::steady_clock::now() >= deadline) return pred();
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
        return true;
    }
    bool waitWritten(size_t n, int timeoutMs = 3000) const {
        return waitUntil([&] { return written().size() >= n; }, timeoutMs);
    }

    // ---- kind operations ----
    aErr get(uint8_t* byte) {
        reads_.fetch_add(1);
        std::lock_guard<std::mutex> l(m_);
        if (failCount_ > 0) {
            --failCount_;
            return failError_;
        }
        if (rx_.empty()) return aErrNotReady;
        *byte = rx_.front();
        rx_.pop_front();
        return aErrNone;
    }
    aErr write(const uint8_t* data, size_t n) {
        std::unique_lock<std::mutex> l(m_);
        if (gateClosed_) {
            writerHeld_ = true;
            cv_.wait(l, [&] { return !gateClosed_; });
            writerHeld_ = false;
        }
        tx_.insert(tx_.end(), data, data + n);
        writes_.push_back(n);
        return aErrNone;
    }
    aErr wait(uint32_t timeoutMs) {
        std::unique_lock<std::mutex> l(m_);
        const bool ready =
            cv_.wait_for(l, std::chrono::milliseconds(timeoutMs), [&] { return !rx_.empty() || failCount_ > 0; });
        return ready ? aErrNone : aErrTimeout;
    }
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
};

namespace detail {
inline Wire& wire(void* ref) {
    return **static_cast<std::shared_ptr<Wire>*>(ref);
}
inline aErr get(uint8_t* b, void* ref) {
    return wire(ref).get(b);
}
inline aErr put(const uint8_t* b, void* ref) {
    return wire(ref).write(b, 1);
}
inline aErr write(const uint8_t* d, size_t n, void* ref) {
    return wire(ref).write(d, n);
}
inline aErr waitBlocking(uint32_t ms, void* ref) {
    return wire(ref).wait(ms);
}
inline aErr waitReady(uint32_t, void*) {
    return aErrNone;
}
inline aErr del(void* ref) {
    auto* holder = static_cast<std::shared_ptr<Wire>*>(ref);
    (*holder)->markDeleted();
    delete holder;
    return aErrNone;
}
} // namespace detail

// A stream over wire; the stream's delete marks the wire deleted.
inline aStream* makeStream(const std::shared_ptr<Wire>& wire, WaitKind kind = WaitKind::kBlocking) {
    auto* holder = new std::shared_ptr<Wire>(wire);
    aStream* s = aStream_Create(detail::get, detail::put, detail::write, detail::del, holder);
    if (!s) {
        delete holder;
        return nullptr;
    }
    if (kind == WaitKind::kBlocking) aStream_SetWaitProc(s, detail::waitBlocking);
    if (kind == WaitKind::kAlwaysReady) aStream_SetWaitProc(s, detail::waitReady);
    return s;
}

// A packet's wire bytes.
inline Bytes bytesOf(const aPacket* p) {
    uint8_t raw[aMAX_PACKET_BYTES];
    uint64_t n = 0;
    if (aPacket_GetBytes(p, raw, sizeof raw, &n) != aErrNone) return {};
    return Bytes(raw, raw + n);
}

// Owns a packet for one scope.
struct PacketPtr {
    aPacket* p = nullptr;
    explicit PacketPtr(aPacket* q = nullptr) : p(q) {}
    ~PacketPtr() {
        if (p) aPacket_Destroy(&p);
    }
    PacketPtr(const PacketPtr&) = delete;
    PacketPtr& operator=(const PacketPtr&) = delete;
    aPacket* operator->() const { return p; }
    explicit operator bool() const { return p != nullptr; }
    Bytes bytes() const { return p ? bytesOf(p) : Bytes{}; }
};

inline PacketPtr makePacket(uint8_t address, const Bytes& data) {
    static const uint8_t none = 0;
    return PacketPtr(
        aPacket_CreateWithData(address, static_cast<uint8_t>(data.size()), data.empty() ? &none : data.data()));
}

// The six sync requests of one resynchronisation start.
inline Bytes syncRequests(int times = 1) {
    Bytes b;
    for (int i = 0; i < 6 * times; ++i) b.insert(b.end(), {0xAD, 0x00});
    return b;
}

// Counts the occurrences of pattern in bytes at even packet boundaries of a stream of 2-byte packets.
inline size_t countPairs(const Bytes& b, uint8_t a0, uint8_t a1) {
    size_t n = 0;
    for (size_t i = 0; i + 1 < b.size(); ++i) {
        if (b[i] == a0 && b[i + 1] == a1) ++n;
    }
    return n;
}

} // namespace linktest

#endif
