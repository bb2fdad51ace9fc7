// Drives the link reader's packet assembly and resynchronisation with
// arbitrary read results and bytes, one step at a time and without threads,
// and checks that nothing crashes, the machine stays in its states, and the
// link can always be brought back in step afterwards.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "common/link/link_internal.h"

using namespace orvex;

namespace {

uint8_t sConsume(const aPacket* p, const void*) {
    return p->dataSize & 1; // consumes packets of odd size, heartbeats never
}

uint8_t sAll(const aPacket*, const void*) {
    return 1;
}

void sCheck(bool ok) {
    if (!ok) __builtin_trap();
}

void sCheckInvariants(aLink* link) {
    sCheck(link->syncState <= kSyncStateByte4);
    const uint32_t st = link->state;
    sCheck(st == kLinkStatusRunning || st == kLinkStatusSyncing || st == kLinkStatusIOError || st == kLinkStatusFault);
    sCheck(aVALIDPACKET(link->inPacket) && link->inPacket->byteCount <= aMAX_PACKET_BYTES + 1);
    sCheck(aPacketFifo_GetLength(link->inFifo) <= 1000 && aPacketFifo_GetLength(link->outFifo) <= 1000);
}

link::linkRef sLink() {
    static const link::linkRef link = [] {
        const uint32_t id = link::sCreate(0xFFFFFFFFu, 0, kLinkTypeNone);
        if (!id || aLink_Init(id, nullptr) != id) abort();
        return link::sLookupLinkByID(id);
    }();
    return link;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    link::linkRef link = sLink();
    aLink* l = link.get();
    link::sInPipeBegin(l);
    aPacket_Reset(l->inPacket);
    const uint8_t flags = data[0];
    aLink_InstallUserPacketFilter(l->id, (flags & 1) ? sConsume : nullptr, nullptr);
    const bool withResults = (flags & 2) != 0;

    for (size_t i = 1; i < size; ++i) {
        aErr result = aErrNone;
        uint8_t byte = data[i];
        if (withResults && i + 1 < size) {
            // A selector byte before each byte: mostly bytes, sometimes an empty read or an error.
            switch (data[i] % 8) {
                case 5: result = aErrNotReady; break;
                case 6: result = aErrIO; break;
                case 7: result = aErrPacket; break;
                default: break;
            }
            byte = data[++i];
        }
        link::sInPipeStep(l, result, byte);
        sCheckInvariants(l);
    }

    // Whatever came before, odd address bytes force a resynchronisation within
    // one largest packet, and the module's two empty packets end it.
    aLink_InstallUserPacketFilter(l->id, nullptr, nullptr);
    for (int i = 0; i < aMAX_PACKET_BYTES + 2 && l->state != kLinkStatusSyncing; ++i)
        link::sInPipeStep(l, aErrNone, 0x05);
    sCheck(l->state == kLinkStatusSyncing);
    link::sInPipeStep(l, aErrNotReady, 0);
    for (uint8_t b : {4, 0, 4, 0}) link::sInPipeStep(l, aErrNone, b);
    sCheck(l->state == kLinkStatusRunning && l->syncState == kSyncStateIdle);

    aPacketFifo_DrainPackets(l->inFifo, sAll, nullptr);
    aPacketFifo_DrainPackets(l->outFifo, sAll, nullptr);
    return 0;
}
