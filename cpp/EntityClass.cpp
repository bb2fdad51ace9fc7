// The entity base class: typed gets and sets as one UEI request and its
// reply, byte sequences in chunks, waiting for values the module sends on its
// own, draining stale replies, the entity store, and the streaming members
// applied to one entity.
#include "EntityClass.h"

#include <cstring>
#include <new>

#include "aUEI.h"
#include "common/core/protocol.h"
#include "cpp/cpp_internal.h"

using Vantrel::Orvex::EntityClass;
using Vantrel::Orvex::Link;
using Vantrel::Orvex::Module;
using namespace orvex;

namespace {

constexpr uint32_t kStandardWaitMs = 1000;

} // namespace

// The binding record. Written by init and assignment only; read by every operation.
struct EntityClass::State {
    EntityClass* owner = nullptr; // set at construction, then constant
    Module* module = nullptr;     // not owned; none until init
    uint8_t command = 0;          // entity class code
    uint8_t index = 0;            // instance on the module, 0-31
};

namespace {

// A get's record together with what the reply looked like, so that a reply without a value is not
// mistaken for the value 0. The uei comes first: the match is handed a pointer to it.
struct GetRecord {
    uei record;
    bool valued = false; // the accepted reply carried an 8-, 16- or 32-bit value (or was an error reply)
};

uint8_t sGetMatch(const aPacket* packet, uei* record) {
    if (!Link::defaultUEIMatch(packet, record)) return 0;
    GetRecord* get = reinterpret_cast<GetRecord*>(record);
    const uint8_t n = packet->dataSize;
    get->valued = (record->specifier & core::kUeiSpecifierError) || n == core::kUeiLength8 || n == core::kUeiLength16 ||
                  n == core::kUeiLength32;
    return 1;
}

// The decoded value, zero-extended, by the kind the reply carried.
uint32_t sWide(const uei& r) {
    switch (r.type) {
        case ueiTypeByte: return r.value.byteVal;
        case ueiTypeShort: return r.value.shortVal;
        case ueiTypeInt: return r.value.intVal;
        default: return 0;
    }
}

uei sRecord(uint8_t module, uint8_t command) {
    uei r;
    std::memset(&r, 0, sizeof r);
    r.module = module;
    r.command = command;
    r.type = ueiTypeVoid;
    return r;
}

// What every operation that talks to the module needs: the link and the module's current address.
struct EntityTarget {
    Link* link = nullptr;
    uint8_t address = 0;
    uint8_t command = 0;
    uint8_t index = 0;
};

} // namespace

static bool sTarget(const EntityClass::State* s, EntityTarget* t) {
    if (!s || !s->module) return false;
    t->link = s->module->getLink();
    if (!t->link) return false;
    t->address = s->module->getModuleAddress();
    t->command = s->command;
    t->index = s->index;
    return true;
}

// The get procedure: the stream cache first, then one read request and its reply. The value through
// *value; want is the width the caller reads.
static aErr sGet(const EntityClass::State* s, uint8_t option, const uint8_t* subindex, ueiType want, uint32_t* value) {
    EntityTarget t;
    if (!sTarget(s, &t)) return aErrResource;
    uint32_t cached = 0;
    const aErr cache = t.link->getStreamValue(t.address, t.command, option, t.index, subindex ? *subindex : 0, &cached);
    if (cache != aErrNotFound) {
        if (cache == aErrNone || cache == aErrStreamStale) *value = cached;
        return cache;
    }
    GetRecord get;
    get.record = sRecord(t.address, t.command);
    uei& r = get.record;
    if (subindex) {
        r.type = ueiTypeByte;
        r.value.byteVal = *subindex;
    }
    r.option = uint8_t(option | core::kUeiOptionRead);
    r.specifier = uint8_t(t.index | core::kUeiSpecifierHost);
    Link::State* link = orvex::cpp::LinkAccess::state(*t.link);
    const orvex::cpp::ReplyKey key{t.address, t.command, option, t.index, false};
    orvex::cpp::beginExchange(link, key);
    aErr err = t.link->sendUEI(r);
    if (err != aErrNone) {
        orvex::cpp::endExchange(link, key, false, 0);
        return err;
    }
    r.option = option;
    r.specifier = t.index;
    r.type = ueiTypeVoid;
    const uint32_t waitMs = orvex::cpp::replyWaitMs(r);
    err = orvex::cpp::receiveUEIWithin(link, t.address, &r, sGetMatch, waitMs);
    orvex::cpp::endExchange(link, key, err == aErrTimeout, waitMs);
    if (err != aErrNone) return err;
    if (r.specifier & core::kUeiSpecifierError) return aErr(r.value.byteVal);
    // A reply that carries no value would otherwise read as 0.
    if (!get.valued) return aErrSize;
    // A value of another width is not the one asked for: a wider one would be cut short, a narrower one
    // (of a signed value) read wrong.
    if (r.type != want) return aErrSize;
    *value = sWide(r);
    return aErrNone;
}

// The set procedure: one write request (or a chain of chunks) and its acknowledgement.
static aErr sSet(const EntityTarget& t, uint8_t option, const uint8_t* subindex, uei r) {
    r.module = t.address;
    r.command = t.command;
    r.option = uint8_t(option | core::kUeiOptionWrite);
    r.specifier = uint8_t(t.index | core::kUeiSpecifierHost);
    Link::State* link = orvex::cpp::LinkAccess::state(*t.link);
    const orvex::cpp::ReplyKey key{t.address, t.command, uint8_t(option | core::kUeiOptionWriteReply), t.index, false};
    orvex::cpp::beginExchange(link, key);
    aErr err = subindex ? t.link->sendUEI(r, *subindex) : t.link->sendUEI(r);
    if (err != aErrNone) {
        orvex::cpp::endExchange(link, key, false, 0);
        return err;
    }
    r.option = key.option;
    r.specifier = t.index;
    err = t.link->receiveUEI(t.address, t.command, r.option, r.specifier, &r);
    orvex::cpp::endExchange(link, key, err == aErrTimeout, orvex::cpp::replyWaitMs(r));
    if (err == aErrNone && (r.specifier & core::kUeiSpecifierError)) return aErr(r.value.byteVal);
    return err;
}

static aErr sSetValue(const EntityClass::State* s, uint8_t option, const uint8_t* subindex, ueiType type,
                      uint32_t value) {
    EntityTarget t;
    if (!sTarget(s, &t)) return aErrResource;
    uei r = sRecord(t.address, t.command);
    r.type = type;
    switch (type) {
        case ueiTypeByte: r.value.byteVal = uint8_t(value); break;
        case ueiTypeShort: r.value.shortVal = uint16_t(value); break;
        case ueiTypeInt: r.value.intVal = value; break;
        default: break;
    }
    return sSet(t, option, subindex, r);
}

// ---- binding -----------------------------------------------------------------------------

EntityClass::EntityClass() {
    d.reset(new (std::nothrow) State);
    if (d) d->owner = this;
}

EntityClass::EntityClass(const EntityClass& other) : EntityClass() {
    if (d && other.d) init(other.d->module, other.d->command, other.d->index);
}

EntityClass& EntityClass::operator=(const EntityClass& other) {
    if (this != &other && d) {
        if (other.d) {
            init(other.d->module, other.d->command, other.d->index);
        } else {
            init(nullptr, 0, 0);
        }
    }
    return *this;
}

EntityClass::~EntityClass() = default;

void EntityClass::init(Module* module, uint8_t command, uint8_t index) {
    if (!d) return;
    d->module = module;
    d->command = command;
    d->index = index;
}

uint8_t EntityClass::getIndex() const {
    return d ? d->index : 0;
}

Module* EntityClass::getModule() const {
    return d ? d->module : nullptr;
}

Link* EntityClass::getLink() const {
    return d && d->module ? d->module->getLink() : nullptr;
}

// ---- typed values ----------------------------------------------------------------------------

namespace {

template <typename T>
aErr sGetTyped(const EntityClass::State* s, uint8_t option, const uint8_t* subindex, T* value) {
    if (!value) return aErrParam;
    uint32_t wide = 0;
    const ueiType want = sizeof(T) == 1 ? ueiTypeByte : sizeof(T) == 2 ? ueiTypeShort : ueiTypeInt;
    const aErr err = sGet(s, option, subindex, want, &wide);
    if (err == aErrNone || err == aErrStreamStale) *value = T(wide);
    return err;
}

} // namespace

aErr EntityClass::getUEI8(uint8_t option, uint8_t* value) {
    return sGetTyped(d.get(), option, nullptr, value);
}
aErr EntityClass::getUEI8(uint8_t option, uint8_t subindex, uint8_t* value) {
    return sGetTyped(d.get(), option, &subindex, value);
}
aErr EntityClass::getUEI16(uint8_t option, uint16_t* value) {
    return sGetTyped(d.get(), option, nullptr, value);
}
aErr EntityClass::getUEI16(uint8_t option, uint8_t subindex, uint16_t* value) {
    return sGetTyped(d.get(), option, &subindex, value);
}
aErr EntityClass::getUEI32(uint8_t option, uint32_t* value) {
    return sGetTyped(d.get(), option, nullptr, value);
}
aErr EntityClass::getUEI32(uint8_t option, uint8_t subindex, uint32_t* value) {
    return sGetTyped(d.get(), option, &subindex, value);
}

aErr EntityClass::setUEI8(uint8_t option, uint8_t value) {
    return sSetValue(d.get(), option, nullptr, ueiTypeByte, value);
}
aErr EntityClass::setUEI8(uint8_t option, uint8_t subindex, uint8_t value) {
    return sSetValue(d.get(), option, &subindex, ueiTypeByte, value);
}
aErr EntityClass::setUEI16(uint8_t option, uint16_t value) {
    return sSetValue(d.get(), option, nullptr, ueiTypeShort, value);
}
aErr EntityClass::setUEI16(uint8_t option, uint8_t subindex, uint16_t value) {
    return sSetValue(d.get(), option, &subindex, ueiTypeShort, value);
}
aErr EntityClass::setUEI32(uint8_t option, uint32_t value) {
    return sSetValue(d.get(), option, nullptr, ueiTypeInt, value);
}
aErr EntityClass::setUEI32(uint8_t option, uint8_t subindex, uint32_t value) {
    return sSetValue(d.get(), option, &subindex, ueiTypeInt, value);
}

aErr EntityClass::callUEI(uint8_t option) {
    return sSetValue(d.get(), option, nullptr, ueiTypeVoid, 0);
}

// ---- byte sequences ---------------------------------------------------------------------------

aErr EntityClass::setUEIBytes(uint8_t option, const uint8_t* data, size_t length) {
    if (!data && length) return aErrParam;
    EntityTarget t;
    if (!sTarget(d.get(), &t)) return aErrResource;
    uei r = sRecord(t.address, t.command);
    r.type = ueiTypeBytes;
    r.value.bytes = const_cast<uint8_t*>(data); // only read on the way out
    r.bytesLength = length;
    return sSet(t, option, nullptr, r);
}

aErr EntityClass::getUEIBytes(uint8_t option, uint8_t* buffer, size_t capacity, size_t* count) {
    if (!buffer || !count || capacity == 0) return aErrParam;
    *count = 0;
    EntityTarget t;
    if (!sTarget(d.get(), &t)) return aErrResource;
    uei r = sRecord(t.address, t.command);
    r.option = uint8_t(option | core::kUeiOptionRead);
    r.specifier = uint8_t(t.index | core::kUeiSpecifierHost);
    Link::State* link = orvex::cpp::LinkAccess::state(*t.link);
    const orvex::cpp::ReplyKey key{t.address, t.command, option, t.index, true};
    orvex::cpp::beginExchange(link, key);
    aErr err = t.link->sendUEI(r);
    if (err != aErrNone) {
        orvex::cpp::endExchange(link, key, false, 0);
        return err;
    }
    r.option = option;
    r.specifier = t.index;
    r.value.bytes = buffer;
    r.bytesLength = capacity;
    r.bytesCount = count;
    r.sequence = 0;
    r.continued = 0;
    r.type = ueiTypeVoid;
    for (;;) {
        err = t.link->receiveUEI(t.address, t.command, r.option, r.specifier, &r, sUEIBytesFilter);
        if (err == aErrNone && (r.specifier & core::kUeiSpecifierError))
            err = aErr(r.value.byteVal);
        else if (r.continued && err == aErrNone) {
            r.sequence = uint8_t((r.sequence + 1) & core::kUeiChunkNumberMask);
            continue;
        }
        orvex::cpp::endExchange(link, key, err == aErrTimeout, orvex::cpp::replyWaitMs(r));
        return err;
    }
}

aErr EntityClass::getUEIBytesCheck(size_t* count, size_t unit) {
    if (!count || unit == 0) return aErrParam;
    if (*count % unit != 0) return aErrMemory;
    *count /= unit;
    return aErrNone;
}

bool EntityClass::getUEIBytesContinue(const aPacket* packet) {
    return aUEI_getBytesContinue(packet);
}

uint8_t EntityClass::getUEIBytesSequence(const aPacket* packet) {
    return aUEI_getBytesSequence(packet);
}

uint8_t EntityClass::sUEIBytesFilter(const aPacket* packet, uei* record) {
    if (!packet || !record) return 0;
    const uint8_t n = packet->dataSize;
    const uint8_t* b = packet->data;
    if (packet->address != record->module || n < 3) return 0;
    if (b[0] != record->command || b[1] != record->option || (b[2] & core::kUeiIndexMask) != record->specifier)
        return 0;
    if (b[2] & core::kUeiSpecifierError) {
        record->specifier = b[2];
        record->value.byteVal = n >= 4 ? b[3] : uint8_t(aErrUnknown);
        return 1;
    }
    if (n < 4) {
        // A chunk needs its sequence byte: without one the reply is not a byte sequence, and the read ends
        // with a clear error instead of reading past the packet.
        record->specifier |= core::kUeiSpecifierError;
        record->value.byteVal = uint8_t(aErrPacket);
        return 1;
    }
    const uint8_t trailer = b[n - 1];
    if ((trailer & core::kUeiChunkNumberMask) != record->sequence) return 0;
    const size_t payload = size_t(n) - 4;
    if (*record->bytesCount + payload > record->bytesLength) {
        record->specifier |= core::kUeiSpecifierError;
        record->value.byteVal = uint8_t(aErrMemory);
        return 1;
    }
    if (payload) std::memcpy(record->value.bytes, b + 3, payload);
    *record->bytesCount += payload;
    record->value.bytes += payload;
    record->sequence = uint8_t(trailer & core::kUeiChunkNumberMask);
    record->continued = (trailer & core::kUeiChunkMore) ? 1 : 0;
    return 1;
}

// ---- waiting and draining ------------------------------------------------------------------------

aErr EntityClass::awaitUEI32Val(uint32_t option, uint32_t* value, uint32_t timeoutMs) {
    if (!value) return aErrParam;
    EntityTarget t;
    if (!sTarget(d.get(), &t)) return aErrResource;
    if (option > 0xFF) return aErrParam; // no option byte can equal it
    GetRecord get;
    get.record = sRecord(t.address, t.command);
    uei& r = get.record;
    r.option = uint8_t(option);
    r.specifier = t.index;
    const aErr err = orvex::cpp::receiveUEIWithin(orvex::cpp::LinkAccess::state(*t.link), t.address, &r, sGetMatch,
                                                  timeoutMs ? timeoutMs : kStandardWaitMs);
    if (err != aErrNone) return err;
    if (r.specifier & core::kUeiSpecifierError) return aErr(r.value.byteVal);
    if (!get.valued) return aErrSize;
    *value = sWide(r);
    return aErrNone;
}

aErr EntityClass::drainUEI(uint8_t option) {
    EntityTarget t;
    if (!sTarget(d.get(), &t)) return aErrResource;
    return t.link->dropMatchingUEIPackets(t.address, t.command, option, t.index);
}

// ---- store ------------------------------------------------------------------------------------------

namespace {

// Sends option of the entity store (command 92, index 0) naming this entity as command * 256 + index.
aErr sStoreOperation(const EntityClass::State* s, uint8_t option) {
    EntityTarget t;
    if (!sTarget(s, &t)) return aErrResource;
    EntityTarget store = t;
    store.command = core::kCmdEntityStore;
    store.index = 0;
    uei r = sRecord(t.address, core::kCmdEntityStore);
    r.type = ueiTypeInt;
    r.value.intVal = uint32_t(t.command) * 256u + t.index;
    return sSet(store, option, nullptr, r);
}

} // namespace

aErr EntityClass::saveEntityToStore() {
    return sStoreOperation(d.get(), core::kEntityStoreSave);
}
aErr EntityClass::resetEntityToFactoryDefaults() {
    return sStoreOperation(d.get(), core::kEntityStoreReset);
}
aErr EntityClass::loadEntityFromStore() {
    return sStoreOperation(d.get(), core::kEntityStoreLoad);
}

// ---- streaming ---------------------------------------------------------------------------------------

aErr EntityClass::registerOptionCallback(uint8_t option, bool enable, Link::streamCallback callback, void* ref) {
    EntityTarget t;
    if (!sTarget(d.get(), &t)) return aErrResource; // the callback is released with this frame
    return t.link->registerStreamCallback(t.address, t.command, option, t.index, enable, std::move(callback), ref);
}

aErr EntityClass::setStreamEnabled(uint8_t enable) {
    EntityTarget t;
    if (!sTarget(d.get(), &t)) return aErrResource;
    return t.link->enableStream(t.address, t.command, Link::STREAM_WILDCARD, t.index, enable != 0);
}

aErr EntityClass::getStreamStatus(Link::StreamStatusEntry* entries, size_t maxEntries, size_t* count) {
    EntityTarget t;
    if (!sTarget(d.get(), &t)) return aErrResource;
    uint64_t n = 0;
    const aErr err = t.link->getStreamStatus(t.address, t.command, Link::STREAM_WILDCARD, t.index,
                                             Link::STREAM_WILDCARD, entries, maxEntries, count ? &n : nullptr);
    if (count) *count = size_t(n);
    return err;
}

// ---- raw packets -------------------------------------------------------------------------------------

aErr EntityClass::sendPacket(uint8_t command, uint8_t length, const uint8_t* data) {
    EntityTarget t;
    if (!sTarget(d.get(), &t)) return aErrResource;
    return t.link->sendPacket(t.address, command, length, data);
}

aErr EntityClass::receivePacket(const uint8_t* match, uint8_t* length, uint8_t* data) {
    EntityTarget t;
    if (!sTarget(d.get(), &t)) return aErrResource;
    return t.link->receivePacket(t.address, match, length, data);
}
