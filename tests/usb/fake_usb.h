// A fake USB tree for the USB tests and benchmark, made with umockdev: a
// testbed sysfs that the library's sysfs reads and libusb see as the real one
// (the preload library redirects them; no root needed), and devices whose
// usbfs node answers libusb's ioctls from an in-process handler, so the
// library's real libusb calls move real bytes.
//
// A FakeUsbDevice is such a device's far end: it plays the module's bulk
// endpoints from a queue of IN transfers the test fills, records what the
// host wrote on OUT, and can be bridged to the simulated module's TCP
// listener so a whole link runs over it. Its knobs make it misbehave the way
// real modules and hubs do (held by someone else, not taking writes,
// unplugged).
//
// One FakeUsbTree per test: it makes a fresh testbed and removes it again.
#ifndef ORVEX_TESTS_USB_FAKE_USB_H
#define ORVEX_TESTS_USB_FAKE_USB_H

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/bytes.h"

typedef struct _UMockdevTestbed UMockdevTestbed;
typedef struct _UMockdevIoctlBase UMockdevIoctlBase;
typedef struct _UMockdevIoctlClient UMockdevIoctlClient;
typedef struct _UMockdevIoctlData UMockdevIoctlData;

namespace orvex::test {

// The vendor ID the library was built with (ORVEX_USB_VENDOR_ID).
uint16_t fakeVendorId();

// One interface of a fake device and its endpoints (address, bmAttributes transfer type, packet size).
struct FakeEndpoint {
    uint8_t address = 0x81;
    uint8_t type = 2; // 1 isochronous, 2 bulk, 3 interrupt
    uint16_t packetSize = 64;
};
struct FakeInterface {
    uint8_t interfaceClass = 0xFF;
    uint8_t subclass = 0x88;
    uint8_t protocol = 0x10;
    std::vector<FakeEndpoint> endpoints;
};

// The modules' interface with bulk IN 0x81 and OUT 0x02 of the given packet sizes.
FakeInterface moduleInterface(uint16_t inPacketSize = 64, uint16_t outPacketSize = 64);

// What a fake device shows.
struct FakeDeviceSpec {
    uint16_t vendorId = 0;
    uint16_t productId = 0;
    uint8_t deviceClass = 0; // 9 for a hub
    std::string speed = "480";
    std::string manufacturer; // empty: no such attribute
    std::string product;
    std::string serial;
    std::vector<FakeInterface> interfaces;
    // Raw descriptors in place of the ones built from the fields above (a malformed device).
    Bytes rawDescriptors;
    // Give it a usbfs node that libusb can open (attaching one costs time: trees of many devices
    // that are only listed go without).
    bool withNode = true;
};

// A module of the library's vendor with this serial string and product ID, showing the modules' interface.
FakeDeviceSpec moduleSpec(const std::string& serial, uint16_t productId = 0x0011, uint16_t inPacketSize = 64,
                          uint16_t outPacketSize = 64);

// A hub of the given vendor, product ID and product string.
FakeDeviceSpec hubSpec(uint16_t vendorId, uint16_t productId, const std::string& product,
                       const std::string& serial = "");

// The module end of one fake device's usbfs node.
class FakeUsbDevice {
  public:
    FakeUsbDevice(uint16_t inPacketSize, uint16_t outPacketSize);
    ~FakeUsbDevice();
    FakeUsbDevice(const FakeUsbDevice&) = delete;
    FakeUsbDevice& operator=(const FakeUsbDevice&) = delete;

    // Queues one IN transfer (an empty one is a zero-length packet); it completes the host's next IN read.
    void queueIn(const Bytes& transfer);
    // Bytes delivered into an IN read that the host gives up on (its time-out), once; empty: none.
    void setPartialOnCancel(const Bytes& bytes);
    // Every claim of the interface answers EBUSY (someone else has it).
    void setClaimBusy(bool busy);
    // OUT transfers complete with nothing moved (the module does not take them).
    void setRefuseWrites(bool refuse);
    // Unplugs: reads in flight end as on a vanished device, every later call answers ENODEV.
    void unplug();
    // Bridges the bulk endpoints to the simulator's TCP listener on 127.0.0.1:port: what the host
    // writes goes there, and what the simulator sends comes back as IN transfers of at most one packet.
    bool bridgeTo(uint16_t port);

    // IN reads the host started (submitted), OUT transfer sizes in order, and all OUT bytes.
    int inReads() const;
    std::vector<size_t> outTransferSizes() const;
    Bytes outBytes() const;
    // True while an IN read of the host is waiting for data.
    bool inReadWaiting() const;

    // The handler umockdev calls on its own thread (public for the C callback).
    bool handle(UMockdevIoctlClient* client);
    void vanished(UMockdevIoctlClient* client);

  private:
    void sCompleteIn(); // with lock_ held
    void bridgeLoop();

    const uint16_t inPacketSize_;
    const uint16_t outPacketSize_;
    mutable std::mutex lock_;                  // guards everything below
    std::deque<Bytes> inQueue_;                // IN transfers not yet delivered
    std::deque<UMockdevIoctlData*> pendingIn_; // the host's IN reads waiting for data (referenced)
    std::deque<UMockdevIoctlData*> reapable_;  // finished URBs the host has not reaped yet (referenced)
    Bytes partialOnCancel_;
    bool claimBusy_ = false;
    bool refuseWrites_ = false;
    bool unplugged_ = false;
    std::map<unsigned, UMockdevIoctlClient*> claims_; // interface number -> the client that holds it
    int inReads_ = 0;
    std::vector<size_t> outSizes_;
    Bytes outBytes_;
    int bridgeFd_ = -1;            // set by bridgeTo before the bridge thread starts, closed by the destructor
    std::thread bridge_;           // reads the simulator's bytes into inQueue_
    int bridgeWake_[2] = {-1, -1}; // ends the bridge thread's wait
};

// A fresh testbed with its own sysfs, and the devices the test adds to it.
class FakeUsbTree {
  public:
    FakeUsbTree();
    ~FakeUsbTree();
    FakeUsbTree(const FakeUsbTree&) = delete;
    FakeUsbTree& operator=(const FakeUsbTree&) = delete;

    // Adds the root hub of bus (usb<bus>); its sysfs path.
    std::string addRootHub(int bus = 1);
    // Adds a device at port of the hub at parentPath; its sysfs path. The device's usbfs node (unless
    // spec.withNode is false) is answered by a FakeUsbDevice (see device()).
    std::string addDevice(const std::string& parentPath, int port, const FakeDeviceSpec& spec);
    // The module end of the device at that sysfs path (null for a device without a node).
    FakeUsbDevice* device(const std::string& path);
    // Unplugs the device: its node answers as a vanished device, it leaves sysfs, and a remove uevent is sent.
    void unplug(const std::string& path);
    // The testbed's root folder. A child process sees the same tree (its nodes answered by this process)
    // when it runs with UMOCKDEV_DIR set to it and the preload library loaded (LD_PRELOAD).
    std::string rootDir() const;

  private:
    struct Node {
        std::string devnode;
        std::unique_ptr<FakeUsbDevice> device;
        UMockdevIoctlBase* handler = nullptr;
    };
    UMockdevTestbed* testbed_ = nullptr;
    std::map<std::string, Node> nodes_;                     // by sysfs path
    std::map<int, int> nextDevnum_;                         // per bus
    std::vector<std::unique_ptr<FakeUsbDevice>> unplugged_; // kept until the end: libusb may still ask them
    std::vector<std::pair<std::string, UMockdevIoctlBase*>> oldHandlers_; // handlers of unplugged nodes
};

// The descriptors a device shows to libusb: device descriptor, then one configuration with its interfaces.
Bytes buildDescriptors(const FakeDeviceSpec& spec);

} // namespace orvex::test

#endif
