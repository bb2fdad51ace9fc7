// Files, directories and process paths: the thin Linux layer under common/aFile,
// aDirectory and aLogger. Each call checks its arguments, makes its system call
// and maps errno through _platErrno, so aErrNotFound, aErrPermission and
// aErrDuplicate (already exists) keep their meaning for callers that narrow them.
#ifndef ORVEX_PLATFORM_FS_H
#define ORVEX_PLATFORM_FS_H

#include "aError.h"

// How _platFileOpen opens a file.
enum platFileAccess {
    kPlatFileRead = 0,   // read only; the file must exist
    kPlatFileWrite = 1,  // write only; created or emptied
    kPlatFileAppend = 2  // read and write, every write at the end; created when missing
};

// The separator of every path the library builds.
#define PLAT_PATH_SEPARATOR '/'

// Opens path (close-on-exec) and stores the descriptor; a directory is refused with aErrParam.
aErr _platFileOpen(const char* path, platFileAccess access, int* fd);

// Closes a descriptor.
aErr _platFileClose(int fd);

// Reads until count bytes or the end of the file; *got is the number read (also after a failure).
aErr _platFileRead(int fd, void* buffer, size_t count, size_t* got);

// Writes all count bytes straight to the kernel (no user-space buffer); *written as far as it got.
aErr _platFileWrite(int fd, const void* data, size_t count, size_t* written);

// Moves the position (whence 0 start, 1 current, 2 end) and stores the new one when position is given.
aErr _platFileSeek(int fd, int64_t offset, int whence, int64_t* position);

// The size of an open file.
aErr _platFileSize(int fd, uint64_t* size);

// What a path names.
struct platPathInfo {
    bool isDirectory;  // a directory (through a link only when followed)
    bool isLink;       // a symbolic link itself (only when not followed)
    uint64_t size;     // size in bytes
};

// Describes path; followLinks chooses between the entry a link points at and the link itself.
aErr _platPathInfo(const char* path, bool followLinks, platPathInfo* info);

// Makes one directory (mode 0777 before the umask); aErrDuplicate when the name exists.
aErr _platMkdir(const char* path);

// Removes an empty directory.
aErr _platRmdir(const char* path);

// Removes a directory entry that is not a directory (a link is removed, not followed).
aErr _platUnlink(const char* path);

// An open directory listing.
typedef struct platDir platDir;

// Opens a listing of path; with followLink false a symbolic link as the last component is refused.
aErr _platDirOpen(const char* path, bool followLink, platDir** dir);

// Opens the subdirectory name of parent, never through a symbolic link.
aErr _platDirOpenChild(platDir* parent, const char* name, platDir** dir);

// The next entry's name (valid until the next call), "." and ".." included; aErrEOF after the last.
aErr _platDirNext(platDir* dir, const char** name);

// Describes the entry name of dir, without following it when it is a link.
aErr _platDirEntryInfo(platDir* dir, const char* name, platPathInfo* info);

// Removes the entry name of dir: an empty directory when isDirectory, otherwise a file or link.
aErr _platDirRemove(platDir* dir, const char* name, bool isDirectory);

// Closes a listing and empties the place; nothing for an empty place.
void _platDirClose(platDir** dir);

// The current directory, terminated; aErrOverrun when it does not fit.
aErr _platGetCwd(char* buffer, size_t size);

// The running program's executable path, terminated; aErrOverrun when it does not fit.
aErr _platExecutablePath(char* buffer, size_t size);

// The value of an environment variable, or null when it is not set.
const char* _platGetEnv(const char* name);

// The home directory of the user running the process, from the user database; aErrNotFound without one.
aErr _platUserHome(char* buffer, size_t size);

#endif
