// What the module sends unasked: streamed values (93) and the results of
// applications (5) once they are due.
#include "sim/module_internal.h"

namespace orvexsim {

// Checks a stream pattern against the model; 255 in a field means any.
uint8_t Module::State::checkPattern(uint8_t cmd, uint8_t code, uint8_t index) const {
    // With a fixed cmd the model decides: for an entity with count 4, index 0 to 3 or 255 passes.
    // With cmd 255 there is no entity to ask, so code and index are held to what a packet header
    // can carry, 6 bits (63) and 5 bits (31), the masks uei applies.
    if (cmd != 255) {
        const EntityDef* e = isNotUEICommand(cmd) ? nullptr : model->findEntity(cmd);
        if (!e) return kErrInvalidEntity;
        if (code != 255 && !model->findOption(cmd, code)) return kErrInvalidOption;
        if (index != 255 && index >= e->count) return kErrIndexRange;
    } else {
        if (code != 255 && code > 63) return kErrInvalidOption;
        if (index != 255 && index > 31) return kErrIndexRange;
    }
    return kErrNone;
}

// The three fields are compared as plain numbers, 255 included, so a wildcard pattern and a
// narrower one inside it stay two entries. A repeated pattern changes its rate and keeps its
// deadline; a new one is due at once.
void Module::State::addStream(uint8_t cmd, uint8_t code, uint8_t index, uint32_t rateMs) {
    for (auto& s : streams) {
        if (s.cmd == cmd && s.opt == code && s.idx == index) {
            s.rateMs = rateMs;
            return;
        }
    }
    streams.push_back({cmd, code, index, rateMs, nowMs});
}

void Module::State::removeStreams(uint8_t cmd, uint8_t code, uint8_t index) {
    streams.erase(std::remove_if(streams.begin(), streams.end(),
                                 [&](const StreamPattern& s) {
                                     return fieldMatch(cmd, s.cmd) && fieldMatch(code, s.opt) &&
                                            fieldMatch(index, s.idx);
                                 }),
                  streams.end());
}

uint8_t Module::State::streamCommand(const Request& r, std::vector<Packet>& out) {
    if (r.code != 1 && r.code != 2) return kErrInvalidOption;
    if (r.index != 0) return kErrIndexRange;
    if (r.read) {
        if (r.code != 1) return kErrPermission;
        if (uint8_t le = lengthError(r.n, 0)) return le;
        reply(out, {kCmdStream, 1, 0, uint8_t(streams.empty() ? 0 : 1)});
        return kErrNone;
    }
    if (uint8_t le = lengthError(r.n, 4)) return le;
    uint8_t m = r.payload[0], cmd = r.payload[1], code = r.payload[2], index = r.payload[3];
    // The payload names a module by address: this one or 255 is taken, anything else is refused
    // before the list changes.
    if (m != address && m != 255) return kErrParam;
    if (r.code == 1) {
        if (uint8_t pe = checkPattern(cmd, code, index)) return pe;
        addStream(cmd, code, index, model->streamRateMs);
    } else {
        removeStreams(cmd, code, index);
    }
    std::vector<uint8_t> rep{kCmdStream, uint8_t(r.code | kFlagWriteReply), 0};
    rep.insert(rep.end(), r.payload, r.payload + 4);
    reply(out, std::move(rep));
    return kErrNone;
}

void Module::State::sample(std::vector<Packet>& out, const OptionState& o, uint8_t index) {
    const OptionDef& def = *o.def;
    // Sent as two 32-bit words, high first, because the microsecond count passes 2^32 after about
    // 71.6 minutes: at nowMs 5000000 the words are 1 and 705032704.
    uint64_t ts = nowMs * 1000; // microseconds
    if (isByteSequence(def.type)) {
        std::vector<uint8_t> entry{4};
        sPut32(entry, uint32_t(ts >> 32));
        sPut32(entry, uint32_t(ts));
        entry.insert(entry.end(), o.bytes[index].begin(), o.bytes[index].end());
        sendSequence(out, def.cmd, def.code, index, kSpecStream, entry);
        return;
    }
    unsigned w = valueWidth(def.type);
    // Kind 1, 2 or 3 stands for a value of 1, 2 or more bytes; one with a subindex adds 4, giving
    // 5, 6 or 7. Kind 4 is left for the byte sequences above, so the layouts can be told apart.
    uint8_t kind = uint8_t(w == 1 ? 1 : w == 2 ? 2 : 3);
    unsigned subs = def.subCount ? std::min<unsigned>(def.subCount, kMaxStreamSubs) : 1;
    for (unsigned s = 0; s < subs; ++s) {
        std::vector<uint8_t> p{def.cmd, def.code, uint8_t(index | kSpecStream)};
        if (def.subCount) {
            p.push_back(uint8_t(kind + 4));
            p.push_back(uint8_t(s));
        } else {
            p.push_back(kind);
        }
        sPut32(p, uint32_t(ts >> 32));
        sPut32(p, uint32_t(ts));
        sPutValue(p, read(o, index, s), w);
        p.push_back(0);
        reply(out, std::move(p));
    }
}

void Module::State::tickStreams(std::vector<Packet>& out) {
    std::set<uint32_t> sent; // a value covered by two patterns goes out once per tick
    for (auto& sp : streams) {
        if (nowMs < sp.nextDueMs) continue;
        // Adding the period to the old deadline avoids drift: due 1000, period 100, now 1003 gives
        // 1100. After a pause, with now at 1350, 1100 has already passed, so the next line starts
        // afresh at 1450.
        sp.nextDueMs += sp.rateMs;
        if (sp.nextDueMs <= nowMs) sp.nextDueMs = nowMs + sp.rateMs; // no burst after a pause
        for (const auto& [k, o] : options) {
            const OptionDef& def = *o.def;
            if (!fieldMatch(sp.cmd, def.cmd) || !fieldMatch(sp.opt, def.code)) continue;
            if (!(def.access & kAccessRead) || def.type == ValueType::None) continue;
            uint8_t n = count(def.cmd);
            for (uint8_t i = 0; i < n; ++i) {
                if (!fieldMatch(sp.idx, i)) continue;
                uint32_t key = (uint32_t(def.cmd) << 16) | (uint32_t(def.code) << 8) | i;
                if (!sent.insert(key).second) continue;
                // A full output ends the whole tick. This pattern has its next deadline already,
                // so its remaining values wait for that; due patterns further down the list are
                // still due at the next tick.
                if (out.size() >= kMaxOutPerTick) return;
                sample(out, o, i);
            }
        }
    }
}

void Module::State::tickApps(std::vector<Packet>& out) {
    OptionState* result = option(kCmdApp, 2);
    size_t k = 0;
    for (size_t i = 0; i < apps.size(); ++i) {
        // Entries not yet due, or due with no room left, slide down to position k in their old
        // order: with the first and third of three sent, the second moves to 0 and the list
        // shrinks to one.
        if (apps[i].dueMs > nowMs || out.size() >= kMaxOutPerTick) {
            apps[k++] = apps[i];
            continue;
        }
        std::vector<uint8_t> p{kCmdApp, 2, apps[i].index};
        sPut32(p, apps[i].result);
        reply(out, std::move(p));
        // The result is also stored at subindex 0 of option 2, so that a later read returns what
        // was pushed. Without that option in the model the packet still goes out.
        if (result && !isByteSequence(result->def->type) && apps[i].index < count(kCmdApp))
            result->values[apps[i].index * result->subSlots] = apps[i].result;
    }
    apps.resize(k);
}

} // namespace orvexsim
