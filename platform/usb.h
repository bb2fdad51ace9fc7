// USB on Linux: the kernel's view of the USB tree (sysfs under
// /sys/bus/usb/devices) for enumeration and the downstream device list, and
// generic user-mode bulk access through libusb-1.0 for the USB stream. This
// is the only file that includes libusb or reads the USB tree; every libusb
// error becomes a UsbResult here and nowhere else.
//
// Everything read from a device (attributes, strings, descriptors) is checked
// for length and cut to the size of the field it lands in; an attribute that
// does not parse leaves its field 0 or empty rather than failing the listing.
#ifndef ORVEX_PLATFORM_USB_H
#define ORVEX_PLATFORM_USB_H

#include <cstddef>
#include <cstdint>
#include <vector>

#include "aError.h"

namespace orvex::plat {

// Room for a device string (product, manufacturer, serial number) with its terminating zero.
constexpr size_t kUsbStringSize = 255;
// Room for a sysfs device name ("usb1", "1-1.4.2") with its terminating zero; longer names are passed over.
constexpr size_t kUsbNameSize = 32;
// Interfaces kept per device; further ones are not listed.
constexpr size_t kUsbMaxInterfaces = 32;
// Endpoints kept per interface; further ones are not listed.
constexpr size_t kUsbMaxEndpoints = 16;
// The USB hub device class.
constexpr uint8_t kUsbClassHub = 0x09;

// Connection speed, numbered as the downstream device list reports it.
enum UsbSpeed : uint32_t {
    kUsbSpeedUnknown = 0,
    kUsbSpeedLow = 1,
    kUsbSpeedFull = 2,
    kUsbSpeedHigh = 3,
    kUsbSpeedSuper = 4,    // 5 Gbit/s
    kUsbSpeedSuperPlus = 5 // 10 Gbit/s and above
};

// One interface of a device's active configuration, as sysfs lists it.
struct UsbInterfaceInfo {
    uint8_t number = 0;
    uint8_t interfaceClass = 0;
    uint8_t subclass = 0;
    uint8_t protocol = 0;
};

// One USB device (hubs, root hubs included) as the kernel shows it.
struct UsbDeviceInfo {
    char name[kUsbNameSize] = {};   // sysfs name: "usb1" for a root hub, "1-4.2" below it
    char parent[kUsbNameSize] = {}; // sysfs name of the hub it is attached to; empty for a root hub
    uint8_t port = 0;               // port number on that hub (1 and up); 0 for a root hub
    uint8_t busNumber = 0;
    uint8_t deviceAddress = 0;
    uint16_t vendorId = 0;
    uint16_t productId = 0;
    uint8_t deviceClass = 0;
    UsbSpeed speed = kUsbSpeedUnknown;
    char manufacturer[kUsbStringSize] = {}; // empty when the device has none
    char product[kUsbStringSize] = {};
    char serial[kUsbStringSize] = {};
    size_t interfaceCount = 0;
    UsbInterfaceInfo interfaces[kUsbMaxInterfaces];
};

// Lists the present USB devices, ordered by bus and then by their port path (a hub before what hangs
// below it). aErrNone with the list (possibly empty); aErrNotFound when the USB tree cannot be read at
// all; aErrMemory when memory is short.
aErr usbListDevices(std::vector<UsbDeviceInfo>* devices);

// Copies a device string into a field of size bytes (size > 0): cut to size - 1 bytes without splitting
// a UTF-8 character, always terminated.
void usbCopyString(char* field, size_t size, const char* text, size_t length);

// ---- generic bulk access -----------------------------------------------------

// Outcome of an access call, in the terms the USB stream tells apart.
enum UsbResult {
    kPlatUsbOk = 0,
    kPlatUsbTimeout,     // the wait ran out (bytes may still have moved)
    kPlatUsbNoDevice,    // the device is gone (unplugged)
    kPlatUsbNotFound,    // no such device, interface or endpoint
    kPlatUsbBusy,        // the interface is claimed by someone else
    kPlatUsbAccess,      // no permission to open the device
    kPlatUsbStall,       // the endpoint answered with a stall
    kPlatUsbOverflow,    // the device sent more than was asked for
    kPlatUsbInterrupted, // the transfer was cancelled
    kPlatUsbMemory,      // memory is short
    kPlatUsbOther,       // anything else
    kPlatUsbLimit        // the wait limit of usbLimitWaits had passed (bytes may still have moved)
};

// Transfer type of an endpoint.
enum UsbEndpointType : uint8_t { kUsbEndpointOther = 0, kUsbEndpointBulk = 1, kUsbEndpointInterrupt = 2 };

struct UsbEndpointDesc {
    uint8_t address = 0; // bit 7 set for IN
    UsbEndpointType type = kUsbEndpointOther;
    uint16_t maxPacketSize = 0; // bytes per packet (the transactions-per-microframe bits removed)
};

// Alternate setting 0 of one interface of the opened device's active configuration.
struct UsbInterfaceDesc {
    uint8_t number = 0;
    uint8_t interfaceClass = 0;
    uint8_t subclass = 0;
    uint8_t protocol = 0;
    size_t endpointCount = 0;  // endpoints listed below (at most kUsbMaxEndpoints)
    bool endpointsCut = false; // the interface has more endpoints than were listed
    UsbEndpointDesc endpoints[kUsbMaxEndpoints];
};

// An opened device with its own libusb context. The reading and the writing
// thread may use one handle at once, each on its own endpoint; opening,
// claiming and closing belong to one thread. usbLimitWaits and
// usbAbortEndpoint may be called from any thread while the handle is open.
struct UsbHandle;

// Opens the device at that bus number and address: kPlatUsbNotFound when there is none, kPlatUsbAccess
// without permission, kPlatUsbMemory, kPlatUsbOther. *handle is null on failure.
UsbResult usbOpen(uint8_t busNumber, uint8_t deviceAddress, UsbHandle** handle);

// The interfaces of the active configuration (alternate setting 0 of each); kPlatUsbOther when the
// configuration descriptor cannot be had or does not parse.
UsbResult usbGetInterfaces(UsbHandle* handle, std::vector<UsbInterfaceDesc>* interfaces);

// Claims an interface for this handle: kPlatUsbBusy when another holder has it.
UsbResult usbClaimInterface(UsbHandle* handle, uint8_t number);

// Clears a halt on an endpoint (resets it and its data toggle).
UsbResult usbClearHalt(UsbHandle* handle, uint8_t endpoint);

// One bulk transfer of up to length bytes on the endpoint (direction from its bit 7), waiting at most
// timeoutMs (0: no limit) and never past the wait limit of its direction (usbLimitWaits). *moved receives
// the bytes moved, also on a time-out, a cut-off or a cancellation. kPlatUsbTimeout when timeoutMs ran
// out, kPlatUsbLimit when the limit passed first (nothing is started when it had passed before the call),
// kPlatUsbInterrupted when usbAbortEndpoint cancelled it. A transfer given up on is cancelled and waited
// for (at most about a second more) before the call returns, so nothing of it is pending after; the
// caller's buffer is never touched after the call returns.
UsbResult usbBulkTransfer(UsbHandle* handle, uint8_t endpoint, uint8_t* data, size_t length, uint32_t timeoutMs,
                          size_t* moved);

// Bounds the waits of transfers on IN endpoints by inUntilNs and on OUT endpoints by outUntilNs
// (steady-clock nanoseconds since its epoch; INT64_MAX lifts a bound), also of transfers already waiting
// on another thread: these look at the new bound at once.
void usbLimitWaits(UsbHandle* handle, int64_t inUntilNs, int64_t outUntilNs);

// Cancels every transfer of this handle pending on the endpoint; each ends with kPlatUsbInterrupted
// (what it moved is kept). Returns once they have ended, or after about a second at most.
void usbAbortEndpoint(UsbHandle* handle, uint8_t endpoint);

// Releases the claimed interface (if any), closes the device and its context, and sets *handle to null.
// No thread may be in a transfer on it any more (usbAbortEndpoint ends those).
void usbClose(UsbHandle** handle);

} // namespace orvex::plat

#endif
