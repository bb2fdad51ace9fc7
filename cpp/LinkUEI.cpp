// The UEI exchange on a Link: requests out (single values, or byte sequences
// in chunks of 24 bytes with a chunk number modulo 128), replies in through a
// match function, stale replies dropped.
//
// Each wait takes one packet from the link's in-queue, under the queue's
// lock, with the match that accepts it: a reply therefore reaches exactly one
// waiter, and a packet one waiter passes over stays queued for the others
// (every waiter is woken for every new packet).
//
// The protocol carries nothing that ties a reply to its request, so a reply
// that comes after its request gave up would be taken by the next request of
// the same entity and option as its own answer. The entity layer's requests
// therefore go through a ledger per Link (beginExchange, endExchange): a
// request that times out leaves its reply owed for one more wait, the next
// request of the same key first lets that reply arrive and drops it, and
// replies of the key found queued before a request goes out are dropped.
#include <algorithm>
#include <cstring>

#include "aTime.h"
#include "common/core/core_internal.h"
#include "common/core/protocol.h"
#include "cpp/cpp_internal.h"

using Vantrel::Orvex::Link;
using namespace orvex;

namespace {

constexpr uint32_t kReplyWaitMs = 1000;
constexpr uint32_t kLongReplyWaitMs = 4000; // acknowledgement of a byte sequence of 1001 bytes or more
constexpr size_t kLongSequence = 1001;

bool sValidAddress(uint8_t address) {
    return address != 0 && (address & 1) == 0;
}

aPacket sPacket(uint8_t address) {
    aPacket p;
    std::memset(&p, 0, sizeof p);
    p.check = aPACKET_CHECK;
    p.address = address;
    return p;
}

// Lays the record's value after the header bytes already in p (at p.dataSize); false for a type that
// carries no single value.
bool sPutValue(aPacket& p, const uei& packet) {
    uint8_t* at = p.data + p.dataSize;
    switch (packet.type) {
        case ueiTypeVoid: return true;
        case ueiTypeByte:
            at[0] = packet.value.byteVal;
            p.dataSize += 1;
            return true;
        case ueiTypeShort:
            aUEI_StoreShort(at, packet.value.shortVal);
            p.dataSize += 2;
            return true;
        case ueiTypeInt:
            aUEI_StoreInt(at, packet.value.intVal);
            p.dataSize += 4;
            return true;
        default: return false;
    }
}

// Checks the link and the address every exchange operation needs; the link id through *id.
aErr sReady(const Link::State* s, uint8_t module, uint32_t* id) {
    *id = s ? s->linkId.load() : 0;
    if (!*id || aLink_GetStatus(*id) != kLinkStatusRunning) return aErrConnection;
    if (!sValidAddress(module)) return aErrPacket;
    return aErrNone;
}

aErr sSendSequence(uint32_t id, const uei& packet) {
    if (!packet.value.bytes && packet.bytesLength) return aErrParam;
    size_t offset = 0;
    uint8_t chunk = 0;
    for (;;) {
        const size_t n =
            packet.bytesLength - offset < core::kUeiChunkPayload ? packet.bytesLength - offset : core::kUeiChunkPayload;
        aPacket p = sPacket(packet.module);
        p.data[0] = packet.command;
        p.data[1] = packet.option;
        p.data[2] = packet.specifier;
        if (n) std::memcpy(p.data + 3, packet.value.bytes + offset, n);
        const bool more = offset + n < packet.bytesLength;
        p.data[3 + n] = uint8_t((more ? core::kUeiChunkMore : 0) | (chunk & core::kUeiChunkNumberMask));
        p.dataSize = uint8_t(n + 4);
        const aErr err = aLink_PutPacket(id, &p);
        offset += n;
        chunk = uint8_t((chunk + 1) & core::kUeiChunkNumberMask);
        if (err != aErrNone || !more) return err;
    }
}

aErr sSend(const Link::State* s, const uei& packet, const uint8_t* subindex) {
    uint32_t id = 0;
    const aErr ready = sReady(s, packet.module, &id);
    if (ready != aErrNone) return ready;
    if (packet.type == ueiTypeBytes) return subindex ? aErrParam : sSendSequence(id, packet);
    aPacket p = sPacket(packet.module);
    p.data[0] = packet.command;
    p.data[1] = packet.option;
    p.data[2] = packet.specifier;
    p.dataSize = core::kUeiLengthVoid;
    if (subindex) p.data[p.dataSize++] = *subindex;
    if (!sPutValue(p, packet)) return aErrParam;
    return aLink_PutPacket(id, &p);
}

// What a queue filter needs to run a UEI match function.
struct MatchCall {
    ueiMatchFunction match;
    uei* record;
};

uint8_t sMatchTrampoline(const aPacket* packet, const void* ref) {
    const MatchCall* call = static_cast<const MatchCall*>(ref);
    return call->match(packet, call->record);
}

uint8_t sDefaultFilter(const aPacket* packet, const void* ref) {
    return Link::defaultUEIMatch(packet, static_cast<uei*>(const_cast<void*>(ref)));
}

} // namespace

aErr orvex::cpp::receiveUEIWithin(const Link::State* link, uint8_t module, uei* packet, ueiMatchFunction match,
                                  uint32_t timeoutMs) {
    uint32_t id = 0;
    const aErr ready = sReady(link, module, &id);
    if (ready != aErrNone) return ready;
    if (!packet) return aErrParam;
    aPacket* got = nullptr;
    if (match) {
        const MatchCall call{match, packet};
        got = aLink_AwaitFirst(id, sMatchTrampoline, &call, timeoutMs);
    } else {
        got = aLink_AwaitFirst(id, sDefaultFilter, packet, timeoutMs);
    }
    if (!got) return aErrTimeout;
    aPacket_Destroy(&got);
    return aErrNone;
}

uint32_t orvex::cpp::replyWaitMs(const uei& packet) {
    return packet.type == ueiTypeBytes && packet.bytesLength >= kLongSequence ? kLongReplyWaitMs : kReplyWaitMs;
}

namespace {

// Most replies a key keeps owed; more time-outs in a row only move the deadline.
constexpr uint32_t kMostOwed = 8;

bool sSameKey(const cpp::ReplyKey& a, const cpp::ReplyKey& b) {
    return a.module == b.module && a.command == b.command && a.option == b.option && a.index == b.index &&
           a.sequence == b.sequence;
}

// The ledger entry of key on linkId, or ledger.end(). Caller holds ledgerLock.
std::vector<cpp::ReplyLedgerEntry>::iterator sFindEntry(std::vector<cpp::ReplyLedgerEntry>& ledger, uint32_t linkId,
                                                        const cpp::ReplyKey& key) {
    return std::find_if(ledger.begin(), ledger.end(),
                        [&](const cpp::ReplyLedgerEntry& e) { return e.linkId == linkId && sSameKey(e.key, key); });
}

// Accepts a packet of key: the default reply match's test, without decoding anything.
uint8_t sKeyFilter(const aPacket* packet, const void* ref) {
    const cpp::ReplyKey* key = static_cast<const cpp::ReplyKey*>(ref);
    if (packet->address != key->module || packet->dataSize < 3) return 0;
    const uint8_t* b = packet->data;
    return b[0] == key->command && b[1] == key->option && (b[2] & core::kUeiIndexMask) == key->index;
}

// True when packet is the last one of a reply of key: any reply of a single value; of a byte sequence,
// an error reply or the chunk without the continue flag.
bool sEndsReply(const aPacket* packet, const cpp::ReplyKey& key) {
    if (!key.sequence || (packet->data[2] & core::kUeiSpecifierError) || packet->dataSize < 4) return true;
    return (packet->data[packet->dataSize - 1] & core::kUeiChunkMore) == 0;
}

} // namespace

void orvex::cpp::beginExchange(Link::State* link, const ReplyKey& key) {
    if (!link) return;
    const uint32_t id = link->linkId.load();
    if (!id) return;
    std::unique_lock<std::mutex> lock(link->ledgerLock);
    // What is owed on an engine link this Link no longer holds (a reconnect) will never come here.
    link->ledger.erase(std::remove_if(link->ledger.begin(), link->ledger.end(),
                                      [id](const ReplyLedgerEntry& x) { return x.linkId != id && !x.waiting; }),
                       link->ledger.end());
    auto e = sFindEntry(link->ledger, id, key);
    // Only while no other request of the key is under way: its reply is not stale.
    while (e != link->ledger.end() && e->owed && !e->waiting) {
        const int32_t left = int32_t(e->owedUntilMs - aTime_GetMSTicks());
        if (left <= 0) {
            e->owed = 0;
            break;
        }
        lock.unlock();
        aPacket* late = aLink_AwaitFirst(id, sKeyFilter, &key, uint32_t(left));
        const bool ends = late && sEndsReply(late, key);
        if (late) aPacket_Destroy(&late);
        lock.lock();
        e = sFindEntry(link->ledger, id, key);
        if (e == link->ledger.end()) break;
        if (!late) {
            e->owed = 0; // the wait ran to the deadline: what is still owed is lost
        } else if (ends && e->owed) {
            --e->owed;
        }
    }
    if (e == link->ledger.end()) {
        link->ledger.push_back(ReplyLedgerEntry{id, key, 0, 0, 0});
        e = link->ledger.end() - 1;
    }
    if (!e->waiting) aLink_DrainPackets(id, sKeyFilter, &key);
    ++e->waiting;
}

void orvex::cpp::endExchange(Link::State* link, const ReplyKey& key, bool gaveUp, uint32_t waitMs) {
    if (!link) return;
    const uint32_t id = link->linkId.load();
    std::lock_guard<std::mutex> lock(link->ledgerLock);
    auto e = sFindEntry(link->ledger, id, key);
    if (e == link->ledger.end()) return;
    if (e->waiting) --e->waiting;
    if (gaveUp) {
        if (e->owed < kMostOwed) ++e->owed;
        e->owedUntilMs = aTime_GetMSTicks() + waitMs;
    }
    if (!e->waiting && !e->owed) link->ledger.erase(e);
}

aErr Link::sendUEI(uei packet) {
    return sSend(d.get(), packet, nullptr);
}

aErr Link::sendUEI(uei packet, uint8_t subindex) {
    return sSend(d.get(), packet, &subindex);
}

aErr Link::receiveUEI(uint8_t module, uint8_t, uint8_t, uint8_t, uei* packet) {
    if (!packet) return aErrParam;
    return cpp::receiveUEIWithin(d.get(), module, packet, nullptr, cpp::replyWaitMs(*packet));
}

aErr Link::receiveUEI(uint8_t module, uint8_t, uint8_t, uint8_t, uei* packet, ueiMatchFunction match) {
    if (!packet || !match) return aErrParam;
    return cpp::receiveUEIWithin(d.get(), module, packet, match, cpp::replyWaitMs(*packet));
}

aErr Link::dropMatchingUEIPackets(uint8_t module, uint8_t command, uint8_t option, uint8_t specifier) {
    uint32_t id = 0;
    const aErr ready = sReady(d.get(), module, &id);
    if (ready != aErrNone) return ready;
    // The match decodes into a record it accepts for; a scratch one per packet keeps the pattern intact.
    struct Pattern {
        uint8_t module, command, option, specifier;
    } const pattern{module, command, option, specifier};
    aLink_DrainPackets(
        id,
        [](const aPacket* p, const void* ref) -> uint8_t {
            const Pattern* pat = static_cast<const Pattern*>(ref);
            uei scratch;
            std::memset(&scratch, 0, sizeof scratch);
            scratch.module = pat->module;
            scratch.command = pat->command;
            scratch.option = pat->option;
            scratch.specifier = pat->specifier;
            return Link::defaultUEIMatch(p, &scratch);
        },
        &pattern);
    return aErrNone;
}

uint8_t Link::defaultUEIMatch(const aPacket* packet, uei* record) {
    if (!packet || !record) return 0;
    if (packet->address != record->module || packet->dataSize < 3) return 0;
    const uint8_t* b = packet->data;
    if (b[0] != record->command || b[1] != record->option || (b[2] & core::kUeiIndexMask) != record->specifier)
        return 0;
    if (b[2] & core::kUeiSpecifierError) {
        record->specifier = b[2];
        // An error reply without its code byte still ends the wait; it then reports an unknown error.
        record->value.byteVal = packet->dataSize >= 4 ? b[3] : uint8_t(aErrUnknown);
        return 1;
    }
    switch (packet->dataSize) {
        case core::kUeiLengthVoid: record->type = ueiTypeVoid; break;
        case core::kUeiLength8:
            record->type = ueiTypeByte;
            record->value.byteVal = b[3];
            break;
        case core::kUeiLength16:
            record->type = ueiTypeShort;
            record->value.shortVal = aUEI_RetrieveShort(b + 3);
            break;
        case core::kUeiLength32:
            record->type = ueiTypeInt;
            record->value.intVal = aUEI_RetrieveInt(b + 3);
            break;
        default: break; // accepted, not decoded
    }
    return 1;
}
