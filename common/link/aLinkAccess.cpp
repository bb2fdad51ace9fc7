// What callers do with a link once it exists: put packets to send, take or
// await received ones, install the user filter, switch pooled writes, and keep
// a packet log of the traffic. Every function holds its reference to the link
// for its whole length (see aLink_internal.h).
#include <cstdio>

#include "common/link/link_internal.h"
#include "aTime.h"

using namespace orvex;

namespace {

uint8_t sAcceptAll(const aPacket*, const void*) {
    return 1;
}

} // namespace

// ---- helpers shared with the pipes and the registry ---------------------------

void orvex::link::sLogPacket(aLink* link, uint8_t direction, const aPacket* packet) {
    if (!link->packetLog.load(std::memory_order_acquire)) return;
    const aMutex sema = link->logSema.load(std::memory_order_acquire);
    if (!sema) return;
    uint8_t bytes[aMAX_PACKET_BYTES];
    uint64_t n = 0;
    if (aPacket_GetBytes(packet, bytes, sizeof bytes, &n) != aErrNone) return;
    aMutex_Lock(sema);
    if (aPacketLog* log = link->packetLog.load(std::memory_order_acquire)) {
        aPacketLog_Put(log, direction, static_cast<uint32_t>(n), bytes);
    }
    aMutex_Unlock(sema);
}

void orvex::link::sDestroyPacketLog(aLink* link) {
    std::lock_guard<std::mutex> cfg(link->configLock);
    const aMutex sema = link->logSema.load();
    if (sema) aMutex_Lock(sema);
    aPacketLog* log = link->packetLog.exchange(nullptr);
    if (log) aPacketLog_Destroy(&log);
    if (sema) aMutex_Unlock(sema);
    link->logSize = 0;
}

void orvex::link::sClearUserFilter(aLink* link) {
    if (!link->userFilterSema) return;
    aMutex_Lock(link->userFilterSema);
    link->userFilter = nullptr;
    link->userFilterRef = nullptr;
    link->hasUserFilter = false;
    aMutex_Unlock(link->userFilterSema);
}

// ---- sending and receiving ----------------------------------------------------

aErr aLink_PutPacket(uint32_t id, const aPacket* packet) {
    link::linkRef link = link::sLookupLinkByID(id);
    if (!link) return aErrParam;
    // When nothing is queued the caller's own thread writes the packet: one thread handoff less.
    if (link::sWriteNow(link.get(), packet)) return aErrNone;
    return aPacketFifo_Put(link->outFifo.load(), packet);
}

aPacket* aLink_GetPacket(uint32_t id) {
    link::linkRef link = link::sLookupLinkByID(id);
    if (!link) return nullptr;
    return aPacketFifo_Get(link->inFifo.load());
}

aPacket* aLink_GetFirst(uint32_t id, aPacketFilter filter, const void* ref) {
    link::linkRef link = link::sLookupLinkByID(id);
    if (!link || !filter) return nullptr;
    return aPacketFifo_GetFirst(link->inFifo.load(), filter, ref);
}

aPacket* aLink_AwaitPacket(uint32_t id, uint32_t timeout) {
    link::linkRef link = link::sLookupLinkByID(id);
    if (!link) return nullptr;
    return aPacketFifo_Await(link->inFifo.load(), timeout);
}

aPacket* aLink_AwaitFirst(uint32_t id, aPacketFilter filter, const void* ref, uint32_t timeout) {
    link::linkRef link = link::sLookupLinkByID(id);
    if (!link || !filter) return nullptr;
    const uint32_t start = aTime_GetMSTicks();
    if (!link->running) return nullptr;
    aPacket* found = nullptr;
    uint32_t elapsed = 0; // ticks compared by difference, so the counter's wrap does not end the wait early
    bool readForSelf = true;
    while (!found && link->state == kLinkStatusRunning && elapsed < timeout) {
        // The queue is read again each time: a reset or stop replaces or destroys it, which ends the inner wait.
        const uint64_t fifo = link->inFifo.load();
        bool waitOn = true;
        if (readForSelf) {
            // Once per call: what gives the stream back to the reader is not over at once.
            readForSelf = false;
            found = link::sAwaitDirect(link.get(), fifo, filter, ref, timeout - elapsed, &waitOn);
            elapsed = aTime_GetMSTicks() - start;
        }
        if (!found && waitOn && elapsed < timeout) found = aPacketFifo_AwaitFirst(fifo, filter, ref, timeout - elapsed);
        elapsed = aTime_GetMSTicks() - start;
        if (!link->running) break;
        // An early null from a queue that was not replaced means it is gone: waiting on it again would spin.
        if (!found && elapsed < timeout && link->inFifo.load() == fifo) break;
    }
    return found;
}

uint64_t aLink_DrainPackets(uint32_t id, aPacketFilter filter, const void* ref) {
    link::linkRef link = link::sLookupLinkByID(id);
    if (!link || !filter) return 0;
    return aPacketFifo_DrainPackets(link->inFifo.load(), filter, ref);
}

// ---- settings -------------------------------------------------------------------

aErr aLink_InstallUserPacketFilter(uint32_t id, aPacketFilter filter, const void* ref) {
    link::linkRef link = link::sLookupLinkByID(id);
    if (!link || !link->userFilterSema) return aErrParam;
    aMutex_Lock(link->userFilterSema);
    link->userFilter = filter;
    link->userFilterRef = filter ? ref : nullptr;
    link->hasUserFilter = filter != nullptr;
    aMutex_Unlock(link->userFilterSema);
    return aErrNone;
}

aErr aLink_EnablePooledPackets(uint32_t id, bool enable) {
    link::linkRef link = link::sLookupLinkByID(id);
    if (!link) return aErrParam;
    link->pooledPackets = enable;
    return aErrNone;
}

// ---- packet log -----------------------------------------------------------------

aErr aLink_PacketDebug_SetLogSize(uint32_t id, int32_t size) {
    link::linkRef link = link::sLookupLinkByID(id);
    if (!link) return aErrParam;
    if (size > static_cast<int32_t>(kLinkLogMaxSize)) return aErrParam;
    std::lock_guard<std::mutex> cfg(link->configLock);
    if (link->packetLog.load()) return aErrBusy;
    link->logSize = size < 0 ? 0 : static_cast<uint32_t>(size);
    return aErrNone;
}

aErr aLink_PacketDebug_Enable(uint32_t id) {
    link::linkRef link = link::sLookupLinkByID(id);
    if (!link) return aErrParam;
    std::lock_guard<std::mutex> cfg(link->configLock);
    if (link->logSize == 0) link->logSize = kLinkLogDefaultSize;
    aPacketLog* log = link->packetLog.load();
    if (!log) {
        log = aPacketLog_Create(link->logSize);
        if (!log) return aErrResource;
        if (!link->logSema.load()) {
            char name[64];
            snprintf(name, sizeof name, "LOG_SEMA_%p", static_cast<void*>(link.get()));
            const aMutex sema = aMutex_Create(name);
            if (!sema) {
                aPacketLog_Destroy(&log);
                return aErrResource;
            }
            link->logSema.store(sema, std::memory_order_release);
        }
        link->packetLog.store(log, std::memory_order_release); // published after its lock exists
    }
    const aMutex sema = link->logSema.load();
    aMutex_Lock(sema);
    log->enabled = 1;
    aMutex_Unlock(sema);
    return aErrNone;
}

aErr aLink_PacketDebug_Disable(uint32_t id) {
    link::linkRef link = link::sLookupLinkByID(id);
    if (!link) return aErrParam;
    std::lock_guard<std::mutex> cfg(link->configLock);
    aPacketLog* log = link->packetLog.load();
    if (!log) return aErrNotReady;
    const aMutex sema = link->logSema.load();
    aMutex_Lock(sema);
    log->enabled = 0;
    aMutex_Unlock(sema);
    return aErrNone;
}

namespace {

// Runs op on the id's packet log holding logSema: aErrParam for an unknown id,
// aErrNotReady when the link keeps no log.
template <typename Op>
aErr sWithPacketLog(uint32_t id, Op op) {
    link::linkRef link = link::sLookupLinkByID(id);
    if (!link) return aErrParam;
    if (!link->packetLog.load(std::memory_order_acquire)) return aErrNotReady;
    const aMutex sema = link->logSema.load(std::memory_order_acquire);
    aMutex_Lock(sema);
    aPacketLog* log = link->packetLog.load();
    const aErr r = log ? op(log) : aErrNotReady;
    aMutex_Unlock(sema);
    return r;
}

} // namespace

aErr aLink_PacketDebug_Write(uint32_t id, uint32_t direction, uint32_t length, const uint8_t* data) {
    return sWithPacketLog(
        id, [&](aPacketLog* log) { return aPacketLog_Put(log, static_cast<uint8_t>(direction), length, data); });
}

aErr aLink_PacketDebug_Read(uint32_t id, uint32_t* direction, uint32_t* length, uint8_t* buffer) {
    return sWithPacketLog(id, [&](aPacketLog* log) { return aPacketLog_Get(log, direction, length, buffer); });
}

uint64_t orvex::link::sDrainAll(uint64_t fifo) {
    return aPacketFifo_DrainPackets(fifo, sAcceptAll, nullptr);
}
