// Vantrel::Orvex::Link: the class through which the device interface talks to
// one module, or to a bus of modules that share one connection.
//
// Rules for the whole class:
//   - A Link owns one private record and holds one use of one engine link
//     (a link id of aLink.h). Copies and moves are refused: a Link stands for
//     a held connection, a packet-log thread and streaming state, none of
//     which a copy could share or duplicate honestly. Make a second Link and
//     use connectThroughLinkModule to share a connection.
//   - Every operation answers an aErr (or the value named) and never throws.
//   - Exchange operations (packets, UEI requests, slots, factory data)
//     require the link to be running (status 2) at the moment they are
//     called; several threads may exchange on one Link at once.
//   - The specifier and the configuration are fixed while the link runs.
//
// Valid C++17. Reached through Orvex.h when compiled as C++.
#ifndef ORVEX_LINK_H
#define ORVEX_LINK_H

#include <cstddef>
#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <vector>

#include "aDiscovery.h"
#include "aError.h"
#include "aLink.h"
#include "aLinkSpec.h"
#include "aPacket.h"

// ---- records shared by the class layer --------------------------------------

// Kind of the value a uei record carries.
typedef enum ueiType {
    ueiTypeVoid = 0,  // no value
    ueiTypeByte = 1,  // byteVal
    ueiTypeShort = 2, // shortVal
    ueiTypeInt = 4,   // intVal
    ueiTypeBytes = 5  // a byte sequence at bytes, bytesLength long
} ueiType;

// One UEI request or reply as the device interface passes it between layers.
// Multi-byte values are in host order here and big-endian on the wire.
struct uei {
    uint8_t module;    // module address: nonzero and even
    uint8_t command;   // data byte 0: the entity class
    uint8_t option;    // data byte 1, flags included (0x40 read, 0x80 write, 0xC0 write reply)
    uint8_t specifier; // data byte 2, flags included (0x20 host request, 0x40 streamed, 0x80 error reply)
    union {
        uint8_t byteVal;
        uint16_t shortVal;
        uint32_t intVal;
        uint8_t* bytes; // the caller's buffer for a byte sequence
    } value;
    uint8_t sequence;   // byte-sequence receive: number of the chunk expected next
    uint8_t continued;  // byte-sequence receive: continue flag of the last accepted chunk
    size_t bytesLength; // byte sequence: length to send, or capacity of the receive buffer
    size_t* bytesCount; // byte-sequence receive: running count of bytes received
    ueiType type;       // kind of value
};

// Match function of Link::receiveUEI: nonzero accepts the packet. It may
// write into the record while it accepts (that is how replies are decoded);
// it runs under the link's queue lock and must not call back into the Link.
typedef uint8_t (*ueiMatchFunction)(const aPacket* packet, uei* record);

// Networking configuration of a Link; getConfig and setConfig copy it whole.
struct aEtherConfig {
    bool sharingEnabled = true;  // wrap directly opened links in a sharing server; needed for client specifiers
    bool fallbackEnabled = true; // discoverAndConnect may retry with the other transport family
    bool localOnly = true;       // the sharing server binds to 127.0.0.1 only
    uint16_t serverPort = 0;     // port of this Link's sharing server; written when it starts
    // Interface for the sharing server (when not localOnly) and for discovery, in network byte order
    // (bytes 127, 0, 0, 1 in memory by default); the server writes back the interface it used.
#if defined(__BYTE_ORDER__) && __BYTE_ORDER__ == __ORDER_BIG_ENDIAN__
    uint32_t interfaceAddress = 0x7F000001u;
#else
    uint32_t interfaceAddress = 0x0100007Fu;
#endif
};

namespace orvex {
namespace cpp {
struct LinkAccess; // the library's own sources reach the private record through it
} // namespace cpp
} // namespace orvex

namespace Vantrel {
namespace Orvex {

class ORVEX_API Link {
  public:
    // ---- value streaming vocabulary ------------------------------------------

    // Fields of a stream key (createStreamKey, getStreamKeyElement).
    enum STREAM_KEY {
        STREAM_KEY_MODULE_ADDRESS = 0, // bits 24-31
        STREAM_KEY_CMD = 1,            // bits 16-23
        STREAM_KEY_OPTION = 2,         // bits 8-15
        STREAM_KEY_INDEX = 3,          // bits 0-7
        STREAM_KEY_SUBINDEX = 4        // bits 32-39
    };

    // Kinds of stream packet.
    enum STREAM_PACKET {
        STREAM_PACKET_UNKNOWN = 0,
        STREAM_PACKET_U8 = 1,
        STREAM_PACKET_U16 = 2,
        STREAM_PACKET_U32 = 3,
        STREAM_PACKET_BYTES = 4,
        STREAM_PACKET_SUBINDEX_U8 = 5,
        STREAM_PACKET_SUBINDEX_U16 = 6,
        STREAM_PACKET_SUBINDEX_U32 = 7
    };

    // A stream-key field holding this stands for every value of that field.
    static constexpr uint8_t STREAM_WILDCARD = 255;

    // One row of a stream status report.
    struct StreamStatusEntry {
        uint64_t key;   // concrete stream key
        uint32_t value; // latest value
    };

    // A stream callback: called on the Link's dispatch thread with a private
    // copy of the packet and the registration's user reference.
    typedef std::function<uint8_t(const aPacket* packet, void* ref)> streamCallback;

    // The private record (opaque; defined by the library).
    struct State;

    // ---- construction and state ------------------------------------------------

    // A Link with the default configuration, no specifier and no link; keeps a copy of name (at most 1024
    // characters; a null name is kept as ""). A Link whose record could not be made answers every operation
    // as one without a link (getStatus 8, connect aErrConnection).
    explicit Link(const char* name);
    // The same, storing a copy of spec.
    Link(linkSpec spec, const char* name);
    // Turns streaming off, releases the engine link use, the specifier and the packet logger.
    ~Link();
    Link(const Link&) = delete;
    Link& operator=(const Link&) = delete;
    Link(Link&&) = delete;
    Link& operator=(Link&&) = delete;

    // The stored name ("" when the record is missing).
    const char* getName() const;
    // kLinkStatusFault (8) without a link id, else the engine link's status.
    linkStatus getStatus() const;
    // True exactly when a link id is held and its status is running (2).
    bool isConnected() const;
    // Copies the configuration out; aErrParam for null.
    aErr getConfig(aEtherConfig* config) const;
    // Replaces the whole configuration; aErrMode while the link runs.
    aErr setConfig(aEtherConfig config);
    // Copies the stored specifier out; aErrParam for null, aErrNotFound when none is stored.
    aErr getLinkSpecifier(linkSpec* spec) const;
    // Stores a copy of spec; aErrBusy while the link runs.
    aErr setLinkSpecifier(linkSpec spec);

    // ---- connection ------------------------------------------------------------

    // Opens the engine link from the stored specifier and waits (up to 2 s) until it runs.
    // aErrConnection when a link id is already held or the link did not come up, aErrConfiguration
    // without a specifier (or a client specifier while sharing is off), aErrMode for an unknown
    // transport type, aErrBusy when the link is stopping, aErrDuplicate for an unknown status.
    aErr connect();
    // Releases the engine link use if one is held; always aErrNone.
    aErr disconnect();
    // Rebuilds the engine link's stream (aLink_Reset) if a link id is held; always aErrNone.
    aErr reset();
    // Finds a module by discovery (serial number 0: the first one of model, any model when model is 0),
    // stores its specifier and connects; may retry once with the other transport family when
    // fallbackEnabled is set (never for serial). aErrNotFound when no module is found (modules of
    // other models count as none), else as connect.
    aErr discoverAndConnect(linkType type, uint32_t serialNumber, uint8_t model);
    // Makes this Link hold a use of other's engine link, then connects from this Link's own stored
    // specifier. aErrInitialization when other has no link id; aErrConnection when this Link already holds
    // a link id (it would lose track of that use).
    aErr connectThroughLinkModule(Link& other);

    // ---- packets and module address --------------------------------------------

    // Sends a packet to address whose data are command then length bytes of data. aErrConnection unless
    // running, aErrParam when length exceeds 27 (or data is null with a nonzero length), aErrPacket for an
    // address of 0 or odd; else the put's result.
    aErr sendPacket(uint8_t address, uint8_t command, uint8_t length, const uint8_t* data);
    // Waits up to 1000 ms for the first received packet whose leading *length data bytes equal match
    // (0: any packet; the packet's address is not compared), then writes its data length to *length and
    // its data to data (room for 28 bytes). aErrConnection unless running, aErrPacket for an address of 0
    // or odd, aErrParam for null length or data (or null match with a nonzero length), aErrTimeout when none came.
    aErr receivePacket(uint8_t address, const uint8_t* match, uint8_t* length, uint8_t* data);
    // Asks the engine's address query and writes the module's address (0 first). aErrParam for null,
    // aErrNotReady unless running or when no answer came within 1000 ms.
    aErr getModuleAddress(uint8_t* address);
    // Switches pooled writes on the engine link; aErrParam without a link id.
    aErr enablePooledPackets(bool enable);
    // Records every packet sent and received into a text file at path, one line each, after a
    // "START" marker (its six bytes, the terminating zero included). aErrConfiguration without a link id;
    // aErrIO when the file cannot be made (a log that would silently stay empty is a failure, not the
    // enable step's success); else the engine's or the logger's error.
    aErr enablePacketLog(const char* path);
    // Stops recording and writing the packet log; aErrConfiguration without a link id.
    aErr disablePacketLog();

    // Process-wide lock that serialises the opening of engine links by every Link.
    static std::recursive_mutex& linkCreateLock();

    // ---- UEI exchange ----------------------------------------------------------

    // Sends the record as one packet (or a chain of 24-byte chunks for ueiTypeBytes). aErrConnection unless
    // running, aErrPacket for a module address of 0 or odd, aErrParam for an unknown type or a byte sequence
    // without bytes, aErrResource when a packet cannot be made, else the last put's result.
    aErr sendUEI(uei packet);
    // The same with subindex as data byte 3 before the value; single values only (ueiTypeBytes: aErrParam).
    aErr sendUEI(uei packet, uint8_t subindex);
    // Waits (1000 ms; 4000 ms for a byte-sequence record of 1001 bytes or more) for the first reply that the
    // default match accepts for the record's module, command, option and specifier, and decodes it into the
    // record. aErrNone when accepted (an error reply shows as bit 7 of specifier, its code in byteVal),
    // aErrTimeout when none came, aErrConnection unless running, aErrPacket for a bad module address,
    // aErrParam for a null record.
    aErr receiveUEI(uint8_t module, uint8_t command, uint8_t option, uint8_t specifier, uei* packet);
    // The same with match instead of the default match (aErrParam for a null match).
    aErr receiveUEI(uint8_t module, uint8_t command, uint8_t option, uint8_t specifier, uei* packet,
                    ueiMatchFunction match);
    // Removes every queued packet that the default match accepts for these four values. aErrConnection unless
    // running, aErrPacket for a bad module address, else aErrNone.
    aErr dropMatchingUEIPackets(uint8_t module, uint8_t command, uint8_t option, uint8_t specifier);
    // The default reply match: accepts a packet to the record's module, command and option whose index bits
    // equal its specifier, and decodes the value by length (an error reply: specifier and code in byteVal).
    static uint8_t defaultUEIMatch(const aPacket* packet, uei* record);

    // ---- store slots and factory data ------------------------------------------
    // All answer aErrConnection unless running, aErrPacket for a module address of 0 or odd (no module
    // has one), and aErrParam for null pointers.

    // Writes the slot's capacity to *capacity. aErrTimeout without a reply, the module's code for an error
    // reply, aErrUnknown for a malformed reply.
    aErr storeSlotCapacity(uint8_t address, uint8_t store, uint8_t slot, size_t* capacity);
    // Writes the slot's size to *size; fails as storeSlotCapacity.
    aErr storeSlotSize(uint8_t address, uint8_t store, uint8_t slot, size_t* size);
    // Writes length bytes into the slot in chunks of 25. aErrMedia when the slot cannot be opened,
    // aErrTimeout when a chunk is not answered, aErrIO on a checksum mismatch, the module's code for an
    // error reply; the slot is closed in each case.
    aErr loadStoreSlot(uint8_t address, uint8_t store, uint8_t slot, const uint8_t* data, size_t length);
    // Reads the slot into buffer (at most capacity bytes) and writes the number read to *count.
    // aErrOverrun when the slot is larger than capacity (the buffer holds the first capacity bytes).
    // aErrMedia when the module refuses to open the slot (nothing was read, so no success is reported);
    // a read chunk that is not answered ends the unload with aErrTimeout (the count tells how much
    // arrived), and a module that has nothing more before the slot's size with aErrIO.
    aErr unloadStoreSlot(uint8_t address, uint8_t store, uint8_t slot, uint8_t* buffer, size_t capacity, size_t* count);
    // Reads factory block code (0-15) into buffer and writes its length to *length. aErrOverrun as soon as a
    // reply would not fit, aErrTimeout without a reply, the module's code for an error reply (tested before
    // the overflow: an error reply carries no data).
    aErr getFactoryData(uint8_t address, uint8_t code, uint8_t* buffer, size_t capacity, size_t* length);
    // Writes length bytes to factory block code (0-15) in chunks of 26. aErrTimeout without a reply,
    // aErrSize for a malformed reply, the module's code for an error reply.
    aErr setFactoryData(uint8_t address, uint8_t code, const uint8_t* data, size_t length);

    // ---- discovery ---------------------------------------------------------------

    // Enumerates modules of type on interfaceAddress (network byte order), calling callback for each.
    // aErrNone when at least one module was accepted, else aErrNotFound.
    static aErr sDiscover(linkType type, aDiscoveryCallback callback, void* ref, uint32_t interfaceAddress);
    // Appends the specifier of every module of type found to *list (after what it holds).
    // aErrParam for null, aErrNone when at least one was found, else aErrNotFound.
    static aErr sDiscover(linkType type, std::list<linkSpec>* list, uint32_t interfaceAddress);
    // Discovery callback that appends a copy of spec to the std::list<linkSpec> at ref, accepts and goes on.
    static bool sFindAll(const linkSpec* spec, bool* success, void* ref);

    // ---- value streaming ---------------------------------------------------------

    // The stream key of five fields (255 in a field: every value of it).
    static uint64_t createStreamKey(uint8_t module, uint8_t cmd, uint8_t option, uint8_t index, uint8_t subindex);
    // The field of key named by element (a STREAM_KEY value); 0 for any other element.
    static uint8_t getStreamKeyElement(uint64_t key, uint8_t element);
    // Splits a 64-bit timestamp into its upper and lower 32 bits; null pointers are skipped.
    static void getTimestampParts(uint64_t timestamp, uint32_t* upper, uint32_t* lower);
    // True for a packet that a module streamed on its own.
    static bool isStreamPacket(const aPacket* packet);
    // True with the kind in *type for a stream packet; else STREAM_PACKET_UNKNOWN and false.
    static bool getStreamPacketType(const aPacket* packet, STREAM_PACKET* type);
    // True for the subindex kinds 5, 6 and 7.
    static bool isSubindexType(STREAM_PACKET type);
    // True for a stream packet that is a well-formed single sample.
    static bool isStreamSample(const aPacket* packet);
    // Decodes a sample's timestamp, value and subindex (null pointers skipped). aErrPacket when it is not a
    // well-formed stream packet, aErrSize for a byte-sequence packet.
    static aErr getStreamSample(const aPacket* packet, uint64_t* timestamp, uint32_t* value, uint8_t* subindex);
    // The user packet filter installed while streams are registered (ref: the Link's record); nonzero when it
    // took the packet.
    static uint8_t linkStreamFilter(const aPacket* packet, const void* ref);

    // Registers (enable) or removes (not enable) callback for the pattern and tells the module to start or
    // stop streaming it. aErrParam for an odd module address or 255, aErrConnection without a link, the
    // module's code when it refuses, aErrTimeout without a reply; a failed registration is removed again.
    // Callbacks run one at a time on the Link's dispatch thread, with no lock held, and may call this Link
    // (removing their own registration included). Once a removal returns, no callback of the removed entries
    // runs any more: deliveries still queued for them are skipped, and one running on the dispatch thread has
    // returned (unless the removal is made by that callback itself). A sample that several registered
    // patterns match (a wildcard and its concrete key, say) reaches each callback once, not once per
    // pattern; the dispatch thread sleeps on a condition variable until a delivery is queued.
    aErr registerStreamCallback(uint8_t module, uint8_t cmd, uint8_t option, uint8_t index, bool enable,
                                streamCallback callback, void* ref);
    // registerStreamCallback without a callback: the value cache only.
    aErr enableStream(uint8_t module, uint8_t cmd, uint8_t option, uint8_t index, bool enable);
    // The cached value of one concrete key. aErrNotFound when it is not streamed, aErrStreamStale (value still
    // written) when it has not changed since the last read, aErrParam for null.
    aErr getStreamValue(uint8_t module, uint8_t cmd, uint8_t option, uint8_t index, uint8_t subindex, uint32_t* value);
    // Fills entries (room for maxEntries) with the concrete streamed keys matching the pattern and their
    // values, and their number in *count. aErrConnection unless running, aErrParam for null or 0 room,
    // aErrSize when more matched than fitted.
    aErr getStreamStatus(uint8_t module, uint8_t cmd, uint8_t option, uint8_t index, uint8_t subindex,
                         StreamStatusEntry* entries, uint64_t maxEntries, uint64_t* count);
    // The keys in the stream table that match the pattern, ascending. The table is always read under the stream
    // lock: no caller of this member can hold that lock, so lock (false: the caller holds it) is not obeyed.
    std::vector<uint64_t> filterActiveStreamKeys(uint8_t module, uint8_t cmd, uint8_t option, uint8_t index,
                                                 uint8_t subindex, bool lock);
    // Asks the module whether it streams anything and writes its answer to *enabled (left alone on failure).
    // aErrParam for null, the exchange's error, or the module's code when it answers with an error.
    aErr isLinkStreaming(uint8_t module, uint8_t* enabled);
    // Writes the number of callback deliveries dropped since the Link was made because the delivery ring was
    // full; the value cache was updated for them all the same. aErrParam for null. The ring holds 16383 pending
    // deliveries: four times what a module streaming every value at its highest rate sends while the dispatch
    // thread is kept off a CPU for the longest time measured on a machine whose every core is busy, so such a
    // machine drops none (the 500 slots it had before dropped about one delivery in five there).
    aErr getStreamDeliveriesDropped(uint64_t* dropped) const;

  private:
    friend struct orvex::cpp::LinkAccess;
    std::unique_ptr<State> d; // the one private record; never shared
};

} // namespace Orvex
} // namespace Vantrel

#endif // ORVEX_LINK_H
