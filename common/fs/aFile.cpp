// Files opened for reading, writing or appending. Writes go straight to the
// kernel with write(2): the library keeps no buffer of its own, so what was
// written is visible to other readers at once.
#include "aFile.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <memory>
#include <new>

#include "platform/fs.h"

using namespace orvex;

namespace {

constexpr uint32_t kFileCheck = 0xFEED;
// Formatted text must stay below this many characters (a 65536-byte buffer with its terminator).
constexpr size_t kPrintfLimit = 65536;

} // namespace

struct aFile {
    uint32_t check; // 0xFEED while valid; the owner's thread only
    int fd;         // the open file
    aFileMode mode; // kFileModeRead, kFileModeWrite or kFileModeAppend
};

namespace {

bool sValid(const aFile* file) {
    return file != nullptr && file->check == kFileCheck;
}

// Mapping of a failed delete: the three outcomes a caller can act on.
aErr sDeleteResult(aErr e) {
    if (e == aErrNotFound || e == aErrPermission) return e;
    return aErrIO;
}

} // namespace

aFile* aFile_Open(const char* name, aFileMode mode) {
    if (name == nullptr || strnlen(name, aFILE_NAMEMAXLEN + 1) > aFILE_NAMEMAXLEN) return nullptr;
    if (mode != kFileModeRead && mode != kFileModeWrite && mode != kFileModeAppend) return nullptr;
    aFile* file = new (std::nothrow) aFile{kFileCheck, -1, mode};
    if (file == nullptr) return nullptr;
    if (plat::fileOpen(name, static_cast<plat::FileAccess>(mode), &file->fd) != aErrNone) {
        delete file;
        return nullptr;
    }
    return file;
}

aErr aFile_Close(aFile** file) {
    if (file == nullptr || !sValid(*file)) return aErrParam;
    aFile* f = *file;
    plat::fileClose(f->fd);
    f->check = 0;
    delete f;
    *file = nullptr;
    return aErrNone;
}

aErr aFile_Read(aFile* file, uint8_t* buffer, size_t count, size_t* read) {
    if (read != nullptr) *read = 0;
    if (!sValid(file) || buffer == nullptr) return aErrParam;
    if (file->mode == kFileModeWrite) return aErrMode;
    size_t got = 0;
    const aErr e = plat::fileRead(file->fd, buffer, count, &got);
    if (read != nullptr) *read = got;
    if (e != aErrNone && got == 0) return aErrRead;
    if (count > 0 && got == 0) return aErrEOF;
    return aErrNone;
}

aErr aFile_ReadLine(aFile* file, char* buffer, size_t size, size_t* length) {
    if (length != nullptr) *length = 0;
    if (buffer != nullptr && size > 0) buffer[0] = '\0';
    if (!sValid(file) || buffer == nullptr || size == 0) return aErrParam;
    if (file->mode == kFileModeWrite) return aErrMode;

    size_t got = 0;
    if (plat::fileRead(file->fd, buffer, size - 1, &got) != aErrNone) {
        buffer[0] = '\0';
        return aErrIO;
    }
    if (got == 0) return aErrEOF;

    size_t line = got;
    const void* lf = std::memchr(buffer, '\n', got);
    if (lf != nullptr) {
        line = static_cast<size_t>(static_cast<const char*>(lf) - buffer) + 1;
        // Give back what follows the line feed, so the next read starts right after it.
        if (line < got && plat::fileSeek(file->fd, -static_cast<int64_t>(got - line), 1, nullptr) != aErrNone) {
            buffer[0] = '\0';
            return aErrIO;
        }
    }
    buffer[line] = '\0';
    if (length != nullptr) *length = line;
    return (lf == nullptr && got == size - 1) ? aErrOverrun : aErrNone;
}

aErr aFile_Write(aFile* file, const uint8_t* data, size_t count, size_t* written) {
    if (written != nullptr) *written = 0;
    if (!sValid(file) || (data == nullptr && count > 0)) return aErrParam;
    if (file->mode == kFileModeRead) return aErrMode;
    size_t put = 0;
    const aErr e = plat::fileWrite(file->fd, data, count, &put);
    if (written != nullptr) *written = put;
    return e == aErrNone ? aErrNone : aErrWrite;
}

aErr aFile_Printf(aFile* file, const char* format, ...) {
    if (!sValid(file) || format == nullptr) return aErrParam;
    if (file->mode == kFileModeRead) return aErrMode;

    // Short texts are formatted on the stack; longer ones get a heap buffer of
    // exactly their size. Either way the storage is this call's own.
    char small[512];
    va_list args;
    va_start(args, format);
    va_list again;
    va_copy(again, args);
    const int n = std::vsnprintf(small, sizeof small, format, args);
    va_end(args);
    if (n < 0 || static_cast<size_t>(n) >= kPrintfLimit) {
        va_end(again);
        return aErrIO;
    }
    const char* text = small;
    std::unique_ptr<char[]> large;
    if (static_cast<size_t>(n) >= sizeof small) {
        large.reset(new (std::nothrow) char[static_cast<size_t>(n) + 1]);
        if (!large || std::vsnprintf(large.get(), static_cast<size_t>(n) + 1, format, again) != n) {
            va_end(again);
            return aErrIO;
        }
        text = large.get();
    }
    va_end(again);
    size_t put = 0;
    return plat::fileWrite(file->fd, text, static_cast<size_t>(n), &put) == aErrNone ? aErrNone : aErrWrite;
}

aErr aFile_Seek(aFile* file, int32_t offset, int origin) {
    if (!sValid(file)) return aErrParam;
    uint64_t size = 0;
    int64_t base = 0;
    if (plat::fileSize(file->fd, &size) != aErrNone) return aErrIO;
    if (origin == 1) {
        if (plat::fileSeek(file->fd, 0, 1, &base) != aErrNone) return aErrIO;
    } else if (origin == 2) {
        base = static_cast<int64_t>(size);
    }
    const int64_t target = base + offset;
    if (target < 0 || static_cast<uint64_t>(target) > size) return aErrRange;
    return plat::fileSeek(file->fd, target, 0, nullptr) == aErrNone ? aErrNone : aErrIO;
}

aErr aFile_GetPosition(aFile* file, uint32_t* position) {
    if (!sValid(file) || position == nullptr) return aErrParam;
    int64_t at = 0;
    if (plat::fileSeek(file->fd, 0, 1, &at) != aErrNone) return aErrIO;
    // A position past 4 GiB has no 32-bit form; say so rather than report a wrong one.
    if (at > static_cast<int64_t>(UINT32_MAX)) return aErrRange;
    *position = static_cast<uint32_t>(at);
    return aErrNone;
}

aErr aFile_GetSize(aFile* file, uint32_t* size) {
    if (size != nullptr) *size = 0;
    if (!sValid(file) || size == nullptr) return aErrParam;
    uint64_t s = 0;
    if (plat::fileSize(file->fd, &s) != aErrNone) return aErrIO;
    if (s > UINT32_MAX) return aErrRange;
    *size = static_cast<uint32_t>(s);
    return aErrNone;
}

aErr aFile_SetUnbuffered(aFile* file) {
    if (!sValid(file)) return aErrParam;
    return aErrMode;
}

bool aFile_Exists(const char* name) {
    plat::PathInfo info{};
    return name != nullptr && plat::pathInfo(name, true, &info) == aErrNone && !info.isDirectory;
}

aErr aFile_Delete(const char* name) {
    if (name == nullptr) return aErrParam;
    const aErr e = plat::unlink(name);
    return e == aErrNone ? aErrNone : sDeleteResult(e);
}
