// Recognising the modules among the USB devices, and the USB enumeration
// (type 1 of discovery): one specifier per module, each module once however
// many interfaces it shows.
#include <cstring>

#include "aLinkSpec.h"
#include "common/usb/usb_internal.h"

using namespace orvex;

namespace {

constexpr uint16_t kVendorId = ORVEX_USB_VENDOR_ID; // see common/usb/CMakeLists.txt

// Parses all of text[0 .. n-1] as a number in base 10 or 16 that fits 32 bits; false otherwise.
bool sParseWhole(const char* text, size_t n, int base, uint32_t* value) {
    if (n == 0) return false;
    uint64_t v = 0;
    for (size_t i = 0; i < n; ++i) {
        const char c = text[i];
        int digit = -1;
        if (c >= '0' && c <= '9') digit = c - '0';
        if (base == 16 && c >= 'a' && c <= 'f') digit = c - 'a' + 10;
        if (base == 16 && c >= 'A' && c <= 'F') digit = c - 'A' + 10;
        if (digit < 0) return false;
        v = v * static_cast<uint64_t>(base) + static_cast<uint64_t>(digit);
        if (v > 0xFFFFFFFFull) return false;
    }
    *value = static_cast<uint32_t>(v);
    return true;
}

struct sSlot {
    uint32_t serialNumber = 0; // 0: empty
    uint32_t model = 0;
};

} // namespace

uint16_t orvex::usb::vendorId() {
    return kVendorId;
}

uint32_t orvex::usb::serialFromString(const char* text) {
    if (!text) return 0;
    const size_t n = std::strlen(text);
    uint32_t value = 0;
    static const char kPrefix[] = "RFICB";
    constexpr size_t kPrefixLength = sizeof kPrefix - 1;
    if (n >= 2 && std::strcmp(text + n - 2, ".A") == 0) {
        // The decimal form: the prefix, the number, ".A".
        if (n < kPrefixLength + 2 || std::strncmp(text, kPrefix, kPrefixLength) != 0) return 0;
        return sParseWhole(text + kPrefixLength, n - kPrefixLength - 2, 10, &value) ? value : 0;
    }
    return sParseWhole(text, n, 16, &value) ? value : 0;
}

uint32_t orvex::usb::modelFromProductId(uint16_t productId) {
    return productId <= 0x00FF ? productId : 0;
}

bool orvex::usb::isModule(const plat::UsbDeviceInfo& device) {
    if (device.vendorId != kVendorId || device.productId >= kModuleProductIdLimit) return false;
    // Linux binds no vendor driver to the modules: their own interface is what marks them.
    for (size_t i = 0; i < device.interfaceCount && i < plat::kUsbMaxInterfaces; ++i) {
        const plat::UsbInterfaceInfo& itf = device.interfaces[i];
        if (itf.interfaceClass == kModuleInterfaceClass && itf.subclass == kModuleInterfaceSubclass &&
            itf.protocol == kModuleInterfaceProtocol) {
            return true;
        }
    }
    return false;
}

uint8_t orvex::usb::enumerateModulesIn(const std::vector<plat::UsbDeviceInfo>& devices, aDiscoveryCallback callback,
                                       void* ref) {
    if (!callback) return 0;
    sSlot table[kUsbTableSlots];
    for (const plat::UsbDeviceInfo& d : devices) {
        if (!isModule(d)) continue;
        const uint32_t serial = serialFromString(d.serial);
        if (serial == 0) continue;
        sSlot* slot = nullptr;
        for (sSlot& s : table) {
            if (s.serialNumber == serial || s.serialNumber == 0) {
                slot = &s;
                break;
            }
        }
        if (!slot) continue; // the table is full: further modules are not reported
        slot->serialNumber = serial;
        slot->model = modelFromProductId(d.productId); // a later entry of the same module wins
    }
    uint8_t accepted = 0;
    for (const sSlot& s : table) {
        if (s.serialNumber == 0) break; // slots fill from the start
        linkSpec* spec = aLinkSpec_Create(kLinkTypeUSB);
        if (!spec) break;
        spec->serialNumber = s.serialNumber;
        spec->t.usb.usbId = s.serialNumber;
        spec->model = s.model;
        bool success = false;
        const bool more = callback(spec, &success, ref);
        if (success) ++accepted;
        aLinkSpec_Destroy(&spec);
        if (!more) break;
    }
    return accepted;
}

uint8_t orvex::usb::enumerateModules(aDiscoveryCallback callback, void* ref) {
    if (!callback) return 0;
    std::vector<plat::UsbDeviceInfo> devices;
    if (plat::usbListDevices(&devices) != aErrNone) return 0;
    return enumerateModulesIn(devices, callback, ref);
}
