/* The byte stream every transport is reached through, its generic operations,
 * and the simple kinds that need no hardware: memory, pipe, log and file
 * streams. On every stream aErrNotReady means no byte is available now and
 * aErrEOF the end of a finite stream; reads do not block. */
#ifndef ORVEX_ASTREAM_H
#define ORVEX_ASTREAM_H

#include "aError.h"

ORVEX_BEGIN_C

/* A stream: four kind operations, an optional wait operation, and the kind's reference. */
typedef struct aStream aStream;

/* Delivers the next byte; aErrNone only when a byte was delivered. */
typedef aErr (*aStreamGetProc)(uint8_t* byte, void* procRef);
/* Writes one byte. */
typedef aErr (*aStreamPutProc)(const uint8_t* byte, void* procRef);
/* Writes a block of bytes. */
typedef aErr (*aStreamWriteProc)(const uint8_t* data, size_t count, void* procRef);
/* Releases the kind's own state when the stream is destroyed. */
typedef aErr (*aStreamDeleteProc)(void* procRef);
/* Blocks until a byte may be readable or timeoutMs pass: aErrNone (try reading) or aErrTimeout; any other
 * result means the wait itself failed and tells nothing about the stream. */
typedef aErr (*aStreamWaitProc)(uint32_t timeoutMs, void* procRef);

/* New stream on the given kind operations (any may be null); null when memory is short. */
ORVEX_API aStream* aStream_Create(aStreamGetProc getProc, aStreamPutProc putProc, aStreamWriteProc writeProc,
                                  aStreamDeleteProc deleteProc, void* procRef);

/* Gives the stream a way for its reader to wait for the next byte; aErrParam for a dead stream. */
ORVEX_API aErr aStream_SetWaitProc(aStream* stream, aStreamWaitProc waitProc);

/* Waits at most timeoutMs until a byte may be readable: aErrNone at once when bytes are pushed back,
 * aErrTimeout when nothing arrived, aErrParam for a dead stream, another error when the kind's wait failed
 * (a reader then pauses rather than reading at once); a kind without a wait operation pauses 1 ms (none for
 * a time-out of 0) and answers aErrNone. Readers call this between reads that answered aErrNotReady instead
 * of spinning on them. */
ORVEX_API aErr aStream_Wait(aStream* stream, uint32_t timeoutMs);

/* Calls the kind's delete, releases the stream and empties the place; aErrParam when the place holds no live stream.
 * No other thread may be using the stream (a pipe reader already asleep in aStream_Wait is woken with aErrParam). */
ORVEX_API aErr aStream_Destroy(aStream** stream);

/* Reads exactly count bytes, or on aErrNotReady consumes nothing; aErrEOF delivers what was left. */
ORVEX_API aErr aStream_Read(aStream* stream, uint8_t* buffer, size_t count);

/* Writes count bytes (one block write for 2 or more where the kind has one); aErrMode when the kind cannot write. */
ORVEX_API aErr aStream_Write(aStream* stream, const uint8_t* data, size_t count);

/* Moves bytes from source to destination until the source has no more; aErrEOF counts as success, any other
 * result of the source (aErrNotReady included) or of the destination is returned; a byte the destination
 * refuses stays the source's next byte. aErrParam when source and destination are one stream. */
ORVEX_API aErr aStream_Flush(aStream* source, aStream* destination);

/* Reads a record ended by the terminator bytes (consumed, not stored) into at most size bytes; the length goes
 * to *length when given. A full buffer answers aErrNone with size bytes and leaves everything after them readable;
 * aErrEOF (length 0) only when nothing was left; aErrNotReady hands every byte back; aErrParam for a size of 0. */
ORVEX_API aErr aStream_ReadRecord(aStream* stream, uint8_t* buffer, size_t* length, size_t size,
                                  const uint8_t* terminator, size_t terminatorLength);

/* Reads a text ended by a zero byte into at most size - 1 bytes, closed with a zero byte on aErrNone.
 * A size below 2 answers aErrParam and consumes nothing (a size of 1 gets the empty text). */
ORVEX_API aErr aStream_ReadCString(aStream* stream, char* buffer, size_t size);

/* Reads a text ended by the terminator text into at most size - 1 bytes, closed with a zero byte on aErrNone.
 * aErrParam for an empty terminator and, as aStream_ReadCString, for a size below 2. */
ORVEX_API aErr aStream_ReadCStringRecord(aStream* stream, char* buffer, size_t size, const char* terminator);

/* Writes the data and then the terminator bytes; the first error or aErrNone. */
ORVEX_API aErr aStream_WriteRecord(aStream* stream, const uint8_t* data, size_t count, const uint8_t* terminator,
                                   size_t terminatorLength);

/* Writes the text's bytes and one zero byte. */
ORVEX_API aErr aStream_WriteCString(aStream* stream, const char* text);

/* Writes the text's bytes, then the terminator text including its closing zero byte (so the reading twin
 * leaves that zero in front of the next record). */
ORVEX_API aErr aStream_WriteCStringRecord(aStream* stream, const char* text, const char* terminator);

/* Stream over the caller's memory (one position shared by reads and writes); aErrParam, aErrMemory or aErrResource. */
ORVEX_API aErr aStream_CreateMemory(uint8_t* memory, size_t length, aStream** stream);

/* Growing in-memory pipe: one thread may fill it while another drains it, and a reader in aStream_Wait is woken
 * by the next write; an empty pipe answers reads with aErrNotReady. aErrResource on failure. */
ORVEX_API aErr aStream_CreatePipe(aStream** stream);

/* Held count and, when asked, a pointer to the held bytes of a pipe (nothing consumed); aErrParam for a non-pipe. */
ORVEX_API aErr aStreamBuffer_Get(aStream* pipe, size_t* count, uint8_t** data);

/* Hands every held byte of a pipe to destination (one block write where possible); on error nothing is consumed.
 * aErrMode when the destination has no single-byte put; while it runs the pipe answers calls that lead back into
 * it (the destination being the pipe itself) with aErrBusy. */
ORVEX_API aErr aStreamBuffer_Flush(aStream* pipe, aStream* destination);

/* Makes nothing: stream buffers are made with aStream_CreatePipe; always aErrResource. */
ORVEX_API aErr aStreamBuffer_Create(size_t increment, aStream** stream);

/* Stream that tees main's reads into inLog and its writes into outLog (all three stay the caller's). */
ORVEX_API aErr aStream_CreateLogStream(aStream* mainStream, aStream* inLog, aStream* outLog, aStream** stream);

/* Read-only stream over a file; aErrResource on failure. */
ORVEX_API aErr aStream_CreateFileInput(const char* path, aStream** stream);

/* Write-only stream over a file created anew or emptied; aErrResource on failure. */
ORVEX_API aErr aStream_CreateFileOutput(const char* path, aStream** stream);

ORVEX_END_C

#endif /* ORVEX_ASTREAM_H */
