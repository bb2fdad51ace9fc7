// The pipe stream: a growing in-memory ring (the stream buffer) that one
// thread may fill while another drains it, with a wait that a writer ends.
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <memory>
#include <mutex>
#include <new>

#include "aMutex.h"
#include "aStream.h"
#include "common/core/core_internal.h"
#include "common/stream/stream_internal.h"

using namespace orvex;

namespace {

constexpr size_t kBufferIncrement = 512;

// What a waiting reader sleeps on. Kept apart from the re-entrant buffer
// mutex (a condition variable cannot release a re-entrant lock fully) and
// shared, so a reader still blocked when the buffer goes away wakes safely.
struct sPipeSignal {
    std::mutex lock;
    std::condition_variable wake;
    uint64_t writes = 0; // guarded by lock; bumped after every put and write
    bool closed = false; // guarded by lock; set when the buffer is deleted
    int waiters = 0;     // guarded by lock; readers blocked in the wait
};

struct sStreamBuffer {
    uint32_t live = stream::kStreamBufferLive; // written at creation and deletion only
    size_t head = 0;                           // guarded by mutex
    size_t count = 0;                          // guarded by mutex
    size_t increment = kBufferIncrement;
    size_t capacity = 0; // guarded by mutex
    aErr emptyResult = aErrNotReady;
    uint8_t* data = nullptr;             // guarded by mutex
    aMutex mutex = 0;                    // created with the buffer, constant after
    bool flushing = false;               // guarded by mutex; refuses re-entry from a flush's destination
    std::shared_ptr<sPipeSignal> signal; // set at creation, constant after
};

aErr sPipeGet(uint8_t* byte, void* ref);

// The buffer of a live pipe stream, or null.
sStreamBuffer* sBufferOf(aStream* pipe) {
    if (!stream::isLive(pipe) || pipe->getProc != sPipeGet) return nullptr;
    sStreamBuffer* b = static_cast<sStreamBuffer*>(pipe->procRef);
    if (!b || b->live != stream::kStreamBufferLive) return nullptr;
    return b;
}

class sLocked {
  public:
    explicit sLocked(sStreamBuffer* b) : mB(b) { aMutex_Lock(b->mutex); }
    ~sLocked() { aMutex_Unlock(mB->mutex); }
    sLocked(const sLocked&) = delete;
    sLocked& operator=(const sLocked&) = delete;

  private:
    sStreamBuffer* mB;
};

void sNotify(sStreamBuffer* b) {
    {
        std::lock_guard<std::mutex> g(b->signal->lock);
        ++b->signal->writes;
    }
    b->signal->wake.notify_all();
}

// Moves wrapped bytes to a fresh storage of the same size so they start at 0.
aErr sMakeContiguous(sStreamBuffer* b) {
    if (b->count == 0) {
        b->head = 0;
        return aErrNone;
    }
    if (b->head + b->count <= b->capacity) return aErrNone;
    uint8_t* fresh = new (std::nothrow) uint8_t[b->capacity];
    if (!fresh) return aErrMemory;
    const size_t first = b->capacity - b->head;
    std::memcpy(fresh, b->data + b->head, first);
    std::memcpy(fresh + first, b->data, b->count - first);
    delete[] b->data;
    b->data = fresh;
    b->head = 0;
    return aErrNone;
}

// New storage of the given size holding the held bytes, oldest first, from 0.
// The old storage is handed to the caller to free, as the bytes being added
// may come from it (a pointer from aStreamBuffer_Get written back).
aErr sGrow(sStreamBuffer* b, size_t capacity, std::unique_ptr<uint8_t[]>& old) {
    uint8_t* fresh = new (std::nothrow) uint8_t[capacity];
    if (!fresh) return aErrMemory;
    const size_t first = b->capacity - b->head < b->count ? b->capacity - b->head : b->count;
    if (first) std::memcpy(fresh, b->data + b->head, first);
    if (b->count > first) std::memcpy(fresh + first, b->data, b->count - first);
    old.reset(b->data);
    b->data = fresh;
    b->capacity = capacity;
    b->head = 0;
    return aErrNone;
}

aErr sPipeGet(uint8_t* byte, void* ref) {
    sStreamBuffer* b = static_cast<sStreamBuffer*>(ref);
    if (!byte || !b || b->live != stream::kStreamBufferLive) return aErrParam;
    sLocked g(b);
    if (b->flushing) return aErrBusy;
    if (b->count == 0) return b->emptyResult;
    *byte = b->data[b->head];
    if (++b->head == b->capacity) b->head = 0;
    --b->count;
    return aErrNone;
}

aErr sPipePut(const uint8_t* byte, void* ref) {
    sStreamBuffer* b = static_cast<sStreamBuffer*>(ref);
    if (!byte || !b || b->live != stream::kStreamBufferLive) return aErrParam;
    {
        sLocked g(b);
        if (b->flushing) return aErrBusy;
        const uint8_t value = *byte; // taken before the storage may move
        if (b->count + 1 > b->capacity) {
            if (b->capacity > SIZE_MAX - b->increment) return aErrMemory;
            std::unique_ptr<uint8_t[]> old;
            aErr err = sGrow(b, b->capacity + b->increment, old);
            if (err != aErrNone) return err;
        }
        b->data[(b->head + b->count) % b->capacity] = value;
        ++b->count;
    }
    sNotify(b);
    return aErrNone;
}

aErr sPipeWrite(const uint8_t* data, size_t n, void* ref) {
    sStreamBuffer* b = static_cast<sStreamBuffer*>(ref);
    if (!data || !b || b->live != stream::kStreamBufferLive) return aErrParam;
    if (n == 0) return aErrNone;
    {
        sLocked g(b);
        if (b->flushing) return aErrBusy;
        if (b->count == 0) b->head = 0;
        if (n > SIZE_MAX - b->count) return aErrMemory;
        if (b->count + n <= b->capacity) {
            size_t at = (b->head + b->count) % b->capacity;
            const size_t first = n < b->capacity - at ? n : b->capacity - at;
            std::memcpy(b->data + at, data, first);
            std::memcpy(b->data, data + first, n - first);
        } else {
            if (b->capacity + n > SIZE_MAX - b->increment) return aErrMemory;
            std::unique_ptr<uint8_t[]> old;
            aErr err = sGrow(b, b->increment + b->capacity + n, old);
            if (err != aErrNone) return err;
            std::memcpy(b->data + b->count, data, n);
        }
        b->count += n;
    }
    sNotify(b);
    return aErrNone;
}

aErr sPipeWait(uint32_t timeoutMs, void* ref) {
    sStreamBuffer* b = static_cast<sStreamBuffer*>(ref);
    if (!b || b->live != stream::kStreamBufferLive) return aErrParam;
    // Held for the wait, so a delete meanwhile cannot free what we sleep on.
    std::shared_ptr<sPipeSignal> signal = b->signal;
    std::unique_lock<std::mutex> g(signal->lock);
    const uint64_t seen = signal->writes;
    // A writer bumps writes only after its bytes are in, and cannot bump it
    // between this test and the sleep, so no wake-up is lost.
    {
        sLocked held(b);
        if (b->count > 0) return aErrNone;
    }
    if (timeoutMs == 0) return aErrTimeout;
    ++signal->waiters;
    const bool woken = signal->wake.wait_for(g, std::chrono::milliseconds(timeoutMs),
                                             [&] { return signal->writes != seen || signal->closed; });
    --signal->waiters;
    if (signal->closed) return aErrParam;
    return woken ? aErrNone : aErrTimeout;
}

aErr sPipeDelete(void* ref) {
    sStreamBuffer* b = static_cast<sStreamBuffer*>(ref);
    if (!b || b->live != stream::kStreamBufferLive) return aErrParam;
    {
        std::lock_guard<std::mutex> g(b->signal->lock);
        b->signal->closed = true;
    }
    b->signal->wake.notify_all();
    delete[] b->data;
    b->data = nullptr;
    aMutex_Destroy(&b->mutex);
    b->live = 0;
    delete b;
    return aErrNone;
}

} // namespace

aErr aStream_CreatePipe(aStream** place) {
    if (!place) return aErrResource;
    *place = nullptr;
    sStreamBuffer* b = new (std::nothrow) sStreamBuffer;
    if (!b) return aErrResource;
    b->signal = core::guarded<std::shared_ptr<sPipeSignal>>(nullptr, [] { return std::make_shared<sPipeSignal>(); });
    if (!b->signal) {
        delete b;
        return aErrResource;
    }
    b->mutex = aMutex_Create("aStreamBuffer");
    if (!b->mutex) {
        delete b;
        return aErrResource;
    }
    aStream* s = aStream_Create(sPipeGet, sPipePut, sPipeWrite, sPipeDelete, b);
    if (!s) {
        aMutex_Destroy(&b->mutex);
        delete b;
        return aErrResource;
    }
    aStream_SetWaitProc(s, sPipeWait);
    *place = s;
    return aErrNone;
}

aErr aStreamBuffer_Get(aStream* pipe, size_t* count, uint8_t** data) {
    sStreamBuffer* b = sBufferOf(pipe);
    if (!b) return aErrParam;
    sLocked g(b);
    if (b->flushing) return aErrBusy;
    if (count) *count = b->count;
    if (data) {
        aErr err = sMakeContiguous(b);
        if (err != aErrNone) return err;
        *data = b->data ? b->data + b->head : nullptr;
    }
    return aErrNone;
}

aErr aStreamBuffer_Flush(aStream* pipe, aStream* destination) {
    sStreamBuffer* b = sBufferOf(pipe);
    if (!b || !stream::isLive(destination)) return aErrParam;
    if (!pipe->getProc || !destination->putProc) return aErrMode;
    sLocked g(b);
    if (b->flushing) return aErrBusy;
    if (b->count == 0) {
        b->head = 0;
        return aErrNone;
    }
    aErr err = aErrNone;
    // The destination may lead back into this pipe; while the bytes are being
    // handed over the pipe refuses such calls instead of moving its storage.
    b->flushing = true;
    if (destination->writeProc && b->count >= 2) {
        err = sMakeContiguous(b);
        if (err == aErrNone) err = destination->writeProc(b->data + b->head, b->count, destination->procRef);
    } else {
        for (size_t i = 0; i < b->count && err == aErrNone; ++i) {
            const uint8_t byte = b->data[(b->head + i) % b->capacity];
            err = destination->putProc(&byte, destination->procRef);
        }
    }
    b->flushing = false;
    if (err != aErrNone) return err;
    b->head = 0;
    b->count = 0;
    return aErrNone;
}

aErr aStreamBuffer_Create(size_t increment, aStream** stream) {
    (void)increment;
    (void)stream;
    return aErrResource;
}

int orvex::stream::pipeWaitersForTest(aStream* pipe) {
    sStreamBuffer* b = sBufferOf(pipe);
    if (!b) return -1;
    std::lock_guard<std::mutex> g(b->signal->lock);
    return b->signal->waiters;
}
