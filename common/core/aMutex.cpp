// Re-entrant named locks. The handle is the record's address.
#include "aMutex.h"

#include <atomic>
#include <cstring>
#include <new>

#include "platform/thread.h"

using namespace orvex;

namespace {

constexpr uint32_t kMutexCheck = 0x4D555458; // tells a live record from a freed or foreign one
constexpr size_t kMaxName = 255;

struct sMutex {
    uint32_t check = kMutexCheck;   // cleared on destroy
    plat::RecMutex* lock = nullptr; // set at creation, freed on destroy
    std::atomic<uint32_t> owner{0}; // thread id of the holder, 0 when free; written by the holder only
    uint32_t depth = 0;             // lock levels of the holder; guarded by lock
    char name[kMaxName + 1] = {};   // constant after creation
};

sMutex* sRecord(aMutex handle) {
    sMutex* m = reinterpret_cast<sMutex*>(handle);
    if (!m || m->check != kMutexCheck) return nullptr;
    return m;
}

void sTookLock(sMutex* m) {
    if (m->depth++ == 0) m->owner.store(plat::threadId(), std::memory_order_relaxed);
}

} // namespace

aMutex aMutex_Create(const char* name) {
    size_t len = 0;
    if (name) {
        len = strnlen(name, kMaxName + 1);
        if (len > kMaxName) return 0;
    }
    sMutex* m = new (std::nothrow) sMutex;
    if (!m) return 0;
    m->lock = plat::recMutexCreate();
    if (!m->lock) {
        delete m;
        return 0;
    }
    if (len) memcpy(m->name, name, len);
    m->name[len] = '\0';
    return reinterpret_cast<aMutex>(m);
}

aErr aMutex_Destroy(aMutex* mutex) {
    if (!mutex) return aErrParam;
    sMutex* m = sRecord(*mutex);
    if (!m) return aErrParam;
    // Taking it proves nobody else holds it; then every level we hold is released.
    if (plat::recMutexTryLock(m->lock) != aErrNone) return aErrBusy;
    const uint32_t levels = m->depth + 1;
    m->depth = 0;
    m->owner.store(0, std::memory_order_relaxed);
    for (uint32_t i = 0; i < levels; ++i) plat::recMutexUnlock(m->lock);
    plat::recMutexDestroy(m->lock);
    m->check = 0;
    delete m;
    *mutex = 0;
    return aErrNone;
}

const char* aMutex_Identifier(aMutex mutex) {
    sMutex* m = sRecord(mutex);
    return m ? m->name : "";
}

aErr aMutex_Lock(aMutex mutex) {
    sMutex* m = sRecord(mutex);
    if (!m) return aErrParam;
    const aErr err = plat::recMutexLock(m->lock);
    if (err != aErrNone) return err;
    sTookLock(m);
    return aErrNone;
}

aErr aMutex_TryLock(aMutex mutex) {
    sMutex* m = sRecord(mutex);
    if (!m) return aErrParam;
    const aErr err = plat::recMutexTryLock(m->lock);
    if (err != aErrNone) return err;
    sTookLock(m);
    return aErrNone;
}

aErr aMutex_Unlock(aMutex mutex) {
    sMutex* m = sRecord(mutex);
    if (!m) return aErrParam;
    // A thread that does not hold the lock must not touch depth or the lock.
    if (m->owner.load(std::memory_order_relaxed) != plat::threadId()) return aErrPermission;
    if (--m->depth == 0) m->owner.store(0, std::memory_order_relaxed);
    return plat::recMutexUnlock(m->lock);
}
