// The link to a USB-attached module: made on the USB stream, shared by
// serial number, and brought in step with the module before it is handed out.
#include "aStreamUSB.h"
#include "aTime.h"
#include "common/link/link_internal.h"

using namespace orvex;

namespace {

// After the forced resynchronisation: the module still answers the sync
// requests that went out before it was in step; this long is given for those
// answers to arrive before the in-queue is emptied.
constexpr uint32_t kSyncAnswerSettleMs = 100;

uint8_t sAcceptAll(const aPacket*, const void*) {
    return 1;
}

} // namespace

uint32_t aLink_CreateUSB(uint32_t serialNumber) {
    if (link::linkEntryRef existing = link::sLookupEntryByIdent(serialNumber, kLinkTypeUSB)) {
        // A served module is reached through a client link of its sharing server.
        if (link::sGetServer(existing)) return 0;
        link::sChangeUseCount(existing, 1);
        return existing->id;
    }
    uint32_t id = link::sCreate(serialNumber, 0, kLinkTypeUSB);
    if (id == 0) return 0;
    link::linkEntryRef entry = link::sLookupEntryByID(id);
    aStream* stream = nullptr;
    if (!entry || aStream_CreateUSB(serialNumber, &stream) != aErrNone) {
        aLink_Destroy(&id);
        return 0;
    }
    if (aLink_Init(id, stream) != id) {
        if (entry->link.stream != stream) aStream_Destroy(&stream);
        aLink_Destroy(&id); // the record holds the stream now and releases it
        return 0;
    }
    link::sChangeUseCount(entry, 1);
    if (aLink_Start(id) != aErrNone) {
        aLink_Destroy(&id);
        return 0;
    }
    const bool inStep = aLink_Sync(id);
    // Whatever the module answered to the sync requests is not the caller's.
    aPacketFifo_DrainPackets(entry->link.outFifo.load(), sAcceptAll, nullptr);
    aTime_MSSleep(kSyncAnswerSettleMs);
    aPacketFifo_DrainPackets(entry->link.inFifo.load(), sAcceptAll, nullptr);
    if (!inStep) {
        aLink_Destroy(&id);
        return 0;
    }
    return id;
}
