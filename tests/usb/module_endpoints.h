// A second emulation of a USB-attached module, kept apart from fake_usb on
// purpose: it shares no code with it (its own testbed, its own usbfs request
// handling), so a mistake in one emulation cannot hide the same mistake in
// the library. It emulates what a module's endpoints do as the kernel's usbfs
// shows them to libusb: URBs are submitted, stay in flight until the module
// ends them or the host discards them, and are then reaped.
//
// The module's bulk endpoints are bridged to the simulated module's TCP
// listener, so a whole link runs over it. Its one fault is the one a module
// shows when it stops taking writes: OUT URBs are accepted and never end
// (the endpoint NAKs for ever) until the host discards them.
#ifndef ORVEX_TESTS_USB_MODULE_ENDPOINTS_H
#define ORVEX_TESTS_USB_MODULE_ENDPOINTS_H

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

typedef struct _UMockdevTestbed UMockdevTestbed;
typedef struct _UMockdevIoctlBase UMockdevIoctlBase;
typedef struct _UMockdevIoctlClient UMockdevIoctlClient;
typedef struct _UMockdevIoctlData UMockdevIoctlData;

namespace orvex::test {

class ModuleEndpoints {
  public:
    // The endpoints it shows: bulk IN, bulk OUT and interrupt IN, 64-byte packets.
    static constexpr uint8_t kBulkIn = 0x82;
    static constexpr uint8_t kBulkOut = 0x01;
    static constexpr uint8_t kInterruptIn = 0x83;

    // A testbed with one module (serial string serial) below a root hub; nothing is answered before start.
    explicit ModuleEndpoints(const std::string& serial);
    ~ModuleEndpoints();
    ModuleEndpoints(const ModuleEndpoints&) = delete;
    ModuleEndpoints& operator=(const ModuleEndpoints&) = delete;

    // Connects the bulk endpoints to the simulator at 127.0.0.1:port; false when that fails.
    bool start(uint16_t port);

    // From now on OUT URBs are accepted and never end on their own (false: they go out again,
    // and those in flight go out now).
    void stopTakingWrites(bool stop);

    // OUT URBs in flight (submitted, neither ended nor discarded).
    int outInFlight() const;
    // URBs of each direction the host discarded.
    int discardedOut() const;
    int discardedIn() const;
    // IN URBs the host has submitted so far.
    int inSubmitted() const;
    // True while some client holds the module's interface.
    bool interfaceClaimed() const;

    // Called from umockdev's thread (public for the C callbacks).
    bool onRequest(UMockdevIoctlClient* client);
    void onClientGone(UMockdevIoctlClient* client);

  private:
    struct Urb {
        UMockdevIoctlData* data = nullptr;     // referenced while we hold it
        UMockdevIoctlClient* client = nullptr; // the open file that submitted it
        bool in = false;
        std::vector<uint8_t> out; // an OUT URB's bytes, read at submit
    };
    void deliverLocked();                               // hands simulator bytes to waiting IN URBs
    void finishLocked(Urb urb, int status, int length); // moves an URB to the reapable ones
    bool sendOutLocked(const Urb& urb);                 // the OUT URB's bytes to the simulator
    void pump();

    UMockdevTestbed* bed_ = nullptr;
    UMockdevIoctlBase* handler_ = nullptr;
    std::string node_;
    mutable std::mutex m_;     // guards everything below
    std::vector<Urb> waiting_; // in flight, in submit order
    // Ended, not yet reaped by the client that submitted them (referenced).
    std::vector<std::pair<UMockdevIoctlClient*, UMockdevIoctlData*>> done_;
    std::vector<uint8_t> fromModule_; // simulator bytes not yet in an IN URB
    bool holdWrites_ = false;
    UMockdevIoctlClient* owner_ = nullptr; // the client that claimed interface 0
    int discardedOut_ = 0;
    int discardedIn_ = 0;
    int inSubmitted_ = 0;
    int link_ = -1;          // TCP to the simulator; set by start, closed by the destructor
    int quit_[2] = {-1, -1}; // ends the pump
    std::thread pump_;       // reads the simulator into fromModule_
};

} // namespace orvex::test

#endif
