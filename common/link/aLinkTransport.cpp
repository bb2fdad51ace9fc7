// Links on the library's own transports (TCP/IP, serial line) and the reset
// that rebuilds a link's stream. Each creation first looks for a link to the
// same device and shares it.
#include "common/link/link_internal.h"
#include "aShare.h"
#include "aStreamSerial.h"
#include "aStreamSocket.h"
#include "aStreamUSB.h"
#include "aTime.h"

using namespace orvex;

namespace {

constexpr int kResetAttempts = 20;
constexpr uint32_t kResetPauseMs = 100;

// Serial stream rate code of a baud rate; -1 for a rate the line does not offer.
int sRateCode(uint32_t baudRate) {
    static const uint32_t kRates[] = {2400, 4800, 9600, 19200, 38400, 57600, 115200, 230400};
    for (int i = 0; i < 8; ++i) {
        if (kRates[i] == baudRate) return i;
    }
    return -1;
}

// Initialises and starts a fresh entry on stream; the id, or 0 after tearing the half-made link down.
uint32_t sInitAndStart(uint32_t id, aStream* stream) {
    link::linkEntryRef entry = link::sLookupEntryByID(id);
    if (!entry || !stream || aLink_Init(id, stream) != id) {
        if (stream && (!entry || entry->link.stream != stream)) aStream_Destroy(&stream);
        aLink_Destroy(&id);
        return 0;
    }
    link::sChangeUseCount(entry, 1);
    if (aLink_Start(id) != aErrNone) {
        aLink_Destroy(&id);
        return 0;
    }
    return id;
}

} // namespace

uint32_t aLink_CreateTCPIP(uint32_t serialNumber, uint32_t address, uint16_t port) {
    // Shared only when serial number, address and port all match: a serial
    // number alone (0 when the caller does not know it) would hand out a link
    // to whichever module at another address was opened first.
    link::linkEntryRef existing = link::sLookupEntryByIdents(serialNumber, address, port);
    if (existing && existing->type == kLinkTypeTCPIP) {
        // A served module is reached through a client link of its sharing server.
        if (link::sGetServer(existing)) return 0;
        link::sChangeUseCount(existing, 1);
        return existing->id;
    }
    const uint32_t id = link::sCreate2(serialNumber, address, port, kLinkTypeTCPIP);
    if (id == 0) return 0;
    aStream* stream = nullptr;
    if (aStream_CreateSocket(address, port, &stream) != aErrNone) stream = nullptr;
    return sInitAndStart(id, stream);
}

uint32_t aLink_CreateSerial(uint32_t serialNumber, const char* portName, uint32_t baudRate) {
    if (link::linkEntryRef existing = link::sLookupEntryByIdent(serialNumber, kLinkTypeSerial)) {
        link::sChangeUseCount(existing, 1);
        return existing->id;
    }
    const int rate = sRateCode(baudRate);
    if (rate < 0 || !portName) return 0;
    const uint32_t id = link::sCreate(serialNumber, 0, kLinkTypeSerial);
    if (id == 0) return 0;
    aStream* stream = nullptr;
    if (aStream_CreateSerial_Packetized(portName, static_cast<uint32_t>(rate), 0, 0, 0, &stream) != aErrNone) {
        stream = nullptr;
    }
    return sInitAndStart(id, stream);
}

aErr aLink_Reset(uint32_t id) {
    link::linkEntryRef entry = link::sLookupEntryByID(id);
    if (!entry) return aErrParam;
    aLink* link = &entry->link;
    std::lock_guard<std::recursive_mutex> life(link->lifeLock);
    aLink_Stop(link);
    uint64_t in = link->inFifo.exchange(0);
    uint64_t out = link->outFifo.exchange(0);
    if (in) aPacketFifo_Destroy(&in);
    if (out) aPacketFifo_Destroy(&out);
    // A stream a late pipe thread may still be inside was left to its run by aLink_Stop.
    if (link->stream) aStream_Destroy(&link->stream);

    aStream* stream = nullptr;
    aErr r = aErrParam;
    for (int attempt = 0; attempt < kResetAttempts; ++attempt) {
        if (entry->type == kLinkTypeUSB) {
            r = aStream_CreateUSB(entry->ident0, &stream); // a re-plugged module is found again by serial number
        } else if (entry->type == kLinkTypeTCPIP) {
            r = aStream_CreateSocket(entry->ident1, static_cast<uint16_t>(entry->ident2), &stream);
        } else if (entry->type >= kLinkTypeClient && entry->type <= kLinkTypeClientSerial) {
            r = aStream_CreateClient(entry->ident0, static_cast<uint16_t>(entry->ident1), &stream);
        } else {
            r = aErrParam; // a caller's stream or a serial port cannot be made again
        }
        if (r == aErrNone) break;
        stream = nullptr;
        aTime_MSSleep(kResetPauseMs);
    }
    if (r != aErrNone) return r; // stays stopped, without stream and queues, until destroyed

    // A reset link starts from nothing: no user filter, no packet log, default log size, single writes.
    link::sClearUserFilter(link);
    link::sDestroyPacketLog(link);
    if (aLink_Init(id, stream) != id) return aErrResource;
    return aLink_Start(id);
}
