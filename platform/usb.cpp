#include "platform/usb.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdlib>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <libusb-1.0/libusb.h>
#include <mutex>
#include <new>
#include <string>
#include <unistd.h>

using namespace orvex;

namespace {

// Where the kernel lists every USB device and interface by name.
constexpr const char* kSysUsbDevices = "/sys/bus/usb/devices";
// A sysfs attribute is at most one page.
constexpr size_t kAttributeMax = 4096;

// Reads the attribute name of the sysfs entry dir into buffer (size > 1), without its trailing newline,
// always terminated; the text's length, or -1 when it cannot be read.
long sReadAttribute(const std::string& dir, const char* name, char* buffer, size_t size) {
    const std::string path = dir + "/" + name;
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return -1;
    size_t used = 0;
    // One byte is held back for the terminator, so an attribute longer than the buffer is cut
    // rather than overrunning it.
    while (used < size - 1) {
        const ssize_t n = read(fd, buffer + used, size - 1 - used);
        // A signal can interrupt the read before any data arrives; that is neither an end nor a
        // failure, so the read is repeated.
        if (n < 0 && errno == EINTR) continue;
        // End of file and a read error both end the loop. Empty text then gives the callers the
        // same 0, unknown speed or empty field as a missing attribute.
        if (n <= 0) break;
        used += static_cast<size_t>(n);
    }
    close(fd);
    buffer[used] = '\0';
    while (used > 0 && (buffer[used - 1] == '\n' || buffer[used - 1] == '\r')) buffer[--used] = '\0';
    return static_cast<long>(used);
}

// Parses text as a whole number in base 10 or 16 of at most maxDigits digits; false when it is not one.
bool sParseNumber(const char* text, int base, size_t maxDigits, uint32_t* value) {
    const size_t n = std::strlen(text);
    // The digit limit is also the overflow guard: the accumulation below has no check of its own,
    // so maxDigits must keep the result within 32 bits (at most 9 decimal or 8 hexadecimal
    // digits). *value is left untouched on failure.
    if (n == 0 || n > maxDigits) return false;
    uint32_t v = 0;
    for (size_t i = 0; i < n; ++i) {
        const char c = text[i];
        uint32_t digit = 0;
        if (c >= '0' && c <= '9') {
            digit = static_cast<uint32_t>(c - '0');
        } else if (base == 16 && c >= 'a' && c <= 'f') {
            digit = static_cast<uint32_t>(c - 'a' + 10);
        } else if (base == 16 && c >= 'A' && c <= 'F') {
            digit = static_cast<uint32_t>(c - 'A' + 10);
        } else {
            return false;
        }
        // For "1f" in base 16 the first digit gives 1, the second 1 * 16 + 15 = 31.
        v = v * static_cast<uint32_t>(base) + digit;
    }
    *value = v;
    return true;
}

// A numeric attribute, or 0 when it is missing or malformed (or above limit).
uint32_t sNumberAttribute(const std::string& dir, const char* name, int base, size_t maxDigits, uint32_t limit) {
    char text[32];
    uint32_t v = 0;
    if (sReadAttribute(dir, name, text, sizeof text) < 0) return 0;
    // The limit matters because callers narrow the result: three decimal digits reach 999, and
    // "300" cast to uint8_t would turn into 44. Here it becomes 0 instead.
    if (!sParseNumber(text, base, maxDigits, &v) || v > limit) return 0;
    return v;
}

// A string attribute into a field of size bytes; empty when missing.
void sStringAttribute(const std::string& dir, const char* name, char* field, size_t size) {
    // One buffer per thread keeps a page-sized array off the stack. The next call overwrites it,
    // so the text has to be copied out before returning.
    static thread_local char text[kAttributeMax + 1];
    const long n = sReadAttribute(dir, name, text, sizeof text);
    // When the read failed the length is 0, and usbCopyString writes just the terminator without
    // looking at the buffer's old content.
    plat::usbCopyString(field, size, text, n < 0 ? 0 : static_cast<size_t>(n));
}

// The kernel's speed attribute in Mbit/s ("1.5", "12", "480", "5000", "10000", "20000").
plat::UsbSpeed sSpeedAttribute(const std::string& dir) {
    char text[32];
    if (sReadAttribute(dir, "speed", text, sizeof text) < 0) return plat::kUsbSpeedUnknown;
    // The one speed with a decimal point would fail sParseNumber, so it is compared as text first.
    if (std::strcmp(text, "1.5") == 0) return plat::kUsbSpeedLow;
    uint32_t mbps = 0;
    if (!sParseNumber(text, 10, 6, &mbps)) return plat::kUsbSpeedUnknown;
    // Tested from the fastest down, so each value lands in the highest class it reaches: "480"
    // fails 10000 and 5000 and gives kUsbSpeedHigh, "20000" gives kUsbSpeedSuperPlus.
    if (mbps >= 10000) return plat::kUsbSpeedSuperPlus;
    if (mbps >= 5000) return plat::kUsbSpeedSuper;
    if (mbps >= 480) return plat::kUsbSpeedHigh;
    if (mbps >= 12) return plat::kUsbSpeedFull;
    return plat::kUsbSpeedUnknown;
}

// Bus number and port path of a device name ("usb3": 3 and none; "3-1.4": 3 and 1, 4); false for a name
// of any other form (interfaces included).
bool sParseDeviceName(const char* name, uint32_t* bus, std::vector<uint32_t>* ports) {
    ports->clear();
    // A root hub leaves ports empty, which is how usbListDevices recognises it later.
    if (std::strncmp(name, "usb", 3) == 0) return sParseNumber(name + 3, 10, 3, bus);
    const char* dash = std::strchr(name, '-');
    if (!dash) return false;
    // For "3-1.4" the text before the dash gives bus 3, and the loop then takes "1" and "4" as
    // ports. In an interface name such as "3-1.4:1.0" the part "4:1" contains a colon, fails as a
    // number and rejects the whole name.
    const std::string busText(name, static_cast<size_t>(dash - name));
    if (!sParseNumber(busText.c_str(), 10, 3, bus)) return false;
    const char* p = dash + 1;
    while (true) {
        const char* dot = std::strchr(p, '.');
        const std::string part = dot ? std::string(p, static_cast<size_t>(dot - p)) : std::string(p);
        uint32_t port = 0;
        // Port 0 is refused because it stands for a root hub in the listing, and 255 is the most
        // that fits UsbDeviceInfo::port. On failure ports may hold the parts read so far, so the
        // caller must discard it.
        if (!sParseNumber(part.c_str(), 10, 3, &port) || port == 0 || port > 255) return false;
        ports->push_back(port);
        if (!dot) return true;
        p = dot + 1;
    }
}

// A device together with its sort key. The key comes from the sysfs name, so ordering does not
// depend on attributes that may be unreadable.
struct sEntry {
    uint32_t bus = 0;
    std::vector<uint32_t> ports;
    plat::UsbDeviceInfo info;
};

// Single translation point from libusb codes. It also receives the negative count of a failed
// device listing. A code without a case of its own ends as kPlatUsbOther.
plat::UsbResult sResultOf(int r) {
    switch (r) {
        case LIBUSB_SUCCESS: return plat::kPlatUsbOk;
        case LIBUSB_ERROR_TIMEOUT: return plat::kPlatUsbTimeout;
        case LIBUSB_ERROR_NO_DEVICE: return plat::kPlatUsbNoDevice;
        case LIBUSB_ERROR_NOT_FOUND: return plat::kPlatUsbNotFound;
        case LIBUSB_ERROR_BUSY: return plat::kPlatUsbBusy;
        case LIBUSB_ERROR_ACCESS: return plat::kPlatUsbAccess;
        case LIBUSB_ERROR_PIPE: return plat::kPlatUsbStall;
        case LIBUSB_ERROR_OVERFLOW: return plat::kPlatUsbOverflow;
        case LIBUSB_ERROR_INTERRUPTED: return plat::kPlatUsbInterrupted;
        case LIBUSB_ERROR_NO_MEM: return plat::kPlatUsbMemory;
        default: return plat::kPlatUsbOther;
    }
}

} // namespace

void orvex::plat::usbCopyString(char* field, size_t size, const char* text, size_t length) {
    if (size == 0) return;
    // Example with size 4 and the bytes 'a' 'b' C3 A9: n starts at 3, text[3] is the continuation
    // byte A9, so n drops to 2. There text[2] is the lead byte C3 and the loop stops, leaving
    // "ab". Reading text[n] stays within the text because n is below length whenever the loop
    // runs.
    size_t n = std::min(length, size - 1);
    if (n < length) {
        // Cut before a UTF-8 continuation byte so no character is left half.
        while (n > 0 && (static_cast<unsigned char>(text[n]) & 0xC0) == 0x80) --n;
    }
    if (n > 0) std::memcpy(field, text, n);
    field[n] = '\0';
}

// Interfaces and devices are gathered in one pass and joined afterwards, because readdir gives no
// order and an interface may turn up before its device. On failure the list is left empty, never
// partly filled.
aErr orvex::plat::usbListDevices(std::vector<UsbDeviceInfo>* devices) {
    if (!devices) return aErrParam;
    devices->clear();
    DIR* dir = opendir(kSysUsbDevices);
    if (!dir) return aErrNotFound;
    std::vector<sEntry> entries;
    std::vector<std::string> interfaceNames;
    try {
        while (dirent* e = readdir(dir)) {
            const char* name = e->d_name;
            // A name too long for the field would be cut by snprintf and then point to a different
            // or absent sysfs path.
            if (name[0] == '.' || std::strlen(name) >= kUsbNameSize) continue;
            if (std::strchr(name, ':')) {
                interfaceNames.emplace_back(name);
                continue;
            }
            sEntry entry;
            if (!sParseDeviceName(name, &entry.bus, &entry.ports)) continue;
            std::snprintf(entry.info.name, sizeof entry.info.name, "%s", name);
            entries.push_back(std::move(entry));
        }
        closedir(dir);
        // Null tells the handler below that the directory is already closed; otherwise a later
        // allocation failure would close it twice.
        dir = nullptr;

        // Port paths compare number by number, and a path sorts before its own extensions. So the
        // root hub (no ports) leads its bus, {1} precedes {1, 4}, and {1, 4} precedes {1, 10},
        // which a comparison of names as text would swap.
        std::sort(entries.begin(), entries.end(), [](const sEntry& a, const sEntry& b) {
            if (a.bus != b.bus) return a.bus < b.bus;
            return a.ports < b.ports;
        });
        std::sort(interfaceNames.begin(), interfaceNames.end());

        for (sEntry& entry : entries) {
            UsbDeviceInfo& d = entry.info;
            const std::string path = std::string(kSysUsbDevices) + "/" + d.name;
            if (entry.ports.empty()) {
                d.port = 0;
            } else {
                d.port = static_cast<uint8_t>(entry.ports.back());
                const std::string self(d.name);
                // The parent is the name without its last port: "3-1.4" hangs below "3-1". Without
                // a dot, as in "3-1", the device sits directly on the root hub "usb3".
                const size_t cut = self.find_last_of('.');
                const std::string parent =
                    cut == std::string::npos ? "usb" + std::to_string(entry.bus) : self.substr(0, cut);
                std::snprintf(d.parent, sizeof d.parent, "%s", parent.c_str());
            }
            // A device unplugged since the directory was read has no attributes left; its fields
            // become 0 or empty and the entry stays in the list.
            d.busNumber = static_cast<uint8_t>(sNumberAttribute(path, "busnum", 10, 3, 255));
            d.deviceAddress = static_cast<uint8_t>(sNumberAttribute(path, "devnum", 10, 3, 255));
            d.vendorId = static_cast<uint16_t>(sNumberAttribute(path, "idVendor", 16, 4, 0xFFFF));
            d.productId = static_cast<uint16_t>(sNumberAttribute(path, "idProduct", 16, 4, 0xFFFF));
            d.deviceClass = static_cast<uint8_t>(sNumberAttribute(path, "bDeviceClass", 16, 2, 0xFF));
            d.speed = sSpeedAttribute(path);
            sStringAttribute(path, "manufacturer", d.manufacturer, sizeof d.manufacturer);
            sStringAttribute(path, "product", d.product, sizeof d.product);
            sStringAttribute(path, "serial", d.serial, sizeof d.serial);

            // Interfaces are named "<device>:<configuration>.<interface>".
            const size_t len = std::strlen(d.name);
            for (const std::string& itf : interfaceNames) {
                // Keeps interfaceCount within the fixed array.
                if (d.interfaceCount >= kUsbMaxInterfaces) break;
                // The colon check separates a device from those below it: for "1-1" the name
                // "1-1.4:1.0" has the same prefix but a dot at position 3, while "1-1:1.0"
                // matches. The size test comes first so that itf[len] is a real character.
                if (itf.size() <= len || itf.compare(0, len, d.name) != 0 || itf[len] != ':') continue;
                const std::string ipath = std::string(kSysUsbDevices) + "/" + itf;
                UsbInterfaceInfo& i = d.interfaces[d.interfaceCount++];
                i.number = static_cast<uint8_t>(sNumberAttribute(ipath, "bInterfaceNumber", 16, 2, 0xFF));
                i.interfaceClass = static_cast<uint8_t>(sNumberAttribute(ipath, "bInterfaceClass", 16, 2, 0xFF));
                i.subclass = static_cast<uint8_t>(sNumberAttribute(ipath, "bInterfaceSubClass", 16, 2, 0xFF));
                i.protocol = static_cast<uint8_t>(sNumberAttribute(ipath, "bInterfaceProtocol", 16, 2, 0xFF));
            }
            devices->push_back(d);
        }
    } catch (const std::bad_alloc&) {
        if (dir) closedir(dir);
        devices->clear();
        return aErrMemory;
    }
    return aErrNone;
}

// ---- generic bulk access -------------------------------------------------------

namespace {

// Transfers of one handle that may be in flight at once: the reader's and the
// writer's, with room to spare.
constexpr size_t kMaxPending = 8;
// How long a cancelled transfer is waited for. The kernel ends a discarded
// URB at once; this only keeps a device that never does from holding a
// caller for ever.
constexpr int64_t kCancelWaitNs = 1000000000;
// The longest single wait in the event loop: a bound that is only reached
// when a wake-up went astray.
constexpr int64_t kEventSliceNs = 100000000;

int64_t sNowNs() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// Why a transfer was cancelled.
enum sCancelCause : int { kCauseNone = 0, kCauseTimeout, kCauseLimit, kCauseAbort };

// One transfer in flight, with a buffer of its own: a transfer that never
// ends after its cancellation is left behind with this record, so what the
// library may still do to it touches neither the caller's memory nor its stack.
struct sPendingTransfer {
    libusb_transfer* transfer = nullptr;
    uint8_t endpoint = 0;
    std::atomic<int> cause{kCauseNone}; // first cause wins; set by the transferring thread or an abort
    int completed = 0;                  // set by the completion callback, inside the library's event handling
    uint8_t* data = nullptr;            // owned: the transfer's bytes
};

void sFreeRecord(sPendingTransfer* p) {
    if (p->transfer) libusb_free_transfer(p->transfer);
    std::free(p->data);
    delete p;
}

void LIBUSB_CALL sTransferDone(libusb_transfer* transfer) {
    static_cast<sPendingTransfer*>(transfer->user_data)->completed = 1;
}

} // namespace

struct plat::UsbHandle {
    libusb_context* context = nullptr;      // owned; made for this handle alone
    libusb_device_handle* device = nullptr; // owned
    int claimed = -1;                       // number of the claimed interface, -1 for none; the owner only
    // Wait limits of IN and OUT transfers (steady-clock ns, INT64_MAX: none): written by usbLimitWaits from
    // any thread, read by every transfer while it waits.
    std::atomic<int64_t> inLimit{INT64_MAX};
    std::atomic<int64_t> outLimit{INT64_MAX};
    // Transfers in flight: a transferring thread adds and removes its own; usbAbortEndpoint cancels them.
    std::mutex pendingLock;                      // guards pending
    std::condition_variable pendingGone;         // notified when a record leaves pending
    sPendingTransfer* pending[kMaxPending] = {}; // guarded by pendingLock
};

namespace {

void sUnregister(plat::UsbHandle* h, sPendingTransfer* p) {
    {
        std::lock_guard<std::mutex> lock(h->pendingLock);
        for (sPendingTransfer*& slot : h->pending) {
            if (slot == p) slot = nullptr;
        }
    }
    h->pendingGone.notify_all();
}

// Cancels p for cause unless it was cancelled already.
void sCancel(sPendingTransfer* p, int cause) {
    int none = kCauseNone;
    if (p->cause.compare_exchange_strong(none, cause)) libusb_cancel_transfer(p->transfer);
}

} // namespace

plat::UsbResult orvex::plat::usbOpen(uint8_t busNumber, uint8_t deviceAddress, UsbHandle** handle) {
    if (!handle) return kPlatUsbOther;
    *handle = nullptr;
    UsbHandle* h = new (std::nothrow) UsbHandle;
    if (!h) return kPlatUsbMemory;
    // A context of its own: a device list or event loop of one stream never
    // holds up another, and a closed stream leaves nothing behind.
    int r = libusb_init(&h->context);
    if (r != LIBUSB_SUCCESS) {
        // Without a context there is nothing for libusb_exit to end, so only the memory is
        // released.
        delete h;
        return r == LIBUSB_ERROR_NO_MEM ? kPlatUsbMemory : kPlatUsbOther;
    }
    libusb_device** list = nullptr;
    const ssize_t count = libusb_get_device_list(h->context, &list);
    // Stands when no device in the list matches.
    UsbResult result = kPlatUsbNotFound;
    for (ssize_t i = 0; i < count; ++i) {
        if (libusb_get_bus_number(list[i]) != busNumber || libusb_get_device_address(list[i]) != deviceAddress) {
            continue;
        }
        result = sResultOf(libusb_open(list[i], &h->device));
        // The device was listed but vanished before it could be opened; the caller sees the same
        // answer as for one that was never there.
        if (result == kPlatUsbNoDevice) result = kPlatUsbNotFound;
        break;
    }
    // The 1 drops the list's references to the devices. An opened handle holds its own reference,
    // so h->device stays valid.
    if (list) libusb_free_device_list(list, 1); // also an empty list is allocated
    // A negative count is an error code. The loop did not run then, and this replaces the
    // misleading not-found.
    if (count < 0) result = sResultOf(static_cast<int>(count));
    if (result != kPlatUsbOk) {
        // The device has to be closed before the context it belongs to.
        if (h->device) libusb_close(h->device);
        libusb_exit(h->context);
        delete h;
        return result;
    }
    *handle = h;
    return kPlatUsbOk;
}

plat::UsbResult orvex::plat::usbGetInterfaces(UsbHandle* handle, std::vector<UsbInterfaceDesc>* interfaces) {
    if (!handle || !handle->device || !interfaces) return kPlatUsbOther;
    interfaces->clear();
    libusb_config_descriptor* config = nullptr;
    const int r = libusb_get_active_config_descriptor(libusb_get_device(handle->device), &config);
    if (r != LIBUSB_SUCCESS || !config) return r == LIBUSB_SUCCESS ? kPlatUsbOther : sResultOf(r);
    UsbResult result = kPlatUsbOk;
    try {
        for (int i = 0; i < config->bNumInterfaces; ++i) {
            const libusb_interface& itf = config->interface[i];
            const libusb_interface_descriptor* alt0 = nullptr;
            for (int a = 0; a < itf.num_altsetting; ++a) {
                // Searched by number rather than taken from the first place in the array; an
                // interface without setting 0 is passed over.
                if (itf.altsetting[a].bAlternateSetting == 0) {
                    alt0 = &itf.altsetting[a];
                    break;
                }
            }
            if (!alt0) continue;
            UsbInterfaceDesc d;
            d.number = alt0->bInterfaceNumber;
            d.interfaceClass = alt0->bInterfaceClass;
            d.subclass = alt0->bInterfaceSubClass;
            d.protocol = alt0->bInterfaceProtocol;
            const size_t n = alt0->endpoint ? alt0->bNumEndpoints : 0;
            // Records that the list is incomplete, so a caller can tell a missing endpoint from
            // one that did not fit.
            d.endpointsCut = n > kUsbMaxEndpoints;
            d.endpointCount = std::min(n, kUsbMaxEndpoints);
            for (size_t e = 0; e < d.endpointCount; ++e) {
                const libusb_endpoint_descriptor& ep = alt0->endpoint[e];
                d.endpoints[e].address = ep.bEndpointAddress;
                switch (ep.bmAttributes & LIBUSB_TRANSFER_TYPE_MASK) {
                    case LIBUSB_TRANSFER_TYPE_BULK: d.endpoints[e].type = kUsbEndpointBulk; break;
                    case LIBUSB_TRANSFER_TYPE_INTERRUPT: d.endpoints[e].type = kUsbEndpointInterrupt; break;
                    default: d.endpoints[e].type = kUsbEndpointOther; break;
                }
                // Bits 0 to 10 hold the size: 0x1400 gives 0x400, that is 1024 bytes.
                d.endpoints[e].maxPacketSize = static_cast<uint16_t>(ep.wMaxPacketSize & 0x7FF);
            }
            interfaces->push_back(d);
        }
    } catch (const std::bad_alloc&) {
        interfaces->clear();
        result = kPlatUsbMemory;
    }
    // Reached after an allocation failure too, since the exception is caught above; the descriptor
    // is therefore freed on both paths.
    libusb_free_config_descriptor(config);
    return result;
}

plat::UsbResult orvex::plat::usbClaimInterface(UsbHandle* handle, uint8_t number) {
    // A handle holds one interface at a time. A second claim is refused, since usbClose could
    // release only the number it remembers.
    if (!handle || !handle->device || handle->claimed >= 0) return kPlatUsbOther;
    const UsbResult r = sResultOf(libusb_claim_interface(handle->device, number));
    if (r == kPlatUsbOk) handle->claimed = number;
    return r;
}

// A bulk endpoint that answered with kPlatUsbStall stays halted, so this has to succeed before
// transfers on it can work again.
plat::UsbResult orvex::plat::usbClearHalt(UsbHandle* handle, uint8_t endpoint) {
    if (!handle || !handle->device) return kPlatUsbOther;
    return sResultOf(libusb_clear_halt(handle->device, endpoint));
}

plat::UsbResult orvex::plat::usbBulkTransfer(UsbHandle* handle, uint8_t endpoint, uint8_t* data, size_t length,
                                             uint32_t timeoutMs, size_t* moved) {
    if (moved) *moved = 0;
    if (!handle || !handle->device || !data || length > INT_MAX) return kPlatUsbOther;
    const bool in = (endpoint & 0x80) != 0;
    const std::atomic<int64_t>& limit = in ? handle->inLimit : handle->outLimit;
    const int64_t start = sNowNs();
    if (start >= limit.load(std::memory_order_acquire)) return kPlatUsbLimit;
    const int64_t end = timeoutMs == 0 ? INT64_MAX : start + static_cast<int64_t>(timeoutMs) * 1000000;

    auto* p = new (std::nothrow) sPendingTransfer;
    if (!p) return kPlatUsbMemory;
    p->endpoint = endpoint;
    p->data = static_cast<uint8_t*>(std::malloc(length > 0 ? length : 1));
    p->transfer = libusb_alloc_transfer(0);
    if (!p->data || !p->transfer) {
        sFreeRecord(p);
        return kPlatUsbMemory;
    }
    if (!in && length > 0) std::memcpy(p->data, data, length);
    // The library's own time-out is not used: the wait below ends at the earlier of the time-out and the
    // limit, and the limit may move while it waits.
    libusb_fill_bulk_transfer(p->transfer, handle->device, endpoint, p->data, static_cast<int>(length), sTransferDone,
                              p, 0);
    bool registered = false;
    {
        std::lock_guard<std::mutex> lock(handle->pendingLock);
        for (sPendingTransfer*& slot : handle->pending) {
            if (!slot) {
                slot = p;
                registered = true;
                break;
            }
        }
    }
    int r = registered ? libusb_submit_transfer(p->transfer) : LIBUSB_ERROR_BUSY;
    if (r != LIBUSB_SUCCESS) {
        if (registered) sUnregister(handle, p);
        sFreeRecord(p);
        return registered ? sResultOf(r) : kPlatUsbOther;
    }

    int64_t cancelledAt = 0;
    while (!p->completed) {
        const int64_t now = sNowNs();
        if (p->cause.load() == kCauseNone) {
            if (now >= end) {
                sCancel(p, kCauseTimeout);
            } else if (now >= limit.load(std::memory_order_acquire)) {
                sCancel(p, kCauseLimit);
            }
        }
        int64_t waitNs = kEventSliceNs;
        if (p->cause.load() != kCauseNone) {
            if (cancelledAt == 0) cancelledAt = now;
            if (now - cancelledAt >= kCancelWaitNs) break; // never ended: left behind below
        } else {
            const int64_t until = std::min(end, limit.load(std::memory_order_acquire));
            waitNs = std::max<int64_t>(0, std::min(waitNs, until - now));
        }
        timeval tv{};
        tv.tv_sec = static_cast<time_t>(waitNs / 1000000000);
        tv.tv_usec = static_cast<suseconds_t>((waitNs % 1000000000) / 1000);
        r = libusb_handle_events_timeout_completed(handle->context, &tv, &p->completed);
        if (r != LIBUSB_SUCCESS && r != LIBUSB_ERROR_INTERRUPTED && !p->completed) {
            // The event loop itself failed: nothing more will be learnt of this transfer by waiting for it.
            sCancel(p, kCauseAbort);
        }
    }
    if (!p->completed) {
        // The device never ended the cancelled transfer. The record stays with it (the library may still
        // complete it into the record's own buffer); the caller's buffer is not touched again.
        sUnregister(handle, p);
        return kPlatUsbOther;
    }
    sUnregister(handle, p);
    const libusb_transfer_status status = p->transfer->status;
    size_t n = p->transfer->actual_length > 0 ? static_cast<size_t>(p->transfer->actual_length) : 0;
    if (n > length) n = length;
    if (in && n > 0) std::memcpy(data, p->data, n);
    if (moved) *moved = n;
    const int cause = p->cause.load();
    sFreeRecord(p);
    switch (status) {
        case LIBUSB_TRANSFER_COMPLETED: return kPlatUsbOk;
        case LIBUSB_TRANSFER_TIMED_OUT: return kPlatUsbTimeout;
        case LIBUSB_TRANSFER_CANCELLED:
            if (cause == kCauseTimeout) return kPlatUsbTimeout;
            if (cause == kCauseLimit) return kPlatUsbLimit;
            return kPlatUsbInterrupted;
        case LIBUSB_TRANSFER_STALL: return kPlatUsbStall;
        case LIBUSB_TRANSFER_NO_DEVICE: return kPlatUsbNoDevice;
        case LIBUSB_TRANSFER_OVERFLOW: return kPlatUsbOverflow;
        default: return kPlatUsbOther;
    }
}

void orvex::plat::usbLimitWaits(UsbHandle* handle, int64_t inUntilNs, int64_t outUntilNs) {
    if (!handle || !handle->context) return;
    handle->inLimit.store(inUntilNs, std::memory_order_release);
    handle->outLimit.store(outUntilNs, std::memory_order_release);
    // A transfer whose new limit has passed is cancelled here: its end is an event the waiting thread
    // cannot miss. The others' threads return from the event loop and look at the new limits (one that
    // entered its wait just before the new limit was stored sees it after one slice at most).
    const int64_t now = sNowNs();
    {
        std::lock_guard<std::mutex> lock(handle->pendingLock);
        for (sPendingTransfer* p : handle->pending) {
            if (p && now >= ((p->endpoint & 0x80) != 0 ? inUntilNs : outUntilNs)) sCancel(p, kCauseLimit);
        }
    }
    libusb_interrupt_event_handler(handle->context);
}

void orvex::plat::usbAbortEndpoint(UsbHandle* handle, uint8_t endpoint) {
    if (!handle) return;
    std::unique_lock<std::mutex> lock(handle->pendingLock);
    auto anyOn = [&] {
        for (sPendingTransfer* p : handle->pending) {
            if (p && p->endpoint == endpoint) return true;
        }
        return false;
    };
    for (sPendingTransfer* p : handle->pending) {
        if (p && p->endpoint == endpoint) sCancel(p, kCauseAbort);
    }
    if (handle->context) libusb_interrupt_event_handler(handle->context);
    // Each ends in its own thread's wait, which removes it (or leaves it behind after its cancel wait).
    handle->pendingGone.wait_for(lock, std::chrono::nanoseconds(kCancelWaitNs + kEventSliceNs),
                                 [&] { return !anyOn(); });
}

// Undoes the opening steps in reverse: interface, device, context, memory. No other thread may
// still be using the handle. Closing again through the same variable does nothing, as it is null
// by then.
void orvex::plat::usbClose(UsbHandle** handle) {
    if (!handle || !*handle) return;
    UsbHandle* h = *handle;
    *handle = nullptr;
    if (h->device) {
        if (h->claimed >= 0) libusb_release_interface(h->device, h->claimed);
        libusb_close(h->device);
    }
    if (h->context) libusb_exit(h->context);
    delete h;
}
