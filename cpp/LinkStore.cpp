// Store slots (slot command 4) and factory data (factory command 94): their
// own request/reply packets rather than UEI packets. Replies are matched by
// their leading bytes only (not by module address), so two transfers to
// different modules on one link, or two with the same handle, must not run
// at the same time.
#include <cstring>

#include "common/core/protocol.h"
#include "cpp/cpp_internal.h"

using Vantrel::Orvex::Link;
using namespace orvex;

namespace {

constexpr uint32_t kSlotWaitMs = 1000;
constexpr uint32_t kSlotOpenWaitMs = 3000;
constexpr uint32_t kFactoryWaitMs = 1000;

// One reply, copied out of the queue's packet so nothing is kept across calls.
struct Reply {
    uint8_t length = 0;
    uint8_t data[aMAX_PACKET_DATA] = {};
};

// The reply a request waits for.
struct SlotMatch {
    uint8_t op;
    uint8_t a; // store (operations 1-4) or handle (6-8)
    uint8_t b; // slot (operations 1-4)
};

uint8_t sSlotFilter(const aPacket* p, const void* ref) {
    const SlotMatch* m = static_cast<const SlotMatch*>(ref);
    if (p->dataSize < 4 || p->data[0] != core::kCmdSlot || (p->data[1] & ~core::kSlotError) != m->op) return 0;
    if (m->op <= core::kSlotOpenWrite) return p->data[2] == m->a && p->data[3] == m->b;
    return p->data[2] == m->a;
}

uint8_t sFactoryFilter(const aPacket* p, const void* ref) {
    const uint8_t code = *static_cast<const uint8_t*>(ref);
    return p->dataSize >= 2 && p->data[0] == core::kCmdFactory && (p->data[1] & ~core::kFactoryError) == code;
}

// Sends one request and waits for the reply filter accepts. aErrTimeout when none came; the put's error.
aErr sExchange(uint32_t id, uint8_t address, const uint8_t* request, size_t length, aPacketFilter filter,
               const void* ref, uint32_t waitMs, Reply* reply) {
    aPacket p;
    std::memset(&p, 0, sizeof p);
    p.check = aPACKET_CHECK;
    p.address = address;
    p.dataSize = uint8_t(length);
    std::memcpy(p.data, request, length);
    const aErr err = aLink_PutPacket(id, &p);
    if (err != aErrNone) return err;
    aPacket* got = aLink_AwaitFirst(id, filter, ref, waitMs);
    if (!got) return aErrTimeout;
    reply->length = got->dataSize;
    std::memcpy(reply->data, got->data, got->dataSize);
    aPacket_Destroy(&got);
    return aErrNone;
}

// The running link's id, or the reason there is none to talk to.
aErr sReady(const Link::State* s, uint8_t address, uint32_t* id) {
    *id = s ? s->linkId.load() : 0;
    if (!*id || aLink_GetStatus(*id) != kLinkStatusRunning) return aErrConnection;
    if (address == 0 || (address & 1)) return aErrPacket;
    return aErrNone;
}

// ---- slots ------------------------------------------------------------------------

// Capacity or size of a slot (operation 1 or 2).
aErr sSlotQuestion(uint32_t id, uint8_t address, uint8_t op, uint8_t store, uint8_t slot, size_t* value) {
    const uint8_t request[4] = {core::kCmdSlot, op, store, slot};
    const SlotMatch m{op, store, slot};
    Reply r;
    const aErr err = sExchange(id, address, request, sizeof request, sSlotFilter, &m, kSlotWaitMs, &r);
    if (err != aErrNone) return err;
    if (r.data[1] & core::kSlotError) return r.length >= 5 ? aErr(r.data[4]) : aErrUnknown;
    if (r.length != 6) return aErrUnknown;
    *value = size_t(r.data[4]) << 8 | r.data[5];
    return aErrNone;
}

// Opens a slot for reading or writing; the handle, or 255 when the open failed.
uint8_t sSlotOpen(uint32_t id, uint8_t address, uint8_t op, uint8_t store, uint8_t slot) {
    const uint8_t request[4] = {core::kCmdSlot, op, store, slot};
    const SlotMatch m{op, store, slot};
    Reply r;
    if (sExchange(id, address, request, sizeof request, sSlotFilter, &m, kSlotOpenWaitMs, &r) != aErrNone) {
        return core::kSlotFailedHandle;
    }
    // The handle is the fifth byte: a shorter reply carries none.
    if ((r.data[1] & core::kSlotError) || r.length < 5) return core::kSlotFailedHandle;
    return r.data[4];
}

aErr sSlotClose(uint32_t id, uint8_t address, uint8_t handle) {
    const uint8_t request[3] = {core::kCmdSlot, core::kSlotClose, handle};
    const SlotMatch m{core::kSlotClose, handle, 0};
    Reply r;
    const aErr err = sExchange(id, address, request, sizeof request, sSlotFilter, &m, kSlotWaitMs, &r);
    if (err == aErrTimeout) return aErrNone; // an unanswered close counts as done
    if (err != aErrNone) return err;
    if (r.length != 4) return aErrIO;
    if (r.data[1] & core::kSlotError) return aErr(r.data[3]);
    return aErrNone;
}

} // namespace

aErr Link::storeSlotCapacity(uint8_t address, uint8_t store, uint8_t slot, size_t* capacity) {
    uint32_t id = 0;
    const aErr ready = sReady(d.get(), address, &id);
    if (ready != aErrNone) return ready;
    if (!capacity) return aErrParam;
    return sSlotQuestion(id, address, core::kSlotCapacity, store, slot, capacity);
}

aErr Link::storeSlotSize(uint8_t address, uint8_t store, uint8_t slot, size_t* size) {
    uint32_t id = 0;
    const aErr ready = sReady(d.get(), address, &id);
    if (ready != aErrNone) return ready;
    if (!size) return aErrParam;
    return sSlotQuestion(id, address, core::kSlotSize, store, slot, size);
}

aErr Link::loadStoreSlot(uint8_t address, uint8_t store, uint8_t slot, const uint8_t* data, size_t length) {
    uint32_t id = 0;
    const aErr ready = sReady(d.get(), address, &id);
    if (ready != aErrNone) return ready;
    if (!data) return aErrParam;
    const uint8_t handle = sSlotOpen(id, address, core::kSlotOpenWrite, store, slot);
    if (handle == core::kSlotFailedHandle) return aErrMedia;
    aErr loop = aErrNone;
    for (size_t offset = 0; offset < length && loop == aErrNone;) {
        const size_t n = length - offset < core::kSlotChunk ? length - offset : core::kSlotChunk;
        uint8_t request[3 + core::kSlotChunk] = {core::kCmdSlot, core::kSlotWrite, handle};
        std::memcpy(request + 3, data + offset, n);
        uint8_t sum = 0;
        for (size_t i = 0; i < n; ++i) sum = uint8_t(sum + data[offset + i]);
        const SlotMatch m{core::kSlotWrite, handle, 0};
        Reply r;
        loop = sExchange(id, address, request, 3 + n, sSlotFilter, &m, kSlotWaitMs, &r);
        if (loop != aErrNone) break; // a put error, or aErrTimeout: the close below still goes out
        if (r.length == 4) {
            if (r.data[1] & core::kSlotError) {
                loop = aErr(r.data[3]);
            } else if (r.data[3] != sum) {
                loop = aErrIO;
            }
        }
        offset += n;
    }
    const aErr closed = sSlotClose(id, address, handle);
    return loop != aErrNone ? loop : closed;
}

aErr Link::unloadStoreSlot(uint8_t address, uint8_t store, uint8_t slot, uint8_t* buffer, size_t capacity,
                           size_t* count) {
    uint32_t id = 0;
    const aErr ready = sReady(d.get(), address, &id);
    if (ready != aErrNone) return ready;
    if (!buffer || !count) return aErrParam;
    size_t size = 0;
    aErr err = sSlotQuestion(id, address, core::kSlotSize, store, slot, &size);
    if (err != aErrNone) return err;
    const uint8_t handle = sSlotOpen(id, address, core::kSlotOpenRead, store, slot);
    // Nothing was read: say so rather than answer success with an unwritten count.
    if (handle == core::kSlotFailedHandle) return aErrMedia;
    const size_t limit = capacity < size ? capacity : size;
    size_t copied = 0;
    aErr loop = aErrNone;
    while (copied < limit) {
        const uint8_t request[3] = {core::kCmdSlot, core::kSlotRead, handle};
        const SlotMatch m{core::kSlotRead, handle, 0};
        Reply r;
        loop = sExchange(id, address, request, sizeof request, sSlotFilter, &m, kSlotWaitMs, &r);
        if (loop != aErrNone) break;
        if (r.data[1] & core::kSlotError) {
            loop = aErr(r.data[3]);
            break;
        }
        size_t n = size_t(r.length) - 3;
        if (n == 0) {
            // The module has nothing more although the slot is not read to its size: a short slot.
            loop = aErrIO;
            break;
        }
        if (n > limit - copied) n = limit - copied;
        std::memcpy(buffer + copied, r.data + 3, n);
        copied += n;
    }
    err = sSlotClose(id, address, handle);
    if (err != aErrNone) return err;
    *count = copied;
    // A read that stopped early reports why; the count tells how much arrived.
    if (loop != aErrNone) return loop;
    return size > capacity ? aErrOverrun : aErrNone;
}

// ---- factory data ---------------------------------------------------------------------

aErr Link::getFactoryData(uint8_t address, uint8_t code, uint8_t* buffer, size_t capacity, size_t* length) {
    uint32_t id = 0;
    const aErr ready = sReady(d.get(), address, &id);
    if (ready != aErrNone) return ready;
    if (!buffer || !length) return aErrParam;
    if (code > core::kFactoryCodeMask) return aErrParam; // the upper bits of the code byte are flags
    size_t count = 0;
    Reply r;
    bool first = true;
    do {
        const uint8_t request[2] = {core::kCmdFactory, uint8_t(code | (first ? core::kFactoryFirst : 0))};
        first = false;
        const aErr err = sExchange(id, address, request, sizeof request, sFactoryFilter, &code, kFactoryWaitMs, &r);
        if (err != aErrNone) return err;
        if (r.data[1] & core::kFactoryError) return r.length >= 3 ? aErr(r.data[2]) : aErrUnknown;
        const size_t n = size_t(r.length) - 2;
        if (count + n > capacity) return aErrOverrun;
        std::memcpy(buffer + count, r.data + 2, n);
        count += n;
    } while (r.length == aMAX_PACKET_DATA);
    const uint8_t end[4] = {core::kCmdFactory, core::kFactoryEnd, uint8_t(count >> 8), uint8_t(count)};
    const uint8_t endCode = 0;
    const aErr err = sExchange(id, address, end, sizeof end, sFactoryFilter, &endCode, kFactoryWaitMs, &r);
    if (err != aErrNone) return err;
    if (r.length == 3 && (r.data[1] & core::kFactoryError) && r.data[2] != 0) return aErr(r.data[2]);
    *length = count;
    return aErrNone;
}

aErr Link::setFactoryData(uint8_t address, uint8_t code, const uint8_t* data, size_t length) {
    uint32_t id = 0;
    const aErr ready = sReady(d.get(), address, &id);
    if (ready != aErrNone) return ready;
    if (!data && length) return aErrParam;
    if (code > core::kFactoryCodeMask) return aErrParam;
    if (length > 0xFFFF) return aErrSize; // the end request carries the count in 16 bits
    Reply r;
    for (size_t offset = 0; offset < length;) {
        const size_t n = length - offset < core::kFactoryChunk ? length - offset : core::kFactoryChunk;
        uint8_t request[2 + core::kFactoryChunk] = {
            core::kCmdFactory, uint8_t(code | core::kFactoryWrite | (offset == 0 ? core::kFactoryFirst : 0))};
        std::memcpy(request + 2, data + offset, n);
        const aErr err = sExchange(id, address, request, 2 + n, sFactoryFilter, &code, kFactoryWaitMs, &r);
        if (err != aErrNone) return err;
        // The module's refusal carries its code in a third byte; without one it is still a refusal.
        if (r.data[1] & core::kFactoryError) return r.length >= 3 ? aErr(r.data[2]) : aErrUnknown;
        if (r.length != 2) return aErrSize;
        offset += n;
    }
    const uint8_t end[4] = {core::kCmdFactory, core::kFactoryEnd, uint8_t(length >> 8), uint8_t(length)};
    const uint8_t endCode = 0;
    const aErr err = sExchange(id, address, end, sizeof end, sFactoryFilter, &endCode, kFactoryWaitMs, &r);
    if (err != aErrNone) return err;
    if (r.length == 3 && (r.data[1] & core::kFactoryError)) return aErr(r.data[2]);
    return aErrNone;
}
