// The public Module calls and the two entry points, handle and tick, that
// dispatch to the module's duties. See module_internal.h for the layout.
#include "sim/module_internal.h"

namespace orvexsim {

// Runs with the mutex already held by Module::handle. The first data byte picks the duty: the
// module's own firmware commands have a case each, and anything else that can be an entity request
// falls through to uei, which looks it up in the model.
void Module::State::handle(const Packet& in, std::vector<Packet>& out) {
    const std::vector<uint8_t>& d = in.data;
    // The empty test has to come before d[0] is read. A packet of 29 bytes or more is dropped
    // without an error reply.
    if (d.empty() || d.size() > kMaxData) return;
    switch (d[0]) {
        case kCmdInfo: return info(d, out);
        case kCmdEcho: return reply(out, d);
        case kCmdSlot: return slotCommand(d, out);
        case kCmdFactory: return factoryCommand(d, out);
        case kCmdI2C: return i2cCommand(d, out);
        default:
            if (isNotUEICommand(d[0])) return; // link traffic and commands this module does not have
            return uei(d, out);
    }
}

// One pass over everything that happens with time, run under the mutex held by Module::tick. The
// rig and the meter go before the streams, so samples are taken after the measured values have
// been updated for this tick.
void Module::State::tick(uint64_t now, std::vector<Packet>& out) {
    // A flag marks the first tick because 0 is a valid clock value and could not serve as "not
    // started".
    if (!ticked) {
        startMs = now;
        ticked = true;
    }
    // The module clock never runs backwards: after a tick at 500, a tick at 480 leaves nowMs at
    // 500 and the duties below run with 500.
    if (now > nowMs) nowMs = now;
    tickRig();
    tickMeter();
    tickApps(out);
    tickPdLog(out);
    tickStreams(out);
}

// Shared lookup behind the control calls. The checks run from entity to option to index to
// subindex, so the reason names the first thing that is wrong. The result points into the options
// map, so the caller must hold the mutex for as long as it uses it.
const OptionState* Module::State::findValue(uint8_t cmd, uint8_t code, uint8_t index, unsigned sub, bool bytes,
                                            std::string* error) const {
    auto fail = [&](const std::string& why) -> const OptionState* {
        if (error) *error = why;
        return nullptr;
    };
    const EntityDef* e = model->findEntity(cmd);
    if (!e) return fail("no entity " + std::to_string(cmd) + " in model " + model->name);
    const OptionState* o = option(cmd, code);
    if (!o) return fail("entity " + std::to_string(cmd) + " has no option " + std::to_string(code));
    if (index >= e->count)
        return fail("index " + std::to_string(index) + " out of range (entity " + std::to_string(cmd) + " has " +
                    std::to_string(e->count) + ")");
    // This check decides which vector the caller may index afterwards: bytes for a sequence,
    // values for everything else.
    if (bytes != isByteSequence(o->def->type))
        return fail(bytes ? "option is not a byte sequence" : "option is a byte sequence");
    if (!bytes && o->def->type == ValueType::None) return fail("option is an action without a value");
    // Byte-sequence callers pass sub 0, which passes because subSlots is at least 1.
    if (sub >= o->subSlots) return fail("subindex " + std::to_string(sub) + " out of range");
    return o;
}

Module::Module(std::shared_ptr<const Model> model, uint8_t address, uint32_t serialNumber)
    : d_(std::make_unique<State>()) {
    // A null model becomes an empty one, so the rest of the module can dereference model without
    // testing it.
    if (!model) model = std::make_shared<const Model>();
    d_->model = std::move(model);
    d_->address = address;
    // Serial number 0 means "use the model's default".
    d_->serial = serialNumber ? serialNumber : d_->model->defaultSerial;
    d_->build();
    d_->buildRig();
}

// Defined here rather than in the header because unique_ptr needs the complete State to delete it.
Module::~Module() = default;

uint8_t Module::address() const {
    return d_->address;
}
uint32_t Module::serialNumber() const {
    return d_->serial;
}
uint32_t Module::modelCode() const {
    return d_->model->modelCode;
}
// Shares ownership, so the returned model stays valid after the module is destroyed.
std::shared_ptr<const Model> Module::model() const {
    return d_->model;
}

// Replies appended before an exception stay in out.
void Module::handle(const Packet& in, std::vector<Packet>& out) {
    try {
        std::lock_guard<std::mutex> lock(d_->mutex);
        d_->handle(in, out);
    } catch (...) {
        // Out of memory while answering: the module stays silent, as it would.
    }
}

// An exception ends the tick early: duties later in the order are skipped until the next call,
// while the clock has already advanced.
void Module::tick(uint64_t nowMs, std::vector<Packet>& out) {
    try {
        std::lock_guard<std::mutex> lock(d_->mutex);
        d_->tick(nowMs, out);
    } catch (...) {}
}

// Takes no lock itself: setSubValue locks the mutex, and a std::mutex must not be locked twice by
// one thread.
bool Module::setValue(uint8_t cmd, uint8_t option, uint8_t index, uint32_t value, std::string* error) {
    return setSubValue(cmd, option, index, 0, value, error);
}

bool Module::getValue(uint8_t cmd, uint8_t option, uint8_t index, uint32_t* value, std::string* error) const {
    return getSubValue(cmd, option, index, 0, value, error);
}

// A control write, not a host request: the value is stored as given, without a check of the
// option's access or its min/max.
bool Module::setSubValue(uint8_t cmd, uint8_t option, uint8_t index, uint8_t subindex, uint32_t value,
                         std::string* error) {
    try {
        std::lock_guard<std::mutex> lock(d_->mutex);
        // The cast is legal because the State itself is not const; only the shared lookup returns
        // a const pointer.
        auto* o = const_cast<OptionState*>(d_->findValue(cmd, option, index, subindex, false, error));
        if (!o) return false;
        // Values lie flat, index by index: with 3 subslots, index 2 and subindex 1 land at 2 * 3 +
        // 1 = 7.
        o->values[index * o->subSlots + subindex] = value;
        d_->rigControlWrite(cmd, option, index, subindex, value);
        return true;
    } catch (...) {
        if (error) *error = "out of memory";
        return false;
    }
}

bool Module::getSubValue(uint8_t cmd, uint8_t option, uint8_t index, uint8_t subindex, uint32_t* value,
                         std::string* error) const {
    try {
        std::lock_guard<std::mutex> lock(d_->mutex);
        const OptionState* o = d_->findValue(cmd, option, index, subindex, false, error);
        if (!o) return false;
        // Goes through State::read instead of the values vector. With a null value pointer the
        // call only tests that the value exists.
        if (value) *value = d_->read(*o, index, subindex);
        return true;
    } catch (...) {
        if (error) *error = "out of memory";
        return false;
    }
}

bool Module::setBytes(uint8_t cmd, uint8_t option, uint8_t index, const std::vector<uint8_t>& bytes,
                      std::string* error) {
    try {
        std::lock_guard<std::mutex> lock(d_->mutex);
        auto* o = const_cast<OptionState*>(d_->findValue(cmd, option, index, 0, true, error));
        if (!o) return false;
        // Both size checks come before the assignment, so a refused write leaves the old bytes in
        // place.
        if (bytes.size() > o->def->maxBytes) {
            if (error) *error = "longer than the option's " + std::to_string(o->def->maxBytes) + " bytes";
            return false;
        }
        // 8 bytes make two list values and are accepted; 6 bytes are refused. An empty list
        // passes.
        if (o->def->type == ValueType::U32List && bytes.size() % 4 != 0) {
            if (error) *error = "a list of 32-bit values needs a multiple of 4 bytes";
            return false;
        }
        o->bytes[index] = bytes;
        return true;
    } catch (...) {
        if (error) *error = "out of memory";
        return false;
    }
}

bool Module::getBytes(uint8_t cmd, uint8_t option, uint8_t index, std::vector<uint8_t>* bytes,
                      std::string* error) const {
    try {
        std::lock_guard<std::mutex> lock(d_->mutex);
        const OptionState* o = d_->findValue(cmd, option, index, 0, true, error);
        if (!o) return false;
        if (bytes) *bytes = o->bytes[index];
        return true;
    } catch (...) {
        if (error) *error = "out of memory";
        return false;
    }
}

bool Module::setStreamRate(uint8_t cmd, uint8_t option, uint8_t index, uint32_t rateMs, std::string* error) {
    try {
        std::lock_guard<std::mutex> lock(d_->mutex);
        // checkPattern accepts 255 as a wildcard and returns 0 for a valid pattern. Any code other
        // than the entity and option errors is reported as an index out of range.
        if (uint8_t e = d_->checkPattern(cmd, option, index)) {
            if (error)
                *error = e == kErrInvalidEntity   ? "no entity " + std::to_string(cmd)
                         : e == kErrInvalidOption ? "no option " + std::to_string(option)
                                                  : "index " + std::to_string(index) + " out of range";
            return false;
        }
        if (rateMs == 0)
            d_->removeStreams(cmd, option, index);
        else
            d_->addStream(cmd, option, index, rateMs);
        return true;
    } catch (...) {
        if (error) *error = "out of memory";
        return false;
    }
}

unsigned Module::portCount() const {
    std::lock_guard<std::mutex> lock(d_->mutex);
    return unsigned(d_->rig.size());
}

bool Module::setLoad(unsigned port, const std::string& words, std::string* error) {
    try {
        Load parsed;
        if (!Load::parse(words, &parsed, error)) return false; // files are read outside the lock
        std::lock_guard<std::mutex> lock(d_->mutex);
        // The port is checked after parsing, so with bad words and a bad port the caller hears
        // about the words.
        if (port >= d_->rig.size()) {
            if (error) *error = "no supplied port " + std::to_string(port);
            return false;
        }
        RigPort& p = d_->rig[port];
        // The seed depends only on port and serial number, so the same load on the same port
        // starts from the same seed in each run. The + 1 keeps port 0 from dropping out of the
        // product, which wraps modulo 2^64.
        parsed.seed(0x9E3779B97F4A7C15ull * (port + 1) + d_->serial);
        p.load = std::move(parsed);
        // Counts from the last tick's clock, which is 0 if the module has not been ticked yet.
        p.loadSinceMs = int64_t(d_->nowMs);
        return true;
    } catch (...) {
        if (error) *error = "out of memory";
        return false;
    }
}

// An unknown port gives an empty string, not an error.
std::string Module::loadText(unsigned port) const {
    std::lock_guard<std::mutex> lock(d_->mutex);
    return port < d_->rig.size() ? d_->rig[port].load.text() : std::string();
}

bool Module::portReading(unsigned port, PortReading* out) const {
    std::lock_guard<std::mutex> lock(d_->mutex);
    if (port >= d_->rig.size() || !out) return false;
    const RigPort& p = d_->rig[port];
    out->on = p.on;
    // Adding 0.5 rounds to the nearest microvolt before the cast truncates. The clamp to 0 is
    // needed because converting a negative double to an unsigned type is undefined.
    out->microvolts = uint32_t(std::max(0.0, p.volts * 1e6 + 0.5));
    out->microamps = uint32_t(std::max(0.0, p.amps * 1e6 + 0.5));
    out->powerOns = p.powerOns;
    out->trips = p.trips;
    return true;
}

// Only hands over what the meter sees; tickMeter acts on it later. The port's voltage is not taken
// over, since Upstream keeps the negotiated one itself.
void Module::setUpstream(bool attached, const PortReading& port) {
    std::lock_guard<std::mutex> lock(d_->mutex);
    Upstream& u = d_->upstream;
    u.attached = attached;
    // A detached meter sees the port as off, whatever the reading says.
    u.on = attached && port.on;
    u.amps = double(port.microamps) / 1e6;
    u.powerOns = port.powerOns;
}

void Module::reboot() {
    try {
        std::lock_guard<std::mutex> lock(d_->mutex);
        // Hand-built request for the system entity, so a control reboot runs the same code as
        // systemAction does for a host. The payload is null with length 0.
        State::Request r{kCmdSystem, 11, 0, false, nullptr, 0};
        d_->systemAction(r);
    } catch (...) {}
}

bool Module::streaming() const {
    std::lock_guard<std::mutex> lock(d_->mutex);
    return !d_->streams.empty();
}

bool Module::getSlot(uint8_t store, uint8_t slot, std::vector<uint8_t>* bytes, std::string* error) const {
    try {
        std::lock_guard<std::mutex> lock(d_->mutex);
        const StoreDef* st = d_->model->findStore(store);
        // The model decides whether the slot exists before the map is touched: operator[] would
        // add an entry for an unknown store.
        if (!st || slot >= st->slots) {
            if (error) *error = "no slot " + std::to_string(slot) + " in store " + std::to_string(store);
            return false;
        }
        if (bytes) *bytes = d_->slots[store][slot];
        return true;
    } catch (...) {
        if (error) *error = "out of memory";
        return false;
    }
}

bool Module::setSlot(uint8_t store, uint8_t slot, const std::vector<uint8_t>& bytes, std::string* error) {
    try {
        std::lock_guard<std::mutex> lock(d_->mutex);
        const StoreDef* st = d_->model->findStore(store);
        if (!st || slot >= st->slots) {
            if (error) *error = "no slot " + std::to_string(slot) + " in store " + std::to_string(store);
            return false;
        }
        if (bytes.size() > st->capacity) {
            if (error) *error = "larger than the slot's capacity of " + std::to_string(st->capacity);
            return false;
        }
        // Replaces the whole content. A read handle already open keeps the snapshot it took when
        // opened.
        d_->slots[store][slot] = bytes;
        return true;
    } catch (...) {
        if (error) *error = "out of memory";
        return false;
    }
}

} // namespace orvexsim
