// Serial ports on termios: the thin Linux layer under the serial streams.
#ifndef ORVEX_PLATFORM_SERIAL_H
#define ORVEX_PLATFORM_SERIAL_H

#include "aError.h"

namespace orvex::plat {

// A port descriptor; kPlatSerialNone when there is none.
typedef int SerialPort;
constexpr SerialPort kPlatSerialNone = -1;

// Longest port name accepted, in characters.
constexpr int kPlatSerialNameMax = 259;

// A port's complete line settings as the platform keeps them (a termios record inside).
typedef struct SerialSettings {
    alignas(8) unsigned char raw[64];
} SerialSettings;

// A port's read time-outs (the termios VMIN and VTIME values).
typedef struct SerialTimeouts {
    uint8_t minBytes;
    uint8_t tenths;
} SerialTimeouts;

// The line settings the streams choose.
typedef struct SerialLine {
    uint32_t bitsPerSecond; // one of 2400 ... 230400
    bool sevenDataBits;     // 7 data bits, else 8
    bool twoStopBits;       // 2 stop bits, else 1
    bool parity;            // odd parity, else none
    bool parityCheck;       // check the parity of received bytes
} SerialLine;

// Opens the device path for exclusive non-blocking reading and writing (not as controlling terminal);
// aErrFileNameLength above 259 characters, else the errno mapping.
aErr serialOpen(const char* name, SerialPort* port);

// Reads the port's line settings.
aErr serialGetSettings(SerialPort port, SerialSettings* settings);

// Writes line settings read before with serialGetSettings, at once.
aErr serialSetSettings(SerialPort port, const SerialSettings* settings);

// Settings in *out: base changed to raw binary mode with the given rate, data bits, stop bits and parity;
// flow control by hardware lines stays as base has it. aErrRange for a rate the platform lacks.
aErr serialComposeLine(const SerialSettings* base, const SerialLine* line, SerialSettings* out);

// Reads the port's read time-outs.
aErr serialGetTimeouts(SerialPort port, SerialTimeouts* timeouts);

// Sets the port's read time-outs (0, 0: a read returns at once with what has arrived).
aErr serialSetTimeouts(SerialPort port, const SerialTimeouts* timeouts);

// Reads up to count bytes that have already arrived, never waiting; *received 0 when none has,
// aErrIO when the line has hung up.
aErr serialRead(SerialPort port, uint8_t* buffer, size_t count, size_t* received);

// Writes all count bytes, waiting for room as long as the line takes them; *written tells how many went.
// A line that takes nothing for stallMs (flow control held, a far end that stopped reading) ends the
// write with aErrTimeout.
aErr serialWrite(SerialPort port, const uint8_t* data, size_t count, uint32_t stallMs, size_t* written);

// Waits up to timeoutMs for a byte to arrive; *ready when one may be read, *hangup when the line is gone.
aErr serialWaitReadable(SerialPort port, uint32_t timeoutMs, bool* ready, bool* hangup);

// Gives up exclusive use and closes the port; kPlatSerialNone is ignored.
void serialClose(SerialPort port);

} // namespace orvex::plat

#endif
