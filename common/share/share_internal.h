// Internals of the sharing family (common/share/) that other families use:
// the one-time CZMQ set-up, the beacon every sharing server and every beacon
// discovery talks through, the beacon constants, and the server record's
// operations that the link engine and the tests reach.
//
// CZMQ is set up once per process, before its first object exists, with its
// signal handlers never installed (the application's own SIGINT/SIGTERM
// handling stays untouched) and its log output switched off (the library
// logs nothing on its own). Every entry point of this family that makes a
// CZMQ object calls startCzmq() first; other families that use CZMQ must too.
#ifndef ORVEX_COMMON_SHARE_SHARE_INTERNAL_H
#define ORVEX_COMMON_SHARE_SHARE_INTERNAL_H

#include <czmq.h>

#include <atomic>
#include <cstddef>
#include <deque>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "aError.h"
#include "aLinkSpec.h"
#include "aPacket.h"

namespace orvex::share {

// ---- CZMQ set-up (aBeacon.cpp) -----------------------------------------------

// Sets CZMQ up once (no signal handlers, no log output); safe from any thread, cheap after the first call.
void startCzmq();

// Ends a CZMQ actor and waits until its handler has returned: ended is the flag the handler sets (with
// markEnded) as its very last step. The flag makes the handler's end visible to the thread checkers too,
// which cannot see ZeroMQ's own hand-over; the record the handler used may be freed afterwards.
void stopActor(zactor_t** actor, std::atomic<bool>* ended);
// The handler's last step before it returns.
inline void markEnded(std::atomic<bool>* ended) {
    ended->store(true, std::memory_order_release);
}
// True when a ZeroMQ call failed because CZMQ already shut ZeroMQ down (at process exit, its own exit
// handler closes every socket still open).
bool zmqShutDown(int err);
// What a handler does then instead of returning: CZMQ's actor wrapper would abort the process on the
// closed pipe as soon as the handler returned. Marks the handler ended and parks the thread, touching
// nothing, until the process is gone.
[[noreturn]] void parkAfterShutdown(std::atomic<bool>* ended);

// ---- beacons (aBeacon.cpp) ---------------------------------------------------

constexpr uint16_t kBeaconPort = 8585;                 // UDP port of every discovery beacon
constexpr uint32_t kBeaconIntervalMs = 100;            // publishing interval of requests and answers
constexpr char kDiscoveryTopic[] = "Orvex2-Discovery"; // payload of a discovery request, sent without its zero
constexpr size_t kDiscoveryTopicLength = sizeof kDiscoveryTopic - 1;
constexpr size_t kBeaconAnswerSize = sizeof(linkSpec); // a server's answer: one 128-byte linkSpec
constexpr size_t kBeaconMaxPayload = 255;              // CZMQ's zbeacon aborts the process on anything longer

// A discovery beacon on one interface, chosen by the process-wide beacon interface setting at open():
// a loopback address (127.x.x.x, the local-only default) gets a small beacon of our own, broadcast to
// 127.255.255.255 and heard on the port by every process of this host (CZMQ's zbeacon cannot work on
// loopback); any other setting gets CZMQ's zbeacon on that interface. Both behave alike: a payload is
// published every interval until silenced, beacons heard are passed on when they begin with the
// subscribed prefix, and the beacon's own payload is never passed back to it.
//
// One thread uses a Beacon at a time (its owner). open() must run while the caller holds the beacon
// interface lock (zBeaconInterface_setAndLock or _backupSetAndLock), since zbeacon reads the setting.
class Beacon {
  public:
    // A configured beacon on port, or null when none could be made (for zbeacon, also when the interface
    // has no usable address). Never broadcasts anything until publish().
    static std::unique_ptr<Beacon> open(uint16_t port);
    ~Beacon(); // silences and ends the beacon
    Beacon(const Beacon&) = delete;
    Beacon& operator=(const Beacon&) = delete;

    // This host's address on the beacon's interface as dotted text ("127.0.0.1" for loopback); empty when
    // the beacon reported none.
    const std::string& host() const { return host_; }
    // True when this is our own loopback beacon rather than zbeacon.
    bool loopback() const { return loopback_; }

    // Publishes payload every intervalMs until silence(), replacing what was published; false (nothing
    // changed) for an empty payload or one over kBeaconMaxPayload bytes.
    bool publish(const uint8_t* payload, size_t size, uint32_t intervalMs);
    // Stops publishing.
    void silence();
    // Passes on every beacon heard whose payload begins with prefix (size 0: every beacon).
    void subscribe(const uint8_t* prefix, size_t size);
    // Passes nothing on any more.
    void unsubscribe();
    // The next beacon passed on, waiting up to timeoutMs: the sender's address text and the payload;
    // false when none came in time.
    bool receive(uint32_t timeoutMs, std::string* sender, std::vector<uint8_t>* payload);
    // The actor to put in a zpoller; readable when a beacon waits for receive().
    zactor_t* actor() const { return actor_; }

  private:
    Beacon() = default;
    zactor_t* actor_ = nullptr;      // owner thread only
    std::atomic<bool> ended_{false}; // set by a loopback beacon's handler as it returns
    std::string host_;               // set by open(), then constant
    bool loopback_ = false;          // set by open(), then constant
};

// ---- wire helpers and internal pairs (aServerBroker.cpp, aServer.cpp) ------------

using Bytes = std::vector<uint8_t>;

// A packet frame as the wire carries it: 2 to 30 bytes, the data-size byte (byte 1) at most 28 and no more
// than the bytes that follow it.
bool validPacketFrame(const uint8_t* frame, size_t size);
// The packet a valid packet frame holds (bytes after its data are not part of it); null for an invalid one.
aPacket* packetFromFrame(const uint8_t* frame, size_t size);
// The wire bytes of a packet (address, data size, data).
Bytes frameOfPacket(const aPacket* packet);

// Makes a pair of DEALER sockets, the first bound and the second connected to it: over inproc:// by
// default, over tcp://127.0.0.1 with a system-chosen port (written to *port, else 0) after
// setTcpPairsForTest(true). False, with nothing left made, when a socket, the bind or the connect fails.
bool makePair(zsock_t** bound, zsock_t** connected, uint16_t* port);

// ---- the broker's bookkeeping (aServerBroker.cpp) ---------------------------------

// How long a client waits for the reply to its request (the entity layer's wait). A request that has waited
// longer than that for its turn is of no use to anyone: its client has given up or gone.
constexpr uint32_t kClientWaitMs = 1000;
// How long a request may wait, from its arrival, for its turn and then for the module's reply: the client's
// wait less what the hops between the client and the broker may take. A request older than this is dropped
// unsent, and the module's reply is not awaited past it, so an unanswered request costs every other client
// at most one client wait, and a departed client's requests never reach the module late.
constexpr uint32_t kJobLifeMs = kClientWaitMs - 100;

// Limits that keep one client from crowding out the others. A full queue drops its oldest request (the one
// its client is least likely to wait for still); a full broker drops the oldest request of the client with
// the most waiting.
constexpr size_t kBrokerClientQueueMax = 256;  // requests of one client waiting for the module
constexpr size_t kBrokerQueueMax = 16384;      // requests of all clients waiting for the module
constexpr size_t kBrokerTransfersMax = 256;    // byte-sequence writes being gathered at once
constexpr size_t kBrokerSubscribersMax = 1024; // clients in the subscriber list
constexpr uint32_t kTransferTtl = 2000;        // UEI packets of any client a transfer may wait through
constexpr size_t kBrokerClientsMax = 1024;     // clients remembered for the module's unasked packets
constexpr size_t kBrokerEntitiesMax = 1024;    // entities remembered with the client that last addressed them
constexpr size_t kBrokerOwedMax = 256;         // unanswered requests whose late reply is still dropped
// How long after its request was given up a late reply is still known for one: past a client's wait and then
// some, since the module answers in order and one slow answer can hold up those behind it.
constexpr uint32_t kOwedLifeMs = 4 * kClientWaitMs;

// One unit of work for the module: the packets of one request (several for a gathered byte-sequence
// write), in order, the identity its replies go to (empty: nobody, as for route packets) and the tick
// (aTime_GetMSTicks) by which it must have been answered (arrival plus kJobLifeMs).
struct BrokerJob {
    std::string identity;
    std::vector<Bytes> packets;
    uint32_t deadline = 0;
};

// True when the tick now is past deadline (ticks wrap; a deadline is never more than kJobLifeMs ahead).
inline bool pastDeadline(uint32_t now, uint32_t deadline) {
    return static_cast<int32_t>(now - deadline) > 0;
}

// What the server task decides, apart from its sockets: subscriptions, transfer pooling, the requests
// waiting for the module (served in turn, one client after the other, one request at a time), where each
// answer goes, and where the module's unasked packets go. Used by the server task only (and by tests and the
// fuzzer).
class BrokerCore {
  public:
    // Handles one message from the frontend, arrived at tick now: frames[0] the client's identity, frames[1]
    // its packet frame. Anything else (missing or extra frames, an invalid packet frame) is dropped without
    // a trace. Without now, the tick is read from the clock.
    void clientMessage(const std::vector<Bytes>& frames, uint32_t now);
    void clientMessage(const std::vector<Bytes>& frames);
    // The next request to serve at tick now, when none is in flight; it is then in flight.
    // Requests past their deadline are dropped on the way, never sent. Without now, the clock's tick.
    bool nextJob(BrokerJob* job, uint32_t now);
    bool nextJob(BrokerJob* job);
    // The answer to the request in flight (frames[0] a server command, then its replies):
    // the identity the replies go to (empty: drop them) and the reply frames, one message each.
    // Ends the request in flight.
    void syncAnswer(const std::vector<Bytes>& frames, std::string* identity, std::vector<Bytes>* replies);
    // The request in flight could not be served: it is forgotten.
    void jobLost();
    // Forgets every request still waiting for its reply (in flight and queued).
    void flush();
    // Removes a client that is no longer connected from the subscriber list.
    void removeSubscriber(const std::string& identity);
    // The request in flight (its last packet frame) got no answer before its deadline, at tick now: a packet
    // that answers it and comes within kOwedLifeMs is its late reply, which nobody is given.
    void requestUnanswered(const Bytes& request, uint32_t now);
    // Where a packet the module sent that answers no request in flight goes (a frame not valid: nowhere). A late
    // reply to a request given up on (requestUnanswered) goes nowhere, and is known no more. A UEI packet goes
    // to the client whose request last addressed its module, command and index (an action's result to the
    // client that started it); any other packet, or one of an entity no known client addressed, to every
    // client known, each of which takes what is its own.
    std::vector<std::string> unaskedTargets(const Bytes& frame, uint32_t now);
    // Forgets a client that is no longer connected: subscriber list, known clients, entities it addressed.
    void removeClient(const std::string& identity);
    // Clients that sent a valid message, oldest first, no duplicates.
    const std::vector<std::string>& clients() const { return clients_; }
    size_t owedReplies() const { return owed_.size(); }

    const std::vector<std::string>& subscribers() const { return subscribers_; }
    size_t queuedJobs() const { return queued_; }
    // Requests dropped unsent so far: past their deadline, or pushed out of a full queue.
    size_t droppedJobs() const { return dropped_; }
    size_t pendingTransfers() const { return transfers_.size(); }
    bool inFlight() const { return inFlight_; }

  private:
    struct Transfer {
        std::string identity;
        std::vector<Bytes> packets;
        uint8_t last = 0;
        uint32_t ttl = kTransferTtl;
        uint64_t opened = 0; // order of opening: the lowest is the oldest
    };
    bool pool(const std::string& identity, const aPacket* packet, const Bytes& frame, uint32_t now);
    void enqueue(BrokerJob job);
    void dropOldestOfLongest();

    std::vector<std::string> subscribers_; // no duplicates, in order of subscription
    std::vector<Transfer> transfers_;      // at most one per identity
    // Waiting requests per client, and the clients with waiting requests in the order they are served.
    std::vector<std::pair<std::string, std::deque<BrokerJob>>> queues_;
    size_t next_ = 0;   // index into queues_ of the client served next
    size_t queued_ = 0; // requests in queues_
    size_t dropped_ = 0;
    uint64_t opened_ = 0; // transfers opened so far
    bool inFlight_ = false;
    std::string inFlightIdentity_; // empty after a flush: the replies then go nowhere

    // A UEI packet's entity: module address, command, index (0-31); with the option code (0-63) for a reply.
    struct Addressed {
        uint8_t address, command, index;
        std::string identity; // the client whose request last addressed it
    };
    struct Owed {
        uint8_t address, command, option, index;
        uint32_t until; // tick after which a packet is no longer taken for its late reply
    };
    void remember(const std::string& identity, const aPacket* packet);
    std::vector<std::string> clients_; // at most kBrokerClientsMax; the oldest gives way
    std::vector<Addressed> addressed_; // at most kBrokerEntitiesMax, most recently addressed last
    std::vector<Owed> owed_;           // at most kBrokerOwedMax, oldest first
};

// ---- the sharing server (aServer.cpp) ------------------------------------------

// The server record behind a served link's registry entry (its server field).
struct aServer;

// Server commands: the first frame of every answer to a request (BrokerCore::syncAnswer). The replies that
// belong to the command follow as further frames, so a reply can never be taken for a command whatever its
// length.
enum : uint8_t {
    SERVER_CMD_DROPPED_PACKET = 0,   // the request got no reply (not queued on the link, or none in time)
    SERVER_CMD_INCOMING_PACKETS = 1, // bytes 1-2: count, most significant first; that many reply frames follow
    SERVER_CMD_FORWARDED = 2         // the request went to the module and expects no reply
};
constexpr size_t kServerCommandSize = 3;

// New server record for the link (interface address 0 means 127.0.0.1), not started; null when the link
// is not registered, memory is short, or the link is not of a kind that can be served (USB, TCP/IP, serial).
aServer* createServer(uint32_t linkId, uint32_t interfaceAddress, bool localOnly);
// Starts sockets, beacon and tasks: aErrParam for no record, aErrResource when anything could not be made.
aErr startServer(aServer* server);
// The frontend port; aErrParam for a null argument.
aErr getServerPort(aServer* server, uint16_t* port);
// The interface the server serves on (network byte order); aErrParam for a null argument.
aErr getServerInterface(aServer* server, uint32_t* interfaceAddress);
// Records the module's model (0: unknown, the beacon stays silent); aErrParam for no record.
aErr setServerModel(aServer* server, uint8_t model);
// Records the module's address; aErrParam for no record.
aErr setServerModuleAddress(aServer* server, uint8_t address);
// Asks the server task to forget every request still waiting for its reply; aErrParam for no record.
aErr flushServer(aServer* server);
// Stops and frees the server and clears the place; aErrParam when the place holds none.
aErr destroyServer(aServer** server);

// Module address query on a link: a sync request, then the next packet within 1000 ms. aErrTimeout when
// none came, aErrIO when it was not an empty packet from a nonzero address; *address is 0 on failure.
aErr getModuleAddress(uint32_t linkId, uint8_t* address);
// Model query of the module at address: aErrTimeout, aErrIO, or aErrNone with *model; 0 on failure.
aErr getModel(uint32_t linkId, uint8_t address, uint8_t* model);
// Asks the module behind the new client link for its address and model and records both in the server;
// aErrNone when both answered, else the first error (the server's waiting requests are then flushed).
aErr getDeviceInfo(uint32_t clientId, aServer* server);

// The 128-byte answer the server publishes (the served type, serial number, module address, model,
// address and frontend port, every other byte 0); false for no record.
bool serverAnswerForTest(aServer* server, linkSpec* answer);
// The record attached to a served link, or null.
aServer* serverOfLinkForTest(uint32_t linkId);

// The server's one internal pair (the served link's packet filter to the server task) runs over an
// inproc:// endpoint by default; true makes servers made afterwards use a tcp://127.0.0.1 pair instead
// (the benchmark compares the two). Client streams have no pair: they own their DEALER.
void setTcpPairsForTest(bool tcp);

} // namespace orvex::share

#endif
