/* Files read and written in blocks, lines or formatted text. */
#ifndef ORVEX_AFILE_H
#define ORVEX_AFILE_H

#include "aError.h"

ORVEX_BEGIN_C

/* Longest file name a path buffer holds. */
#define aFILE_NAMEMAXLEN 260

/* Open modes. */
typedef uint32_t aFileMode;
enum {
    kFileModeRead = 0,  /* read; the file must exist */
    kFileModeWrite = 1, /* write; created or emptied */
    kFileModeAppend = 2 /* read and write at the end; created when missing */
};

/* An open file; owned by the caller until aFile_Close. */
typedef struct aFile aFile;

/* Opens name in mode; null when the name is missing or too long, the mode is unknown, or the open fails. */
ORVEX_API aFile* aFile_Open(const char* name, aFileMode mode);

/* Closes the file and empties the place; aErrParam when the place holds no valid file. */
ORVEX_API aErr aFile_Close(aFile** file);

/* Reads up to count bytes; aErrEOF when nothing was left, aErrMode on a write-mode file, aErrRead on failure. */
ORVEX_API aErr aFile_Read(aFile* file, uint8_t* buffer, size_t count, size_t* read);

/* Reads one line, line feed included, closed with a zero byte; aErrOverrun when the line continues, aErrEOF at the end. */
ORVEX_API aErr aFile_ReadLine(aFile* file, char* buffer, size_t size, size_t* length);

/* Writes count bytes; aErrMode on a read-mode file, aErrWrite on failure. */
ORVEX_API aErr aFile_Write(aFile* file, const uint8_t* data, size_t count, size_t* written);

/* Writes formatted text (below 65536 characters); aErrIO when it does not fit, aErrWrite on failure. */
ORVEX_API aErr aFile_Printf(aFile* file, const char* format, ...)
#if defined(__GNUC__)
    __attribute__((format(printf, 2, 3)))
#endif
    ;

/* Moves the position (origin 0 start, 1 current, 2 end); aErrRange when the target lies outside the file. */
ORVEX_API aErr aFile_Seek(aFile* file, int32_t offset, int origin);

/* Current position; aErrParam for an invalid file or missing place. */
ORVEX_API aErr aFile_GetPosition(aFile* file, uint32_t* position);

/* Size in bytes (the place is zeroed first); aErrIO when it cannot be read. */
ORVEX_API aErr aFile_GetSize(aFile* file, uint32_t* size);

/* No effect: writes are unbuffered already; answers aErrMode. */
ORVEX_API aErr aFile_SetUnbuffered(aFile* file);

/* True when name names an existing entry that is not a directory. */
ORVEX_API bool aFile_Exists(const char* name);

/* Deletes the file; aErrNotFound, aErrPermission or aErrIO on failure. */
ORVEX_API aErr aFile_Delete(const char* name);

ORVEX_END_C

#endif /* ORVEX_AFILE_H */
