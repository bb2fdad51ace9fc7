// What a simulated module answers. Everything is driven by its Model: the
// entities and options it has, their types, access and values. A few commands
// are the module's own firmware rather than entities: module information (73),
// echo (23), store slots (4), factory data (94), the I2C bus (8), the entity
// store (92) and value streaming (93).
//
// Every request is checked for its length and its fields before anything is
// changed; a request that cannot be answered in a form the host can match is
// dropped silently, everything else gets a reply or an error reply.
#include "sim/module.h"

#include <algorithm>
#include <array>
#include <map>
#include <set>

#include "sim/model.h"

namespace orvexsim {

namespace {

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

constexpr size_t kMaxData = 28;
constexpr size_t kChunkPayload = 24;    // bytes of a byte sequence per packet
constexpr size_t kSlotChunk = 25;       // slot bytes per packet
constexpr size_t kFactoryChunk = 26;    // factory bytes per packet
constexpr size_t kFactoryMax = 4096;    // largest factory block
constexpr size_t kMaxHandles = 8;       // slots open at once
constexpr size_t kMaxOutPerTick = 512;  // bound on what one tick may send
constexpr unsigned kMaxStreamSubs = 32; // subindexes sampled per streamed value

bool sIsNotUEI(uint8_t cmd) {
    switch (cmd) {
        case 0:
        case 1:
        case 2:
        case 4:
        case 8:
        case 9:
        case 23:
        case 24:
        case 73:
        case 94:
        case 95:
        case 173:
        case 175: return true;
        default: return false;
    }
}

void sPut16(std::vector<uint8_t>& v, uint32_t x) {
    v.push_back(uint8_t(x >> 8));
    v.push_back(uint8_t(x));
}

void sPut32(std::vector<uint8_t>& v, uint32_t x) {
    v.push_back(uint8_t(x >> 24));
    v.push_back(uint8_t(x >> 16));
    v.push_back(uint8_t(x >> 8));
    v.push_back(uint8_t(x));
}

uint32_t sGet(const uint8_t* p, unsigned width) {
    uint32_t v = 0;
    for (unsigned i = 0; i < width; ++i) v = (v << 8) | p[i];
    return v;
}

void sPutValue(std::vector<uint8_t>& v, uint32_t x, unsigned width) {
    if (width == 1)
        v.push_back(uint8_t(x));
    else if (width == 2)
        sPut16(v, x);
    else if (width == 4)
        sPut32(v, x);
}

uint16_t sKey(uint8_t cmd, uint8_t code) {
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
};

} // namespace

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

    // ---- values ---------------------------------------------------------
    OptionState* option(uint8_t cmd, uint8_t code) {
        auto it = options.find(sKey(cmd, code));
        return it == options.end() ? nullptr : &it->second;
    }
    const OptionState* option(uint8_t cmd, uint8_t code) const {
        auto it = options.find(sKey(cmd, code));
        return it == options.end() ? nullptr : &it->second;
    }
    uint8_t count(uint8_t cmd) const {
        const EntityDef* e = model->findEntity(cmd);
        return e ? e->count : 0;
    }

    uint32_t read(const OptionState& o, uint8_t index, unsigned sub) const {
        if (o.def->cmd == kCmdSystem && o.def->code == 22) // uptime in seconds
            return uint32_t((nowMs - startMs) / 1000);
        return o.values[index * o.subSlots + sub];
    }

    void build() {
        for (const auto& def : model->options) {
            OptionState s;
            s.def = &def;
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
        for (auto& [k, o] : options) {
            o.initialValues = o.savedValues = o.values;
            o.initialBytes = o.savedBytes = o.bytes;
        }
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

    // ---- replies ----------------------------------------------------------
    void reply(std::vector<Packet>& out, std::vector<uint8_t> data) {
        if (data.size() > kMaxData) return; // never send what cannot be framed
        Packet p;
        p.address = address;
        p.data = std::move(data);
        out.push_back(std::move(p));
    }

    // ---- module information (73) -----------------------------------------
    uint8_t hasUEI(uint8_t cmd, uint8_t code, uint8_t index, uint8_t flags) const {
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
        const EntityDef* e = sIsNotUEI(cmd) ? nullptr : model->findEntity(cmd);
        if (!e) return kErrInvalidEntity;
        const OptionDef* o = model->findOption(cmd, code);
        if (!o) return kErrInvalidOption;
        if (index >= e->count) return kErrIndexRange;
        if (flags == kFlagRead && !(o->access & kAccessRead)) return kErrPermission;
        if (flags == kFlagWrite && !(o->access & (kAccessWrite | kAccessAction))) return kErrPermission;
        return kErrNone;
    }

    void info(const std::vector<uint8_t>& d, std::vector<Packet>& out) {
        if (d.size() < 2) return;
        switch (d[1]) {
            case 1:
                if (d.size() == 6) reply(out, {kCmdInfo, 1, d[2], d[3], d[4], hasUEI(d[2], d[3], d[4], d[5])});
                return;
            case 4:
                if (d.size() == 3) {
                    uint8_t n = (d[2] == kCmdEntityStore || d[2] == kCmdStream) ? 1 : count(d[2]);
                    reply(out, {kCmdInfo, 4, d[2], n});
                }
                return;
            case 5:
            case 6:
                if (d.size() == 4) {
                    const EntityDef* e = model->findEntity(d[2]);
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

    // ---- entity requests ---------------------------------------------------
    struct Request {
        uint8_t cmd, code, index;
        bool read;
        const uint8_t* payload; // bytes after the specifier
        size_t n;
    };

    void uei(const std::vector<uint8_t>& d, std::vector<Packet>& out) {
        if (d.size() < 3) return; // nothing to address a reply to
        uint8_t flags = d[1] & 0xC0;
        if (flags != kFlagRead && flags != kFlagWrite) return; // replies and stream packets are not requests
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
            uint8_t replyOpt = r.read ? r.code : uint8_t(r.code | kFlagWriteReply);
            reply(out, {r.cmd, replyOpt, uint8_t(r.index | kSpecError), err});
        }
    }

    static uint8_t lengthError(size_t have, size_t want) {
        if (have == want) return kErrNone;
        return have < want ? kErrShortCommand : kErrSize;
    }

    bool inRange(const OptionDef& def, uint32_t v) const {
        if (def.signedRange) return int32_t(v) >= int32_t(def.minValue) && int32_t(v) <= int32_t(def.maxValue);
        return v >= def.minValue && v <= def.maxValue;
    }

    uint8_t entity(const Request& r, std::vector<Packet>& out) {
        const EntityDef* e = sIsNotUEI(r.cmd) ? nullptr : model->findEntity(r.cmd);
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
        if (uint8_t ee = checkEffects(def, effSub)) return ee;
        systemAction(r);
        if ((def.access & kAccessWrite) && def.type != ValueType::None) o->values[r.index * o->subSlots + sub] = value;
        applyEffects(def, r.index, effSub);
        // The acknowledgement repeats the request with the reply flags.
        std::vector<uint8_t> rep{r.cmd, uint8_t(r.code | kFlagWriteReply), r.index};
        rep.insert(rep.end(), r.payload, r.payload + r.n);
        reply(out, std::move(rep));
        afterWrite(r, def, value);
        return kErrNone;
    }

    uint8_t checkEffects(const OptionDef& def, unsigned sub) const {
        for (const auto& ef : model->effects) {
            if (ef.cmd != def.cmd || ef.code != def.code) continue;
            const OptionState* t = option(ef.targetCmd, ef.targetCode);
            if (t && t->def->subCount && sub >= t->def->subCount) return kErrIndexRange;
        }
        return kErrNone;
    }

    void applyEffects(const OptionDef& def, uint8_t index, unsigned sub) {
        for (const auto& ef : model->effects) {
            if (ef.cmd != def.cmd || ef.code != def.code) continue;
            OptionState* t = option(ef.targetCmd, ef.targetCode);
            if (!t || index >= count(ef.targetCmd)) continue;
            unsigned s = t->def->subCount ? sub : 0;
            uint32_t& v = t->values[index * t->subSlots + s];
            if (ef.op == EffectDef::Op::Set)
                v = ef.operand;
            else if (ef.op == EffectDef::Op::Or)
                v |= ef.operand;
            else
                v &= ~ef.operand;
        }
    }

    // Firmware behaviour behind the system entity's save, reset and factory reset.
    void systemAction(const Request& r) {
        if (r.cmd == kCmdSystem && (r.code == 11 || r.code == 37)) {
            // Reset reloads what was saved; factory reset reloads the defaults.
            for (auto& [k, o] : options) {
                if (o.def->cmd == kCmdSystem && (o.def->code == 11 || o.def->code == 37)) continue;
                o.values = r.code == 11 ? o.savedValues : o.initialValues;
                o.bytes = r.code == 11 ? o.savedBytes : o.initialBytes;
            }
            byteWrites.clear();
            streams.clear();
            apps.clear();
            for (auto& h : handles) h = SlotHandle{};
        } else if (r.cmd == kCmdSystem && r.code == 10) {
            for (auto& [k, o] : options) {
                o.savedValues = o.values;
                o.savedBytes = o.bytes;
            }
        }
    }

    void afterWrite(const Request& r, const OptionDef&, uint32_t value) {
        if (r.cmd == kCmdPowerDelivery && r.code == kPdLogEnable && r.index < pd.size()) {
            // The first entry follows one interval after logging is switched on.
            PdLogger& lg = pd[r.index];
            if (value && !lg.on) lg.nextDueMs = nowMs + model->pdLogIntervalMs;
            lg.on = value != 0;
        }
        if (r.cmd == kCmdApp && r.code == 1) {
            // The application answers its parameter plus one once it has run.
            apps.push_back({r.index, value + 1, nowMs + model->appDelayMs});
        }
    }

    uint8_t byteChunk(const Request& r, OptionState& o, std::vector<Packet>& out) {
        if (r.n < 1) return kErrShortCommand;
        uint8_t last = r.payload[r.n - 1];
        uint8_t seq = last & 0x7F;
        bool more = (last & 0x80) != 0;
        size_t len = r.n - 1;
        uint32_t key = (uint32_t(r.cmd) << 16) | (uint32_t(r.code) << 8) | r.index;
        auto it = byteWrites.find(key);
        // Chunk numbers count modulo 128: a chunk 0 after 128 chunks continues
        // the sequence; any other chunk 0 starts a new one.
        bool wrapped =
            it != byteWrites.end() && !it->second.failed && it->second.nextSeq == 0 && !it->second.data.empty();
        if (seq == 0 && !wrapped) {
            ByteWrite fresh;
            it = byteWrites.insert_or_assign(key, std::move(fresh)).first;
        } else if (it == byteWrites.end()) {
            it = byteWrites.emplace(key, ByteWrite{}).first;
            it->second.failed = kErrPacket; // a sequence that did not start with chunk 0
        }
        ByteWrite& w = it->second;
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
        std::vector<uint8_t> data = std::move(w.data);
        byteWrites.erase(it);
        if (failed) return failed;
        if (o.def->type == ValueType::U32List && data.size() % 4 != 0) return kErrSize;
        o.bytes[r.index] = std::move(data);
        reply(out, {r.cmd, uint8_t(r.code | kFlagWriteReply), r.index});
        return kErrNone;
    }

    // Sends a byte sequence in chunks of 24 bytes; specFlags is or'ed into the
    // specifier (the stream bit for pushed sequences).
    void sendSequence(std::vector<Packet>& out, uint8_t cmd, uint8_t code, uint8_t index, uint8_t specFlags,
                      const std::vector<uint8_t>& bytes) {
        size_t off = 0;
        uint8_t seq = 0;
        do {
            size_t n = std::min(kChunkPayload, bytes.size() - off);
            std::vector<uint8_t> c{cmd, code, uint8_t(index | specFlags)};
            c.insert(c.end(), bytes.begin() + off, bytes.begin() + off + n);
            off += n;
            c.push_back(uint8_t((off < bytes.size() ? 0x80 : 0) | seq));
            reply(out, std::move(c));
            seq = uint8_t((seq + 1) & 0x7F);
        } while (off < bytes.size());
    }

    // ---- entity store (92) ---------------------------------------------------
    uint8_t entityStore(const Request& r, std::vector<Packet>& out) {
        if (r.code > 2) return kErrInvalidOption;
        if (r.index != 0) return kErrIndexRange;
        if (r.read) return kErrPermission;
        if (uint8_t le = lengthError(r.n, 4)) return le;
        uint32_t v = sGet(r.payload, 4);
        if (v > 0xFFFF) return kErrParam;
        uint8_t cmd = uint8_t(v >> 8), index = uint8_t(v);
        const EntityDef* e = sIsNotUEI(cmd) ? nullptr : model->findEntity(cmd);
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

    // ---- streaming (93) ------------------------------------------------------
    // Checks a stream pattern against the model; 255 in a field means any.
    uint8_t checkPattern(uint8_t cmd, uint8_t code, uint8_t index) const {
        if (cmd != 255) {
            const EntityDef* e = sIsNotUEI(cmd) ? nullptr : model->findEntity(cmd);
            if (!e) return kErrInvalidEntity;
            if (code != 255 && !model->findOption(cmd, code)) return kErrInvalidOption;
            if (index != 255 && index >= e->count) return kErrIndexRange;
        } else {
            if (code != 255 && code > 63) return kErrInvalidOption;
            if (index != 255 && index > 31) return kErrIndexRange;
        }
        return kErrNone;
    }

    static bool fieldMatch(uint8_t pattern, uint8_t v) { return pattern == 255 || pattern == v; }

    void addStream(uint8_t cmd, uint8_t code, uint8_t index, uint32_t rateMs) {
        for (auto& s : streams) {
            if (s.cmd == cmd && s.opt == code && s.idx == index) {
                s.rateMs = rateMs;
                return;
            }
        }
        streams.push_back({cmd, code, index, rateMs, nowMs});
    }

    void removeStreams(uint8_t cmd, uint8_t code, uint8_t index) {
        streams.erase(std::remove_if(streams.begin(), streams.end(),
                                     [&](const StreamPattern& s) {
                                         return fieldMatch(cmd, s.cmd) && fieldMatch(code, s.opt) &&
                                                fieldMatch(index, s.idx);
                                     }),
                      streams.end());
    }

    uint8_t streamCommand(const Request& r, std::vector<Packet>& out) {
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

    void sample(std::vector<Packet>& out, const OptionState& o, uint8_t index) {
        const OptionDef& def = *o.def;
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

    void tickStreams(std::vector<Packet>& out) {
        std::set<uint32_t> sent; // a value covered by two patterns goes out once per tick
        for (auto& sp : streams) {
            if (nowMs < sp.nextDueMs) continue;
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
                    if (out.size() >= kMaxOutPerTick) return;
                    sample(out, o, i);
                }
            }
        }
    }

    // ---- power-delivery log (36, options 45-47) ------------------------------
    // One logged message: format 4, timestamp, two attribute bytes, the message,
    // a 32-bit word (little-endian) and a status byte. Messages of three sizes
    // take one, two and three packets.
    std::vector<uint8_t> pdEntry(uint8_t index, uint32_t n) {
        uint64_t ts = nowMs * 1000;
        std::vector<uint8_t> e{4};
        sPut32(e, uint32_t(ts >> 32));
        sPut32(e, uint32_t(ts));
        e.push_back(0);              // attribute 1: the packet type (SOP)
        e.push_back(uint8_t(n & 1)); // attribute 2: direction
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
        e.insert(e.end(), msg.begin(), msg.end());
        uint32_t word = 0xC0DE0000u | (n & 0xFFFF);
        for (int i = 0; i < 4; ++i) e.push_back(uint8_t(word >> (8 * i)));
        e.push_back(0x00); // status: received intact
        return e;
    }

    void tickPdLog(std::vector<Packet>& out) {
        const OptionState* en = option(kCmdPowerDelivery, kPdLogEnable);
        if (!en || isByteSequence(en->def->type)) return;
        const OptionState* samples = option(kCmdPowerDelivery, kPdLogSamples);
        uint8_t n = std::min<uint8_t>(count(kCmdPowerDelivery), 32);
        for (uint8_t i = 0; i < n; ++i) {
            PdLogger& lg = pd[i];
            bool on = en->values[i * en->subSlots] != 0;
            if (on && !lg.on) lg.nextDueMs = nowMs + model->pdLogIntervalMs;
            lg.on = on;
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

    // ---- applications (5) ------------------------------------------------------
    void tickApps(std::vector<Packet>& out) {
        OptionState* result = option(kCmdApp, 2);
        size_t k = 0;
        for (size_t i = 0; i < apps.size(); ++i) {
            if (apps[i].dueMs > nowMs || out.size() >= kMaxOutPerTick) {
                apps[k++] = apps[i];
                continue;
            }
            std::vector<uint8_t> p{kCmdApp, 2, apps[i].index};
            sPut32(p, apps[i].result);
            reply(out, std::move(p));
            if (result && !isByteSequence(result->def->type) && apps[i].index < count(kCmdApp))
                result->values[apps[i].index * result->subSlots] = apps[i].result;
        }
        apps.resize(k);
    }

    // ---- store slots (4) ------------------------------------------------------
    uint8_t slotLocked(uint8_t store, uint8_t slot) const {
        const OptionState* lock = option(kCmdStore, 7);
        if (!lock || isByteSequence(lock->def->type) || store >= count(kCmdStore)) return 0;
        if (slot >= lock->subSlots) return 0;
        return lock->values[store * lock->subSlots + slot] != 0;
    }

    void slotCommand(const std::vector<uint8_t>& d, std::vector<Packet>& out) {
        if (d.size() < 3) return;
        uint8_t op = d[1];
        if (op >= 1 && op <= 4) {
            if (d.size() < 4) return;
            uint8_t store = d[2], slot = d[3];
            auto fail = [&](uint8_t e) { reply(out, {kCmdSlot, uint8_t(op | 0x80), store, slot, e}); };
            if (d.size() != 4) return fail(kErrSize);
            const StoreDef* st = model->findStore(store);
            if (!st || slot >= st->slots) return fail(kErrIndexRange);
            std::vector<uint8_t>& content = slots[store][slot];
            if (op == 1 || op == 2) {
                std::vector<uint8_t> r{kCmdSlot, op, store, slot};
                sPut16(r, op == 1 ? st->capacity : uint32_t(content.size()));
                return reply(out, std::move(r));
            }
            bool write = op == 4;
            for (const auto& h : handles)
                if (h.used && h.store == store && h.slot == slot && (write || h.write)) return fail(kErrBusy);
            if (write && slotLocked(store, slot)) return fail(kErrPermission);
            size_t freeSlot = kMaxHandles;
            for (size_t i = 0; i < kMaxHandles; ++i) {
                size_t c = (nextHandle + i) % kMaxHandles;
                if (!handles[c].used) {
                    freeSlot = c;
                    break;
                }
            }
            if (freeSlot == kMaxHandles) return fail(kErrResource);
            nextHandle = uint8_t((freeSlot + 1) % kMaxHandles);
            SlotHandle& h = handles[freeSlot];
            h = SlotHandle{};
            h.used = true;
            h.write = write;
            h.store = store;
            h.slot = slot;
            if (!write) h.data = content;
            return reply(out, {kCmdSlot, op, store, slot, uint8_t(freeSlot)});
        }
        if (op < 6 || op > 8) return; // not an operation this module has
        uint8_t hid = d[2];
        auto fail = [&](uint8_t e) { reply(out, {kCmdSlot, uint8_t(op | 0x80), hid, e}); };
        if (op == 7 ? d.size() < 4 : d.size() != 3) return fail(op == 7 ? kErrShortCommand : kErrSize);
        if (hid >= kMaxHandles || !handles[hid].used) return fail(kErrNotFound);
        SlotHandle& h = handles[hid];
        if (op == 6) {
            if (h.write) return fail(kErrMode);
            size_t n = std::min(kSlotChunk, h.data.size() - h.pos);
            std::vector<uint8_t> r{kCmdSlot, 6, hid};
            r.insert(r.end(), h.data.begin() + h.pos, h.data.begin() + h.pos + n);
            h.pos += n;
            return reply(out, std::move(r));
        }
        if (op == 7) {
            if (!h.write) return fail(kErrMode);
            const StoreDef* st = model->findStore(h.store);
            size_t n = d.size() - 3;
            if (!st || h.data.size() + n > st->capacity) return fail(kErrOverrun);
            uint8_t sum = 0;
            for (size_t i = 3; i < d.size(); ++i) sum = uint8_t(sum + d[i]);
            h.data.insert(h.data.end(), d.begin() + 3, d.end());
            return reply(out, {kCmdSlot, 7, hid, sum});
        }
        if (h.write) slots[h.store][h.slot] = std::move(h.data);
        h = SlotHandle{};
        reply(out, {kCmdSlot, 8, hid, kErrNone});
    }

    // ---- factory data (94) ------------------------------------------------------
    void factoryCommand(const std::vector<uint8_t>& d, std::vector<Packet>& out) {
        if (d.size() < 2) return;
        uint8_t b = d[1];
        if (b & 0x80) return; // the reply flag: not a request
        if (b & 0x20) {
            auto fail = [&](uint8_t e) { reply(out, {kCmdFactory, 0x80, e}); };
            if (d.size() != 4) {
                factoryCode = -1;
                return fail(d.size() < 4 ? kErrShortCommand : kErrSize);
            }
            size_t cnt = sGet(&d[2], 2);
            int code = factoryCode;
            bool writing = factoryWriting;
            factoryCode = -1;
            if (code >= 0 && writing) {
                if (cnt != factoryPending.size()) {
                    factoryPending.clear();
                    return fail(kErrSize);
                }
                factory[size_t(code)] = std::move(factoryPending);
                factoryPresent[size_t(code)] = true;
                factoryPending.clear();
            }
            return reply(out, {kCmdFactory, 0});
        }
        uint8_t code = b & 0x0F;
        bool write = (b & 0x10) != 0, first = (b & 0x40) != 0;
        auto fail = [&](uint8_t e) { reply(out, {kCmdFactory, uint8_t(code | 0x80), e}); };
        if (write) {
            if (first) {
                factoryPending.clear();
                factoryCode = code;
                factoryWriting = true;
            } else if (factoryCode != code || !factoryWriting) {
                return fail(kErrPacket);
            }
            size_t n = d.size() - 2;
            if (factoryPending.size() + n > kFactoryMax) {
                factoryCode = -1;
                factoryPending.clear();
                return fail(kErrOverrun);
            }
            factoryPending.insert(factoryPending.end(), d.begin() + 2, d.end());
            return reply(out, {kCmdFactory, code});
        }
        if (d.size() != 2) return fail(kErrSize);
        if (!factoryPresent[code]) return fail(kErrNotFound);
        if (first) factoryReadPos[code] = 0;
        factoryCode = code;
        factoryWriting = false;
        const std::vector<uint8_t>& blk = factory[code];
        size_t pos = std::min(factoryReadPos[code], blk.size());
        size_t n = std::min(kFactoryChunk, blk.size() - pos);
        std::vector<uint8_t> r{kCmdFactory, code};
        r.insert(r.end(), blk.begin() + pos, blk.begin() + pos + n);
        factoryReadPos[code] = pos + n;
        reply(out, std::move(r));
    }

    // ---- I2C (8) --------------------------------------------------------------
    I2CDevice* i2cDevice(uint8_t bus, uint8_t addr) {
        for (auto& dev : i2c)
            if (dev.bus == bus && dev.address == (addr & 0xFE)) return &dev;
        return nullptr;
    }

    void i2cCommand(const std::vector<uint8_t>& d, std::vector<Packet>& out) {
        if (d.size() < 4) return;
        uint8_t bus = d[1], addr = d[2];
        bool known = bus < count(kCmdI2C);
        if (addr == 1) { // pull-up resistors
            auto status = [&](uint8_t s) { reply(out, {kCmdI2C, bus, 1, d[3], s}); };
            if (!known) return status(0x80 | kErrIndexRange);
            if (d.size() != 4) return status(0x80 | kErrSize);
            i2cPullup[bus] = d[3] ? 1 : 0;
            return status(0);
        }
        if (d.size() < 5) return;
        uint8_t len = d[3], speed = d[4];
        if (addr & 1) { // read
            auto fail = [&](uint8_t e) { reply(out, {kCmdI2C, bus, addr, 0, uint8_t(0x80 | e)}); };
            if (!known) return fail(kErrIndexRange);
            if (d.size() != 5 || len > 23) return fail(kErrSize);
            if (speed > 3) return fail(kErrParam);
            I2CDevice* dev = i2cDevice(bus, addr);
            if (!dev) return fail(kErrIO); // nobody acknowledged the address
            std::vector<uint8_t> r{kCmdI2C, bus, addr, len, 0};
            for (uint8_t i = 0; i < len; ++i) r.push_back(dev->mem[dev->pointer++]);
            return reply(out, std::move(r));
        }
        auto status = [&](uint8_t s) { reply(out, {kCmdI2C, bus, addr, 0, s}); };
        if (!known) return status(0x80 | kErrIndexRange);
        if (len > 23 || d.size() != size_t(5) + len) return status(0x80 | kErrSize);
        if (speed > 3) return status(0x80 | kErrParam);
        I2CDevice* dev = i2cDevice(bus, addr);
        if (!dev) return status(0x80 | kErrIO);
        // The first byte sets the memory address; the rest are written from there on.
        if (len > 0) {
            dev->pointer = d[5];
            for (size_t i = 6; i < d.size(); ++i) dev->mem[dev->pointer++] = d[i];
        }
        status(0);
    }

    // ---- entry points -------------------------------------------------------------
    void handle(const Packet& in, std::vector<Packet>& out) {
        const std::vector<uint8_t>& d = in.data;
        if (d.empty() || d.size() > kMaxData) return;
        switch (d[0]) {
            case kCmdInfo: return info(d, out);
            case kCmdEcho: return reply(out, d);
            case kCmdSlot: return slotCommand(d, out);
            case kCmdFactory: return factoryCommand(d, out);
            case kCmdI2C: return i2cCommand(d, out);
            default:
                if (sIsNotUEI(d[0])) return; // link traffic and commands this module does not have
                return uei(d, out);
        }
    }

    void tick(uint64_t now, std::vector<Packet>& out) {
        if (!ticked) {
            startMs = now;
            ticked = true;
        }
        if (now > nowMs) nowMs = now;
        tickApps(out);
        tickPdLog(out);
        tickStreams(out);
    }

    // ---- control ------------------------------------------------------------------
    const OptionState* findValue(uint8_t cmd, uint8_t code, uint8_t index, unsigned sub, bool bytes,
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
        if (bytes != isByteSequence(o->def->type))
            return fail(bytes ? "option is not a byte sequence" : "option is a byte sequence");
        if (!bytes && o->def->type == ValueType::None) return fail("option is an action without a value");
        if (sub >= o->subSlots) return fail("subindex " + std::to_string(sub) + " out of range");
        return o;
    }
};

Module::Module(std::shared_ptr<const Model> model, uint8_t address, uint32_t serialNumber)
    : d_(std::make_unique<State>()) {
    if (!model) model = std::make_shared<const Model>();
    d_->model = std::move(model);
    d_->address = address;
    d_->serial = serialNumber ? serialNumber : d_->model->defaultSerial;
    d_->build();
}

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
std::shared_ptr<const Model> Module::model() const {
    return d_->model;
}

void Module::handle(const Packet& in, std::vector<Packet>& out) {
    try {
        std::lock_guard<std::mutex> lock(d_->mutex);
        d_->handle(in, out);
    } catch (...) {
        // Out of memory while answering: the module stays silent, as it would.
    }
}

void Module::tick(uint64_t nowMs, std::vector<Packet>& out) {
    try {
        std::lock_guard<std::mutex> lock(d_->mutex);
        d_->tick(nowMs, out);
    } catch (...) {}
}

bool Module::setValue(uint8_t cmd, uint8_t option, uint8_t index, uint32_t value, std::string* error) {
    return setSubValue(cmd, option, index, 0, value, error);
}

bool Module::getValue(uint8_t cmd, uint8_t option, uint8_t index, uint32_t* value, std::string* error) const {
    return getSubValue(cmd, option, index, 0, value, error);
}

bool Module::setSubValue(uint8_t cmd, uint8_t option, uint8_t index, uint8_t subindex, uint32_t value,
                         std::string* error) {
    try {
        std::lock_guard<std::mutex> lock(d_->mutex);
        auto* o = const_cast<OptionState*>(d_->findValue(cmd, option, index, subindex, false, error));
        if (!o) return false;
        o->values[index * o->subSlots + subindex] = value;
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
        if (bytes.size() > o->def->maxBytes) {
            if (error) *error = "longer than the option's " + std::to_string(o->def->maxBytes) + " bytes";
            return false;
        }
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

bool Module::streaming() const {
    std::lock_guard<std::mutex> lock(d_->mutex);
    return !d_->streams.empty();
}

bool Module::getSlot(uint8_t store, uint8_t slot, std::vector<uint8_t>* bytes, std::string* error) const {
    try {
        std::lock_guard<std::mutex> lock(d_->mutex);
        const StoreDef* st = d_->model->findStore(store);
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
        d_->slots[store][slot] = bytes;
        return true;
    } catch (...) {
        if (error) *error = "out of memory";
        return false;
    }
}

} // namespace orvexsim
