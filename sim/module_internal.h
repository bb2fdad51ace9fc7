// The simulated module's inside, shared by its sources and by nothing else.
// What a module answers is driven by its Model: the entities and options it
// has, their types, access and values. A few commands are the module's own
// firmware rather than entities: module information (73), echo (23), store
// slots (4), factory data (94), the I2C bus (8), the entity store (92) and
// value streaming (93).
//
// Every request is checked for its length and its fields before anything is
// changed; a request that cannot be answered in a form the host can match is
// dropped silently, everything else gets a reply or an error reply.
//
// One state object, Module::State, under one lock; its duties are spread over
// one source each:
//   module.cpp          the public Module calls, the entry points handle and tick
//   module_values.cpp   option values, module information, entity requests, the entity store
//   module_streams.cpp  value streaming and applications (what the module sends unasked)
//   module_pdlog.cpp    the power-delivery log
//   module_slots.cpp    store slots, factory data and the I2C bus
//   module_rig.cpp      measured values that follow the module's state: ports, loads, trips, temperature
//   module_names.cpp    catalogue names of entities and options for control commands
#ifndef ORVEX_SIM_MODULE_INTERNAL_H
#define ORVEX_SIM_MODULE_INTERNAL_H

#include <algorithm>
#include <array>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "sim/load.h"
#include "sim/model.h"
#include "sim/module.h"

namespace orvexsim {

// Result codes as modules report them.
enum : uint8_t {
    kErrNone = 0,
    kErrParam = 2,
    kErrNotFound = 3,
    kErrBusy = 5,
    kErrIO = 6,
    kErrMode = 7,
    kErrPermission = 12,
    kErrRange = 13,
    kErrSize = 14,
    kErrOverrun = 15,
    kErrPacket = 24,
    kErrIndexRange = 26,
    kErrShortCommand = 27,
    kErrInvalidEntity = 28,
    kErrInvalidOption = 29,
    kErrResource = 30,
};

// Commands that are the module's own rather than entities of the model.
enum : uint8_t {
    kCmdSystem = 3,
    kCmdSlot = 4,
    kCmdApp = 5,
    kCmdI2C = 8,
    kCmdEcho = 23,
    kCmdPowerDelivery = 36,
    kCmdPort = 37,
    kCmdInfo = 73,
    kCmdStore = 77,
    kCmdEntityStore = 92,
    kCmdStream = 93,
    kCmdFactory = 94,
};

// Option-byte flags of entity requests and replies.
enum : uint8_t {
    kFlagRead = 0x40,
    kFlagWrite = 0x80,
    kFlagWriteReply = 0xC0,
};

// Specifier-byte bits.
enum : uint8_t {
    kSpecRequest = 0x20,
    kSpecStream = 0x40,
    kSpecError = 0x80,
};

// Options of the power-delivery entity that the module's logger uses.
enum : uint8_t {
    kPdLogEnable = 45,
    kPdLogEntries = 46,
    kPdLogSamples = 47,
};

inline constexpr size_t kMaxData = 28;
inline constexpr size_t kChunkPayload = 24;    // bytes of a byte sequence per packet
inline constexpr size_t kSlotChunk = 25;       // slot bytes per packet
inline constexpr size_t kFactoryChunk = 26;    // factory bytes per packet
inline constexpr size_t kFactoryMax = 4096;    // largest factory block
inline constexpr size_t kMaxHandles = 8;       // slots open at once
inline constexpr size_t kMaxOutPerTick = 512;  // bound on what one tick may send
inline constexpr unsigned kMaxStreamSubs = 32; // subindexes sampled per streamed value

inline void sPut16(std::vector<uint8_t>& v, uint32_t x) {
    v.push_back(uint8_t(x >> 8));
    v.push_back(uint8_t(x));
}

inline void sPut32(std::vector<uint8_t>& v, uint32_t x) {
    v.push_back(uint8_t(x >> 24));
    v.push_back(uint8_t(x >> 16));
    v.push_back(uint8_t(x >> 8));
    v.push_back(uint8_t(x));
}

inline uint32_t sGet(const uint8_t* p, unsigned width) {
    uint32_t v = 0;
    for (unsigned i = 0; i < width; ++i) v = (v << 8) | p[i];
    return v;
}

inline void sPutValue(std::vector<uint8_t>& v, uint32_t x, unsigned width) {
    if (width == 1)
        v.push_back(uint8_t(x));
    else if (width == 2)
        sPut16(v, x);
    else if (width == 4)
        sPut32(v, x);
}

inline uint16_t sKey(uint8_t cmd, uint8_t code) {
    return uint16_t((cmd << 8) | code);
}

// The values of one option for every index (and subindex).
struct OptionState {
    const OptionDef* def = nullptr;
    unsigned subSlots = 1;                   // max(1, subCount)
    std::vector<uint32_t> values;            // [index * subSlots + sub]
    std::vector<std::vector<uint8_t>> bytes; // [index], byte sequences only
    std::vector<uint32_t> savedValues;       // what the entity store holds
    std::vector<std::vector<uint8_t>> savedBytes;
    std::vector<uint32_t> initialValues; // factory defaults
    std::vector<std::vector<uint8_t>> initialBytes;
};

// A byte-sequence write in progress for one (command, option, index).
struct ByteWrite {
    uint8_t nextSeq = 0;
    uint8_t failed = kErrNone; // set: swallow the rest of the sequence, answer this at its end
    std::vector<uint8_t> data;
};

struct StreamPattern {
    uint8_t cmd = 255, opt = 255, idx = 255; // 255: every value of that field
    uint32_t rateMs = 100;
    uint64_t nextDueMs = 0;
};

struct SlotHandle {
    bool used = false;
    bool write = false;
    uint8_t store = 0, slot = 0;
    size_t pos = 0;
    std::vector<uint8_t> data; // read: snapshot at open; write: bytes so far
};

struct I2CDevice {
    uint8_t bus = 0, address = 0;
    std::array<uint8_t, 256> mem{};
    uint8_t pointer = 0;
};

struct PendingApp {
    uint8_t index = 0;
    uint32_t result = 0;
    uint64_t dueMs = 0;
};

struct PdLogger {
    bool on = false;
    uint64_t nextDueMs = 0;
    uint32_t counter = 0;
    // Messages seen on the channel (a negotiation) and not sent yet: message bytes and direction.
    std::vector<std::pair<std::vector<uint8_t>, uint8_t>> pending;
};

// One supplied port of the rig (module_rig.cpp).
struct RigPort {
    bool on = false;               // powered at the last tick
    int64_t onSinceMs = 0;         // module clock when the power came on (before 0 for a port on from the start)
    int64_t loadSinceMs = 0;       // module clock when the load was attached
    Load load;                     // what the device on the port draws
    double volts = 0, amps = 0;    // as the last tick measured them
    uint32_t powerOns = 0;         // power-on edges so far
    int64_t supplyMicrovolts = -1; // set by control; -1: the model's supply
    uint32_t trips = 0;
};

// What a meter knows of the port it sits behind (fed by the simulator).
struct Upstream {
    bool attached = false;
    bool on = false;
    double amps = 0;
    uint32_t powerOns = 0;      // the port's count; a new value while on is a new negotiation
    uint32_t negotiatedOns = 0; // the count of the last negotiation
    bool negotiated = false;
    uint32_t microvolts = 0; // the negotiated voltage
    bool wasAttached = false;
};

struct Module::State {
    // Fixed at construction; read without the lock.
    std::shared_ptr<const Model> model;
    uint8_t address = 0;
    uint32_t serial = 0;

    mutable std::mutex mutex;                 // guards everything below
    std::map<uint16_t, OptionState> options;  // key: command << 8 | option
    std::map<uint32_t, ByteWrite> byteWrites; // key: command << 16 | option << 8 | index
    std::vector<StreamPattern> streams;
    std::map<uint8_t, std::vector<std::vector<uint8_t>>> slots; // store -> slot contents
    std::array<SlotHandle, kMaxHandles> handles;
    uint8_t nextHandle = 0;
    std::array<std::vector<uint8_t>, 16> factory;
    std::array<bool, 16> factoryPresent{};
    std::array<size_t, 16> factoryReadPos{};
    int factoryCode = -1; // code of the transfer in progress, -1: none
    bool factoryWriting = false;
    std::vector<uint8_t> factoryPending;
    std::vector<I2CDevice> i2c;
    std::vector<uint8_t> i2cPullup; // per bus
    std::vector<PendingApp> apps;
    std::array<PdLogger, 32> pd;
    uint64_t nowMs = 0; // clock of the last tick
    uint64_t startMs = 0;
    bool ticked = false;
    std::vector<RigPort> rig; // one per supplied port
    bool rigStarted = false;  // the first rig tick has run
    uint64_t rigLastMs = 0;
    double rigBaseWatts = 0; // power drawn at the first tick: temperatures settle at their model values there
    std::vector<std::vector<double>> temperatures; // per rig temperature value, per index
    std::vector<std::vector<double>> temperatureStart;
    Upstream upstream;

    // ---- values (module_values.cpp) --------------------------------------------
    OptionState* option(uint8_t cmd, uint8_t code);
    const OptionState* option(uint8_t cmd, uint8_t code) const;
    uint8_t count(uint8_t cmd) const;
    uint32_t read(const OptionState& o, uint8_t index, unsigned sub) const;
    void build();

    // ---- replies (module_values.cpp) -------------------------------------------
    void reply(std::vector<Packet>& out, std::vector<uint8_t> data);

    // ---- module information, 73 (module_values.cpp) ----------------------------
    uint8_t hasUEI(uint8_t cmd, uint8_t code, uint8_t index, uint8_t flags) const;
    void info(const std::vector<uint8_t>& d, std::vector<Packet>& out);

    // ---- entity requests (module_values.cpp) -----------------------------------
    struct Request {
        uint8_t cmd, code, index;
        bool read;
        const uint8_t* payload; // bytes after the specifier
        size_t n;
    };
    void uei(const std::vector<uint8_t>& d, std::vector<Packet>& out);
    static uint8_t lengthError(size_t have, size_t want);
    bool inRange(const OptionDef& def, uint32_t v) const;
    uint8_t entity(const Request& r, std::vector<Packet>& out);
    uint8_t checkEffects(const OptionDef& def, unsigned sub) const;
    void applyEffects(const OptionDef& def, uint8_t index, unsigned sub);
    // Firmware behaviour behind the system entity's save, reset and factory reset.
    void systemAction(const Request& r);
    void afterWrite(const Request& r, const OptionDef&, uint32_t value);
    uint8_t byteChunk(const Request& r, OptionState& o, std::vector<Packet>& out);
    // Sends a byte sequence in chunks of 24 bytes; specFlags is or'ed into the
    // specifier (the stream bit for pushed sequences).
    void sendSequence(std::vector<Packet>& out, uint8_t cmd, uint8_t code, uint8_t index, uint8_t specFlags,
                      const std::vector<uint8_t>& bytes);

    // ---- entity store, 92 (module_values.cpp) ----------------------------------
    uint8_t entityStore(const Request& r, std::vector<Packet>& out);

    // ---- streaming, 93 (module_streams.cpp) ------------------------------------
    // Checks a stream pattern against the model; 255 in a field means any.
    uint8_t checkPattern(uint8_t cmd, uint8_t code, uint8_t index) const;
    static bool fieldMatch(uint8_t pattern, uint8_t v) { return pattern == 255 || pattern == v; }
    void addStream(uint8_t cmd, uint8_t code, uint8_t index, uint32_t rateMs);
    void removeStreams(uint8_t cmd, uint8_t code, uint8_t index);
    uint8_t streamCommand(const Request& r, std::vector<Packet>& out);
    void sample(std::vector<Packet>& out, const OptionState& o, uint8_t index);
    void tickStreams(std::vector<Packet>& out);

    // ---- power-delivery log, 36 options 45-47 (module_pdlog.cpp) ---------------
    // One logged message: format 4, timestamp, two attribute bytes, the message,
    // a 32-bit word (little-endian) and a status byte. Messages of three sizes
    // take one, two and three packets.
    std::vector<uint8_t> pdEntry(uint8_t index, uint32_t n);
    std::vector<uint8_t> pdEntryOf(const std::vector<uint8_t>& message, uint8_t direction, uint32_t n) const;
    void tickPdLog(std::vector<Packet>& out);

    // ---- the rig (module_rig.cpp) ------------------------------------------------
    void buildRig();
    unsigned rigPortCount() const;
    // The value of a view at port n, null when the view has no such value there.
    uint32_t* rigValue(const RigPortDef& v, uint8_t code, unsigned n);
    bool rigGatesOpen(unsigned n);
    double rigSupplyVolts(unsigned n);
    void rigTrip(unsigned n);
    void tickRig();
    void tickMeter();
    // Source capabilities, request, accept and PS_RDY on the meter's channel.
    void negotiate();
    // A control write of a measured value: a voltage sets the port's supply, a current its load.
    void rigControlWrite(uint8_t cmd, uint8_t code, uint8_t index, unsigned sub, uint32_t value);
    // The rig's port a path's entity and index name, -1 for none.
    int rigPortOf(uint8_t cmd, uint8_t index) const;
    // Reset by the module's own firmware: the ports start again (loads stay: the devices are still plugged in).
    void rigReset();

    // ---- applications, 5 (module_streams.cpp) ----------------------------------
    void tickApps(std::vector<Packet>& out);

    // ---- store slots, 4 (module_slots.cpp) -------------------------------------
    uint8_t slotLocked(uint8_t store, uint8_t slot) const;
    void slotCommand(const std::vector<uint8_t>& d, std::vector<Packet>& out);

    // ---- factory data, 94 (module_slots.cpp) -----------------------------------
    void factoryCommand(const std::vector<uint8_t>& d, std::vector<Packet>& out);

    // ---- I2C, 8 (module_slots.cpp) ---------------------------------------------
    I2CDevice* i2cDevice(uint8_t bus, uint8_t addr);
    void i2cCommand(const std::vector<uint8_t>& d, std::vector<Packet>& out);

    // ---- entry points (module.cpp) ---------------------------------------------
    void handle(const Packet& in, std::vector<Packet>& out);
    void tick(uint64_t now, std::vector<Packet>& out);

    // ---- control (module.cpp) --------------------------------------------------
    const OptionState* findValue(uint8_t cmd, uint8_t code, uint8_t index, unsigned sub, bool bytes,
                                 std::string* error) const;

    // ---- names (module_names.cpp) ----------------------------------------------
    bool resolve(const std::string& path, ValuePath* out, std::string* error) const;
};

} // namespace orvexsim

#endif
