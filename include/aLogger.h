/* A background logger: a thread that calls the caller's line writer over and
 * over with a log file opened for appending, while the logger is enabled. */
#ifndef ORVEX_ALOGGER_H
#define ORVEX_ALOGGER_H

#include "aFile.h"

ORVEX_BEGIN_C

/* Writes what there is to write to file (or waits a little when there is nothing);
 * called repeatedly on the logger's thread with no lock held. id is the logger's id. */
typedef void (*aLoggerLineWriter)(aFile* file, uint32_t id);

/* A logger; owned by its creator until aLogger_Destroy. */
typedef struct aLogger aLogger;

/* New disabled logger with the file at path opened for appending; null when writer is null,
 * the file cannot be opened or memory is short. */
ORVEX_API aLogger* aLogger_Create(uint32_t id, aLoggerLineWriter writer, const char* path);

/* Starts the logger thread; aErrNone at once when enabled already, aErrResource when the thread cannot start,
 * aErrBusy when called from the line writer, aErrParam for an invalid logger. */
ORVEX_API aErr aLogger_Enable(aLogger* logger);

/* Stops the logger thread and waits for the line writer's last call to return; aErrNone at once when not
 * enabled. Called from the line writer it only asks the thread to stop. aErrParam for an invalid logger. */
ORVEX_API aErr aLogger_Disable(aLogger* logger);

/* Disables the logger, closes its file, frees it and empties the place; aErrNone and nothing done when the place
 * holds no valid logger; aErrBusy (nothing done) when called from the line writer. */
ORVEX_API aErr aLogger_Destroy(aLogger** logger);

ORVEX_END_C

#endif /* ORVEX_ALOGGER_H */
