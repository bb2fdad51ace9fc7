// The packet log: a byte ring of variable-length entries.
#include "aPacketLog.h"

#include <new>

namespace {

// A record whose ring may be indexed: guards against a caller that edited the public fields.
bool sUsable(const aPacketLog* log) {
    return log != nullptr && log->buffer != nullptr && log->size > 0 && log->readIndex < log->size &&
           log->writeIndex < log->size;
}

uint32_t sUsed(const aPacketLog* log) {
    return log->writeIndex >= log->readIndex ? log->writeIndex - log->readIndex
                                             : log->size - (log->readIndex - log->writeIndex);
}

uint32_t sAdvance(const aPacketLog* log, uint32_t index, uint32_t by) {
    return static_cast<uint32_t>((uint64_t{index} + by) % log->size);
}

} // namespace

aPacketLog* aPacketLog_Create(uint32_t size) {
    if (size == 0) return nullptr;
    aPacketLog* log = new (std::nothrow) aPacketLog{};
    if (log == nullptr) return nullptr;
    log->buffer = new (std::nothrow) uint8_t[size];
    if (log->buffer == nullptr) {
        delete log;
        return nullptr;
    }
    log->size = size;
    return log;
}

aErr aPacketLog_Destroy(aPacketLog** log) {
    if (log == nullptr || *log == nullptr) return aErrNone;
    aPacketLog* p = *log;
    p->enabled = 0;
    delete[] p->buffer;
    delete p;
    *log = nullptr;
    return aErrNone;
}

aErr aPacketLog_Put(aPacketLog* log, uint8_t direction, uint32_t length, const uint8_t* data) {
    if (!sUsable(log)) return aErrParam;
    // The length byte holds at most 255: a longer entry would be stored with a wrong length
    // and corrupt every entry after it.
    if (length > aPACKETLOG_MAX_ENTRY) return aErrOverrun;
    if (length > 0 && data == nullptr) return aErrParam;
    const uint32_t need = length + 2;
    if (log->size <= need) return aErrOverrun;

    // Keep at least one byte free so a full ring never looks empty.
    while (log->size - sUsed(log) <= need) {
        const uint32_t lengthAt = sAdvance(log, log->readIndex, 1);
        log->readIndex = sAdvance(log, lengthAt, uint32_t{log->buffer[lengthAt]} + 1);
    }

    log->buffer[log->writeIndex] = direction;
    log->writeIndex = sAdvance(log, log->writeIndex, 1);
    log->buffer[log->writeIndex] = static_cast<uint8_t>(length);
    log->writeIndex = sAdvance(log, log->writeIndex, 1);
    for (uint32_t i = 0; i < length; ++i) {
        log->buffer[log->writeIndex] = data[i];
        log->writeIndex = sAdvance(log, log->writeIndex, 1);
    }
    return aErrNone;
}

aErr aPacketLog_Get(aPacketLog* log, uint32_t* direction, uint32_t* length, uint8_t* buffer) {
    if (!sUsable(log) || direction == nullptr || length == nullptr) return aErrParam;
    const uint32_t capacity = *length;
    if (capacity > 0 && buffer == nullptr) return aErrParam;
    if (log->readIndex == log->writeIndex) return aErrNotFound;

    *direction = log->buffer[log->readIndex];
    const uint32_t n = log->buffer[sAdvance(log, log->readIndex, 1)];
    *length = n;
    if (n > capacity) return aErrOverrun;

    uint32_t at = sAdvance(log, log->readIndex, 2);
    for (uint32_t i = 0; i < n; ++i) {
        buffer[i] = log->buffer[at];
        at = sAdvance(log, at, 1);
    }
    log->readIndex = at;
    return aErrNone;
}
