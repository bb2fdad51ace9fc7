// Internals of the discovery family: the enumeration of each transport behind
// aDiscovery_EnumerateModules, and the checks that turn an answer heard on the
// network into a link specifier. Every enumeration runs on its caller's thread
// and keeps no state between calls.
#ifndef ORVEX_COMMON_DISCOVERY_DISCOVERY_INTERNAL_H
#define ORVEX_COMMON_DISCOVERY_DISCOVERY_INTERNAL_H

#include <cstddef>
#include <cstdint>
#include <vector>

#include "aDiscovery.h"
#include "aLinkSpec.h"

namespace orvex::discovery {

// ---- TCP/IP discovery wire (aDiscoveryTCPIP.cpp) ----------------------------
constexpr uint8_t kTcpipGroup[4] = {232, 2, 2, 2}; // multicast group of the request
constexpr uint16_t kTcpipRequestPort = 9888;       // modules listen here
constexpr uint16_t kTcpipReplyPort = 9889;         // modules answer to the requester's address here
constexpr uint32_t kTcpipReplyWaitMs = 2000;       // the enumeration ends this long after the last new module
constexpr size_t kTcpipRequestSize = 16;           // byte 0 = 1, the rest 0
constexpr size_t kTcpipReplySize = 16;             // longest reply; bytes past it are not read
constexpr size_t kTcpipReplyMinSize = 8;           // shorter replies carry no serial number and are passed over
constexpr uint8_t kTcpipUnknownModel = 255;        // model of a reply too short to carry one (< 13 bytes)
// Distinct modules one TCP/IP enumeration remembers; it ends when they are all used (a flood of forged answers
// cannot keep it running, or growing, for ever).
constexpr size_t kTcpipMaxModules = 1024;
// Host interfaces a TCP/IP enumeration on "any interface" sends its request on, at most.
constexpr size_t kTcpipMaxInterfaces = 50;

// Fills spec from a reply of size bytes whose sender was sourceNet, reading no byte at or past reply + size:
// type 2, serial number and router serial number from bytes 4-7, module and router address from byte 1, model
// from byte 12 (255 when the reply is shorter than 13 bytes), ipAddress the sender, ipPort from bytes 2-3, every
// other byte 0. False (spec cleared) for a reply shorter than 8 bytes, which is passed over.
bool specFromTcpipReply(const uint8_t* reply, size_t size, uint32_t sourceNet, linkSpec* spec);

// TCP/IP enumeration (type 2) on the interface with that address, 0 or 127.0.0.1 for every interface but loopback.
uint8_t enumerateTcpip(aDiscoveryCallback callback, void* ref, uint32_t interfaceNet);

// ---- USB (aDiscoveryUSB.cpp) -------------------------------------------------
// USB enumeration (type 1): walks the present USB devices and reports each module once. The USB family provides
// the walk; without it no module is found.
uint8_t enumerateUsb(aDiscoveryCallback callback, void* ref);

// ---- beacon answers (aDiscoveryBeacon.cpp) ------------------------------------
// Size of a sharing server's beacon answer: one whole linkSpec.
constexpr size_t kBeaconAnswerSize = sizeof(linkSpec);

// The answers one beacon discovery has passed on, and the checks every beacon heard must pass first. A beacon
// comes from anyone on the network, so only a record that names a sharing server is passed on: a transport
// type that opens a device here (USB, TCP/IP, a serial port by a name from the network) is refused. Used by
// the discovering thread only; lives for one discovery.
class BeaconAnswers {
  public:
    // localOnly: pass on only answers that carry 127.0.0.1 or hostNet, this host's address on the beacon's
    // interface (network byte order; 0 when unknown).
    BeaconAnswers(bool localOnly, uint32_t hostNet) : localOnly_(localOnly), hostNet_(hostNet) {}

    // True when the payload of size bytes is an answer to pass on now: exactly 128 bytes, of a client type
    // 4 to 7, not already passed on (the same type, serialNumber, ipAddress and ipPort), and, when local only,
    // from this host. Then *spec receives the record, its trailing text byte forced to 0 so that no text field
    // runs past the record, and the answer is remembered. Otherwise *spec is cleared and nothing is remembered
    // (a foreign answer is examined again when it comes back).
    bool consider(const uint8_t* payload, size_t size, linkSpec* spec);

    size_t passedOn() const { return seen_.size(); }

  private:
    bool localOnly_;
    uint32_t hostNet_;
    std::vector<linkSpec> seen_;
};

// Receive attempts of one beacon discovery (each waits at most one beacon interval, 100 ms).
constexpr uint32_t kBeaconAttempts = 22;
// Host interfaces listed when a discovery is asked for on a named interface, at most.
constexpr uint32_t kBeaconMaxInterfaces = 50;

// The beacon loop: publishes the discovery request, passes each new answer to the callback (see BeaconAnswers;
// localOnly keeps it to servers on this host) until the attempts are used or the callback answers false, and
// returns the number the callback accepted. The caller holds the beacon interface lock with the setting chosen.
uint8_t findLinkSpecsBeacon(bool localOnly, aDiscoveryCallback callback, void* ref);

// ---- reporting, shared by every enumeration (aDiscovery.cpp) -----------------
// Hands each module found to the caller's callback and counts the ones it accepted.
class Reporter {
  public:
    Reporter(aDiscoveryCallback callback, void* ref) : callback_(callback), ref_(ref) {}
    // Calls the callback with spec and a cleared flag; counts the module when the flag came back set (the count
    // stays at 255 once it gets there). Returns the callback's answer: true to go on.
    bool report(const linkSpec& spec);
    uint8_t count() const { return count_; }

  private:
    aDiscoveryCallback callback_;
    void* ref_;
    uint8_t count_ = 0;
};

} // namespace orvex::discovery

#endif
