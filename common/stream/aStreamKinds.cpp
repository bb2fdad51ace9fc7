// The simple stream kinds that need no hardware: a stream over the caller's
// memory, a log stream that tees another stream's traffic, and file streams.
#include <atomic>
#include <new>

#include "aFile.h"
#include "aStream.h"
#include "common/stream/stream_internal.h"

using namespace orvex;

namespace {

// ---- memory stream ----------------------------------------------------------

struct sMemoryState {
    uint8_t* memory; // the caller's; constant after creation
    size_t length;   // constant after creation
    // Shared by reads and writes. A reading thread and a writing thread each
    // claim their place with a compare-and-swap, so they never touch one byte.
    std::atomic<size_t> position{0};
};

// Claims the byte at the position and advances it; false once at the length.
bool sMemoryClaim(sMemoryState* m, size_t* at) {
    // A failed exchange reloads p, so the length test runs again on the fresh position, which
    // therefore can't pass the length. With length 4 and position 3, one caller claims place 3 and
    // leaves 4; the next finds 4 >= 4 and gets false.
    size_t p = m->position.load();
    do {
        if (p >= m->length) return false;
    } while (!m->position.compare_exchange_weak(p, p + 1));
    *at = p;
    return true;
}

aErr sMemoryGet(uint8_t* byte, void* ref) {
    sMemoryState* m = static_cast<sMemoryState*>(ref);
    size_t at;
    if (!byte || !m) return aErrParam;
    if (!sMemoryClaim(m, &at)) return aErrEOF;
    *byte = m->memory[at];
    return aErrNone;
}

// The stream has no block write, so aStream_Write comes through here byte by byte. Six bytes sent
// with four places left store four, and the fifth put returns aErrEOF with those four kept. As the
// position is shared, a later read goes on after the written bytes, not at them.
aErr sMemoryPut(const uint8_t* byte, void* ref) {
    sMemoryState* m = static_cast<sMemoryState*>(ref);
    size_t at;
    if (!byte || !m) return aErrParam;
    if (!sMemoryClaim(m, &at)) return aErrEOF;
    m->memory[at] = *byte;
    return aErrNone;
}

// Frees the state only; the memory stays with the caller.
aErr sMemoryDelete(void* ref) {
    sMemoryState* m = static_cast<sMemoryState*>(ref);
    if (!m) return aErrParam;
    m->memory = nullptr;
    m->length = 0;
    delete m;
    return aErrNone;
}

// Data that is always there: a reader never has to wait for it.
aErr sAlwaysReady(uint32_t, void*) {
    return aErrNone;
}

// ---- log stream -------------------------------------------------------------

struct sLogState {
    uint32_t live = stream::kStreamBufferLive; // written at creation and deletion only
    aStream* main;                             // the caller's, as are both logs
    aStream* inLog;
    aStream* outLog;
};

sLogState* sLogOf(void* ref) {
    sLogState* l = static_cast<sLogState*>(ref);
    return l && l->live == stream::kStreamBufferLive ? l : nullptr;
}

// Reading through aStream_Read takes bytes pushed back on the main stream first. Only a byte that
// was delivered is logged; aErrNotReady and aErrEOF pass through unlogged. The log's own result is
// dropped, so a full or failing log doesn't disturb the reader.
aErr sLogGet(uint8_t* byte, void* ref) {
    sLogState* l = sLogOf(ref);
    if (!l || !byte) return aErrParam;
    aErr err = aStream_Read(l->main, byte, 1);
    if (err == aErrNone) aStream_Write(l->inLog, byte, 1);
    return err;
}

aErr sLogPut(const uint8_t* byte, void* ref) {
    sLogState* l = sLogOf(ref);
    if (!l || !byte) return aErrParam;
    aErr err = aStream_Write(l->main, byte, 1);
    aStream_Write(l->outLog, byte, 1);
    return err;
}

// Passes a block of two or more bytes on whole, so the main stream can use its own block write.
// The out log gets the data whatever the main stream answered, and only the main stream's result
// is returned.
aErr sLogWrite(const uint8_t* data, size_t count, void* ref) {
    sLogState* l = sLogOf(ref);
    if (!l || !data) return aErrParam;
    aErr err = aStream_Write(l->main, data, count);
    aStream_Write(l->outLog, data, count);
    return err;
}

aErr sLogWait(uint32_t timeoutMs, void* ref) {
    sLogState* l = sLogOf(ref);
    if (!l) return aErrParam;
    return aStream_Wait(l->main, timeoutMs);
}

// The three streams are not destroyed here. Each get or put uses them, so they must outlive the
// log stream.
aErr sLogDelete(void* ref) {
    sLogState* l = sLogOf(ref);
    if (!l) return aErrParam;
    l->live = 0;
    delete l;
    return aErrNone;
}

// ---- file streams -----------------------------------------------------------

aErr sFileGet(uint8_t* byte, void* ref) {
    if (!byte) return aErrParam;
    size_t got = 0;
    aErr err = aFile_Read(static_cast<aFile*>(ref), byte, 1, &got);
    // Success with no byte counts as the end too; otherwise the caller would take an unset byte
    // for data.
    if (err == aErrEOF || (err == aErrNone && got == 0)) return aErrEOF;
    if (err != aErrNone) return err == aErrParam ? aErrParam : aErrRead;
    return aErrNone;
}

aErr sFileWrite(const uint8_t* data, size_t count, void* ref) {
    if (!data) return aErrParam;
    size_t written = 0;
    aErr err = aFile_Write(static_cast<aFile*>(ref), data, count, &written);
    if (err == aErrParam) return aErrParam;
    // A short write is an error even though part of the data has gone out: 3 of 5 bytes written
    // gives aErrWrite.
    if (err != aErrNone || written != count) return aErrWrite;
    return aErrNone;
}

aErr sFilePut(const uint8_t* byte, void* ref) {
    return sFileWrite(byte, 1, ref);
}

aErr sFileDelete(void* ref) {
    aFile* file = static_cast<aFile*>(ref);
    return aFile_Close(&file);
}

aErr sCreateFile(const char* path, aStream** place, bool output) {
    if (!place) return aErrResource;
    *place = nullptr;
    if (!path) return aErrResource;
    aFile* file = aFile_Open(path, output ? kFileModeWrite : kFileModeRead);
    if (!file) return aErrResource;
    // The null procs fix the direction: aStream_Read on an output stream and aStream_Write of any
    // bytes on an input stream return aErrMode.
    aStream* s = output ? aStream_Create(nullptr, sFilePut, sFileWrite, sFileDelete, file)
                        : aStream_Create(sFileGet, nullptr, nullptr, sFileDelete, file);
    if (!s) {
        // No stream took the file over, so its delete proc will not run and the file must be
        // closed here.
        aFile_Close(&file);
        return aErrResource;
    }
    if (!output) aStream_SetWaitProc(s, sAlwaysReady);
    *place = s;
    return aErrNone;
}

} // namespace

aErr aStream_CreateMemory(uint8_t* memory, size_t length, aStream** place) {
    if (!place) return aErrParam;
    *place = nullptr;
    // Null is refused even for length 0, while a real pointer with length 0 gives a stream that is
    // at its end from the start.
    if (!memory) return aErrParam;
    sMemoryState* m = new (std::nothrow) sMemoryState;
    if (!m) return aErrMemory;
    m->memory = memory;
    m->length = length;
    aStream* s = aStream_Create(sMemoryGet, sMemoryPut, nullptr, sMemoryDelete, m);
    if (!s) {
        delete m;
        return aErrResource;
    }
    aStream_SetWaitProc(s, sAlwaysReady);
    *place = s;
    return aErrNone;
}

aErr aStream_CreateLogStream(aStream* mainStream, aStream* inLog, aStream* outLog, aStream** place) {
    if (!place) return aErrResource;
    *place = nullptr;
    // Both logs are required; a null one is refused like a dead stream.
    if (!stream::isLive(mainStream) || !stream::isLive(inLog) || !stream::isLive(outLog)) return aErrResource;
    sLogState* l = new (std::nothrow) sLogState;
    if (!l) return aErrResource;
    l->main = mainStream;
    l->inLog = inLog;
    l->outLog = outLog;
    aStream* s = aStream_Create(sLogGet, sLogPut, sLogWrite, sLogDelete, l);
    if (!s) {
        delete l;
        return aErrResource;
    }
    aStream_SetWaitProc(s, sLogWait);
    *place = s;
    return aErrNone;
}

aErr aStream_CreateFileInput(const char* path, aStream** place) {
    return sCreateFile(path, place, false);
}

aErr aStream_CreateFileOutput(const char* path, aStream** place) {
    return sCreateFile(path, place, true);
}
