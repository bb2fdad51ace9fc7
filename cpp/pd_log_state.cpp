// The power-delivery logger's record ring and message reassembly (dispatch-thread side).
#include "cpp/pd_logger_internal.h"

#include "aPacket.h"
#include "common/core/protocol.h"
#include "cpp/stream_table.h"

namespace {

uint32_t sBigEndian32(const uint8_t* p) {
    return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | uint32_t{p[3]};
}

} // namespace

orvex::cpp::PdLogState::PdLogState(uint16_t length) : bufferLength(length), ring(length) {}

bool orvex::cpp::PdLogState::put(const Record& record) {
    // Fewer than two slots can never hold a record: the slot after writeSlot is always readSlot.
    if (bufferLength < 2) {
        dropped.fetch_add(1, std::memory_order_relaxed);
        return false;
    }
    const uint16_t w = writeSlot.load(std::memory_order_relaxed);
    const uint16_t next = static_cast<uint16_t>(w + 1 == bufferLength ? 0 : w + 1);
    if (next == readSlot.load(std::memory_order_acquire)) {
        dropped.fetch_add(1, std::memory_order_relaxed);
        return false;
    }
    ring[next] = record;
    writeSlot.store(next, std::memory_order_release);
    return true;
}

bool orvex::cpp::PdLogState::take(Record& record) {
    const uint16_t r = readSlot.load(std::memory_order_relaxed);
    if (r == writeSlot.load(std::memory_order_acquire)) return false;
    const uint16_t next = static_cast<uint16_t>(r + 1 == bufferLength ? 0 : r + 1);
    // Moving readSlot first is safe: the producer never writes the slot readSlot names.
    readSlot.store(next, std::memory_order_release);
    record = ring[next];
    return true;
}

void orvex::cpp::PdLogState::reset() {
    current = Record{};
    headerValid = false;
}

void orvex::cpp::PdLogState::discard() {
    reset();
    discarded.fetch_add(1, std::memory_order_relaxed);
}

void orvex::cpp::PdLogState::append(const aPacket* packet, uint8_t start) {
    const uint8_t end = static_cast<uint8_t>(packet->dataSize - 1); // the last data byte is the sequence byte
    for (uint8_t i = start; i < end; ++i) current.payload.push_back(packet->data[i]);
}

bool orvex::cpp::PdLogState::startEntry(const aPacket* packet) {
    reset();
    const uint8_t* d = packet->data;
    if (packet->dataSize < kPdFirstChunkMin || d[3] != kPdFormat) return false;
    (void)aPacket_GetIndex(packet, &current.channel); // a first chunk carries its index byte
    current.timestampHigh = sBigEndian32(d + 4);
    current.timestampLow = sBigEndian32(d + 8);
    current.attribute1 = d[12];
    current.attribute2 = d[13];
    current.value = 1;
    append(packet, 14);
    headerValid = true;
    return true;
}

void orvex::cpp::PdLogState::finish() {
    std::vector<uint8_t>& p = current.payload;
    if (p.size() < 5) {
        discard();
        return;
    }
    current.trailerByte = p.back();
    p.pop_back();
    const size_t n = p.size();
    current.trailerWord =
        (uint32_t{p[n - 1]} << 24) | (uint32_t{p[n - 2]} << 16) | (uint32_t{p[n - 3]} << 8) | uint32_t{p[n - 4]};
    p.resize(n - 4);
    put(current);
    reset();
}

uint8_t orvex::cpp::PdLogState::messageHandler(const aPacket* packet, void* ref) {
    auto* self = static_cast<PdLogState*>(ref);
    if (!self || !aVALIDPACKET(packet) || packet->dataSize < 4 || packet->dataSize > aMAX_PACKET_DATA) return aErrNone;
    const uint8_t sequence = packet->data[packet->dataSize - 1];
    const bool more = (sequence & orvex::core::kUeiChunkMore) != 0;
    const uint8_t number = sequence & orvex::core::kUeiChunkNumberMask;

    if (number == 0) {
        // Chunk 0 always begins an entry; one still open lost its last chunk (a dropped delivery) and is given up
        // rather than glued to this one.
        if (self->inProgress) self->discard();
        self->inProgress = more;
        const bool good = self->startEntry(packet);
        if (!more) {
            if (good)
                self->finish();
            else
                self->discard();
        }
        // A first chunk that failed its check leaves headerValid clear: the entry's other chunks are dropped
        // with it instead of becoming a record with default header fields.
        return aErrNone;
    }
    if (more) {
        self->inProgress = true;
        if (self->headerValid) self->append(packet, 3);
        return aErrNone;
    }
    // The last chunk of a multi-chunk entry.
    if (!self->inProgress) {
        self->discard(); // nothing begun: its first chunks never arrived
        return aErrNone;
    }
    self->inProgress = false;
    if (!self->headerValid || packet->dataSize < 5) {
        self->discard();
        return aErrNone;
    }
    self->append(packet, 3);
    self->finish();
    return aErrNone;
}

uint8_t orvex::cpp::PdLogState::sampleHandler(const aPacket* packet, void* ref) {
    auto* self = static_cast<PdLogState*>(ref);
    if (!self) return aErrParam;
    uint64_t timestamp = 0;
    uint32_t value = 0;
    aErr err = decodeStreamSample(packet, &timestamp, &value, nullptr);
    if (err != aErrNone) return static_cast<uint8_t>(err);
    uint8_t channel = 0;
    err = aPacket_GetIndex(packet, &channel);
    if (err != aErrNone) return static_cast<uint8_t>(err);
    Record record;
    record.channel = channel;
    record.timestampHigh = static_cast<uint32_t>(timestamp >> 32);
    record.timestampLow = static_cast<uint32_t>(timestamp);
    record.value = value;
    return static_cast<uint8_t>(self->put(record) ? aErrNone : aErrMemory);
}
