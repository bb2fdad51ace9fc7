// Internal thread wrapper. A thread that does not end within the grace period
// is detached, never cancelled or killed: a cancelled thread could die holding a
// lock or half-way through the allocator. The thread and the handle share the
// state record, so a detached thread can still finish and touch it safely.
#include "common/core/core_internal.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <new>

#include "platform/thread.h"

using namespace orvex;

namespace {

constexpr uint32_t kThreadCheck = 0x7EAD7EAD;
constexpr uint32_t kJoinGraceMs = 5000;

// The grace aThread_Destroy gives a thread; written by tests through core::setJoinGraceForTest.
std::atomic<uint32_t> sJoinGraceMs{kJoinGraceMs};

struct sThreadState {
    aThreadProc proc = nullptr;        // set before the thread starts, then constant
    void* arg = nullptr;               // set before the thread starts, then constant
    std::atomic<uint32_t> threadId{0}; // written by the thread on entry
    std::mutex doneMutex;              // guards done and exitCode
    std::condition_variable doneCv;    // signalled once when proc has returned
    bool done = false;                 // guarded by doneMutex
    uint32_t exitCode = 0;             // guarded by doneMutex
};

void* sEntry(void* raw) {
    // Our own reference: keeps the state alive even if the handle is gone.
    std::unique_ptr<std::shared_ptr<sThreadState>> holder(static_cast<std::shared_ptr<sThreadState>*>(raw));
    std::shared_ptr<sThreadState> state = std::move(*holder);
    holder.reset();
    state->threadId.store(plat::threadId(), std::memory_order_relaxed);
    const uint32_t code = state->proc(state->arg);
    {
        std::lock_guard<std::mutex> lock(state->doneMutex);
        state->done = true;
        state->exitCode = code;
    }
    state->doneCv.notify_all();
    return nullptr;
}

} // namespace

struct aThread {
    uint32_t check = kThreadCheck;       // cleared on destroy
    plat::Thread handle = 0;             // set at creation; used by the destroying thread only
    std::shared_ptr<sThreadState> state; // shared with the running thread
};

aThread* aThread_Create(aThreadProc proc, void* arg) {
    if (!proc) return nullptr;
    return core::guarded<aThread*>(nullptr, [&]() -> aThread* {
        std::unique_ptr<aThread> t(new aThread);
        t->state = std::make_shared<sThreadState>();
        t->state->proc = proc;
        t->state->arg = arg;
        auto* ref = new std::shared_ptr<sThreadState>(t->state);
        if (plat::threadStart(sEntry, ref, &t->handle) != aErrNone) {
            delete ref;
            return nullptr;
        }
        return t.release();
    });
}

aErr aThread_Destroy(aThread** thread) {
    if (!thread || !*thread || (*thread)->check != kThreadCheck) return aErrParam;
    aThread* t = *thread;
    *thread = nullptr;
    t->check = 0;
    bool ended;
    if (t->state->threadId.load(std::memory_order_relaxed) == plat::threadId()) {
        ended = false; // a thread cannot wait for itself
    } else {
        std::unique_lock<std::mutex> lock(t->state->doneMutex);
        const auto grace = std::chrono::milliseconds(sJoinGraceMs.load(std::memory_order_relaxed));
        ended = t->state->doneCv.wait_for(lock, grace, [&] { return t->state->done; });
    }
    if (ended) {
        plat::threadJoin(t->handle);
    } else {
        plat::threadDetach(t->handle);
    }
    delete t;
    return aErrNone;
}

void orvex::core::setJoinGraceForTest(uint32_t ms) {
    sJoinGraceMs.store(ms == 0 ? kJoinGraceMs : ms, std::memory_order_relaxed);
}
