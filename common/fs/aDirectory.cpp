// Paths and directories.
#include "aDirectory.h"

#include <cstdarg>
#include <cstdint>
#include <cstring>
#include <new>
#include <string>

#include "common/core/core_internal.h"
#include "platform/fs.h"

using namespace orvex;

namespace {

constexpr char kSep = aDIRECTORY_SEPARATOR;
static_assert(aDIRECTORY_SEPARATOR == PLAT_PATH_SEPARATOR, "one separator for every path");

// True when text lies inside the destination buffer (same storage or a part of it):
// the destination is emptied first, so such a component would be read after being overwritten.
bool sInside(const char* text, const char* dest, size_t size) {
    const auto t = reinterpret_cast<uintptr_t>(text);
    const auto d = reinterpret_cast<uintptr_t>(dest);
    return t >= d && t - d < size;
}

aErr sBuildPath(char* dest, size_t size, const char* first, const char* const* more, size_t count) {
    const size_t firstLength = std::strlen(first);
    if (firstLength + 1 >= size) return aErrOverrun;
    std::memcpy(dest, first, firstLength + 1);
    size_t length = firstLength;
    for (size_t i = 0; i < count; ++i) {
        const char* part = more[i];
        size_t room = size - length - 1;
        // Nothing built yet: no separator goes in front, so a relative first part stays relative.
        if (room > 1 && length > 0 && dest[length - 1] != kSep && part[0] != kSep) {
            dest[length++] = kSep;
            dest[length] = '\0';
            --room;
        }
        const size_t partLength = std::strlen(part);
        if (partLength >= room) return aErrOverrun;
        std::memcpy(dest + length, part, partLength + 1);
        length += partLength;
    }
    return aErrNone;
}

bool sIsDirectory(const std::string& path) {
    return aDirectory_Exists(path.c_str());
}

// Makes one directory; one that exists already (made meanwhile by someone else) is no error.
bool sMake(const std::string& path) {
    const aErr e = plat::mkdir(path.c_str());
    return e == aErrNone || (e == aErrDuplicate && sIsDirectory(path));
}

aErr sDeleteFailure(aErr e) {
    if (e == aErrNotFound || e == aErrPermission) return e;
    return aErrIO;
}

// Removes everything inside dir. Entries are examined without following links and
// subdirectories are opened relative to their parent with O_NOFOLLOW, so a link
// (even one swapped in while we walk) is only ever unlinked, never descended into.
aErr sEmptyTree(plat::Dir* dir) {
    const char* name = nullptr;
    while (plat::dirNext(dir, &name) == aErrNone) {
        if (std::strcmp(name, ".") == 0 || std::strcmp(name, "..") == 0) continue;
        plat::PathInfo info{};
        const bool known = plat::dirEntryInfo(dir, name, &info) == aErrNone;
        if (known && info.isDirectory && !info.isLink) {
            // A subdirectory's own outcome is not looked at; what it leaves behind
            // makes the removal of the top directory fail.
            plat::Dir* child = nullptr;
            if (plat::dirOpenChild(dir, name, &child) == aErrNone) {
                sEmptyTree(child);
                plat::dirClose(&child);
            }
            plat::dirRemove(dir, name, true);
        } else {
            const aErr e = plat::dirRemove(dir, name, false);
            if (e != aErrNone) return sDeleteFailure(e);
        }
    }
    return aErrNone;
}

} // namespace

aErr aDirectory_BuildPath(char* dest, size_t size, const char* first, ...) {
    if (dest == nullptr || size == 0) return aErrParam;
    const char* more[aDIRECTORY_MAX_COMPONENTS];
    size_t count = 0;
    bool tooMany = false, overlap = sInside(first, dest, size);
    va_list args;
    va_start(args, first);
    for (const char* part = first != nullptr ? va_arg(args, const char*) : nullptr; part != nullptr;
         part = va_arg(args, const char*)) {
        if (count == aDIRECTORY_MAX_COMPONENTS) {
            tooMany = true;
            break;
        }
        overlap = overlap || sInside(part, dest, size);
        more[count++] = part;
    }
    va_end(args);
    dest[0] = '\0';
    if (first == nullptr || tooMany || overlap) return aErrParam;
    return sBuildPath(dest, size, first, more, count);
}

aErr aDirectory_JoinPath(char* dest, size_t size, const char* first, const char* second) {
    if (second == nullptr) {
        if (dest != nullptr && size > 0) dest[0] = '\0';
        return aErrParam;
    }
    return aDirectory_BuildPath(dest, size, first, second, static_cast<const char*>(nullptr));
}

bool aDirectory_Exists(const char* path) {
    if (path == nullptr) return false;
    plat::PathInfo info{};
    return plat::pathInfo(path, true, &info) == aErrNone && info.isDirectory;
}

aErr aDirectory_Ensure(const char* path) {
    if (path == nullptr || path[0] == '\0') return aErrParam;
    if (aDirectory_Exists(path)) return aErrNone;
    return core::guarded<aErr>(aErrMemory, [&]() -> aErr {
        const std::string whole(path);
        // Leading parts of the path, each ending just before a separator.
        size_t start = 0; // first separator position whose leading part still has to be checked
        for (size_t i = whole.size(); i-- > 1;) {
            if (whole[i] == kSep && sIsDirectory(whole.substr(0, i))) {
                start = i + 1;
                break;
            }
        }
        for (size_t i = start; i < whole.size(); ++i) {
            if (whole[i] != kSep || i == 0) continue;
            const std::string part = whole.substr(0, i);
            if (!sIsDirectory(part) && !sMake(part)) return aErrPermission;
        }
        return sMake(whole) ? aErrNone : aErrPermission;
    });
}

aErr aDirectory_Delete(const char* path) {
    if (path == nullptr) return aErrParam;
    return plat::rmdir(path) == aErrNone ? aErrNone : aErrUnknown;
}

aErr aDirectory_DeleteTree(const char* path) {
    if (path == nullptr || path[0] == '\0') return aErrParam;
    return core::guarded<aErr>(aErrMemory, [&]() -> aErr {
        // Without its trailing separators the last component is the directory itself,
        // so a link given as the path is refused rather than followed.
        std::string top(path);
        while (top.size() > 1 && top.back() == kSep) top.pop_back();
        plat::Dir* dir = nullptr;
        if (plat::dirOpen(top.c_str(), false, &dir) != aErrNone) return aErrParam;
        const aErr e = sEmptyTree(dir);
        plat::dirClose(&dir);
        if (e != aErrNone) return e;
        return plat::rmdir(top.c_str()) == aErrNone ? aErrNone : aErrUnknown;
    });
}

aErr aDirectory_List(const char* path, aDirectoryListCallback callback, void* ref) {
    if (path == nullptr || callback == nullptr) return aErrParam;
    plat::Dir* dir = nullptr;
    if (plat::dirOpen(path, true, &dir) != aErrNone) return aErrParam;
    const aErr result = core::guarded<aErr>(aErrMemory, [&]() -> aErr {
        std::string full(path);
        if (full.empty() || full.back() != kSep) full += kSep;
        const size_t base = full.size();
        const char* name = nullptr;
        while (plat::dirNext(dir, &name) == aErrNone) {
            full.resize(base);
            full += name;
            plat::PathInfo info{};
            if (plat::dirEntryInfo(dir, name, &info) != aErrNone) info = plat::PathInfo{}; // vanished meanwhile
            const aDirectoryEntry entry{full.c_str(), static_cast<uint32_t>(info.size),
                                        info.isDirectory && !info.isLink};
            if (!callback(&entry, ref)) break;
        }
        return aErrNone;
    });
    plat::dirClose(&dir);
    return result;
}

aErr aDirectory_CWD(char* buffer, size_t size) {
    if (buffer == nullptr || size == 0) return aErrParam;
    return plat::getCwd(buffer, size) == aErrNone ? aErrNone : aErrParam;
}

aErr aDirectory_ExecutableFilePath(char* buffer, size_t size) {
    if (buffer == nullptr || size == 0) return aErrParam;
    const aErr e = plat::executablePath(buffer, size);
    if (e == aErrNone || e == aErrOverrun) return e;
    buffer[0] = '\0';
    return aErrRead;
}

aErr aDirectory_GetHomeDirectory(char* buffer, size_t size) {
    if (buffer == nullptr || size == 0) return aErrParam;
    buffer[0] = '\0';
    const char* home = plat::getEnv("HOME");
    if (home != nullptr && home[0] != '\0')
        return aDirectory_BuildPath(buffer, size, home, static_cast<const char*>(nullptr));
    char fromDb[4096];
    const aErr e = plat::userHome(fromDb, sizeof fromDb);
    if (e != aErrNone) return e;
    return aDirectory_BuildPath(buffer, size, fromDb, static_cast<const char*>(nullptr));
}
