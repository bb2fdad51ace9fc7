// The behaviour of one simulated module: what it answers to each packet
// addressed to it and what it sends on its own. The transports (TCP, pty,
// discovery) and the link-level duties (sync answers, heartbeats, route
// packets, fault injection) live in the simulator around it; this file knows
// only module commands.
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

struct Model;  // a table of entities, options, value types and initial values (sim_model.h)

// Loads a built-in model by name ("hub8", "typec-switch", "pd-meter", "power-rail",
// ...) or a model file; null with a reason in *error when it cannot.
std::shared_ptr<const Model> loadModel(const std::string& nameOrPath, std::string* error);

// Names of the built-in models.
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
    bool setStreamRate(uint8_t cmd, uint8_t option, uint8_t index, uint32_t rateMs, std::string* error);

private:
    struct State;
    std::unique_ptr<State> d_;  // guarded by d_->mutex; handle/tick/control may come from different threads
};

}  // namespace orvexsim

#endif
