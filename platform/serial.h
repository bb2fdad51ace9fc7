// Serial ports on termios: the thin Linux layer under the serial streams.
#ifndef ORVEX_PLATFORM_SERIAL_H
#define ORVEX_PLATFORM_SERIAL_H

#include "aError.h"

// A port descriptor; kPlatSerialNone when there is none.
typedef int platSerialPort;
#define kPlatSerialNone (-1)

// Longest port name accepted, in characters.
#define kPlatSerialNameMax 259

// A port's complete line settings as the platform keeps them (a termios record inside).
typedef struct platSerialSettings {
    alignas(8) unsigned char raw[64];
} platSerialSettings;

// A port's read time-outs (the termios VMIN and VTIME values).
typedef struct platSerialTimeouts {
    uint8_t minBytes;
    uint8_t tenths;
} platSerialTimeouts;

// The line settings the streams choose.
typedef struct platSerialLine {
    uint32_t bitsPerSecond; // one of 2400 ... 230400
    bool sevenDataBits;     // 7 data bits, else 8
    bool twoStopBits;       // 2 stop bits, else 1
    bool parity;            // odd parity, else none
    bool parityCheck;       // check the parity of received bytes
} platSerialLine;

// Opens the device path for exclusive non-blocking reading and writing (not as controlling terminal);
// aErrFileNameLength above 259 characters, else the errno mapping.
aErr _platSerialOpen(const char* name, platSerialPort* port);

// Reads the port's line settings.
aErr _platSerialGetSettings(platSerialPort port, platSerialSettings* settings);

// Writes line settings read before with _platSerialGetSettings, at once.
aErr _platSerialSetSettings(platSerialPort port, const platSerialSettings* settings);

// Settings in *out: base changed to raw binary mode with the given rate, data bits, stop bits and parity;
// flow control by hardware lines stays as base has it. aErrRange for a rate the platform lacks.
aErr _platSerialComposeLine(const platSerialSettings* base, const platSerialLine* line, platSerialSettings* out);

// Reads the port's read time-outs.
aErr _platSerialGetTimeouts(platSerialPort port, platSerialTimeouts* timeouts);

// Sets the port's read time-outs (0, 0: a read returns at once with what has arrived).
aErr _platSerialSetTimeouts(platSerialPort port, const platSerialTimeouts* timeouts);

// Reads up to count bytes that have already arrived, never waiting; *received 0 when none has,
// aErrIO when the line has hung up.
aErr _platSerialRead(platSerialPort port, uint8_t* buffer, size_t count, size_t* received);

// Writes all count bytes, waiting for room as long as the line takes them; *written tells how many went.
aErr _platSerialWrite(platSerialPort port, const uint8_t* data, size_t count, size_t* written);

// Waits up to timeoutMs for a byte to arrive; *ready when one may be read, *hangup when the line is gone.
aErr _platSerialWaitReadable(platSerialPort port, uint32_t timeoutMs, bool* ready, bool* hangup);

// Gives up exclusive use and closes the port; kPlatSerialNone is ignored.
void _platSerialClose(platSerialPort port);

#endif
