// Measured values that follow the module's own state: supplied ports with
// their gates, loads, rise time and trips, the input current, power and
// temperature, and a meter's view of the port it sits behind. Driven by the
// model's rig statements (sim/model.h); a model without them is left alone.
#include <cmath>

#include "sim/module_internal.h"

namespace orvexsim {

namespace {

// Converts volts, amperes or watts to whole micro-units: 1.5 gives 1500000. Negative input becomes
// 0, and the upper bound keeps the result non-negative for readers that take the 32 bits as
// signed.
uint32_t sMicro(double v) {
    const double u = std::round(v * 1e6);
    if (u <= 0) return 0;
    return u >= 2147483647.0 ? 2147483647u : uint32_t(u);
}

} // namespace

// The rig has as many ports as its widest view. A view counts the subindex slots of its voltage
// option or the instances of its entity; one whose voltage option is absent adds nothing.
unsigned Module::State::rigPortCount() const {
    unsigned n = 0;
    for (const auto& v : model->rig.ports) {
        const OptionState* o = option(v.cmd, v.voltage);
        if (!o) continue;
        n = std::max<unsigned>(n, v.sub ? o->subSlots : count(v.cmd));
    }
    return n;
}

// Needs the option table from build() first: the port count, gates and setpoints are all looked up
// there.
void Module::State::buildRig() {
    const RigDef& r = model->rig;
    rig.assign(rigPortCount(), RigPort{});
    for (unsigned n = 0; n < rig.size(); ++n) {
        // Port number and serial both enter the seed, so ports differ from each other while the
        // same module starts with the same seeds each time.
        rig[n].load.seed(0x9E3779B97F4A7C15ull * (n + 1) + serial);
        for (const auto& [port, text] : r.loads) {
            // A negative port number applies the load statement to every port.
            if (port >= 0 && unsigned(port) != n) continue;
            std::string why;
            Load::parse(text, &rig[n].load, &why); // checked when the model was loaded
        }
    }
    // Temperatures read their model values at the power the model starts with.
    rigBaseWatts = 0;
    for (unsigned n = 0; n < rig.size(); ++n) {
        if (!rigGatesOpen(n)) continue;
        // The copy is asked for its current, so the port's own load stays as it was seeded and
        // parsed.
        Load copy = rig[n].load;
        const double v = rigSupplyVolts(n);
        rigBaseWatts += v * copy.amps(0, v);
    }
}

// Finds the live value that holds one quantity of port n, or null if the view has no such option
// (code 0), the option holds no number, or n is out of range. Callers write through the pointer,
// past the access and range checks of entity().
uint32_t* Module::State::rigValue(const RigPortDef& v, uint8_t code, unsigned n) {
    if (!code) return nullptr;
    OptionState* o = option(v.cmd, code);
    if (!o || isByteSequence(o->def->type) || o->def->type == ValueType::None) return nullptr;
    const unsigned index = v.sub ? 0 : n;
    // Port 3 is instance 0, subindex 3 in a subindexed view, and instance 3, subindex 0 otherwise.
    // In a subindexed view, an option without subindices is one value shared by all ports.
    const unsigned sub = v.sub && o->def->subCount ? n : 0;
    if (index >= count(v.cmd) || sub >= o->subSlots) return nullptr;
    return &o->values[index * o->subSlots + sub];
}

// A port is open only if the gates of all views agree. A mask requires all its bits: with mask
// 0x03 a value of 0x01 is closed and 0x03 open. Mask 0 accepts any nonzero value, and a gate whose
// option is absent does not block.
bool Module::State::rigGatesOpen(unsigned n) {
    for (const auto& v : model->rig.ports)
        for (const auto& [code, mask] : v.gates) {
            const uint32_t* g = rigValue(v, code, n);
            if (g && (mask ? (*g & mask) != mask : *g == 0)) return false;
        }
    return true;
}

// The order decides who wins: a voltage set by rigControlWrite, then the first view with a
// setpoint, then the model's supply. An override of 0 V counts; only a negative number means there
// is none.
double Module::State::rigSupplyVolts(unsigned n) {
    if (rig[n].supplyMicrovolts >= 0) return double(rig[n].supplyMicrovolts) / 1e6;
    for (const auto& v : model->rig.ports)
        if (const uint32_t* s = rigValue(v, v.setpoint, n)) return double(int32_t(*s)) / 1e6;
    return double(model->rig.supplyMicrovolts) / 1e6;
}

// Switches the port off through the module's own options, so a client sees the cleared enable and
// the error bits. Without offBits the whole value goes to 0, otherwise only those bits. If the
// gates are still open afterwards, the next tickRig powers the port again.
void Module::State::rigTrip(unsigned n) {
    for (const auto& v : model->rig.ports) {
        if (uint32_t* off = rigValue(v, v.off, n)) *off = v.offBits ? (*off & ~v.offBits) : 0;
        if (uint32_t* e = rigValue(v, v.error, n)) *e |= v.errorBits;
    }
    rig[n].on = false;
    ++rig[n].trips;
}

// Each port goes through gates, supply, load and limit before its readings are published. The sums
// over all ports then feed the input current and the temperatures, so those must come after the
// loop.
void Module::State::tickRig() {
    const RigDef& r = model->rig;
    if (!r.active()) return;
    const bool first = !rigStarted;
    const double dtMs = first ? 0 : double(nowMs - rigLastMs);
    rigLastMs = nowMs;
    double watts = 0, amps = 0;
    for (unsigned n = 0; n < rig.size(); ++n) {
        RigPort& p = rig[n];
        const bool open = rigGatesOpen(n);
        // Only the change from off to on restarts the rise and counts a power-on; a port that
        // stays open keeps its onSinceMs.
        if (open && !p.on) {
            p.on = true;
            // At the first tick a powered port has been on for long: no rise.
            p.onSinceMs = first ? int64_t(nowMs) - int64_t(r.riseMs) : int64_t(nowMs);
            ++p.powerOns;
        } else if (!open) {
            p.on = false;
        }
        const double supply = rigSupplyVolts(n);
        double v = 0, a = 0;
        if (p.on) {
            const int64_t up = int64_t(nowMs) - p.onSinceMs;
            // The rise is linear: with riseMs = 20, 5 ms after power-on the share is 0.25. A
            // riseMs of 0 gives the full share at once and is never divided by.
            const double share = r.riseMs && up < int64_t(r.riseMs) ? double(up) / r.riseMs : 1.0;
            v = supply * share;
            // The load's clock starts at power-on or when the load was last replaced, whichever is
            // later.
            const int64_t since = std::max(p.onSinceMs, p.loadSinceMs);
            a = p.load.amps(uint64_t(std::max<int64_t>(0, int64_t(nowMs) - since)), v) * share;
            bool trip = false;
            // Limits are in microamperes and 0 means no limit. With a limit of 500000, 0.5 A still
            // passes and 0.6 A trips.
            for (const auto& view : r.ports)
                if (const uint32_t* lim = rigValue(view, view.limit, n))
                    if (*lim != 0 && a * 1e6 > double(*lim)) trip = true;
            if (trip) {
                rigTrip(n);
                // Zeroed before the readings and sums below, so the tripping tick already reports
                // a dead port and adds nothing to the input current.
                v = a = 0;
            }
        }
        p.volts = v;
        p.amps = a;
        watts += v * a;
        amps += a;
        // A port can appear in several views, and each gets the same numbers. The state option may
        // carry other flags, so only stateBits change in it.
        for (const auto& view : r.ports) {
            if (uint32_t* x = rigValue(view, view.voltage, n)) *x = sMicro(v);
            if (uint32_t* x = rigValue(view, view.current, n)) *x = sMicro(a);
            if (uint32_t* x = rigValue(view, view.power, n)) *x = sMicro(v * a);
            if (uint32_t* x = rigValue(view, view.state, n)) *x = p.on ? (*x | view.stateBits) : (*x & ~view.stateBits);
        }
    }
    // The module's own draw plus all port currents: 50000 microamperes and two ports at 0.5 A give
    // 1050000.
    if (r.inputCurrent) {
        if (OptionState* o = option(r.inputCmd, r.inputCurrent))
            if (!isByteSequence(o->def->type))
                std::fill(o->values.begin(), o->values.end(), sMicro(double(r.ownMicroamps) / 1e6 + amps));
    }
    // The first tick only records the starting temperatures. An option that is absent or holds
    // bytes still pushes an empty list, so positions keep matching r.temperatures.
    if (first) {
        temperatures.clear();
        for (const auto& [cmd, code] : r.temperatures) {
            const OptionState* o = option(cmd, code);
            std::vector<double> t;
            if (o && !isByteSequence(o->def->type))
                for (uint32_t x : o->initialValues) t.push_back(double(int32_t(x)));
            temperatures.push_back(t);
        }
        temperatureStart = temperatures;
    } else if (!r.temperatures.empty()) {
        // Each tick closes the fraction dt/tau of the gap to the target: 100 ms at a tau of 10000
        // ms closes 1%. The cap at 1 prevents overshoot after a long pause.
        const double k = std::min(1.0, dtMs / double(std::max<uint32_t>(1, r.temperatureTauMs)));
        // Measured from the power at the start, so a module drawing less than that cools below its
        // model values.
        const double rise = double(r.microdegreesPerWatt) * (watts - rigBaseWatts);
        for (size_t i = 0; i < r.temperatures.size() && i < temperatures.size(); ++i) {
            OptionState* o = option(r.temperatures[i].first, r.temperatures[i].second);
            if (!o || o->values.size() != temperatures[i].size()) continue;
            for (size_t j = 0; j < temperatures[i].size(); ++j) {
                // The running value stays a double; rounding it each tick would lose steps smaller
                // than half a unit.
                double& t = temperatures[i][j];
                t += (temperatureStart[i][j] + rise - t) * k;
                o->values[j] = uint32_t(int32_t(std::lround(t)));
            }
        }
    }
    rigStarted = true;
}

// Settles the voltage the meter's port supplies, from the capabilities in option 2 and the request
// in option 6, then queues the matching messages for tickPdLog.
void Module::State::negotiate() {
    const RigMeterDef& mt = model->rig.meter;
    const OptionState* pdos = option(kCmdPowerDelivery, 2);
    const OptionState* rdo = option(kCmdPowerDelivery, 6);
    std::vector<uint8_t> caps;
    if (pdos && isByteSequence(pdos->def->type) && mt.channel < pdos->bytes.size()) caps = pdos->bytes[mt.channel];
    // Drops a trailing partial object: 14 bytes become 12, so the reads below stay on whole
    // objects.
    caps.resize(caps.size() / 4 * 4);
    uint32_t request = 0x10000000u; // the first object
    if (rdo && !isByteSequence(rdo->def->type) && mt.channel < count(kCmdPowerDelivery)) {
        const unsigned sub = std::min<unsigned>(0x80, rdo->subSlots - 1); // the library asks at subindex 0x80
        request = rdo->values[mt.channel * rdo->subSlots + sub];
    }
    // Object positions count from 1. A position of 0 or past the list, or an object that is not a
    // fixed supply, leaves the 5 V default.
    const unsigned position = (request >> 28) & 7;
    uint32_t microvolts = 5000000;
    if (position >= 1 && position * 4 <= caps.size()) {
        const uint8_t* b = caps.data() + (position - 1) * 4;
        const uint32_t pdo = uint32_t(b[0]) << 24 | uint32_t(b[1]) << 16 | uint32_t(b[2]) << 8 | b[3];
        // For 0x0002D12C the top two bits are 0 and bits 10 to 19 hold 180, giving 9000000
        // microvolts.
        if ((pdo >> 30) == 0) microvolts = ((pdo >> 10) & 0x3FF) * 50000; // a fixed supply: 50 mV units
    }
    // Set before the log check, because the voltage applies whether or not the messages are
    // logged.
    upstream.microvolts = microvolts;
    upstream.negotiated = true;
    if (mt.channel >= pd.size() || !pd[mt.channel].on) return; // seen only while the log is on
    // Message headers (little-endian): type, data role, revision 3.0, power role, message id, objects.
    auto header = [](uint8_t type, bool source, uint8_t id, uint8_t objects) {
        // Type 1 from the source with id 0 and three objects gives 0x31A1, sent as A1 31. The
        // object count has three bits, hence the limit of seven here and of 28 bytes in the loop
        // below.
        const uint16_t h = uint16_t(type | (source ? 0x20 | 0x100 : 0) | 0x80 | (id << 9) | (objects << 12));
        return std::vector<uint8_t>{uint8_t(h), uint8_t(h >> 8)};
    };
    std::vector<uint8_t> capsMsg = header(1, true, 0, uint8_t(std::min<size_t>(7, caps.size() / 4)));
    for (size_t i = 0; i + 4 <= caps.size() && i < 28; i += 4)
        for (int k = 3; k >= 0; --k) capsMsg.push_back(caps[i + size_t(k)]); // objects go little-endian
    std::vector<uint8_t> req = header(2, false, 0, 1);
    for (int k = 0; k < 4; ++k) req.push_back(uint8_t(request >> (8 * k)));
    // tickPdLog drains this queue from the front, so the order here is the order in the log:
    // capabilities, request, accept, supply ready. The second member is the direction byte.
    auto& q = pd[mt.channel].pending;
    q.emplace_back(capsMsg, 0);
    q.emplace_back(req, 1);
    q.emplace_back(header(3, true, 1, 0), 0);
    q.emplace_back(header(6, true, 2, 0), 0);
}

void Module::State::tickMeter() {
    const RigMeterDef& mt = model->rig.meter;
    if (!mt.present) return;
    Upstream& u = upstream;
    if (!u.attached) {
        // Runs once per unplugging. Later ticks return without touching the readings.
        if (u.wasAttached) { // unplugged from the port: nothing on VBUS
            u.wasAttached = false;
            u.negotiated = false;
            RigPortDef v;
            v.cmd = mt.cmd;
            if (uint32_t* x = rigValue(v, mt.voltage, mt.index)) *x = 0;
            if (uint32_t* x = rigValue(v, mt.current, mt.index)) *x = 0;
        }
        return;
    }
    u.wasAttached = true;
    // Comparing the power-on counts also catches a port that went off and on again between two
    // ticks, when u.on looks unchanged.
    if (u.on && (!u.negotiated || u.powerOns != u.negotiatedOns)) {
        negotiate();
        u.negotiatedOns = u.powerOns;
    }
    if (!u.on) u.negotiated = false;
    const uint32_t volts = u.on && u.negotiated ? u.microvolts : 0;
    RigPortDef v;
    v.cmd = mt.cmd;
    if (uint32_t* x = rigValue(v, mt.voltage, mt.index)) *x = volts;
    if (uint32_t* x = rigValue(v, mt.current, mt.index)) *x = u.on ? sMicro(u.amps) : 0;
    // The log's sample value gets the same voltage, which tickPdLog sends along with its entries.
    v.cmd = kCmdPowerDelivery;
    if (uint32_t* x = rigValue(v, kPdLogSamples, mt.channel)) *x = volts;
}

// Turns a write to a measured value into its cause, since tickRig would overwrite the value itself
// on the next tick. A voltage becomes the port's supply and a current becomes a constant load.
void Module::State::rigControlWrite(uint8_t cmd, uint8_t code, uint8_t index, unsigned sub, uint32_t value) {
    for (const auto& v : model->rig.ports) {
        if (v.cmd != cmd || (code != v.voltage && code != v.current)) continue;
        const unsigned n = v.sub ? sub : index;
        if (n >= rig.size()) continue;
        if (code == v.voltage) {
            // Negative input becomes 0, because a negative supplyMicrovolts means no override.
            rig[n].supplyMicrovolts = int32_t(value) < 0 ? 0 : int32_t(value);
        } else {
            std::string why;
            // to_string prints six decimals, enough for whole microamperes: 1500000 becomes
            // "current 1.500000".
            Load::parse("current " + std::to_string(double(int32_t(value) < 0 ? 0 : int32_t(value)) / 1e6),
                        &rig[n].load, &why);
            rig[n].loadSinceMs = int64_t(nowMs);
        }
    }
}

// Only views with one instance per port can name a port by entity index; subindexed views are
// passed over.
int Module::State::rigPortOf(uint8_t cmd, uint8_t index) const {
    for (const auto& v : model->rig.ports)
        if (v.cmd == cmd && !v.sub && index < rig.size()) return index;
    return -1;
}

// Forgets supply overrides but keeps the loads and trip counts. Clearing rigStarted makes the next
// tick a first one: powered ports skip the rise and temperatures restart from their model values.
void Module::State::rigReset() {
    for (auto& p : rig) {
        p.on = false;
        p.supplyMicrovolts = -1;
    }
    rigStarted = false;
}

} // namespace orvexsim
