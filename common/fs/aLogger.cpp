// The background logger. Disabling waits for the thread itself (not only for
// aThread_Destroy's bounded wait): the thread reads the record until its last
// line-writer call returns, so the record may be freed only after that.
#include "aLogger.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <new>

#include "common/core/core_internal.h"
#include "platform/thread.h"

using namespace orvex;

namespace {

constexpr uint16_t kLoggerCheck = 0xDEED;
constexpr auto kWaitSlice = std::chrono::milliseconds(1000);

} // namespace

// The check word comes first so that it is the only field read from a record that is not a logger.
struct aLogger {
    uint16_t check = kLoggerCheck;      // 0xDEED while valid; written by the owner only when no thread runs
    uint32_t id = 0;                    // constant after creation
    aLoggerLineWriter writer = nullptr; // constant after creation
    aFile* file = nullptr;              // opened at creation, closed at destroy; used by the logger thread
    aThread* thread = nullptr;          // the owner's thread only
    std::atomic<bool> enabled{false};   // written by the owner (and by the writer to stop); read by the thread
    std::atomic<uint32_t> threadTid{0}; // kernel id of the running logger thread, 0 when none
    std::mutex doneMutex;               // guards done
    std::condition_variable doneCv;     // signalled when the thread has left its loop
    bool done = true;                   // guarded by doneMutex: no thread is inside the loop
};

namespace {

bool sValid(const aLogger* logger) {
    return logger != nullptr && logger->check == kLoggerCheck;
}

bool sOnLoggerThread(const aLogger* logger) {
    const uint32_t tid = logger->threadTid.load();
    return tid != 0 && tid == plat::threadId();
}

uint32_t sLoggerThread(void* arg) {
    aLogger* logger = static_cast<aLogger*>(arg);
    logger->threadTid.store(plat::threadId());
    while (logger->check == kLoggerCheck && logger->enabled.load()) logger->writer(logger->file, logger->id);
    logger->threadTid.store(0); // from here on no writer call can be on this thread
    // Signalled under the lock: the owner cannot see done, and free the record,
    // before this thread has let go of it.
    std::lock_guard<std::mutex> lock(logger->doneMutex);
    logger->done = true;
    logger->doneCv.notify_all();
    return 0;
}

// Waits, in slices, for as long as the thread keeps running, then releases its handle.
aErr sReap(aLogger* logger) {
    if (logger->thread == nullptr) return aErrNone;
    {
        std::unique_lock<std::mutex> lock(logger->doneMutex);
        while (!logger->done) logger->doneCv.wait_for(lock, kWaitSlice);
    }
    aThread_Destroy(&logger->thread);
    logger->thread = nullptr;
    logger->threadTid.store(0);
    return aErrNone;
}

} // namespace

aLogger* aLogger_Create(uint32_t id, aLoggerLineWriter writer, const char* path) {
    if (writer == nullptr) return nullptr;
    aLogger* logger = new (std::nothrow) aLogger;
    if (logger == nullptr) return nullptr;
    logger->id = id;
    logger->writer = writer;
    logger->file = aFile_Open(path, kFileModeAppend);
    if (logger->file == nullptr) {
        delete logger;
        return nullptr;
    }
    return logger;
}

aErr aLogger_Enable(aLogger* logger) {
    if (!sValid(logger)) return aErrParam;
    if (logger->enabled.load()) return aErrNone;
    if (sOnLoggerThread(logger)) return aErrBusy;
    sReap(logger); // a thread the writer asked to stop may still be finishing
    {
        std::lock_guard<std::mutex> lock(logger->doneMutex);
        logger->done = false;
    }
    logger->enabled.store(true);
    logger->thread = aThread_Create(sLoggerThread, logger);
    if (logger->thread == nullptr) {
        logger->enabled.store(false);
        std::lock_guard<std::mutex> lock(logger->doneMutex);
        logger->done = true;
        return aErrResource;
    }
    return aErrNone;
}

aErr aLogger_Disable(aLogger* logger) {
    if (!sValid(logger)) return aErrParam;
    logger->enabled.store(false);
    // The writer stopping its own logger cannot wait for itself; the loop ends when it returns.
    if (sOnLoggerThread(logger)) return aErrNone;
    return sReap(logger);
}

aErr aLogger_Destroy(aLogger** logger) {
    if (logger == nullptr || !sValid(*logger)) return aErrNone;
    aLogger* l = *logger;
    if (sOnLoggerThread(l)) return aErrBusy;
    const aErr result = aLogger_Disable(l);
    aFile_Close(&l->file);
    l->check = 0;
    delete l;
    *logger = nullptr;
    return result;
}
