// The power-delivery log: messages a port's logger pushes while enabled
// (entity 36, options 45-47).
#include "sim/module_internal.h"

namespace orvexsim {

// One logged message: format 4, timestamp, two attribute bytes, the message,
// a 32-bit word (little-endian) and a status byte. Messages of three sizes
// take one, two and three packets.
std::vector<uint8_t> Module::State::pdEntryOf(const std::vector<uint8_t>& message, uint8_t direction,
                                              uint32_t n) const {
    uint64_t ts = nowMs * 1000;
    std::vector<uint8_t> e{4};
    sPut32(e, uint32_t(ts >> 32));
    sPut32(e, uint32_t(ts));
    e.push_back(0);         // attribute 1: the packet type (SOP)
    e.push_back(direction); // attribute 2: direction
    e.insert(e.end(), message.begin(), message.end());
    uint32_t word = 0xC0DE0000u | (n & 0xFFFF);
    for (int i = 0; i < 4; ++i) e.push_back(uint8_t(word >> (8 * i)));
    e.push_back(0x00); // status: received intact
    return e;
}

std::vector<uint8_t> Module::State::pdEntry(uint8_t index, uint32_t n) {
    std::vector<uint8_t> msg;
    switch (n % 3) {
        case 0: // a control message: header only
            msg = {0x41, uint8_t(0x00 | ((n & 7) << 1))};
            break;
        case 1: // source capabilities with three objects
            msg = {0xA1, 0x31, 0x2C, 0x91, 0x01, 0x0A, 0x2C, 0xD1, 0x02, 0x00, 0xE6, 0xC0, 0x03, 0x00};
            break;
        default: // an extended message of 40 bytes
            msg = {0xB0, 0x90, 0x28, 0x80};
            for (uint8_t i = 0; i < 36; ++i) msg.push_back(uint8_t(index * 16 + i));
            break;
    }
    return pdEntryOf(msg, uint8_t(n & 1), n);
}

void Module::State::tickPdLog(std::vector<Packet>& out) {
    const OptionState* en = option(kCmdPowerDelivery, kPdLogEnable);
    if (!en || isByteSequence(en->def->type)) return;
    const OptionState* samples = option(kCmdPowerDelivery, kPdLogSamples);
    uint8_t n = std::min<uint8_t>(count(kCmdPowerDelivery), 32);
    for (uint8_t i = 0; i < n; ++i) {
        PdLogger& lg = pd[i];
        bool on = en->values[i * en->subSlots] != 0;
        if (on && !lg.on) lg.nextDueMs = nowMs + model->pdLogIntervalMs;
        lg.on = on;
        if (!on) lg.pending.clear();
        // Messages the channel saw (a negotiation) go out as soon as they happen.
        while (on && !lg.pending.empty() && out.size() < kMaxOutPerTick) {
            sendSequence(out, kCmdPowerDelivery, kPdLogEntries, i, kSpecStream,
                         pdEntryOf(lg.pending.front().first, lg.pending.front().second, lg.counter++));
            lg.pending.erase(lg.pending.begin());
        }
        if (!on || nowMs < lg.nextDueMs) continue;
        lg.nextDueMs += model->pdLogIntervalMs;
        if (lg.nextDueMs <= nowMs) lg.nextDueMs = nowMs + model->pdLogIntervalMs;
        if (out.size() >= kMaxOutPerTick) return;
        sendSequence(out, kCmdPowerDelivery, kPdLogEntries, i, kSpecStream, pdEntry(i, lg.counter++));
        if (samples && !isByteSequence(samples->def->type) && samples->def->type != ValueType::None) {
            uint64_t ts = nowMs * 1000;
            std::vector<uint8_t> p{kCmdPowerDelivery, kPdLogSamples, uint8_t(i | kSpecStream), 3};
            sPut32(p, uint32_t(ts >> 32));
            sPut32(p, uint32_t(ts));
            sPut32(p, samples->values[i * samples->subSlots]);
            p.push_back(0);
            reply(out, std::move(p));
        }
    }
}

} // namespace orvexsim
