// USB enumeration (type 1): the walk of the present USB devices belongs to
// the USB family (common/usb/).
#include "common/discovery/discovery_internal.h"
#include "common/usb/usb_internal.h"

uint8_t orvex::discovery::enumerateUsb(aDiscoveryCallback callback, void* ref) {
    return orvex::usb::enumerateModules(callback, ref);
}
