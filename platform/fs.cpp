/*
 * Wraps the Linux file, directory and path calls, turning most failures into results through
 * fromErrno. A descriptor from fileOpen belongs to the caller until fileClose. A listing goes from
 * dirOpen or dirOpenChild through dirNext to dirClose, and its entries are described, opened and
 * removed relative to its own descriptor, so a tree can be walked without building paths. Paths
 * written to a caller's buffer arrive whole or leave it empty.
 */
#include "platform/fs.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <limits.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <new>
#include <vector>

#include "platform/error.h"

using namespace orvex;

struct plat::Dir {
    DIR* dir; // owned; its descriptor anchors every *at call on the entries
};

namespace {

void sInfoFromStat(const struct stat& st, plat::PathInfo* info) {
    info->isDirectory = S_ISDIR(st.st_mode);
    info->isLink = S_ISLNK(st.st_mode);
    info->size = st.st_size < 0 ? 0 : static_cast<uint64_t>(st.st_size);
}

// Needs a size of at least 1, which its callers check, because even the refusal writes a
// terminator. That terminator must fit too: 15 characters go into a buffer of 16, while 16
// characters give empty text and aErrOverrun.
aErr sCopyOut(const char* text, size_t length, char* buffer, size_t size) {
    if (length >= size) {
        buffer[0] = '\0';
        return aErrOverrun;
    }
    std::memcpy(buffer, text, length);
    buffer[length] = '\0';
    return aErrNone;
}

// Takes over fd whatever the outcome. Once fdopendir succeeds the DIR owns the descriptor, so
// closedir alone releases both; a further close could hit a descriptor another thread has just
// opened.
aErr sDirFromFd(int fd, plat::Dir** dir) {
    DIR* d = fdopendir(fd);
    if (d == nullptr) {
        const int err = errno;
        close(fd);
        return plat::fromErrno(err);
    }
    plat::Dir* p = new (std::nothrow) plat::Dir{d};
    if (p == nullptr) {
        closedir(d);
        return aErrMemory;
    }
    *dir = p;
    return aErrNone;
}

} // namespace

aErr orvex::plat::fileOpen(const char* path, plat::FileAccess access, int* fd) {
    if (path == nullptr || fd == nullptr) return aErrParam;
    int flags = O_CLOEXEC | O_NONBLOCK;
    switch (access) {
        case kPlatFileRead: flags |= O_RDONLY; break;
        case kPlatFileWrite: flags |= O_WRONLY | O_CREAT | O_TRUNC; break;
        case kPlatFileAppend: flags |= O_RDWR | O_CREAT | O_APPEND; break;
        default: return aErrParam;
    }
    // O_NONBLOCK only so that opening a FIFO cannot hang; it is cleared right after.
    int f;
    do {
        f = open(path, flags, 0666);
    } while (f < 0 && errno == EINTR);
    if (f < 0) return plat::fromErrno(errno);
    struct stat st;
    // open accepts a directory for reading, so the type has to be checked afterwards, on the
    // descriptor rather than the path, whose name could change in between.
    if (fstat(f, &st) != 0 || S_ISDIR(st.st_mode)) {
        close(f);
        return aErrParam;
    }
    // Only one bit is taken out of the flags read back, which keeps O_APPEND in force for an
    // appending file.
    const int fl = fcntl(f, F_GETFL);
    if (fl < 0 || fcntl(f, F_SETFL, fl & ~O_NONBLOCK) != 0) {
        const int err = errno;
        close(f);
        return plat::fromErrno(err);
    }
    // O_APPEND moves the position only when a write happens, so without this seek a first read or
    // position query would start at 0. A pipe cannot seek, so opening one for appending fails.
    if (access == kPlatFileAppend && lseek(f, 0, SEEK_END) < 0) {
        const int err = errno;
        close(f);
        return plat::fromErrno(err);
    }
    *fd = f;
    return aErrNone;
}

aErr orvex::plat::fileClose(int fd) {
    // Linux releases the descriptor even when close reports EINTR: never retry.
    return close(fd) == 0 || errno == EINTR ? aErrNone : plat::fromErrno(errno);
}

// read may deliver less than asked, so the loop runs until count is reached or read returns 0. A
// short count with aErrNone thus means the end: 16 bytes asked of a 10-byte file take a read of
// 10, then one of 0, and leave *got at 10.
aErr orvex::plat::fileRead(int fd, void* buffer, size_t count, size_t* got) {
    if (got == nullptr || (buffer == nullptr && count > 0)) return aErrParam;
    *got = 0;
    auto* p = static_cast<uint8_t*>(buffer);
    while (*got < count) {
        size_t chunk = count - *got;
        if (chunk > SSIZE_MAX) chunk = SSIZE_MAX;
        const ssize_t n = read(fd, p + *got, chunk);
        if (n < 0) {
            if (errno == EINTR) continue;
            return plat::fromErrno(errno);
        }
        if (n == 0) break;
        *got += static_cast<size_t>(n);
    }
    return aErrNone;
}

aErr orvex::plat::fileWrite(int fd, const void* data, size_t count, size_t* written) {
    if (written == nullptr || (data == nullptr && count > 0)) return aErrParam;
    *written = 0;
    const auto* p = static_cast<const uint8_t*>(data);
    while (*written < count) {
        size_t chunk = count - *written;
        if (chunk > SSIZE_MAX) chunk = SSIZE_MAX;
        const ssize_t n = write(fd, p + *written, chunk);
        if (n < 0) {
            if (errno == EINTR) continue;
            return plat::fromErrno(errno);
        }
        // No progress without an error would otherwise repeat the same write forever.
        if (n == 0) return aErrIO;
        *written += static_cast<size_t>(n);
    }
    return aErrNone;
}

aErr orvex::plat::fileSeek(int fd, int64_t offset, int whence, int64_t* position) {
    int w;
    switch (whence) {
        case 0: w = SEEK_SET; break;
        case 1: w = SEEK_CUR; break;
        case 2: w = SEEK_END; break;
        default: return aErrParam;
    }
    const off_t at = lseek(fd, static_cast<off_t>(offset), w);
    if (at < 0) return plat::fromErrno(errno);
    if (position != nullptr) *position = at;
    return aErrNone;
}

aErr orvex::plat::fileSize(int fd, uint64_t* size) {
    if (size == nullptr) return aErrParam;
    struct stat st;
    if (fstat(fd, &st) != 0) return plat::fromErrno(errno);
    *size = st.st_size < 0 ? 0 : static_cast<uint64_t>(st.st_size);
    return aErrNone;
}

aErr orvex::plat::pathInfo(const char* path, bool followLinks, plat::PathInfo* info) {
    if (path == nullptr || info == nullptr) return aErrParam;
    struct stat st;
    if ((followLinks ? stat(path, &st) : lstat(path, &st)) != 0) return plat::fromErrno(errno);
    sInfoFromStat(st, info);
    return aErrNone;
}

aErr orvex::plat::mkdir(const char* path) {
    if (path == nullptr) return aErrParam;
    return ::mkdir(path, 0777) == 0 ? aErrNone : plat::fromErrno(errno);
}

aErr orvex::plat::rmdir(const char* path) {
    if (path == nullptr) return aErrParam;
    // Without the leading :: the name would resolve to this very function and recurse. A directory
    // that still has entries gives ENOTEMPTY, which fromErrno does not list, so the caller sees
    // aErrIO.
    return ::rmdir(path) == 0 ? aErrNone : plat::fromErrno(errno);
}

aErr orvex::plat::unlink(const char* path) {
    if (path == nullptr) return aErrParam;
    return ::unlink(path) == 0 ? aErrNone : plat::fromErrno(errno);
}

aErr orvex::plat::dirOpen(const char* path, bool followLink, plat::Dir** dir) {
    if (path == nullptr || dir == nullptr) return aErrParam;
    *dir = nullptr;
    // The path is opened as a descriptor first because opendir has no way to refuse a link.
    // O_NOFOLLOW covers only the last component; links earlier in path are still followed.
    const int flags = O_RDONLY | O_DIRECTORY | O_CLOEXEC | (followLink ? 0 : O_NOFOLLOW);
    const int fd = open(path, flags);
    if (fd < 0) return plat::fromErrno(errno);
    return sDirFromFd(fd, dir);
}

aErr orvex::plat::dirOpenChild(plat::Dir* parent, const char* name, plat::Dir** dir) {
    if (parent == nullptr || name == nullptr || dir == nullptr) return aErrParam;
    *dir = nullptr;
    // Resolving name against the parent's descriptor still reaches the right directory if the
    // parent's path is renamed or replaced during a walk.
    const int fd = openat(dirfd(parent->dir), name, O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) return plat::fromErrno(errno);
    return sDirFromFd(fd, dir);
}

aErr orvex::plat::dirNext(plat::Dir* dir, const char** name) {
    if (dir == nullptr || name == nullptr) return aErrParam;
    // readdir returns null both at the end and on failure and leaves errno alone at the end, so a
    // zero set beforehand tells them apart.
    errno = 0;
    const struct dirent* e = readdir(dir->dir);
    if (e == nullptr) return errno == 0 ? aErrEOF : plat::fromErrno(errno);
    *name = e->d_name;
    return aErrNone;
}

aErr orvex::plat::dirEntryInfo(plat::Dir* dir, const char* name, plat::PathInfo* info) {
    if (dir == nullptr || name == nullptr || info == nullptr) return aErrParam;
    struct stat st;
    if (fstatat(dirfd(dir->dir), name, &st, AT_SYMLINK_NOFOLLOW) != 0) return plat::fromErrno(errno);
    sInfoFromStat(st, info);
    return aErrNone;
}

aErr orvex::plat::dirRemove(plat::Dir* dir, const char* name, bool isDirectory) {
    if (dir == nullptr || name == nullptr) return aErrParam;
    // Without AT_REMOVEDIR unlinkat refuses a directory, and with it anything else, so a wrong
    // isDirectory fails instead of removing the other kind.
    return unlinkat(dirfd(dir->dir), name, isDirectory ? AT_REMOVEDIR : 0) == 0 ? aErrNone : plat::fromErrno(errno);
}

void orvex::plat::dirClose(plat::Dir** dir) {
    if (dir == nullptr || *dir == nullptr) return;
    closedir((*dir)->dir);
    delete *dir;
    *dir = nullptr;
}

aErr orvex::plat::getCwd(char* buffer, size_t size) {
    if (buffer == nullptr || size == 0) return aErrParam;
    if (getcwd(buffer, size) != nullptr) return aErrNone;
    const int err = errno;
    buffer[0] = '\0';
    // fromErrno would turn ERANGE into aErrRange, so a buffer that is too small is singled out
    // first.
    return err == ERANGE ? aErrOverrun : plat::fromErrno(err);
}

aErr orvex::plat::executablePath(char* buffer, size_t size) {
    if (buffer == nullptr || size == 0) return aErrParam;
    buffer[0] = '\0';
    // readlink gives no hint when it cut the path off, so read into a buffer
    // with room to spare and grow it until the text fits.
    std::vector<char> link;
    try {
        for (size_t room = PATH_MAX;; room *= 2) {
            link.resize(room);
            const ssize_t n = readlink("/proc/self/exe", link.data(), room);
            if (n < 0) return plat::fromErrno(errno);
            // A result that fills the buffer may have been cut, so only a shorter one counts: 4096
            // bytes read into 4096 lead to another try with 8192, and a full buffer at 1 MiB ends
            // the search.
            if (static_cast<size_t>(n) < room) return sCopyOut(link.data(), static_cast<size_t>(n), buffer, size);
            if (room >= (size_t{1} << 20)) return aErrOverrun;
        }
    } catch (const std::bad_alloc&) {
        return aErrMemory;
    }
}

const char* orvex::plat::getEnv(const char* name) {
    return name == nullptr ? nullptr : std::getenv(name);
}

aErr orvex::plat::userHome(char* buffer, size_t size) {
    if (buffer == nullptr || size == 0) return aErrParam;
    buffer[0] = '\0';
    long hint = sysconf(_SC_GETPW_R_SIZE_MAX);
    std::vector<char> scratch;
    try {
        scratch.resize(hint > 0 ? static_cast<size_t>(hint) : 16384);
        for (;;) {
            struct passwd pw;
            struct passwd* found = nullptr;
            // The lookup goes by real user ID and does not consult HOME. The strings in pw point
            // into scratch, so the path must be copied out before scratch is resized or destroyed.
            const int rc = getpwuid_r(getuid(), &pw, scratch.data(), scratch.size(), &found);
            if (rc == ERANGE && scratch.size() < (size_t{1} << 20)) {
                scratch.resize(scratch.size() * 2);
                continue;
            }
            if (rc != 0 || found == nullptr || pw.pw_dir == nullptr || pw.pw_dir[0] == '\0') return aErrNotFound;
            return sCopyOut(pw.pw_dir, std::strlen(pw.pw_dir), buffer, size);
        }
    } catch (const std::bad_alloc&) {
        return aErrMemory;
    }
}
