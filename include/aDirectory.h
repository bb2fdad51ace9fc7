/* Paths and directories: joining path components, making and removing
 * directory trees, listing a directory, and the current, home and executable
 * paths. Paths are separated by '/'. */
#ifndef ORVEX_ADIRECTORY_H
#define ORVEX_ADIRECTORY_H

#include "aError.h"

ORVEX_BEGIN_C

/* The separator of every path built here. */
#define aDIRECTORY_SEPARATOR '/'

/* Most further components aDirectory_BuildPath takes after the first. */
#define aDIRECTORY_MAX_COMPONENTS 9

/* One entry of a listing; valid during the callback only. */
typedef struct aDirectoryEntry {
    const char* path; /* the directory, the separator and the entry's name */
    uint32_t size;    /* size in bytes (low 32 bits) */
    bool isDirectory; /* true for a directory; a symbolic link is reported as itself, not as its target */
} aDirectoryEntry;

/* Called once per listed entry; answers false to stop the listing. */
typedef bool (*aDirectoryListCallback)(const aDirectoryEntry* entry, void* ref);

/* Joins first and the further components (at most 9, then a null pointer such as (const char*)NULL) with
 * single separators into dest. aErrParam for a missing buffer or first component, a component inside dest,
 * or more than 9 further components; aErrOverrun when the text does not fit (dest keeps what was built). */
ORVEX_API aErr aDirectory_BuildPath(char* dest, size_t size, const char* first, ...)
#if defined(__GNUC__)
    __attribute__((sentinel))
#endif
    ;

/* aDirectory_BuildPath with exactly two components; aErrParam also when second is null. */
ORVEX_API aErr aDirectory_JoinPath(char* dest, size_t size, const char* first, const char* second);

/* True when path names an existing directory ("." and "./" are the current one); false for null. */
ORVEX_API bool aDirectory_Exists(const char* path);

/* Creates every missing directory along path; aErrPermission when one cannot be made, aErrParam for null or "". */
ORVEX_API aErr aDirectory_Ensure(const char* path);

/* Removes an empty directory; aErrUnknown when it cannot be removed, aErrParam for null. */
ORVEX_API aErr aDirectory_Delete(const char* path);

/* Removes path with everything below it, never following a symbolic link (a link is removed as a link).
 * aErrParam when path is not a directory that can be opened; aErrNotFound, aErrPermission or aErrIO when a
 * file cannot be deleted; aErrUnknown when the directory itself cannot be removed. */
ORVEX_API aErr aDirectory_DeleteTree(const char* path);

/* Calls callback for every entry, "." and ".." included, until it answers false;
 * aErrParam when the directory cannot be opened or callback is null. */
ORVEX_API aErr aDirectory_List(const char* path, aDirectoryListCallback callback, void* ref);

/* The current directory; aErrParam when it does not fit or cannot be read. */
ORVEX_API aErr aDirectory_CWD(char* buffer, size_t size);

/* Full path of the running program's executable; aErrRead when it cannot be read,
 * aErrOverrun when it does not fit, aErrParam for a missing buffer. */
ORVEX_API aErr aDirectory_ExecutableFilePath(char* buffer, size_t size);

/* The user's home directory: HOME, or the user database when HOME is unset or empty;
 * aErrNotFound when neither has one, otherwise the result of aDirectory_BuildPath. */
ORVEX_API aErr aDirectory_GetHomeDirectory(char* buffer, size_t size);

ORVEX_END_C

#endif /* ORVEX_ADIRECTORY_H */
