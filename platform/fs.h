// Files, directories and process paths: the thin Linux layer under common/aFile,
// aDirectory and aLogger. Each call checks its arguments, makes its system call
// and maps errno through errno, so aErrNotFound, aErrPermission and
// aErrDuplicate (already exists) keep their meaning for callers that narrow them.
#ifndef ORVEX_PLATFORM_FS_H
#define ORVEX_PLATFORM_FS_H

#include "aError.h"

namespace orvex::plat {

// How fileOpen opens a file.
enum FileAccess {
    kPlatFileRead = 0,  // read only; the file must exist
    kPlatFileWrite = 1, // write only; created or emptied
    kPlatFileAppend = 2 // read and write, every write at the end; created when missing
};

// The separator of every path the library builds.
#define PLAT_PATH_SEPARATOR '/'

// Opens path (close-on-exec) and stores the descriptor; a directory is refused with aErrParam.
aErr fileOpen(const char* path, FileAccess access, int* fd);

// Closes a descriptor.
aErr fileClose(int fd);

// Reads until count bytes or the end of the file; *got is the number read (also after a failure).
aErr fileRead(int fd, void* buffer, size_t count, size_t* got);

// Writes all count bytes straight to the kernel (no user-space buffer); *written as far as it got.
aErr fileWrite(int fd, const void* data, size_t count, size_t* written);

// Moves the position (whence 0 start, 1 current, 2 end) and stores the new one when position is given.
aErr fileSeek(int fd, int64_t offset, int whence, int64_t* position);

// The size of an open file.
aErr fileSize(int fd, uint64_t* size);

// What a path names.
struct PathInfo {
    bool isDirectory; // a directory (through a link only when followed)
    bool isLink;      // a symbolic link itself (only when not followed)
    uint64_t size;    // size in bytes
};

// Describes path; followLinks chooses between the entry a link points at and the link itself.
aErr pathInfo(const char* path, bool followLinks, PathInfo* info);

// Makes one directory (mode 0777 before the umask); aErrDuplicate when the name exists.
aErr mkdir(const char* path);

// Removes an empty directory.
aErr rmdir(const char* path);

// Removes a directory entry that is not a directory (a link is removed, not followed).
aErr unlink(const char* path);

// An open directory listing.
typedef struct Dir Dir;

// Opens a listing of path; with followLink false a symbolic link as the last component is refused.
aErr dirOpen(const char* path, bool followLink, Dir** dir);

// Opens the subdirectory name of parent, never through a symbolic link.
aErr dirOpenChild(Dir* parent, const char* name, Dir** dir);

// The next entry's name (valid until the next call), "." and ".." included; aErrEOF after the last.
aErr dirNext(Dir* dir, const char** name);

// Describes the entry name of dir, without following it when it is a link.
aErr dirEntryInfo(Dir* dir, const char* name, PathInfo* info);

// Removes the entry name of dir: an empty directory when isDirectory, otherwise a file or link.
aErr dirRemove(Dir* dir, const char* name, bool isDirectory);

// Closes a listing and empties the place; nothing for an empty place.
void dirClose(Dir** dir);

// The current directory, terminated; aErrOverrun when it does not fit.
aErr getCwd(char* buffer, size_t size);

// The running program's executable path, terminated; aErrOverrun when it does not fit.
aErr executablePath(char* buffer, size_t size);

// The value of an environment variable, or null when it is not set.
const char* getEnv(const char* name);

// The home directory of the user running the process, from the user database; aErrNotFound without one.
aErr userHome(char* buffer, size_t size);

} // namespace orvex::plat

#endif
