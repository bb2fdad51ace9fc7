// The list of devices below the vendor's hub products. Each product holds one
// or more hub chips whose product strings say which product and which chip
// they are; every chip is found at a port of the hub it hangs from, and the
// devices at the chip's own ports are listed under the product's serial
// number with the label printed at the port.
#include <cstring>
#include <string>
#include <vector>

#include "aDownstream.h"
#include "common/usb/usb_internal.h"

using namespace orvex;

namespace {

// Port indices asked of every hub.
constexpr int kPortsPerHub = 20;

struct sRow {
    uint16_t productId;
    bool exact; // the product string equals the text; else it begins with it
    const char* text;
    usb::LabelRule rule;
    bool digit; // a product string one character longer ends in the digit d
};

// The vendor's hub chips. For 0x8011 the product string is not examined.
// For 0x8018 and 0x801B/0x901B the first text the string begins with counts.
const sRow kRows[] = {
    {0x8013, true, "HubPlus3-2[0-3]", usb::LabelRule::B, false},
    {0x8013, true, "HubPlus3-3[0-3]", usb::LabelRule::B, false},
    {0x8013, true, "HubPlus3-2[4-7]", usb::LabelRule::C, false},
    {0x8013, true, "HubPlus3-3[4-7]", usb::LabelRule::C, false},
    {0x8013, true, "HubPlus3-2[0-2]", usb::LabelRule::D, false},
    {0x8013, true, "HubPlus3-3[0-2]", usb::LabelRule::D, false},
    {0x8013, true, "HubPlus3-2[3-7]", usb::LabelRule::E, false},
    {0x8013, true, "HubPlus3-3[3-7]", usb::LabelRule::E, false},
    {0x8013, true, "HubPlus3-2[A]", usb::LabelRule::F, false},
    {0x8013, true, "HubPlus3-3[A]", usb::LabelRule::F, false},
    {0x8018, false, "HubTypeC3-3-Up", usb::LabelRule::G, true},
    {0x8018, false, "HubTypeC3-2-Up", usb::LabelRule::G, true},
    {0x8018, false, "HubTypeC3-3", usb::LabelRule::G, false},
    {0x801B, false, "ExtenderC3-3-Up", usb::LabelRule::H, true},
    {0x801B, false, "ExtenderC3-2-Up", usb::LabelRule::H, true},
    {0x801B, false, "ExtenderC3-Ext2", usb::LabelRule::H, true},
    {0x901B, false, "ExtenderC3-3-Up", usb::LabelRule::H, true},
    {0x901B, false, "ExtenderC3-2-Up", usb::LabelRule::H, true},
    {0x901B, false, "ExtenderC3-Ext2", usb::LabelRule::H, true},
};

constexpr uint16_t kChipWithController = 0x8011; // its serial number is that of the device at its port 1

// The device at port p of the hub named hub, or null.
const plat::UsbDeviceInfo* sAtPort(const std::vector<plat::UsbDeviceInfo>& devices, const char* hub, int p) {
    for (const plat::UsbDeviceInfo& d : devices) {
        if (d.port == p && std::strcmp(d.parent, hub) == 0) return &d;
    }
    return nullptr;
}

void sFill(downstreamDevice* out, uint32_t hubSerial, int label, const plat::UsbDeviceInfo& d) {
    out->hubSerialNumber = hubSerial;
    out->port = static_cast<uint8_t>(label);
    out->vendorId = d.vendorId;
    out->productId = d.productId;
    out->speed = d.speed;
    plat::usbCopyString(out->productString, sizeof out->productString, d.product, std::strlen(d.product));
    plat::usbCopyString(out->serialString, sizeof out->serialString, d.serial, std::strlen(d.serial));
    plat::usbCopyString(out->manufacturerString, sizeof out->manufacturerString, d.manufacturer,
                        std::strlen(d.manufacturer));
}

} // namespace

bool orvex::usb::recognizeHubChip(uint16_t productId, const char* product, HubChip* chip) {
    if (!chip) return false;
    if (productId == kChipWithController) {
        *chip = HubChip{LabelRule::A, 0};
        return true;
    }
    if (!product) return false;
    const size_t length = std::strlen(product);
    for (const sRow& row : kRows) {
        if (row.productId != productId) continue;
        const size_t n = std::strlen(row.text);
        const bool match = row.exact ? std::strcmp(product, row.text) == 0 : std::strncmp(product, row.text, n) == 0;
        if (!match) continue;
        chip->rule = row.rule;
        chip->digit = 0;
        if (row.digit && length == n + 1 && product[n] >= '0' && product[n] <= '9') chip->digit = product[n] - '0';
        return true;
    }
    return false;
}

int orvex::usb::portLabel(const HubChip& chip, int p) {
    const int d = chip.digit;
    switch (chip.rule) {
        case LabelRule::A: return (p >= 2 && p <= 5) ? p - 2 : -1;
        case LabelRule::B: return (p >= 1 && p <= 4) ? 4 - p : -1;
        case LabelRule::C: return (p >= 1 && p <= 4) ? 8 - p : -1;
        case LabelRule::D:
            if (p >= 1 && p <= 3) return p - 1;
            return p == 4 ? 8 : -1;
        case LabelRule::E: return (p >= 1 && p <= 5) ? p + 2 : -1;
        case LabelRule::F: return p == 1 ? 8 : -1;
        case LabelRule::G: return (p >= 1 && p <= 5) ? (p > d ? p : p - 1) : -1;
        case LabelRule::H: {
            const int refused = d == 3 ? 3 : 2;
            if (p < 1 || p > 3 || p == refused) return -1;
            return p > d ? p : p - 1;
        }
    }
    return -1;
}

uint32_t orvex::usb::hubSerialFromString(const char* text) {
    if (!text) return 0;
    uint32_t v = 0;
    for (int i = 0; i < 8 && text[i] != '\0'; ++i) {
        const char c = text[i];
        uint32_t digit = 0;
        if (c >= '0' && c <= '9') {
            digit = static_cast<uint32_t>(c - '0');
        } else if (c >= 'a' && c <= 'f') {
            digit = static_cast<uint32_t>(c - 'a' + 10);
        } else if (c >= 'A' && c <= 'F') {
            digit = static_cast<uint32_t>(c - 'A' + 10);
        } else {
            break; // the number ends at the first character that is not a hexadecimal digit
        }
        v = (v << 4) | digit;
    }
    return v;
}

namespace orvex::usb {

// The listing over a device list already read (the tests' way in); the results of getDownstreamDevices.
aErr downstreamDevicesIn(const std::vector<plat::UsbDeviceInfo>& devices, downstreamDevice* out, uint32_t capacity,
                         uint32_t* count) {
    if (!out || !count || capacity == 0) return aErrParam;
    std::memset(out, 0, sizeof(downstreamDevice) * capacity);
    *count = 0;
    bool anyHub = false;
    bool found = false;
    bool lost = false;
    for (const plat::UsbDeviceInfo& hub : devices) {
        if (hub.deviceClass != plat::kUsbClassHub) continue;
        anyHub = true;
        for (int p = 0; p < kPortsPerHub; ++p) {
            const plat::UsbDeviceInfo* chipDevice = sAtPort(devices, hub.name, p);
            if (!chipDevice || chipDevice->vendorId != usb::vendorId()) continue;
            HubChip chip;
            if (!recognizeHubChip(chipDevice->productId, chipDevice->product, &chip)) continue;
            uint32_t hubSerial = 0;
            if (chipDevice->productId == kChipWithController) {
                const plat::UsbDeviceInfo* controller = sAtPort(devices, chipDevice->name, 1);
                if (!controller) continue; // not recognised without the device that names the product
                hubSerial = hubSerialFromString(controller->serial);
            } else {
                hubSerial = hubSerialFromString(chipDevice->serial);
            }
            if (*count >= capacity) {
                lost = true;
                continue;
            }
            found = true;
            for (int q = 0; q < kPortsPerHub; ++q) {
                const plat::UsbDeviceInfo* d = sAtPort(devices, chipDevice->name, q);
                if (!d) continue;
                const int label = portLabel(chip, q);
                if (label < 0) continue;
                // A device that does not fit is reported as lost rather than
                // passed over in silence, also when its chip was the last.
                if (*count >= capacity) {
                    lost = true;
                    break;
                }
                sFill(&out[*count], hubSerial, label, *d);
                ++*count;
            }
        }
    }
    if (!anyHub || !found) return aErrNotFound;
    return lost ? aErrMemory : aErrNone;
}

} // namespace orvex::usb

aErr getDownstreamDevices(downstreamDevice* devices, uint32_t capacity, uint32_t* count) {
    if (!devices || !count || capacity == 0) return aErrParam;
    std::vector<plat::UsbDeviceInfo> list;
    const aErr r = plat::usbListDevices(&list);
    if (r == aErrMemory) {
        std::memset(devices, 0, sizeof(downstreamDevice) * capacity);
        *count = 0;
        return aErrMemory;
    }
    // A tree that cannot be read shows no hub.
    return usb::downstreamDevicesIn(list, devices, capacity, count);
}
