// Option values and the requests that read and write them: module
// information (73), entity requests with their byte sequences and side
// effects, and the entity store (92).
#include "sim/module_internal.h"

namespace orvexsim {

// Null when the model does not define the option. The pointer leads to the live state, so writes
// through it take effect at once.
OptionState* Module::State::option(uint8_t cmd, uint8_t code) {
    auto it = options.find(sKey(cmd, code));
    return it == options.end() ? nullptr : &it->second;
}

const OptionState* Module::State::option(uint8_t cmd, uint8_t code) const {
    auto it = options.find(sKey(cmd, code));
    return it == options.end() ? nullptr : &it->second;
}

// An unknown entity counts 0 instances, so loops over it do nothing and index checks refuse
// everything.
uint8_t Module::State::count(uint8_t cmd) const {
    const EntityDef* e = model->findEntity(cmd);
    return e ? e->count : 0;
}

// Uptime is computed from the clock and its stored slot is ignored. The caller must have checked
// index and sub; nothing is checked here.
uint32_t Module::State::read(const OptionState& o, uint8_t index, unsigned sub) const {
    if (o.def->cmd == kCmdSystem && o.def->code == 22) // uptime in seconds
        return uint32_t((nowMs - startMs) / 1000);
    return o.values[index * o.subSlots + sub];
}

// Fills the state from the model. Options come first, then the identity values written into them,
// then the saved and initial copies taken from the result.
void Module::State::build() {
    for (const auto& def : model->options) {
        OptionState s;
        // Points into model->options, so that list must stay in place as long as this state lives.
        s.def = &def;
        // At least one slot, so index * subSlots + sub finds the value with or without subindices.
        s.subSlots = def.subCount ? def.subCount : 1;
        uint8_t n = count(def.cmd);
        if (isByteSequence(def.type)) {
            for (uint8_t i = 0; i < n; ++i) {
                if (def.initialBytes.empty())
                    s.bytes.emplace_back();
                else
                    s.bytes.push_back(def.initialBytes[std::min<size_t>(i, def.initialBytes.size() - 1)]);
            }
        } else {
            for (uint8_t i = 0; i < n; ++i) {
                // A list shorter than the instance count repeats its last entry: initial values 5,
                // 7 over four instances give 5, 7, 7, 7. All subindex slots of an instance start
                // equal.
                uint32_t v = def.initial.empty() ? 0 : def.initial[std::min<size_t>(i, def.initial.size() - 1)];
                s.values.insert(s.values.end(), s.subSlots, v);
            }
        }
        options.emplace(sKey(def.cmd, def.code), std::move(s));
    }
    // The system entity reports the module's own identity.
    auto fill = [&](uint8_t code, uint32_t v) {
        if (OptionState* o = option(kCmdSystem, code))
            if (!isByteSequence(o->def->type)) std::fill(o->values.begin(), o->values.end(), v);
    };
    fill(1, address);
    fill(7, model->firmwareVersion);
    fill(8, model->modelCode);
    fill(9, serial);
    fill(43, model->build);
    // Copied after the identity values are filled in; otherwise a reset would replace the address
    // and serial with the model's plain defaults.
    for (auto& [k, o] : options) {
        o.initialValues = o.savedValues = o.values;
        o.initialBytes = o.savedBytes = o.bytes;
    }
    // Each store gets its full number of slots first, because the slot data is then placed by
    // position.
    for (const auto& st : model->stores) slots[st.store].assign(st.slots, {});
    for (const auto& sd : model->slots) slots[sd.store][sd.slot] = sd.data;
    for (const auto& f : model->factory) {
        factory[f.code] = f.data;
        factoryPresent[f.code] = true;
    }
    for (const auto& dd : model->i2cDevices) {
        I2CDevice dev;
        dev.bus = dd.bus;
        dev.address = dd.address;
        std::copy(dd.initial.begin(), dd.initial.end(), dev.mem.begin());
        i2c.push_back(dev);
    }
    i2cPullup.assign(count(kCmdI2C), 0);
}

// Answers built in this file leave through here, which stamps the module's address on them.
// Oversized data is dropped without telling the caller.
void Module::State::reply(std::vector<Packet>& out, std::vector<uint8_t> data) {
    if (data.size() > kMaxData) return; // never send what cannot be framed
    Packet p;
    p.address = address;
    p.data = std::move(data);
    out.push_back(std::move(p));
}

// Tells whether a request would be accepted without carrying it out. Flags of 0 ask only whether
// the option and index exist. The checks must agree with entity() and entityStore(), or a client
// would be told something the request then contradicts.
uint8_t Module::State::hasUEI(uint8_t cmd, uint8_t code, uint8_t index, uint8_t flags) const {
    if (flags != 0 && flags != kFlagRead && flags != kFlagWrite) return kErrParam;
    if (cmd == kCmdEntityStore) {
        if (code > 2) return kErrInvalidOption;
        if (index != 0) return kErrIndexRange;
        return flags == kFlagRead ? kErrPermission : kErrNone;
    }
    if (cmd == kCmdStream) {
        if (code != 1 && code != 2) return kErrInvalidOption;
        if (index != 0) return kErrIndexRange;
        return (flags == kFlagRead && code == 2) ? kErrPermission : kErrNone;
    }
    const EntityDef* e = isNotUEICommand(cmd) ? nullptr : model->findEntity(cmd);
    if (!e) return kErrInvalidEntity;
    const OptionDef* o = model->findOption(cmd, code);
    if (!o) return kErrInvalidOption;
    if (index >= e->count) return kErrIndexRange;
    if (flags == kFlagRead && !(o->access & kAccessRead)) return kErrPermission;
    // Either write or action access is enough, as in entity().
    if (flags == kFlagWrite && !(o->access & (kAccessWrite | kAccessAction))) return kErrPermission;
    return kErrNone;
}

// The second byte selects the question, and each has one exact length. A wrong length gets silence
// rather than an error packet.
void Module::State::info(const std::vector<uint8_t>& d, std::vector<Packet>& out) {
    if (d.size() < 2) return;
    switch (d[1]) {
        case 1:
            if (d.size() == 6) reply(out, {kCmdInfo, 1, d[2], d[3], d[4], hasUEI(d[2], d[3], d[4], d[5])});
            return;
        case 4:
            if (d.size() == 3) {
                // The store and the stream have handlers of their own in uei(), so they are
                // reported as one instance each without asking the model.
                uint8_t n = (d[2] == kCmdEntityStore || d[2] == kCmdStream) ? 1 : count(d[2]);
                reply(out, {kCmdInfo, 4, d[2], n});
            }
            return;
        case 5:
        case 6:
            if (d.size() == 4) {
                const EntityDef* e = model->findEntity(d[2]);
                // An unknown entity or index is answered with 0, not with an error.
                uint8_t v = 0;
                if (e && d[3] < e->count) v = d[1] == 5 ? e->subCount : e->group;
                reply(out, {kCmdInfo, d[1], d[2], d[3], v});
            }
            return;
        case 255:
            if (d.size() == 2) {
                std::vector<uint8_t> r{kCmdInfo, 255};
                sPut32(r, model->build);
                reply(out, std::move(r));
            }
            return;
        default: return; // a question this module does not know: no answer
    }
}

// Splits a request into its fields and hands it to one handler. A handler sends its own success
// reply and returns an error code, which becomes an error packet here; one place thus formats all
// request errors.
void Module::State::uei(const std::vector<uint8_t>& d, std::vector<Packet>& out) {
    if (d.size() < 3) return; // nothing to address a reply to
    uint8_t flags = d[1] & 0xC0;
    if (flags != kFlagRead && flags != kFlagWrite) return; // replies and stream packets are not requests
    // The option is the low six bits of the second byte and the index the low five of the third.
    // The payload points into d, so a Request must not outlive the packet it came from.
    Request r{d[0], uint8_t(d[1] & 0x3F), uint8_t(d[2] & 0x1F), flags == kFlagRead, d.data() + 3, d.size() - 3};
    uint8_t err = kErrNone;
    if ((d[2] & 0xE0) != kSpecRequest)
        err = kErrPacket;
    else if (r.cmd == kCmdEntityStore)
        err = entityStore(r, out);
    else if (r.cmd == kCmdStream)
        err = streamCommand(r, out);
    else
        err = entity(r, out);
    if (err != kErrNone) {
        // A read error carries the plain option code and a write error the write-reply flag, so
        // the client can match it to its request.
        uint8_t replyOpt = r.read ? r.code : uint8_t(r.code | kFlagWriteReply);
        reply(out, {r.cmd, replyOpt, uint8_t(r.index | kSpecError), err});
    }
}

// Zero means the length fits, so callers can test and return the result in one statement.
uint8_t Module::State::lengthError(size_t have, size_t want) {
    if (have == want) return kErrNone;
    return have < want ? kErrShortCommand : kErrSize;
}

bool Module::State::inRange(const OptionDef& def, uint32_t v) const {
    // The bounds are stored as raw 32-bit patterns. A minimum of -1 is 0xFFFFFFFF, which would lie
    // above any positive maximum in an unsigned comparison.
    if (def.signedRange) return int32_t(v) >= int32_t(def.minValue) && int32_t(v) <= int32_t(def.maxValue);
    return v >= def.minValue && v <= def.maxValue;
}

// Reads answer at once. Writes pass every check before the first change, so a refused request
// leaves the module as it was.
uint8_t Module::State::entity(const Request& r, std::vector<Packet>& out) {
    const EntityDef* e = isNotUEICommand(r.cmd) ? nullptr : model->findEntity(r.cmd);
    if (!e) return kErrInvalidEntity;
    OptionState* o = option(r.cmd, r.code);
    if (!o) return kErrInvalidOption;
    if (r.index >= e->count) return kErrIndexRange;
    const OptionDef& def = *o->def;
    if (r.read) {
        if (!(def.access & kAccessRead)) return kErrPermission;
        if (isByteSequence(def.type)) {
            if (uint8_t le = lengthError(r.n, 0)) return le;
            sendSequence(out, r.cmd, r.code, r.index, 0, o->bytes[r.index]);
            return kErrNone;
        }
        unsigned sub = 0;
        // A subindexed read must name its slot in exactly one payload byte; without subindices the
        // payload must be empty.
        if (def.subCount) {
            if (uint8_t le = lengthError(r.n, 1)) return le;
            sub = r.payload[0];
            if (sub >= def.subCount) return kErrIndexRange;
        } else if (uint8_t le = lengthError(r.n, 0)) {
            return le;
        }
        // The reply carries the value alone, so it decodes by its length.
        std::vector<uint8_t> rep{r.cmd, r.code, r.index};
        sPutValue(rep, read(*o, r.index, sub), valueWidth(def.type));
        reply(out, std::move(rep));
        return kErrNone;
    }

    if (!(def.access & (kAccessWrite | kAccessAction))) return kErrPermission;
    if (isByteSequence(def.type)) return byteChunk(r, *o, out);
    // The subindex byte comes before the value, so a four-byte value in a subindexed option needs
    // five bytes.
    size_t want = valueWidth(def.type) + (def.subCount ? 1 : 0);
    if (uint8_t le = lengthError(r.n, want)) return le;
    unsigned sub = 0;
    const uint8_t* vp = r.payload;
    if (def.subCount) {
        sub = r.payload[0];
        if (sub >= def.subCount) return kErrIndexRange;
        ++vp;
    }
    uint32_t value = sGet(vp, valueWidth(def.type));
    if (def.type != ValueType::None && !inRange(def, value)) return kErrRange;
    // The effects' subindex is the request's subindex, or the action's argument.
    unsigned effSub = def.subCount ? sub : value;
    // Asked before anything is stored, because applyEffects cannot refuse and uses this subindex
    // to address the target.
    if (uint8_t ee = checkEffects(def, effSub)) return ee;
    // Must come before the store and the effects: a reset reloads the options and would wipe out
    // what this request changes.
    systemAction(r);
    // Options with action access alone are acknowledged and run their effects, but keep no value.
    if ((def.access & kAccessWrite) && def.type != ValueType::None) o->values[r.index * o->subSlots + sub] = value;
    applyEffects(def, r.index, effSub);
    // The acknowledgement repeats the request with the reply flags.
    std::vector<uint8_t> rep{r.cmd, uint8_t(r.code | kFlagWriteReply), r.index};
    rep.insert(rep.end(), r.payload, r.payload + r.n);
    reply(out, std::move(rep));
    afterWrite(r, def, value);
    return kErrNone;
}

// Only a target that has subindices can refuse; for the others applyEffects uses slot 0 whatever
// the subindex is.
uint8_t Module::State::checkEffects(const OptionDef& def, unsigned sub) const {
    for (const auto& ef : model->effects) {
        if (ef.cmd != def.cmd || ef.code != def.code) continue;
        const OptionState* t = option(ef.targetCmd, ef.targetCode);
        if (t && t->def->subCount && sub >= t->def->subCount) return kErrIndexRange;
    }
    return kErrNone;
}

// Runs the effects in model order, so a later one sees what an earlier one left. Targets are
// changed directly: their own range, access and effects play no part, and effects therefore cannot
// chain.
void Module::State::applyEffects(const OptionDef& def, uint8_t index, unsigned sub) {
    for (const auto& ef : model->effects) {
        if (ef.cmd != def.cmd || ef.code != def.code) continue;
        OptionState* t = option(ef.targetCmd, ef.targetCode);
        // A target with fewer instances than the source is skipped for the higher indices.
        if (!t || index >= count(ef.targetCmd)) continue;
        unsigned s = t->def->subCount ? sub : 0;
        uint32_t& v = t->values[index * t->subSlots + s];
        // With operand 0x04, a target of 0x01 becomes 0x04 by Set and 0x05 by Or; the remaining
        // operation clears the operand's bits.
        if (ef.op == EffectDef::Op::Set)
            v = ef.operand;
        else if (ef.op == EffectDef::Op::Or)
            v |= ef.operand;
        else
            v &= ~ef.operand;
    }
}

// Firmware behaviour behind the system entity's save, reset and factory reset.
void Module::State::systemAction(const Request& r) {
    if (r.cmd == kCmdSystem && (r.code == 11 || r.code == 37)) {
        // Reset reloads what was saved; factory reset reloads the defaults.
        for (auto& [k, o] : options) {
            // The two reset options keep their own values.
            if (o.def->cmd == kCmdSystem && (o.def->code == 11 || o.def->code == 37)) continue;
            // The saved copies stay untouched in both cases, so a plain reset after a factory
            // reset brings the saved values back.
            o.values = r.code == 11 ? o.savedValues : o.initialValues;
            o.bytes = r.code == 11 ? o.savedBytes : o.initialBytes;
        }
        // Half-received sequences, streams, pending application answers and open slot handles
        // belong to the session before the reset and must not continue after it.
        byteWrites.clear();
        streams.clear();
        apps.clear();
        for (auto& h : handles) h = SlotHandle{};
        rigReset();
    } else if (r.cmd == kCmdSystem && r.code == 10) {
        // Saves all options of all entities; entityStore does the same for a single instance.
        for (auto& [k, o] : options) {
            o.savedValues = o.values;
            o.savedBytes = o.bytes;
        }
    }
}

void Module::State::afterWrite(const Request& r, const OptionDef&, uint32_t value) {
    if (r.cmd == kCmdPowerDelivery && r.code == kPdLogEnable && r.index < pd.size()) {
        // The first entry follows one interval after logging is switched on.
        PdLogger& lg = pd[r.index];
        // Writing the enable again while logging is on keeps the due time. Setting lg.on here also
        // means tickPdLog sees no change and does not start the interval a second time.
        if (value && !lg.on) lg.nextDueMs = nowMs + model->pdLogIntervalMs;
        lg.on = value != 0;
    }
    // The answer is due appDelayMs from now. The addition wraps, so a parameter of 0xFFFFFFFF is
    // answered with 0.
    if (r.cmd == kCmdApp && r.code == 1) {
        // The application answers its parameter plus one once it has run.
        apps.push_back({r.index, value + 1, nowMs + model->appDelayMs});
    }
}

// Collects one chunk of a written sequence. The option changes only when the last chunk has
// arrived and everything fits, so a reader never gets half a sequence.
uint8_t Module::State::byteChunk(const Request& r, OptionState& o, std::vector<Packet>& out) {
    if (r.n < 1) return kErrShortCommand;
    // The last byte is a trailer: the low seven bits number the chunk and the top bit says more
    // follow. 0x82 is chunk 2 with more to come, 0x03 is chunk 3 and the last.
    uint8_t last = r.payload[r.n - 1];
    uint8_t seq = last & 0x7F;
    bool more = (last & 0x80) != 0;
    size_t len = r.n - 1;
    // One sequence per entity, option and instance, so writes to different targets may interleave.
    // Entity 36, option 2, index 1 gives 0x240201.
    uint32_t key = (uint32_t(r.cmd) << 16) | (uint32_t(r.code) << 8) | r.index;
    auto it = byteWrites.find(key);
    // Chunk numbers count modulo 128: a chunk 0 after 128 chunks continues
    // the sequence; any other chunk 0 starts a new one.
    bool wrapped = it != byteWrites.end() && !it->second.failed && it->second.nextSeq == 0 && !it->second.data.empty();
    // Starting over discards an unfinished or failed sequence for the same key, so a client can
    // recover by sending chunk 0 again.
    if (seq == 0 && !wrapped) {
        ByteWrite fresh;
        it = byteWrites.insert_or_assign(key, std::move(fresh)).first;
    } else if (it == byteWrites.end()) {
        it = byteWrites.emplace(key, ByteWrite{}).first;
        it->second.failed = kErrPacket; // a sequence that did not start with chunk 0
    }
    ByteWrite& w = it->second;
    // The first failure sticks: later chunks are ignored, and its code is reported after the last
    // one.
    if (!w.failed) {
        if (seq != w.nextSeq) {
            w.failed = kErrPacket;
        } else if (w.data.size() + len > o.def->maxBytes) {
            w.failed = kErrSize;
        } else {
            w.data.insert(w.data.end(), r.payload, r.payload + len);
            w.nextSeq = uint8_t((w.nextSeq + 1) & 0x7F);
        }
    }
    if (more) return kErrNone; // one answer per sequence, after its last chunk
    uint8_t failed = w.failed;
    // Both results are taken out before the erase, which ends the life of w.
    std::vector<uint8_t> data = std::move(w.data);
    byteWrites.erase(it);
    if (failed) return failed;
    // A list of 32-bit numbers must be whole words: 8 bytes pass, 10 are refused and the old bytes
    // stay.
    if (o.def->type == ValueType::U32List && data.size() % 4 != 0) return kErrSize;
    o.bytes[r.index] = std::move(data);
    reply(out, {r.cmd, uint8_t(r.code | kFlagWriteReply), r.index});
    return kErrNone;
}

// Sends a byte sequence in chunks of 24 bytes; specFlags is or'ed into the
// specifier (the stream bit for pushed sequences).
void Module::State::sendSequence(std::vector<Packet>& out, uint8_t cmd, uint8_t code, uint8_t index, uint8_t specFlags,
                                 const std::vector<uint8_t>& bytes) {
    size_t off = 0;
    uint8_t seq = 0;
    // The body runs at least once, so an empty sequence still sends one packet, with trailer 0. A
    // log entry of 56 bytes goes out as 24, 24 and 8 bytes with trailers 0x80, 0x81 and 0x02.
    do {
        size_t n = std::min(kChunkPayload, bytes.size() - off);
        std::vector<uint8_t> c{cmd, code, uint8_t(index | specFlags)};
        c.insert(c.end(), bytes.begin() + off, bytes.begin() + off + n);
        off += n;
        c.push_back(uint8_t((off < bytes.size() ? 0x80 : 0) | seq));
        reply(out, std::move(c));
        // Wraps from 127 to 0, the same count byteChunk expects on the way in.
        seq = uint8_t((seq + 1) & 0x7F);
    } while (off < bytes.size());
}

// Works on all options of one entity instance: option 0 saves the current values, 1 loads the
// initial ones and 2 the saved ones. Rig state, streams and handles are left alone, unlike in a
// system reset.
uint8_t Module::State::entityStore(const Request& r, std::vector<Packet>& out) {
    if (r.code > 2) return kErrInvalidOption;
    if (r.index != 0) return kErrIndexRange;
    if (r.read) return kErrPermission;
    if (uint8_t le = lengthError(r.n, 4)) return le;
    uint32_t v = sGet(r.payload, 4);
    if (v > 0xFFFF) return kErrParam;
    // The entity is the high byte and the index the low byte: 0x2403 is entity 36, index 3. The
    // check above makes sure no higher bits are silently dropped.
    uint8_t cmd = uint8_t(v >> 8), index = uint8_t(v);
    const EntityDef* e = isNotUEICommand(cmd) ? nullptr : model->findEntity(cmd);
    if (!e) return kErrInvalidEntity;
    if (index >= e->count) return kErrIndexRange;
    for (auto& [k, o] : options) {
        if (o.def->cmd != cmd) continue;
        if (isByteSequence(o.def->type)) {
            if (r.code == 0)
                o.savedBytes[index] = o.bytes[index];
            else
                o.bytes[index] = r.code == 1 ? o.initialBytes[index] : o.savedBytes[index];
        } else {
            // The slots of an instance lie next to each other: index 2 with four slots covers
            // values 8 to 11.
            auto first = size_t(index) * o.subSlots;
            for (size_t s = first; s < first + o.subSlots; ++s) {
                if (r.code == 0)
                    o.savedValues[s] = o.values[s];
                else
                    o.values[s] = r.code == 1 ? o.initialValues[s] : o.savedValues[s];
            }
        }
    }
    std::vector<uint8_t> rep{kCmdEntityStore, uint8_t(r.code | kFlagWriteReply), 0};
    sPut32(rep, v);
    reply(out, std::move(rep));
    return kErrNone;
}

} // namespace orvexsim
