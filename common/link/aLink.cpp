// The process-wide link registry and each link's lifecycle: creation on a
// caller's stream, initialisation, start, stop and teardown.
#include <chrono>
#include <cstdio>
#include <list>
#include <mutex>
#include <new>

#include "common/link/link_internal.h"
#include "common/stream/stream_internal.h"
#include "aTime.h"

using namespace orvex;

namespace {

// Starts at 1; ids are never reused. Guarded by the registry mutex.
uint32_t sNextId = 1;

// Entries, newest first. Guarded by the registry mutex.
std::list<link::linkEntryRef>& sEntries() {
    static std::list<link::linkEntryRef>* entries =
        new std::list<link::linkEntryRef>; // never freed: links may outlive statics
    return *entries;
}

// The registry mutex "aLink_Managed", made once on first use (thread-safe static initialisation).
aMutex sRegistryMutex() {
    static const aMutex mutex = aMutex_Create("aLink_Managed");
    return mutex;
}

// Stands in for "aLink_Managed" should that mutex not have been made (only
// when the process's very first allocation failed): the registry is never
// used unlocked. A std::recursive_mutex cannot fail to be made.
std::recursive_mutex& sRegistryFallback() {
    static std::recursive_mutex fallback; // made without allocating
    return fallback;
}

// Holds the registry mutex, or its stand-in, for one scope.
class sRegistryLock {
  public:
    sRegistryLock() : m_(sRegistryMutex()) {
        // Which of the two is decided once per process, so every holder takes the same one.
        if (m_) {
            aMutex_Lock(m_);
        } else {
            sRegistryFallback().lock();
        }
    }
    ~sRegistryLock() {
        if (m_) {
            aMutex_Unlock(m_);
        } else {
            sRegistryFallback().unlock();
        }
    }
    sRegistryLock(const sRegistryLock&) = delete;
    sRegistryLock& operator=(const sRegistryLock&) = delete;

  private:
    aMutex m_;
};

constexpr int kStartTests = 200;
constexpr uint32_t kStartTestMs = 10;

// Decrements use_count and, when it reaches 0 or below, unlinks the entry in the
// same step, so two racing destroys cannot both tear the link down. True when
// this caller must tear it down.
bool sReleaseHold(const link::linkEntryRef& entry) {
    sRegistryLock lock;
    entry->use_count = static_cast<int16_t>(entry->use_count - 1);
    if (entry->use_count > 0) return false;
    auto& list = sEntries();
    for (auto it = list.begin(); it != list.end(); ++it) {
        if (*it == entry) {
            list.erase(it);
            return true;
        }
    }
    return false; // another destroy already took it out
}

// Ends and releases everything of a link that is out of the registry; the result of destroying its out-queue.
aErr sTeardown(const link::linkEntryRef& entry) {
    aLink* link = &entry->link;
    std::lock_guard<std::recursive_mutex> life(link->lifeLock);
    link::sClearUserFilter(link);
    aLink_Stop(link);
    void* server = nullptr;
    void (*serverDestroy)(void*) = nullptr;
    {
        sRegistryLock lock;
        server = entry->server;
        serverDestroy = entry->serverDestroy;
        entry->server = nullptr;
        entry->serverDestroy = nullptr;
    }
    if (server && serverDestroy) serverDestroy(server);
    if (entry->parentId != 0) {
        uint32_t parent = entry->parentId;
        aLink_Destroy(&parent);
    }
    uint64_t in = link->inFifo.exchange(0);
    uint64_t out = link->outFifo.exchange(0);
    if (in) aPacketFifo_Destroy(&in);
    const aErr result = out ? aPacketFifo_Destroy(&out) : aErrNone;
    link::sDestroyPacketLog(link);
    // A stream a late pipe thread may still be inside was left to its run by aLink_Stop.
    if (link->inPacket) aPacket_Destroy(&link->inPacket);
    if (link->stream) aStream_Destroy(&link->stream);
    return result;
}

} // namespace

aLink::~aLink() {
    // Whatever teardown could not release while another holder was inside an
    // operation (locks), or what a link never torn down still holds.
    uint64_t in = inFifo.exchange(0);
    uint64_t out = outFifo.exchange(0);
    if (in) aPacketFifo_Destroy(&in);
    if (out) aPacketFifo_Destroy(&out);
    aPacketLog* log = packetLog.exchange(nullptr);
    if (log) aPacketLog_Destroy(&log);
    if (inPacket) aPacket_Destroy(&inPacket);
    if (stream) aStream_Destroy(&stream);
    aMutex sema = logSema.exchange(0);
    if (sema) aMutex_Destroy(&sema);
    if (userFilterSema) aMutex_Destroy(&userFilterSema);
}

// ---- registry ---------------------------------------------------------------

uint32_t orvex::link::sCreate2(uint32_t ident0, uint32_t ident1, uint32_t ident2, int32_t type) {
    return core::guarded<uint32_t>(0, [&]() -> uint32_t {
        auto entry = std::make_shared<link::linkEntry>();
        entry->ident0 = ident0;
        entry->ident1 = ident1;
        entry->ident2 = ident2;
        entry->type = type;
        entry->link.owner = entry;
        sRegistryLock lock;
        entry->id = sNextId;
        entry->link.id = sNextId;
        sEntries().push_front(entry);
        ++sNextId;
        return entry->id;
    });
}

uint32_t orvex::link::sCreate(uint32_t ident0, uint32_t ident1, int32_t type) {
    return link::sCreate2(ident0, ident1, 0, type);
}

link::linkEntryRef orvex::link::sLookupEntryByID(uint32_t id) {
    if (id == 0) return nullptr;
    sRegistryLock lock;
    for (const auto& e : sEntries()) {
        if (e->id == id) return e;
    }
    return nullptr;
}

link::linkRef orvex::link::sLookupLinkByID(uint32_t id) {
    link::linkEntryRef entry = link::sLookupEntryByID(id);
    if (!entry) return nullptr;
    return link::linkRef(entry, &entry->link);
}

link::linkEntryRef orvex::link::sLookupEntryByIdent(uint32_t ident0, int32_t type) {
    sRegistryLock lock;
    for (const auto& e : sEntries()) {
        if (e->ident0 == ident0 && e->type == type) return e;
    }
    return nullptr;
}

link::linkEntryRef orvex::link::sLookupEntryByIdents(uint32_t ident0, uint32_t ident1, uint32_t ident2) {
    sRegistryLock lock;
    for (const auto& e : sEntries()) {
        if (e->ident0 == ident0 && e->ident1 == ident1 && e->ident2 == ident2) return e;
    }
    return nullptr;
}

int16_t orvex::link::sChangeUseCount(const link::linkEntryRef& entry, int16_t amount) {
    if (!entry) return 0;
    sRegistryLock lock;
    entry->use_count = static_cast<int16_t>(entry->use_count + amount);
    return entry->use_count;
}

link::linkEntryRef orvex::link::sExtractEntry(uint32_t id) {
    sRegistryLock lock;
    auto& list = sEntries();
    for (auto it = list.begin(); it != list.end(); ++it) {
        if ((*it)->id == id) {
            link::linkEntryRef e = *it;
            list.erase(it);
            return e;
        }
    }
    return nullptr;
}

aErr orvex::link::sSetServer(const link::linkEntryRef& entry, void* server, void (*destroy)(void*)) {
    if (!entry) return aErrParam;
    sRegistryLock lock;
    entry->server = server;
    entry->serverDestroy = destroy;
    return aErrNone;
}

void* orvex::link::sGetServer(const link::linkEntryRef& entry) {
    if (!entry) return nullptr;
    sRegistryLock lock;
    return entry->server;
}

// ---- lifecycle --------------------------------------------------------------

uint32_t aLink_Init(uint32_t id, aStream* stream) {
    link::linkRef link = link::sLookupLinkByID(id);
    if (!link) return 0;
    std::lock_guard<std::recursive_mutex> life(link->lifeLock);
    link->id = id;
    link->running = false;
    link->stream = stream;
    link->state = stream ? kLinkStatusStopped : kLinkStatusNoStream;
    link->inPipeThread = nullptr;
    link->outPipeThread = nullptr;
    uint64_t in = aPacketFifo_Create();
    uint64_t out = in ? aPacketFifo_Create() : 0;
    link->inFifo = in;
    link->outFifo = out;
    link->inPipeProc = link::sInPipeProcess;
    link->outPipeProc = link::sOutPipeProcess;
    link->inPipeStarted = false;
    link->outPipeStarted = false;
    if (!link->inPacket) link->inPacket = aPacket_Create();
    if (link->inPacket) aPacket_Reset(link->inPacket);
    {
        std::lock_guard<std::mutex> cfg(link->configLock);
        link->logSize = 0;
    }
    link->pooledPackets = false;
    if (!link->userFilterSema) {
        char name[64];
        snprintf(name, sizeof name, "aLink(%p)->userFilterSema", static_cast<void*>(link.get()));
        link->userFilterSema = aMutex_Create(name);
    }
    link::sClearUserFilter(link.get());
    if (!in || !out || !link->inPacket || !link->userFilterSema) return 0;
    return id;
}

aErr aLink_Start(uint32_t id) {
    link::linkEntryRef entry = link::sLookupEntryByID(id);
    if (!entry) return aErrParam;
    aLink* link = &entry->link;
    {
        std::lock_guard<std::recursive_mutex> life(link->lifeLock);
        if (link->running) return aErrNone;
        std::shared_ptr<link::linkRun> run;
        try {
            run = std::make_shared<link::linkRun>(link, link->stream);
            run->directReads = stream::canTryGet(link->stream);
        } catch (...) {
            return aErrResource;
        }
        // A stop cut the stream's waits short; this run may wait as long as it needs.
        if (link->stream) stream::limitWaits(link->stream, std::chrono::steady_clock::time_point::max());
        link->running = true;
        link->state = kLinkStatusStarting;
        link->inPipeStarted = false;
        link->outPipeStarted = false;
        link->run = run;
        void* inArg = link::sPipeArgument(run, entry);
        link->inPipeThread = inArg ? aThread_Create(link->inPipeProc, inArg) : nullptr;
        if (!link->inPipeThread) {
            link::sReleasePipeArgument(inArg);
            run->inEnded = true;
            run->outEnded = true;
            return aErrResource;
        }
        void* outArg = link::sPipeArgument(run, entry);
        link->outPipeThread = outArg ? aThread_Create(link->outPipeProc, outArg) : nullptr;
        if (!link->outPipeThread) {
            link::sReleasePipeArgument(outArg);
            run->outEnded = true;
            return aErrResource;
        }
    }
    // Started once both threads run, whatever state the reader is in by then: a
    // module that sent garbage at once has the link resynchronising already, and
    // callers that need it running wait for that as they always do.
    bool up = false;
    for (int i = 0; i < kStartTests; ++i) {
        if (link->inPipeStarted && link->outPipeStarted && link->state != kLinkStatusStarting) {
            up = true;
            break;
        }
        aTime_MSSleep(kStartTestMs);
    }
    if (!up) return aErrIndexRange;
    const aErr routed = aLink_ForceRoute(id, 1);
    // From here on callers may write through this run themselves (behind the route packet).
    std::lock_guard<std::recursive_mutex> life(link->lifeLock);
    if (link->running && link->run) {
        std::lock_guard<std::mutex> live(link->liveRunLock);
        link->liveRun = link->run;
    }
    return routed;
}

aErr aLink_Stop(aLink* link) {
    if (!link) return aErrParam;
    std::lock_guard<std::recursive_mutex> life(link->lifeLock);
    const uint32_t st = link->state;
    if (st == kLinkStatusStopping || st == kLinkStatusStopped) return aErrNone;
    link->state = kLinkStatusStopping;
    {
        // Callers queue again; what they queue now is drained with the rest.
        std::lock_guard<std::mutex> live(link->liveRunLock);
        link->liveRun.reset();
    }
    if (!link->inPipeThread && !link->outPipeThread) return aErrNone;
    // Queued on the record, not by id: a link being destroyed is already out of
    // the registry, and its module should still hear that the host left.
    const aErr r = link::sForceRoute(link, 0);
    std::shared_ptr<link::linkRun> run = link->run;
    if (run) {
        // One deadline for everything still to go out, and for every wait of the
        // stream: whatever the peer does, the writer is done by then.
        const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(kStopDrainMs);
        run->drainUntil = std::chrono::duration_cast<std::chrono::nanoseconds>(until.time_since_epoch()).count();
        if (run->stream) stream::limitWaits(run->stream, until);
        run->active = false;
        link::sWakeReader(*run);              // a reader pausing while callers read ends its pause now
        core::fifoKick(link->outFifo.load()); // and a writer waiting for packets looks at the run now
    }
    link->running = false;
    if (link->inPipeThread) aThread_Destroy(&link->inPipeThread);
    if (link->outPipeThread) aThread_Destroy(&link->outPipeThread);
    link->inPipeThread = nullptr;
    link->outPipeThread = nullptr;
    if (run) {
        // A caller reading the stream for itself leaves it within one short wait;
        // only a reader thread that ended can have let go of it.
        const bool readersLeft = run->inEnded && link::sReadersLeft(*run);
        if (!run->inEnded || !run->outEnded || !readersLeft) {
            // A thread outlived its join (stuck in a stream that never returns), or a
            // caller is still reading. Once it is out of any step it cannot touch the
            // link again; the stream it may be inside is its run's from now on, and
            // goes when the run's last holder does.
            std::lock_guard<std::mutex> step(run->stepLock);
            run->superseded = true;
            if (link->stream && link->stream == run->stream) {
                run->ownsStream = true;
                link->stream = nullptr;
            }
        }
        link->run.reset();
    }
    link->inPipeStarted = false;
    link->outPipeStarted = false;
    if (link->inPacket) aPacket_Reset(link->inPacket);
    link->state = kLinkStatusStopped;
    return r;
}

aErr orvex::link::sForceRoute(aLink* link, uint8_t value) {
    if (!link) return aErrParam;
    aPacket* p = aPacket_CreateWithData(kLinkRouteAddress, 1, &value);
    if (!p) return aErrMemory;
    const aErr r = aPacketFifo_Put(link->outFifo.load(), p);
    aPacket_Destroy(&p);
    return r;
}

aErr aLink_ForceRoute(uint32_t id, uint8_t value) {
    link::linkEntryRef entry = link::sLookupEntryByID(id);
    if (!entry) return aErrNotFound;
    return link::sForceRoute(&entry->link, value);
}

// ---- exported ---------------------------------------------------------------

uint32_t aLink_Create(aStream* stream) {
    // Threads on no stream, or on a dead or foreign one, would only spin on read
    // errors: refuse it at once, as every stream operation refuses such a stream.
    if (!stream::isLive(stream)) return 0;
    // Until the link is initialised the stream stays the caller's.
    uint32_t id = link::sCreate(0xFFFFFFFFu, 0, kLinkTypeNone);
    if (id == 0) return 0;
    link::linkEntryRef entry = link::sLookupEntryByID(id);
    if (!entry) return 0;
    if (aLink_Init(id, stream) != id) {
        aLink_Destroy(&id); // the record holds the stream now and releases it
        return 0;
    }
    if (aLink_Start(id) != aErrNone) {
        aLink_Destroy(&id);
        return 0;
    }
    link::sChangeUseCount(entry, 1);
    return id;
}

aErr aLink_Destroy(uint32_t* id) {
    if (!id) return aErrParam;
    link::linkEntryRef entry = link::sLookupEntryByID(*id);
    *id = 0;
    if (!entry) return aErrParam;
    if (!sReleaseHold(entry)) return aErrNone;
    return sTeardown(entry);
}

linkStatus aLink_GetStatus(uint32_t id) {
    link::linkRef link = link::sLookupLinkByID(id);
    if (!link) return kLinkStatusNoStream;
    return link->state.load();
}
