// The stream object and its generic operations: reading with push-back,
// writing, copying one stream into another, terminated records and texts.
#include <cstddef>
#include <cstring>
#include <new>

#include "aStream.h"
#include "common/stream/stream_internal.h"
#include "aTime.h"

using namespace orvex;

namespace {

// Scratch bytes for one call: on the stack when small, else on the heap.
class sScratch {
  public:
    explicit sScratch(size_t n) {
        if (n <= sizeof(mStack))
            mData = mStack;
        else
            mData = mHeap = new (std::nothrow) uint8_t[n];
    }
    ~sScratch() { delete[] mHeap; }
    sScratch(const sScratch&) = delete;
    sScratch& operator=(const sScratch&) = delete;
    uint8_t* data() const { return mData; }

  private:
    alignas(std::max_align_t) uint8_t mStack[256];
    uint8_t* mHeap = nullptr;
    uint8_t* mData = nullptr;
};

// Makes room for n more bytes: the area keeps at least one free place, and
// grows in steps of 512 with the held bytes moved, oldest first, to the start.
aErr sPushReserve(aStream* s, size_t n) {
    const uint64_t need = uint64_t(s->pushCount) + n + 1;
    if (need <= s->pushCapacity) return aErrNone;
    const uint64_t cap =
        (need + stream::kStreamPushBackStep - 1) / stream::kStreamPushBackStep * stream::kStreamPushBackStep;
    if (cap > UINT32_MAX) return aErrResource;
    uint8_t* fresh = new (std::nothrow) uint8_t[size_t(cap)];
    if (!fresh) return aErrResource;
    for (uint32_t i = 0; i < s->pushCount; ++i) fresh[i] = s->pushData[(s->pushRead + i) % s->pushCapacity];
    delete[] s->pushData;
    s->pushData = fresh;
    s->pushCapacity = uint32_t(cap);
    s->pushRead = 0;
    s->pushWrite = s->pushCount;
    return aErrNone;
}

// Oldest pushed-back byte, if any, else the kind's next byte.
inline aErr sNextByte(aStream* s, uint8_t* byte) {
    if (s->pushCount > 0) {
        *byte = s->pushData[s->pushRead];
        s->pushRead = (s->pushRead + 1) % s->pushCapacity;
        --s->pushCount;
        return aErrNone;
    }
    return s->getProc(byte, s->procRef);
}

// One byte to the stream: putProc where there is one, else a one-byte block.
inline aErr sPutByte(aStream* s, const uint8_t* byte) {
    if (s->putProc) return s->putProc(byte, s->procRef);
    return s->writeProc(byte, 1, s->procRef);
}

} // namespace

aErr orvex::stream::unread(aStream* s, const uint8_t* bytes, size_t n) {
    if (n == 0) return aErrNone;
    aErr err = sPushReserve(s, n);
    if (err != aErrNone) return err;
    // Filled backwards from the read position so the first of them is read first.
    for (size_t i = n; i-- > 0;) {
        s->pushRead = (s->pushRead + s->pushCapacity - 1) % s->pushCapacity;
        s->pushData[s->pushRead] = bytes[i];
    }
    s->pushCount += uint32_t(n);
    return aErrNone;
}

aStream* aStream_Create(aStreamGetProc getProc, aStreamPutProc putProc, aStreamWriteProc writeProc,
                        aStreamDeleteProc deleteProc, void* procRef) {
    aStream* s = new (std::nothrow) aStream;
    if (!s) return nullptr;
    s->getProc = getProc;
    s->putProc = putProc;
    s->writeProc = writeProc;
    s->deleteProc = deleteProc;
    s->procRef = procRef;
    s->waitProc.store(nullptr);
    s->waitLimitProc.store(nullptr);
    s->tryWriteProc.store(nullptr);
    s->finishWriteProc.store(nullptr);
    s->tryGetProc.store(nullptr);
    s->pushData = nullptr;
    s->pushCount = 0;
    s->pushCapacity = 0;
    s->pushRead = 0;
    s->pushWrite = 0;
    s->live = stream::kStreamLive;
    return s;
}

aErr aStream_SetWaitProc(aStream* stream, aStreamWaitProc waitProc) {
    if (!stream::isLive(stream)) return aErrParam;
    stream->waitProc.store(waitProc);
    return aErrNone;
}

aErr aStream_Wait(aStream* stream, uint32_t timeoutMs) {
    if (!stream::isLive(stream)) return aErrParam;
    if (stream->pushCount > 0) return aErrNone;
    aStreamWaitProc wait = stream->waitProc.load();
    if (wait) return wait(timeoutMs, stream->procRef);
    // No way to be woken: poll gently rather than let the caller spin.
    aTime_MSSleep(timeoutMs < 1 ? timeoutMs : 1);
    return aErrNone;
}

aErr orvex::stream::setWaitLimitProc(aStream* stream, stream::WaitLimitProc proc) {
    if (!stream::isLive(stream)) return aErrParam;
    stream->waitLimitProc.store(proc);
    return aErrNone;
}

aErr orvex::stream::limitWaits(aStream* stream, std::chrono::steady_clock::time_point until) {
    if (!stream::isLive(stream)) return aErrParam;
    if (stream::WaitLimitProc limit = stream->waitLimitProc.load()) limit(until, stream->procRef);
    return aErrNone;
}

aErr orvex::stream::setTryWriteProc(aStream* stream, stream::TryWriteProc proc) {
    if (!stream::isLive(stream)) return aErrParam;
    stream->tryWriteProc.store(proc);
    return aErrNone;
}

aErr orvex::stream::tryWrite(aStream* stream, const uint8_t* data, size_t count) {
    if (!stream::isLive(stream) || !data) return aErrParam;
    stream::TryWriteProc write = stream->tryWriteProc.load();
    if (!write) return aErrMode;
    return write(data, count, stream->procRef);
}

aErr orvex::stream::setFinishWriteProc(aStream* stream, stream::FinishWriteProc proc) {
    if (!stream::isLive(stream)) return aErrParam;
    stream->finishWriteProc.store(proc);
    return aErrNone;
}

aErr orvex::stream::finishWrite(aStream* stream) {
    if (!stream::isLive(stream)) return aErrParam;
    stream::FinishWriteProc finish = stream->finishWriteProc.load();
    return finish ? finish(stream->procRef) : aErrNone;
}

aErr orvex::stream::setTryGetProc(aStream* stream, stream::TryGetProc proc) {
    if (!stream::isLive(stream)) return aErrParam;
    stream->tryGetProc.store(proc);
    return aErrNone;
}

bool orvex::stream::canTryGet(const aStream* stream) {
    return stream::isLive(stream) && stream->tryGetProc.load() != nullptr;
}

aErr orvex::stream::tryGet(aStream* stream, uint8_t* byte) {
    if (!stream::isLive(stream) || !byte) return aErrParam;
    stream::TryGetProc get = stream->tryGetProc.load();
    if (!get) return aErrMode;
    if (stream->pushCount > 0) return sNextByte(stream, byte);
    return get(byte, stream->procRef);
}

aErr aStream_Destroy(aStream** place) {
    if (!place) return aErrParam;
    aStream* s = *place;
    *place = nullptr;
    if (!stream::isLive(s)) return aErrParam;
    aErr err = aErrNone;
    if (s->deleteProc) err = s->deleteProc(s->procRef);
    delete[] s->pushData;
    s->pushData = nullptr;
    s->live = 0;
    delete s;
    return err;
}

aErr aStream_Read(aStream* stream, uint8_t* buffer, size_t count) {
    if (!buffer || !stream::isLive(stream)) return aErrParam;
    if (!stream->getProc) return aErrMode;
    if (count == 0) return aErrNone;
    sScratch scratch(count);
    uint8_t* temp = scratch.data();
    if (!temp) return aErrResource;

    size_t got = 0;
    aErr err = aErrNone;
    while (got < count) {
        err = sNextByte(stream, &temp[got]);
        if (err != aErrNone) break;
        ++got;
    }
    if (err == aErrNone || err == aErrEOF) {
        std::memcpy(buffer, temp, got);
        return err;
    }
    if (err == aErrNotReady) {
        // All or nothing: the bytes go back so the next read starts here again.
        aErr back = stream::unread(stream, temp, got);
        return back == aErrNone ? aErrNotReady : back;
    }
    return err;
}

aErr aStream_Write(aStream* stream, const uint8_t* data, size_t count) {
    if (!data || !stream::isLive(stream)) return aErrParam;
    if (count == 0) return aErrNone;
    if (stream->writeProc && count >= 2) return stream->writeProc(data, count, stream->procRef);
    if (!stream->writeProc && !stream->putProc) return aErrMode;
    for (size_t i = 0; i < count; ++i) {
        aErr err = sPutByte(stream, &data[i]);
        if (err != aErrNone) return err;
    }
    return aErrNone;
}

aErr aStream_Flush(aStream* source, aStream* destination) {
    if (!stream::isLive(source) || !stream::isLive(destination)) return aErrParam;
    // A pipe flushed into itself would never run dry.
    if (source == destination) return aErrParam;
    if (!source->getProc || !destination->putProc) return aErrMode;
    for (;;) {
        uint8_t byte;
        aErr err = sNextByte(source, &byte);
        if (err == aErrEOF) return aErrNone;
        if (err != aErrNone) return err;
        err = destination->putProc(&byte, destination->procRef);
        if (err != aErrNone) {
            // The byte the destination refused stays the source's next byte.
            aErr back = stream::unread(source, &byte, 1);
            return back == aErrNone ? err : back;
        }
    }
}

aErr aStream_ReadRecord(aStream* stream, uint8_t* buffer, size_t* length, size_t size, const uint8_t* terminator,
                        size_t terminatorLength) {
    if (!buffer || !terminator || terminatorLength == 0 || !stream::isLive(stream)) return aErrParam;
    if (!stream->getProc) return aErrMode;
    // A buffer that holds nothing cannot take a record; nothing is consumed.
    if (size == 0) return aErrParam;
    if (size > SIZE_MAX - terminatorLength || terminatorLength > SIZE_MAX / sizeof(size_t)) return aErrResource;

    // temp holds the bytes consumed so far: the stored ones followed by the
    // partial terminator match (at most terminatorLength - 1 bytes).
    sScratch tempArea(size + terminatorLength);
    sScratch borderArea(terminatorLength * sizeof(size_t));
    uint8_t* temp = tempArea.data();
    size_t* border = reinterpret_cast<size_t*>(borderArea.data());
    if (!temp || !border) return aErrResource;

    // border[i]: length of the longest proper prefix of the terminator that
    // is also a suffix of its first i + 1 bytes, so a broken match falls back
    // to the longest match still alive instead of starting over.
    border[0] = 0;
    for (size_t i = 1, k = 0; i < terminatorLength; ++i) {
        while (k > 0 && terminator[i] != terminator[k]) k = border[k - 1];
        if (terminator[i] == terminator[k]) ++k;
        border[i] = k;
    }

    size_t n = 0;       // bytes consumed by this call
    size_t matched = 0; // bytes of the terminator matched at the end of temp
    size_t recordLength = 0;
    for (;;) {
        uint8_t byte;
        aErr err = sNextByte(stream, &byte);
        if (err == aErrNotReady) {
            aErr back = stream::unread(stream, temp, n);
            return back == aErrNone ? aErrNotReady : back;
        }
        if (err == aErrEOF) {
            if (n == 0) {
                if (length) *length = 0;
                return aErrEOF;
            }
            // An unfinished match at the end is record data.
            recordLength = n < size ? n : size;
            break;
        }
        if (err != aErrNone) return err;

        while (matched > 0 && byte != terminator[matched]) matched = border[matched - 1];
        if (byte == terminator[matched]) ++matched;
        temp[n++] = byte;
        if (matched == terminatorLength) {
            recordLength = n - terminatorLength;
            n = recordLength; // the terminator is consumed, not stored
            break;
        }
        if (n - matched >= size) {
            // Full: the record is its first size bytes.
            recordLength = size;
            break;
        }
    }
    // Everything consumed past the record (a broken match that overflowed the
    // buffer, an unfinished one at the end) stays readable.
    if (n > recordLength) {
        aErr back = stream::unread(stream, temp + recordLength, n - recordLength);
        if (back != aErrNone) return back;
    }
    std::memcpy(buffer, temp, recordLength);
    if (length) *length = recordLength;
    return aErrNone;
}

aErr aStream_ReadCString(aStream* stream, char* buffer, size_t size) {
    static const uint8_t zero = 0;
    if (!buffer) return aErrParam;
    if (size < 2) {
        // Room for the closing zero at most: the empty text, nothing consumed.
        if (size == 1) buffer[0] = '\0';
        return aErrParam;
    }
    size_t length = 0;
    aErr err = aStream_ReadRecord(stream, reinterpret_cast<uint8_t*>(buffer), &length, size - 1, &zero, 1);
    if (err == aErrNone) buffer[length] = '\0';
    return err;
}

aErr aStream_ReadCStringRecord(aStream* stream, char* buffer, size_t size, const char* terminator) {
    if (!buffer || !terminator || terminator[0] == '\0') return aErrParam;
    if (size < 2) {
        if (size == 1) buffer[0] = '\0';
        return aErrParam;
    }
    size_t length = 0;
    aErr err = aStream_ReadRecord(stream, reinterpret_cast<uint8_t*>(buffer), &length, size - 1,
                                  reinterpret_cast<const uint8_t*>(terminator), std::strlen(terminator));
    if (err == aErrNone) buffer[length] = '\0';
    return err;
}

aErr aStream_WriteRecord(aStream* stream, const uint8_t* data, size_t count, const uint8_t* terminator,
                         size_t terminatorLength) {
    if (!data || !terminator || terminatorLength == 0 || !stream::isLive(stream)) return aErrParam;
    aErr err = aStream_Write(stream, data, count);
    if (err != aErrNone) return err;
    return aStream_Write(stream, terminator, terminatorLength);
}

aErr aStream_WriteCString(aStream* stream, const char* text) {
    if (!text) return aErrParam;
    return aStream_Write(stream, reinterpret_cast<const uint8_t*>(text), std::strlen(text) + 1);
}

aErr aStream_WriteCStringRecord(aStream* stream, const char* text, const char* terminator) {
    if (!text || !terminator) return aErrParam;
    // The terminator goes out with its closing zero.
    return aStream_WriteRecord(stream, reinterpret_cast<const uint8_t*>(text), std::strlen(text),
                               reinterpret_cast<const uint8_t*>(terminator), std::strlen(terminator) + 1);
}
