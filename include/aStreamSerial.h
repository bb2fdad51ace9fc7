/* Streams over a serial port: the plain stream (bytes as they come) and the
 * packetised stream (each packet written travels as one checked frame), both
 * reading without waiting. Port names are device paths such as /dev/ttyUSB0. */
#ifndef ORVEX_ASTREAMSERIAL_H
#define ORVEX_ASTREAMSERIAL_H

#include "aError.h"
#include "aStream.h"

ORVEX_BEGIN_C

/* Opens and configures the port (rate code 0-7 = 2400 ... 230400 bit/s; parity 0 none, else odd, checked when
 * bit 0 is set; sevenDataBits and twoStopBits 0 or 1) and makes a plain stream on it in *stream.
 * aErrParam (no name or place), aErrRange (rate code above 7), aErrMode (data or stop bits above 1),
 * aErrMemory, aErrIO (the port cannot be opened or configured), aErrResource (no stream). */
ORVEX_API aErr aStream_CreateSerial(const char* portName, uint32_t rateCode, uint8_t parity, uint32_t sevenDataBits,
                                    uint32_t twoStopBits, aStream** stream);

/* Like aStream_CreateSerial, but packets written go out as framed, CRC-checked frames and the reader
 * gets the packet bytes of the frames that pass their checks; the same results. */
ORVEX_API aErr aStream_CreateSerial_Packetized(const char* portName, uint32_t rateCode, uint8_t parity,
                                               uint32_t sevenDataBits, uint32_t twoStopBits, aStream** stream);

ORVEX_END_C

#endif /* ORVEX_ASTREAMSERIAL_H */
