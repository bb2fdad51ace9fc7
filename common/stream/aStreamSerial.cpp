// Streams over a serial port: the port is opened exclusively, put in raw mode
// with the chosen line settings and reads that return at once, and given its
// former settings back when the stream is destroyed.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <new>

#include "common/stream/stream_internal.h"
#include "aStreamSerial.h"
#include "aTime.h"
#include "platform/serial.h"

using namespace orvex;

namespace {

constexpr uint32_t kSerialLive = 0xDEEF;

constexpr uint32_t kRates[] = {2400, 4800, 9600, 19200, 38400, 57600, 115200, 230400};

// A write gives up when the line has taken nothing for this long: even at 2400
// baud a full output queue takes the next byte within a few milliseconds, so
// only a line that is held (flow control, a far end that stopped reading) waits
// that long.
constexpr uint32_t kWriteStallMs = 600;

// The serial stream's state. Every field but waitLimit is written before the
// stream is made and by the delete only; the reading and the writing thread
// share it read-only (each transfer is its own system call on the one descriptor).
struct serialPortState {
    uint32_t live;                      // kSerialLive while the state exists
    plat::SerialPort port;              // the opened port
    plat::SerialSettings savedSettings; // as found at opening, given back on close
    plat::SerialTimeouts savedTimeouts; // as found at opening, given back on close
    // Steady-clock nanoseconds after which a write no longer waits for room; INT64_MAX for none.
    // Written by the wait-limit hook from any thread, read by the writing thread.
    std::atomic<int64_t> waitLimit;
};

inline serialPortState* sLive(void* ref) {
    auto* st = static_cast<serialPortState*>(ref);
    return (st && st->live == kSerialLive) ? st : nullptr;
}

aErr sSerialGet(uint8_t* byte, void* ref) {
    serialPortState* st = sLive(ref);
    if (!st || !byte) return aErrParam;
    if (st->port == plat::kPlatSerialNone) return aErrIO;
    size_t got = 0;
    if (plat::serialRead(st->port, byte, 1, &got) != aErrNone) return aErrIO;
    return got == 1 ? aErrNone : aErrNotReady;
}

aErr sSerialWrite(const uint8_t* data, size_t count, void* ref) {
    serialPortState* st = sLive(ref);
    if (!st || (!data && count)) return aErrParam;
    if (st->port == plat::kPlatSerialNone) return aErrIO;
    uint32_t stallMs = kWriteStallMs;
    const int64_t limit = st->waitLimit.load(std::memory_order_acquire);
    if (limit != INT64_MAX) {
        const int64_t now = std::chrono::steady_clock::now().time_since_epoch().count();
        const int64_t leftMs = limit > now ? (limit - now + 999999) / 1000000 : 0;
        if (leftMs < stallMs) stallMs = static_cast<uint32_t>(leftMs);
    }
    size_t written = 0;
    aErr e = plat::serialWrite(st->port, data, count, stallMs, &written);
    return (e == aErrNone && written == count) ? aErrNone : aErrIO;
}

void sSerialLimit(std::chrono::steady_clock::time_point until, void* ref) {
    serialPortState* st = sLive(ref);
    if (!st) return;
    const int64_t limit = until == std::chrono::steady_clock::time_point::max()
                              ? INT64_MAX
                              : std::chrono::duration_cast<std::chrono::nanoseconds>(until.time_since_epoch()).count();
    st->waitLimit.store(limit, std::memory_order_release);
}

aErr sSerialPut(const uint8_t* byte, void* ref) {
    return sSerialWrite(byte, 1, ref);
}

aErr sSerialWait(uint32_t timeoutMs, void* ref) {
    serialPortState* st = sLive(ref);
    if (!st) return aErrParam;
    bool ready = false, hangup = false;
    if (st->port == plat::kPlatSerialNone ||
        plat::serialWaitReadable(st->port, timeoutMs, &ready, &hangup) != aErrNone || hangup) {
        // A line that is gone stays "readable" for ever: sleep instead of letting the reader spin.
        aTime_MSSleep(timeoutMs);
        return aErrTimeout;
    }
    return ready ? aErrNone : aErrTimeout;
}

// Gives the port its former settings back and closes it; aErrIO when a restore failed.
aErr sClosePort(serialPortState* st) {
    aErr result = aErrNone;
    if (st->port != plat::kPlatSerialNone) {
        if (plat::serialSetSettings(st->port, &st->savedSettings) != aErrNone) result = aErrIO;
        if (plat::serialSetTimeouts(st->port, &st->savedTimeouts) != aErrNone) result = aErrIO;
        plat::serialClose(st->port);
        st->port = plat::kPlatSerialNone;
    }
    return result;
}

aErr sSerialDelete(void* ref) {
    serialPortState* st = sLive(ref);
    if (!st) return aErrParam;
    aErr result = sClosePort(st);
    st->live = 0;
    delete st;
    return result;
}

// Checks the arguments, opens and configures the port; the state in *out on success.
aErr sOpenPort(const char* name, uint32_t rateCode, uint8_t parity, uint32_t sevenDataBits, uint32_t twoStopBits,
               aStream** place, serialPortState** out) {
    if (place) *place = nullptr;
    if (!name || !place) return aErrParam;
    if (rateCode >= sizeof kRates / sizeof kRates[0]) return aErrRange;
    if (sevenDataBits > 1 || twoStopBits > 1) return aErrMode;
    auto* st = new (std::nothrow) serialPortState;
    if (!st) return aErrMemory;
    st->live = kSerialLive;
    st->port = plat::kPlatSerialNone;
    st->waitLimit.store(INT64_MAX);
    if (plat::serialOpen(name, &st->port) != aErrNone) {
        st->live = 0;
        delete st;
        return aErrIO;
    }
    plat::SerialLine line;
    line.bitsPerSecond = kRates[rateCode];
    line.sevenDataBits = sevenDataBits == 1;
    line.twoStopBits = twoStopBits == 1;
    line.parity = parity != 0;
    line.parityCheck = (parity & 1) != 0;
    // Reads return at once with what has arrived, none being a valid outcome.
    const plat::SerialTimeouts immediate = {0, 0};
    bool settingsSaved = false;
    plat::SerialSettings chosen;
    bool ok = plat::serialGetSettings(st->port, &st->savedSettings) == aErrNone;
    if (ok) {
        settingsSaved = true;
        ok = plat::serialComposeLine(&st->savedSettings, &line, &chosen) == aErrNone &&
             plat::serialSetSettings(st->port, &chosen) == aErrNone;
    }
    if (ok) ok = plat::serialGetTimeouts(st->port, &st->savedTimeouts) == aErrNone;
    if (ok) ok = plat::serialSetTimeouts(st->port, &immediate) == aErrNone;
    if (!ok) {
        // The saved settings hold the former time-outs as well.
        if (settingsSaved) (void)plat::serialSetSettings(st->port, &st->savedSettings);
        plat::serialClose(st->port);
        st->live = 0;
        delete st;
        return aErrIO;
    }
    *out = st;
    return aErrNone;
}

void sDiscard(serialPortState* st) {
    (void)sClosePort(st);
    st->live = 0;
    delete st;
}

} // namespace

aErr aStream_CreateSerial(const char* portName, uint32_t rateCode, uint8_t parity, uint32_t sevenDataBits,
                          uint32_t twoStopBits, aStream** stream) {
    serialPortState* st = nullptr;
    aErr e = sOpenPort(portName, rateCode, parity, sevenDataBits, twoStopBits, stream, &st);
    if (e != aErrNone) return e;
    aStream* s = aStream_Create(sSerialGet, sSerialPut, sSerialWrite, sSerialDelete, st);
    if (!s) {
        sDiscard(st);
        return aErrResource;
    }
    aStream_SetWaitProc(s, sSerialWait);
    stream::setWaitLimitProc(s, sSerialLimit);
    *stream = s;
    return aErrNone;
}

aErr aStream_CreateSerial_Packetized(const char* portName, uint32_t rateCode, uint8_t parity, uint32_t sevenDataBits,
                                     uint32_t twoStopBits, aStream** stream) {
    serialPortState* st = nullptr;
    aErr e = sOpenPort(portName, rateCode, parity, sevenDataBits, twoStopBits, stream, &st);
    if (e != aErrNone) return e;
    const stream::PacketizedInner inner = {sSerialGet,  sSerialPut, sSerialWrite, sSerialDelete,
                                           sSerialWait, st,         sSerialLimit};
    e = stream::createPacketizedOver(&inner, stream);
    if (e != aErrNone) {
        sDiscard(st);
        return e;
    }
    return aErrNone;
}
