// Link specifiers: heap records for the free-function layer, and the check
// that guards every use of a record that came from elsewhere.
#include <cstddef>
#include <cstring>
#include <new>

#include "common/link/link_internal.h"
#include "aLinkSpec.h"

// The record is a wire format: its size and every offset are fixed.
static_assert(sizeof(linkSpec) == 128);
static_assert(offsetof(linkSpec, type) == 0);
static_assert(offsetof(linkSpec, serialNumber) == 4);
static_assert(offsetof(linkSpec, moduleAddress) == 8);
static_assert(offsetof(linkSpec, routerAddress) == 12);
static_assert(offsetof(linkSpec, routerSerialNumber) == 16);
static_assert(offsetof(linkSpec, model) == 20);
static_assert(offsetof(linkSpec, t) == 24);
static_assert(offsetof(linkSpec, t.usb.usbId) == 24);
static_assert(offsetof(linkSpec, t.ip.ipAddress) == 24);
static_assert(offsetof(linkSpec, t.ip.ipPort) == 28);
static_assert(offsetof(linkSpec, t.serial.baudRate) == 24);
static_assert(offsetof(linkSpec, t.serial.portName) == 28);
static_assert(sizeof(linkSpec::t) == 104);
// Integers travel little-endian, the host's own order here.
static_assert(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__);

linkSpec* aLinkSpec_Create(linkType type) {
    linkSpec* spec = new (std::nothrow) linkSpec;
    if (!spec) return nullptr;
    memset(spec, 0, sizeof *spec);
    spec->type = static_cast<uint32_t>(type);
    return spec;
}

linkSpec* aLinkSpec_Copy(const linkSpec* spec) {
    if (!spec) return nullptr;
    linkSpec* copy = new (std::nothrow) linkSpec;
    if (!copy) return nullptr;
    memcpy(copy, spec, sizeof *copy);
    return copy;
}

aErr aLinkSpec_Destroy(linkSpec** spec) {
    if (!spec || !*spec) return aErrParam;
    delete *spec;
    *spec = nullptr;
    return aErrNone;
}

aErr orvex::link::checkSpec(const linkSpec* spec) {
    if (!spec) return aErrParam;
    if (spec->type < kLinkTypeUSB || spec->type > kLinkTypeClientSerial) return aErrMode;
    if (spec->type == kLinkTypeSerial && !memchr(spec->t.serial.portName, 0, sizeof spec->t.serial.portName)) {
        return aErrParam;
    }
    return aErrNone;
}
