// The behaviour of one simulated module: what it answers to each packet
// addressed to it and what it sends on its own. The transports (TCP, pty,
// discovery) and the link-level duties (sync answers, heartbeats, route
// packets, fault injection) live in the simulator around it; this file knows
// only module commands.
//
// What a Module answers (the model, sim/model.h, says which entities exist):
//   - entity requests (command, option | 0x40 read / 0x80 write, index | 0x20,
//     value): a read is answered with command, option, index and the value
//     alone (also for a subindexed read); a write or action with the request's
//     bytes under option | 0xC0 and the bare index; byte sequences go both ways
//     in chunks of 24 bytes with a chunk number (bit 7: more follow), and a
//     written sequence is answered once, after its last chunk;
//   - error replies: the reply's command and option bytes, index | 0x80, and a
//     code: 28 unknown entity, 29 unknown option, 26 index or subindex out of
//     range, 12 wrong access (reading an action, writing a read-only value),
//     27 request too short, 14 too long (or a byte sequence too big),
//     13 value outside the model's min/max, 24 a malformed request or a
//     byte-sequence chunk out of order, 2 a stream key of another module;
//   - module information (73), echo (23), store slots (4), factory data (94),
//     an I2C bus (8) with 256-byte memories, the entity store (92: save, reset
//     to defaults, load one entity), streaming (93: enable/disable a key with
//     255 wildcards, read whether anything streams);
//   - unasked, from tick(): stream samples of every enabled value at the
//     model's stream rate (timestamps in microseconds of the tick clock);
//     power-delivery log entries on option 46 and a 32-bit sample on option 47
//     of entity 36 while its option 45 is 1; an application's result, its
//     parameter plus one, on option 2 of entity 5 after the model's app delay.
//   - measured values that follow the module's own state, where the model
//     has rig statements (sim/model.h): a port whose gates (enabled, power)
//     are off reads 0 V and 0 A from the next tick on; VBUS comes back over
//     the model's rise time when the port is switched on; the port's current
//     is its load's (sim/load.h); a current above the port's limit trips the
//     port (its enable gate off, its error bits set) until the host enables
//     it again; power values are voltage x current; the input current is the
//     module's own plus every port's; temperatures follow the drawn power
//     slowly. Without ticks (a module driven by handle alone) the values stay
//     as the model gives them.
//   - a meter behind another module's port (Simulator::attach) reads that
//     port's current and the negotiated voltage on its VBUS, and logs the
//     negotiation (source capabilities, request, accept, PS_RDY; direction
//     attribute 0 from the source, 1 from the sink) each time the port's
//     power comes on, while its log is on;
//   - nothing at all for packets that are not requests (replies, stream
//     packets, link traffic) or too short to address an answer to.
//
// Written independently of the library: nothing here includes a library header.
#ifndef ORVEX_SIM_MODULE_H
#define ORVEX_SIM_MODULE_H

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace orvexsim {

// One packet as it crosses the wire: address byte, then data.size() as the
// size byte, then the data (at most 28 bytes).
struct Packet {
    uint8_t address = 0;
    std::vector<uint8_t> data;
};

// A value named the way the catalogue names it: "port[3].vbusVoltage",
// "system.serialNumber", "usb.portVoltage[2]" (a subindex in brackets after
// the option), resolved against the model's entity and option names.
struct ValuePath {
    uint8_t cmd = 0, option = 0, index = 0, subindex = 0;
    bool isSigned = false; // an i32 option: shown as a signed number
};

// A supplied port's present state, as the module last measured it.
struct PortReading {
    bool on = false;
    uint32_t microvolts = 0, microamps = 0;
    uint32_t powerOns = 0; // power-on edges so far
    uint32_t trips = 0;    // over-current trips so far
};

struct Model; // a table of entities, options, value types and initial values (sim/model.h)

// Loads a built-in model by name ("hub8", "typec-switch", "pd-meter", "power-rail",
// ...) or a model file; null with a reason in *error when it cannot.
std::shared_ptr<const Model> loadModel(const std::string& nameOrPath, std::string* error);

// Names of the built-in models, one per file in sim/models/ (in the order
// sim/CMakeLists.txt lists them).
std::vector<std::string> builtinModels();

class Module {
  public:
    Module(std::shared_ptr<const Model> model, uint8_t address, uint32_t serialNumber);
    ~Module();
    Module(const Module&) = delete;
    Module& operator=(const Module&) = delete;

    uint8_t address() const;
    uint32_t serialNumber() const;
    uint32_t modelCode() const;

    // Handles one packet whose address byte is this module's address; appends
    // the replies (possibly none) to out. Never throws, whatever the bytes.
    void handle(const Packet& in, std::vector<Packet>& out);

    // Called often (every few ms) with a monotonic millisecond clock; appends
    // what the module sends unasked (stream samples, power-delivery log chunks,
    // application-class answers) to out.
    void tick(uint64_t nowMs, std::vector<Packet>& out);

    // Control from tests and from orvex-sim's command channel. Each answers
    // false with a reason in *error when the entity/option/index is unknown.
    bool setValue(uint8_t cmd, uint8_t option, uint8_t index, uint32_t value, std::string* error);
    bool getValue(uint8_t cmd, uint8_t option, uint8_t index, uint32_t* value, std::string* error) const;
    // Starts (rateMs > 0) or stops (0) unasked stream samples of one value.
    // 255 in cmd, option or index stands for every value of that field.
    bool setStreamRate(uint8_t cmd, uint8_t option, uint8_t index, uint32_t rateMs, std::string* error);

    // The model this module was made from (never null; an empty model when
    // the constructor was given none).
    std::shared_ptr<const Model> model() const;

    // setValue/getValue reach subindex 0 of a subindexed option; these reach
    // any subindex. False with a reason for an unknown value or a byte sequence.
    bool setSubValue(uint8_t cmd, uint8_t option, uint8_t index, uint8_t subindex, uint32_t value, std::string* error);
    bool getSubValue(uint8_t cmd, uint8_t option, uint8_t index, uint8_t subindex, uint32_t* value,
                     std::string* error) const;

    // A byte-sequence option's value. False with a reason when the option is
    // unknown, not a byte sequence, or the bytes do not fit it.
    bool setBytes(uint8_t cmd, uint8_t option, uint8_t index, const std::vector<uint8_t>& bytes, std::string* error);
    bool getBytes(uint8_t cmd, uint8_t option, uint8_t index, std::vector<uint8_t>* bytes, std::string* error) const;

    // The content of a store slot. False with a reason for an unknown store or
    // slot, or content larger than the slot's capacity.
    bool getSlot(uint8_t store, uint8_t slot, std::vector<uint8_t>* bytes, std::string* error) const;
    bool setSlot(uint8_t store, uint8_t slot, const std::vector<uint8_t>& bytes, std::string* error);

    // True while at least one value is being streamed (by the host's request
    // or setStreamRate).
    bool streaming() const;

    // ---- names and the rig -----------------------------------------------------
    // Resolves a catalogue path; false with a reason for a name the model
    // does not have or an index out of range.
    bool resolve(const std::string& path, ValuePath* out, std::string* error) const;
    // The rig's port named by "port[3]", "3" or an entity name with an index;
    // -1 with a reason when the module has no such supplied port.
    int portOf(const std::string& name, std::string* error) const;
    unsigned portCount() const;
    // Attaches a load to a supplied port (sim/load.h words; "none" unplugs it).
    bool setLoad(unsigned port, const std::string& words, std::string* error);
    std::string loadText(unsigned port) const;
    bool portReading(unsigned port, PortReading* out) const;
    // What a meter sees of the port it sits behind; attached false detaches it.
    void setUpstream(bool attached, const PortReading& port);
    // A reset by the module's firmware: saved values reloaded, streams and
    // applications stopped, the ports powered up again (loads stay).
    void reboot();

  private:
    struct State;
    std::unique_ptr<State> d_; // guarded by d_->mutex; handle/tick/control may come from different threads
};

} // namespace orvexsim

#endif
