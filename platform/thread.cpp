/*
 * Puts threads, monotonic time, sleeping and recursive locks on pthreads and the Linux clocks.
 * Thread handles pass to the caller as plain integers, to be joined or detached once; a lock is a
 * heap object that lives from recMutexCreate to recMutexDestroy. The pthread functions return
 * their error number instead of setting errno, so that return value is what goes to fromErrno.
 */
#include "platform/thread.h"

#include <pthread.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>
#include <new>

#include "platform/error.h"

using namespace orvex;

static_assert(sizeof(pthread_t) <= sizeof(plat::Thread), "pthread_t must fit in a plat::Thread");

struct plat::RecMutex {
    pthread_mutex_t mutex;
};

aErr orvex::plat::threadStart(plat::ThreadEntry entry, void* arg, plat::Thread* thread) {
    if (!entry || !thread) return aErrParam;
    pthread_t t;
    // The new thread may run before *thread is written, so entry must not count on finding its own
    // handle there.
    const int rc = pthread_create(&t, nullptr, entry, arg);
    if (rc != 0) return plat::fromErrno(rc);
    *thread = static_cast<plat::Thread>(t);
    return aErrNone;
}

aErr orvex::plat::threadJoin(plat::Thread thread) {
    const pthread_t t = static_cast<pthread_t>(thread);
    if (pthread_equal(t, pthread_self())) return aErrParam;
    return plat::fromErrno(pthread_join(t, nullptr));
}

aErr orvex::plat::threadDetach(plat::Thread thread) {
    return plat::fromErrno(pthread_detach(static_cast<pthread_t>(thread)));
}

uint32_t orvex::plat::threadId(void) {
    static thread_local uint32_t tid = 0;
    // 0 marks an id not fetched yet, so a thread makes the system call once.
    if (tid == 0) tid = static_cast<uint32_t>(syscall(SYS_gettid));
    return tid;
}

uint64_t orvex::plat::counterFrequency(void) {
    timespec res;
    // The clock is only probed; its resolution is not used, because counter builds nanoseconds
    // itself: 2 s and 5 ns give 2000000005.
    if (clock_getres(CLOCK_MONOTONIC, &res) != 0) return 0;
    return 1000000000ull;
}

uint64_t orvex::plat::counter(void) {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<uint64_t>(ts.tv_sec) * 1000000000ull + static_cast<uint64_t>(ts.tv_nsec);
}

uint64_t orvex::plat::tickCountMS(void) {
    timespec ts;
    if (clock_gettime(CLOCK_MONOTONIC_COARSE, &ts) != 0) return 0;
    return static_cast<uint64_t>(ts.tv_sec) * 1000ull + static_cast<uint64_t>(ts.tv_nsec) / 1000000ull;
}

void orvex::plat::sleepMS(uint32_t ms) {
    if (ms == 0) return;
    // An absolute deadline keeps the total right when a signal interrupts the
    // sleep. Linux high-resolution timers already give millisecond granularity,
    // so there is no timer-resolution request to make here.
    timespec deadline;
    clock_gettime(CLOCK_MONOTONIC, &deadline);
    deadline.tv_sec += static_cast<time_t>(ms / 1000);
    deadline.tv_nsec += static_cast<long>(ms % 1000) * 1000000L;
    // clock_nanosleep refuses a tv_nsec of a full second, and the loop below would then end at
    // once. 1500 ms from 10.7 s gives 11 s and 1200000000 ns, carried to 12.2 s; both parts were
    // below a second, so one carry is enough.
    if (deadline.tv_nsec >= 1000000000L) {
        deadline.tv_sec += 1;
        deadline.tv_nsec -= 1000000000L;
    }
    while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &deadline, nullptr) == EINTR) {}
}

plat::RecMutex* orvex::plat::recMutexCreate(void) {
    plat::RecMutex* m = new (std::nothrow) plat::RecMutex;
    if (!m) return nullptr;
    pthread_mutexattr_t attr;
    if (pthread_mutexattr_init(&attr) != 0) {
        delete m;
        return nullptr;
    }
    pthread_mutexattr_settype(&attr, PTHREAD_MUTEX_RECURSIVE);
    const int rc = pthread_mutex_init(&m->mutex, &attr);
    // An initialized mutex no longer needs its attributes, so they are released on success and
    // failure alike.
    pthread_mutexattr_destroy(&attr);
    if (rc != 0) {
        delete m;
        return nullptr;
    }
    return m;
}

void orvex::plat::recMutexDestroy(plat::RecMutex* mutex) {
    if (!mutex) return;
    pthread_mutex_destroy(&mutex->mutex);
    delete mutex;
}

aErr orvex::plat::recMutexLock(plat::RecMutex* mutex) {
    if (!mutex) return aErrParam;
    return plat::fromErrno(pthread_mutex_lock(&mutex->mutex));
}

aErr orvex::plat::recMutexTryLock(plat::RecMutex* mutex) {
    if (!mutex) return aErrParam;
    // The holder succeeds here too and goes one level deeper, which takes one more unlock.
    return plat::fromErrno(pthread_mutex_trylock(&mutex->mutex));
}

aErr orvex::plat::recMutexUnlock(plat::RecMutex* mutex) {
    if (!mutex) return aErrParam;
    return plat::fromErrno(pthread_mutex_unlock(&mutex->mutex));
}
