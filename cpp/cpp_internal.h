// What the sources of the class layer share: the Link's private record and
// the seams through which the transports, the sharing server and discovery
// reach the Link's opening. Each seam is one function with one definition.
#ifndef ORVEX_CPP_INTERNAL_H
#define ORVEX_CPP_INTERNAL_H

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "Link.h"
#include "aLogger.h"

namespace orvex::cpp {
struct StreamState; // stream_table.h

// The reply a request of the entity layer waits for, as the default reply match sees it.
struct ReplyKey {
    uint8_t module = 0;
    uint8_t command = 0;
    uint8_t option = 0;    // as the reply carries it, flags included
    uint8_t index = 0;     // entity index, 0-31
    bool sequence = false; // a byte sequence: one reply is its chunks up to one without the continue flag
};

// What a Link knows of the requests of one reply key: how many wait now, and how many gave up while
// their replies may still come. A reply that comes after its request gave up is never handed to a
// later request of the same key (LinkUEI.cpp).
struct ReplyLedgerEntry {
    uint32_t linkId = 0; // the engine link the requests went out on
    ReplyKey key;
    uint32_t waiting = 0;     // requests sent and neither answered nor given up
    uint32_t owed = 0;        // requests that gave up and whose replies may still come
    uint32_t owedUntilMs = 0; // tick after which the replies owed are taken for lost
};
} // namespace orvex::cpp

// The Link's private record. The Link owns it; nothing else keeps a pointer
// to it except the stream filter while it is installed on the engine link.
struct Vantrel::Orvex::Link::State {
    Link* owner = nullptr;           // set at construction, then constant
    std::atomic<uint32_t> linkId{0}; // written by connect/disconnect on the owner's thread; read by every exchange
    aLogger* packetLogger = nullptr; // guarded by logLock; made by the first enablePacketLog
    uint32_t packetLoggerId = 0;     // guarded by logLock: the link id packetLogger reads from
    aEtherConfig config;             // changed only while the link is not running (setConfig, the opening)
    orvex::cpp::StreamState* stream = nullptr; // LinkStream.cpp only (it has its own lock)
    std::string name;                          // set at construction, then constant
    linkSpec* spec = nullptr; // changed only while the link is not running (setLinkSpecifier, discovery)
    std::mutex logLock;       // serialises enablePacketLog and disablePacketLog
    std::mutex ledgerLock;    // guards ledger; taken before the in-queue's lock, never under it
    std::vector<orvex::cpp::ReplyLedgerEntry> ledger; // guarded by ledgerLock; LinkUEI.cpp only
};

namespace orvex::cpp {

// How the class layer's sources reach a Link's private record (null when it could not be made).
struct LinkAccess {
    static Vantrel::Orvex::Link::State* state(Vantrel::Orvex::Link& link) { return link.d.get(); }
    static const Vantrel::Orvex::Link::State* state(const Vantrel::Orvex::Link& link) { return link.d.get(); }
};

// Longest name a Link keeps.
constexpr size_t kLinkNameMax = 1024;

// ---- opening (Link.cpp) ---------------------------------------------------------

// Opens the engine link from spec under Link::linkCreateLock and leaves the id it holds (or 0) in
// link.linkId. currentId is a link that another Link holds (connectThroughLinkModule): a client specifier
// adds a use to it. aErrMode for an unknown type, aErrConfiguration for a client type with sharing off.
aErr openFromSpec(Vantrel::Orvex::Link::State& link, const linkSpec& spec, uint32_t currentId);
// Opens from the stored specifier, then waits up to 2 s for the link to run. aErrConfiguration without a
// specifier, aErrConnection when no link came up, else as Link::connect.
aErr connectLink(Vantrel::Orvex::Link::State& link, uint32_t currentId);

// ---- UEI exchange (LinkUEI.cpp) ---------------------------------------------------

// Link::receiveUEI with an explicit wait and an optional match (null: the default reply match).
aErr receiveUEIWithin(const Vantrel::Orvex::Link::State* link, uint8_t module, uei* packet, ueiMatchFunction match,
                      uint32_t timeoutMs);
// How long a reply to packet is awaited: 4000 ms for a byte sequence of 1001 bytes or more, else 1000 ms.
uint32_t replyWaitMs(const uei& packet);

// Begins a request of the entity layer whose reply has this key, before the request is sent. A reply still
// owed to an earlier request of the key that gave up is first let arrive (up to when it is taken for lost)
// and dropped; then replies of the key already queued are dropped, unless another request of the key is
// under way. Every beginExchange is followed by one endExchange with the same key.
void beginExchange(Vantrel::Orvex::Link::State* link, const ReplyKey& key);
// Ends it. gaveUp: the request stopped waiting before its reply came (a time-out), so its reply is owed
// for one more waitMs and dropped if it comes.
void endExchange(Vantrel::Orvex::Link::State* link, const ReplyKey& key, bool gaveUp, uint32_t waitMs);

// ---- opening seams (LinkOpen.cpp) --------------------------------------------

// Id of a running USB link to the module with this serial number, or 0.
uint32_t openUSB(uint32_t serialNumber);
// Wraps a directly opened link (USB, TCP/IP, serial) in a sharing server when config.sharingEnabled is set:
// the id of a client link to that server (the server's port and interface are written into config), or 0
// when the server could not be started (the direct link is then released). Returns directId unchanged
// while sharing is off.
uint32_t shareDirectLink(uint32_t directId, aEtherConfig& config);
// Opens a client link to the sharing server named by spec (types 4 to 7); with a nonzero currentId the
// engine adds a use to that link instead. Writes the id (0 on failure) to *id; aErrConfiguration when
// sharing is off or not available.
aErr openClient(const linkSpec& spec, const aEtherConfig& config, uint32_t currentId, uint32_t* id);

// ---- discovery seam (LinkDiscovery.cpp) ---------------------------------------

// Enumerates the modules of type reachable on interfaceAddress (network byte order, 0: any), calling
// callback once per module; the number of modules the callback accepted.
uint8_t enumerateModules(linkType type, aDiscoveryCallback callback, void* ref, uint32_t interfaceAddress);

} // namespace orvex::cpp

#endif
