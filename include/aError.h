/* Result codes of every library operation, and their printable texts. */
#ifndef ORVEX_AERROR_H
#define ORVEX_AERROR_H

#include "aDefs.h"

ORVEX_BEGIN_C

/* Result of every operation that can fail; aErrNone is the only success. */
typedef enum aErr {
    aErrNone = 0,
    aErrMemory = 1,
    aErrParam = 2,
    aErrNotFound = 3,
    aErrFileNameLength = 4,
    aErrBusy = 5,
    aErrIO = 6,
    aErrMode = 7,
    aErrWrite = 8,
    aErrRead = 9,
    aErrEOF = 10,
    aErrNotReady = 11,
    aErrPermission = 12,
    aErrRange = 13,
    aErrSize = 14,
    aErrOverrun = 15,
    aErrParse = 16,
    aErrConfiguration = 17,
    aErrTimeout = 18,
    aErrInitialization = 19,
    aErrVersion = 20,
    aErrUnimplemented = 21,
    aErrDuplicate = 22,
    aErrCancel = 23,
    aErrPacket = 24,
    aErrConnection = 25,
    aErrIndexRange = 26,
    aErrShortCommand = 27,
    aErrInvalidEntity = 28,
    aErrInvalidOption = 29,
    aErrResource = 30,
    aErrMedia = 31,
    aErrAsyncReturn = 32,
    aErrStreamStale = 33,
    aErrUnknown = 34,
    /* Keeps the underlying type a signed 32-bit integer on every compiler. */
    _aErrForceInt32 = INT32_MAX
} aErr;

/* Enumerator name of error ("aErrTimeout"); "aErrUnknown" for any non-enumerator. Never fails. */
ORVEX_API const char* aError_GetErrorText(aErr error);

/* Short description of error ("Timeout occurred"); "Unknown error" for any non-enumerator. Never fails. */
ORVEX_API const char* aError_GetErrorDescription(aErr error);

ORVEX_END_C

#endif /* ORVEX_AERROR_H */
