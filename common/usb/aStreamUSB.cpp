// The stream over a USB-attached module's bulk endpoints. The module is found
// among the USB devices by its serial number, its interface is claimed through
// generic user-mode access (there is no vendor kernel driver on Linux), and
// bytes move in bulk transfers: one IN transfer of up to one packet is handed
// out byte by byte, writes go out in chunks of at most one packet.
//
// The link's reader thread calls get while its writer thread calls write; they
// use different endpoints and each transfer waits on its own, so they share
// no lock. The read buffer and its counts belong to the reader alone.
//
// A link that stops bounds the stream's waits (the wait-limit hook): a write
// waiting for the module gives up at that deadline, as a socket's does, and a
// read gives up at once, since a stopping link takes nothing more from the
// module. The transfers themselves are cancelled, so nothing is left pending
// on the endpoints when the stream is deleted.
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <new>
#include <vector>

#include "aStreamUSB.h"
#include "common/stream/stream_internal.h"
#include "common/usb/usb_internal.h"
#include "platform/usb.h"

using namespace orvex;

namespace {

constexpr uint32_t kUsbLive = 0xDEAD;
// How long one read waits for the module; it sets the pace of an idle link's reader.
constexpr uint32_t kReadWaitMs = 1000;
// How long one chunk of a write waits for the module to take it.
constexpr uint32_t kWriteWaitMs = 1000;
// Chunk attempts of one write that may fall short before it gives up.
constexpr int kWriteAttempts = 10;
// A chunk of exactly this many bytes is sent one byte shorter: a full 512-byte
// packet would leave the module waiting for the zero-length packet that ends
// a transfer.
constexpr size_t kCutChunk = 512;

struct usbState {
    uint32_t live = kUsbLive;          // written at creation and by the delete only
    plat::UsbHandle* device = nullptr; // set at creation, released by the delete
    uint8_t inPipe = 0;                // endpoint addresses and packet sizes: set at creation, then constant
    uint16_t inPacketSize = 0;
    uint8_t outPipe = 0;
    uint16_t outPacketSize = 0;
    // Learnt; nothing is read there (the modules send nothing the link reads), but the delete aborts it.
    uint8_t interruptPipe = 0;
    uint16_t interruptPacketSize = 0;
    uint8_t* readBuffer = nullptr; // inPacketSize bytes: the last IN transfer; the reader only
    uint32_t readCount = 0;        // bytes in readBuffer; the reader only
    uint16_t readIndex = 0;        // next byte of readBuffer to hand out; the reader only
};

usbState* sLive(void* ref) {
    auto* st = static_cast<usbState*>(ref);
    return (st && st->live == kUsbLive) ? st : nullptr;
}

void sRelease(usbState* st) {
    if (st->device) plat::usbClose(&st->device);
    st->live = 0;
    std::free(st->readBuffer);
    delete st;
}

bool sIsModuleInterface(const plat::UsbInterfaceDesc& d) {
    return d.interfaceClass == usb::kModuleInterfaceClass && d.subclass == usb::kModuleInterfaceSubclass &&
           d.protocol == usb::kModuleInterfaceProtocol;
}

// Learns the endpoints of the module's interface and claims it: aErrNone, aErrBusy when another holder has
// it, aErrInitialization when it is missing or unusable.
aErr sSetUpInterface(usbState* st) {
    std::vector<plat::UsbInterfaceDesc> interfaces;
    const plat::UsbResult r = plat::usbGetInterfaces(st->device, &interfaces);
    if (r == plat::kPlatUsbMemory) return aErrMemory;
    if (r != plat::kPlatUsbOk) return aErrInitialization;
    const plat::UsbInterfaceDesc* found = nullptr;
    for (const plat::UsbInterfaceDesc& d : interfaces) {
        if (sIsModuleInterface(d)) {
            found = &d;
            break;
        }
    }
    if (!found || found->endpointsCut) return aErrInitialization;
    for (size_t e = 0; e < found->endpointCount; ++e) {
        const plat::UsbEndpointDesc& ep = found->endpoints[e];
        if (ep.type == plat::kUsbEndpointBulk && (ep.address & 0x80) != 0) {
            st->inPipe = ep.address;
            st->inPacketSize = ep.maxPacketSize;
        } else if (ep.type == plat::kUsbEndpointBulk) {
            st->outPipe = ep.address;
            st->outPacketSize = ep.maxPacketSize;
        } else if (ep.type == plat::kUsbEndpointInterrupt) {
            st->interruptPipe = ep.address;
            st->interruptPacketSize = ep.maxPacketSize;
        } else {
            return aErrInitialization; // an isochronous or control endpoint is not the modules' interface
        }
    }
    // Without both bulk endpoints, or with a packet size of 0, nothing could ever move.
    if (st->inPipe == 0 || st->outPipe == 0 || st->inPacketSize == 0 || st->outPacketSize == 0) {
        return aErrInitialization;
    }
    st->readBuffer = static_cast<uint8_t*>(std::malloc(st->inPacketSize));
    if (!st->readBuffer) return aErrMemory;

    const plat::UsbResult claim = plat::usbClaimInterface(st->device, found->number);
    if (claim == plat::kPlatUsbBusy) return aErrBusy;
    if (claim != plat::kPlatUsbOk) return aErrInitialization;
    // Both endpoints start from a clean state (no halt, data toggle reset).
    if (plat::usbClearHalt(st->device, st->inPipe) != plat::kPlatUsbOk) return aErrInitialization;
    if (plat::usbClearHalt(st->device, st->outPipe) != plat::kPlatUsbOk) return aErrInitialization;
    return aErrNone;
}

aErr sUsbGet(uint8_t* byte, void* ref) {
    usbState* st = sLive(ref);
    if (!st || !byte) return aErrParam;
    if (!st->device) return aErrIO;
    if (st->readIndex < st->readCount) {
        *byte = st->readBuffer[st->readIndex++];
        return aErrNone;
    }
    st->readIndex = 0;
    st->readCount = 0;
    size_t moved = 0;
    const plat::UsbResult r =
        plat::usbBulkTransfer(st->device, st->inPipe, st->readBuffer, st->inPacketSize, kReadWaitMs, &moved);
    // Whatever arrived is handed out, also when the wait ran out after part
    // of a transfer came in: those bytes are the module's and are not sent again.
    if ((r == plat::kPlatUsbOk || r == plat::kPlatUsbTimeout || r == plat::kPlatUsbLimit) && moved > 0) {
        st->readCount = static_cast<uint32_t>(moved > st->inPacketSize ? st->inPacketSize : moved);
        *byte = st->readBuffer[0];
        st->readIndex = 1;
        return aErrNone;
    }
    switch (r) {
        case plat::kPlatUsbOk:      // a zero-length transfer: nothing to hand out
        case plat::kPlatUsbTimeout: // the module had nothing to say within the wait
        case plat::kPlatUsbLimit:   // the link stops: it reads nothing more
            return aErrNotReady;
        case plat::kPlatUsbInterrupted: return aErrCancel;
        case plat::kPlatUsbStall:
            // Cleared at once so the next read can succeed; this one failed.
            plat::usbClearHalt(st->device, st->inPipe);
            return aErrIO;
        default: return aErrIO;
    }
}

aErr sUsbWrite(const uint8_t* data, size_t count, void* ref) {
    usbState* st = sLive(ref);
    if (!st) return aErrParam;
    if (!st->device) return aErrIO;
    if (count == 0) return aErrNone;
    if (!data) return aErrParam;
    // The count grows with each chunk attempt that moved less than its chunk;
    // chunks that go out whole do not count, so a long write is not cut off
    // after ten packets.
    int attempts = 0;
    size_t done = 0;
    while (done < count) {
        if (attempts >= kWriteAttempts) return aErrWrite; // what was sent stays sent
        size_t chunk = count - done;
        if (chunk > st->outPacketSize) chunk = st->outPacketSize;
        if (chunk == kCutChunk) chunk = kCutChunk - 1;
        size_t moved = 0;
        const plat::UsbResult r = plat::usbBulkTransfer(st->device, st->outPipe, const_cast<uint8_t*>(data + done),
                                                        chunk, kWriteWaitMs, &moved);
        if (moved > chunk) moved = chunk;
        done += moved; // a part that went out is not sent again
        if (moved == chunk) continue;
        if (r == plat::kPlatUsbLimit) return aErrTimeout; // the link's deadline: what was sent stays sent
        ++attempts;
        if (r == plat::kPlatUsbStall) plat::usbClearHalt(st->device, st->outPipe);
        if (r == plat::kPlatUsbNoDevice) return aErrWrite; // unplugged: no attempt can succeed
    }
    return aErrNone;
}

aErr sUsbPut(const uint8_t* byte, void* ref) {
    return sUsbWrite(byte, 1, ref);
}

// The wait-limit hook: writes wait no longer than until; a read gives up at once (until max lifts both).
void sUsbLimit(std::chrono::steady_clock::time_point until, void* ref) {
    usbState* st = sLive(ref);
    if (!st || !st->device) return;
    if (until == std::chrono::steady_clock::time_point::max()) {
        plat::usbLimitWaits(st->device, INT64_MAX, INT64_MAX);
        return;
    }
    const int64_t out = std::chrono::duration_cast<std::chrono::nanoseconds>(until.time_since_epoch()).count();
    const int64_t now =
        std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
            .count();
    plat::usbLimitWaits(st->device, now < out ? now : out, out);
}

aErr sUsbDelete(void* ref) {
    usbState* st = sLive(ref);
    if (!st) return aErrParam;
    if (st->device) {
        // Nothing stays pending on the endpoints once the interface is released.
        plat::usbAbortEndpoint(st->device, st->inPipe);
        plat::usbAbortEndpoint(st->device, st->outPipe);
        if (st->interruptPipe != 0) plat::usbAbortEndpoint(st->device, st->interruptPipe);
    }
    sRelease(st);
    return aErrNone;
}

// The bus position of the attached module with that serial number; false when there is none.
bool sFindModule(uint32_t serialNumber, uint8_t* bus, uint8_t* address) {
    std::vector<plat::UsbDeviceInfo> devices;
    if (plat::usbListDevices(&devices) != aErrNone) return false;
    for (const plat::UsbDeviceInfo& d : devices) {
        if (!usb::isModule(d) || usb::serialFromString(d.serial) != serialNumber) continue;
        *bus = d.busNumber;
        *address = d.deviceAddress;
        return true;
    }
    return false;
}

} // namespace

aErr aStream_CreateUSB(uint32_t serialNumber, aStream** stream) {
    if (!stream) return aErrParam;
    *stream = nullptr;
    usbState* st = new (std::nothrow) usbState;
    if (!st) return aErrMemory;
    uint8_t bus = 0;
    uint8_t address = 0;
    if (serialNumber == 0 || !sFindModule(serialNumber, &bus, &address)) {
        sRelease(st);
        return aErrNotFound;
    }
    switch (plat::usbOpen(bus, address, &st->device)) {
        case plat::kPlatUsbOk: break;
        case plat::kPlatUsbAccess: // the module is there, but not ours to open
            sRelease(st);
            return aErrBusy;
        case plat::kPlatUsbMemory: sRelease(st); return aErrMemory;
        default: sRelease(st); return aErrNotFound;
    }
    const aErr setUp = sSetUpInterface(st);
    if (setUp != aErrNone) {
        sRelease(st);
        return setUp;
    }
    aStream* s = aStream_Create(sUsbGet, sUsbPut, sUsbWrite, sUsbDelete, st);
    if (!s) {
        sRelease(st);
        return aErrMemory;
    }
    stream::setWaitLimitProc(s, sUsbLimit);
    *stream = s;
    return aErrNone;
}
