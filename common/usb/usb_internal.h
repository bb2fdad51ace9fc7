// Internals of the USB family: how a module is recognised among the USB
// devices, how its serial number and model are read from what the device
// shows, the USB enumeration that discovery calls, and the hub-chip table of
// the downstream device list. Nothing here is exported.
#ifndef ORVEX_COMMON_USB_USB_INTERNAL_H
#define ORVEX_COMMON_USB_USB_INTERNAL_H

#include <cstdint>
#include <vector>

#include "aDiscovery.h"
#include "aDownstream.h"
#include "aLinkSpec.h"
#include "platform/usb.h"

namespace orvex::usb {

// The vendor ID of the modules and of the vendor's hub chips. It is the one
// setting of this family: CMake's ORVEX_USB_VENDOR_ID sets it, for the
// library and the udev rules file together (see common/usb/CMakeLists.txt).
uint16_t vendorId();

// The modules' own interface: vendor-specific class with this subclass and protocol.
constexpr uint8_t kModuleInterfaceClass = 0xFF;
constexpr uint8_t kModuleInterfaceSubclass = 0x88;
constexpr uint8_t kModuleInterfaceProtocol = 0x10;

// Modules have product IDs 0x0000 to 0x0FFF; those up to 0x00FF carry the model code in their low byte.
constexpr uint16_t kModuleProductIdLimit = 0x1000;

// Slots of the table one USB enumeration fills; further modules are not reported.
constexpr int kUsbTableSlots = 128;

// The serial number in a module's USB serial string: "RFICB" followed by a decimal number and ".A", or else
// a hexadecimal number of at most 8 digits (the usual form: eight upper-case digits). 0 when the text has
// neither form.
uint32_t serialFromString(const char* text);

// The model code of a module's product ID: its low byte when the high byte is 0, else 0.
uint32_t modelFromProductId(uint16_t productId);

// True when the device is one of the modules: the vendor's ID, a module product ID, and the modules'
// interface among its interfaces.
bool isModule(const plat::UsbDeviceInfo& device);

// Walks the present USB devices and calls callback once per module, in the order the devices are listed,
// each module once (by serial number, at most 128 of them) with a specifier of type 1 whose serial number
// and usbId are the module's and whose model is its model code. The number of modules the callback
// accepted; 0 when the USB tree cannot be read or the callback is null.
uint8_t enumerateModules(aDiscoveryCallback callback, void* ref);

// The same over a device list the caller already has (the tests' way in).
uint8_t enumerateModulesIn(const std::vector<plat::UsbDeviceInfo>& devices, aDiscoveryCallback callback, void* ref);

// ---- downstream device list ---------------------------------------------------

// How a hub chip's port index becomes the label of the port on the product.
enum class LabelRule : char { A = 'A', B = 'B', C = 'C', D = 'D', E = 'E', F = 'F', G = 'G', H = 'H' };

// A recognised hub chip: its label rule and the digit d of its product string (0 when it has none).
struct HubChip {
    LabelRule rule = LabelRule::A;
    int digit = 0;
};

// Recognises one of the vendor's hub chips by product ID and product string (the vendor ID is the
// caller's test); false when no row of the table matches.
bool recognizeHubChip(uint16_t productId, const char* product, HubChip* chip);

// The label of the chip's port index p (1 and up), or -1 when the rule refuses the port.
int portLabel(const HubChip& chip, int p);

// A hub chip's serial-number string read as hexadecimal from its first 8 characters (0 when none parse).
uint32_t hubSerialFromString(const char* text);

// getDownstreamDevices over a device list the caller already has (the tests' way in); the same results.
aErr downstreamDevicesIn(const std::vector<plat::UsbDeviceInfo>& devices, downstreamDevice* out, uint32_t capacity,
                         uint32_t* count);

} // namespace orvex::usb

#endif
