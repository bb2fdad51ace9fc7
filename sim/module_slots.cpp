// Storage the host reads and writes in chunks: store slots (4), factory
// data (94), and the devices on the I2C bus (8).
#include "sim/module_internal.h"

namespace orvexsim {

// Lock flags lie store by store: with 12 subindexes, slot 0 of store 1 is element 12. The checks
// before it keep the index inside the values; whatever has no flag counts as unlocked.
uint8_t Module::State::slotLocked(uint8_t store, uint8_t slot) const {
    const OptionState* lock = option(kCmdStore, 7);
    if (!lock || isByteSequence(lock->def->type) || store >= count(kCmdStore)) return 0;
    if (slot >= lock->subSlots) return 0;
    return lock->values[store * lock->subSlots + slot] != 0;
}

// Operations 1 to 4 name a store and slot, 6 to 8 an open handle. Errors echo the operation with
// 0x80 set, so the host can match them.
void Module::State::slotCommand(const std::vector<uint8_t>& d, std::vector<Packet>& out) {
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
        // A slot may have several readers or one writer, never both.
        for (const auto& h : handles)
            if (h.used && h.store == store && h.slot == slot && (write || h.write)) return fail(kErrBusy);
        if (write && slotLocked(store, slot)) return fail(kErrPermission);
        size_t freeSlot = kMaxHandles;
        // The search starts after the handle given out last, so a number just closed is not reused
        // at once while others are free.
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
        // A write handle starts empty, so closing it replaces the whole slot rather than patching
        // it.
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
        // A 60-byte slot is read as 25, 25 and 10 bytes; further reads return no bytes, which
        // marks the end.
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
        // The reply carries the chunk's byte sum modulo 256: F0 and 20 give 10.
        uint8_t sum = 0;
        for (size_t i = 3; i < d.size(); ++i) sum = uint8_t(sum + d[i]);
        h.data.insert(h.data.end(), d.begin() + 3, d.end());
        return reply(out, {kCmdSlot, 7, hid, sum});
    }
    // Written bytes reach the slot only here, and must be moved out before the handle is reset.
    if (h.write) slots[h.store][h.slot] = std::move(h.data);
    h = SlotHandle{};
    reply(out, {kCmdSlot, 8, hid, kErrNone});
}

// The second byte holds the code in bits 0-3, then write 0x10, end 0x20 and first 0x40. So 0x53
// starts writing block 3 and 0x13 continues it.
void Module::State::factoryCommand(const std::vector<uint8_t>& d, std::vector<Packet>& out) {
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
        // The transfer is over whatever the count check says; a failed end cannot be repeated.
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
    // Reading takes over the single transfer state, so a write in progress is abandoned and its
    // next chunk gets kErrPacket.
    factoryCode = code;
    factoryWriting = false;
    const std::vector<uint8_t>& blk = factory[code];
    // The block may have been replaced by a shorter one since the last read; the clamp keeps the
    // subtraction below from wrapping.
    size_t pos = std::min(factoryReadPos[code], blk.size());
    size_t n = std::min(kFactoryChunk, blk.size() - pos);
    std::vector<uint8_t> r{kCmdFactory, code};
    r.insert(r.end(), blk.begin() + pos, blk.begin() + pos + n);
    factoryReadPos[code] = pos + n;
    reply(out, std::move(r));
}

I2CDevice* Module::State::i2cDevice(uint8_t bus, uint8_t addr) {
    for (auto& dev : i2c)
        if (dev.bus == bus && dev.address == (addr & 0xFE)) return &dev;
    return nullptr;
}

void Module::State::i2cCommand(const std::vector<uint8_t>& d, std::vector<Packet>& out) {
    if (d.size() < 4) return;
    uint8_t bus = d[1], addr = d[2];
    bool known = bus < count(kCmdI2C);
    // Must come before the read test, since address 1 is odd too.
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
        // 23 data bytes and the 5-byte header fill the 28 bytes of kMaxData.
        if (d.size() != 5 || len > 23) return fail(kErrSize);
        if (speed > 3) return fail(kErrParam);
        I2CDevice* dev = i2cDevice(bus, addr);
        if (!dev) return fail(kErrIO); // nobody acknowledged the address
        std::vector<uint8_t> r{kCmdI2C, bus, addr, len, 0};
        // The 8-bit pointer wraps from 255 to 0, staying inside the 256 bytes, and keeps its place
        // between requests.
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
        // A write of only this byte positions a later read. FF 01 02 stores 01 at 255 and 02 at 0.
        dev->pointer = d[5];
        for (size_t i = 6; i < d.size(); ++i) dev->mem[dev->pointer++] = d[i];
    }
    status(0);
}

} // namespace orvexsim
