// Arbitrary bytes through the record readers. Layout of an input:
//   byte 0: reader (0 record, 1 text, 2 text record) and source (bit 2: pipe fed in pieces)
//   byte 1: buffer size, byte 2: terminator length (1..8), then the terminator,
//   then the stream's bytes.
// Each buffer is allocated to exactly its size so a write past it is caught.
// For the byte-record reader the records are joined back and must give the
// input again: no byte is lost, doubled or reordered, also across the
// not-ready hand-backs of a pipe that is fed a little at a time.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "aStream.h"

namespace {

void sCheck(bool ok) {
    if (!ok) std::abort();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 3) return 0;
    const int reader = data[0] % 3;
    const bool piped = (data[0] & 4) != 0;
    const size_t bufferSize = data[1] % 40;
    size_t termLen = data[2] % 8 + 1;
    if (size < 3 + termLen) return 0;
    std::string term(reinterpret_cast<const char*>(data + 3), termLen);
    const uint8_t* body = data + 3 + termLen;
    const size_t bodyLen = size - 3 - termLen;
    if (reader == 2) {
        // The text forms take the terminator up to its first zero.
        term.resize(std::strlen(term.c_str()));
        if (term.empty()) term = "\n";
    } else if (reader == 1) {
        term.assign(1, '\0');
    }
    const uint8_t* termBytes = reinterpret_cast<const uint8_t*>(term.data());

    std::unique_ptr<uint8_t[]> copy(new uint8_t[bodyLen + 1]);
    if (bodyLen) std::memcpy(copy.get(), body, bodyLen);
    aStream* stream = nullptr;
    size_t fed = 0;
    if (piped) {
        sCheck(aStream_CreatePipe(&stream) == aErrNone);
    } else {
        sCheck(aStream_CreateMemory(copy.get(), bodyLen, &stream) == aErrNone);
        fed = bodyLen;
    }

    std::unique_ptr<uint8_t[]> buffer(new uint8_t[bufferSize ? bufferSize : 1]);
    std::string rebuilt;
    bool lastWasShort = false; // the last record read ended at a terminator or the end
    for (size_t calls = 0; calls < 4 * size + 16; ++calls) {
        aErr err;
        size_t len = 0;
        if (reader == 0) {
            err = aStream_ReadRecord(stream, buffer.get(), &len, bufferSize, termBytes, term.size());
        } else {
            char* text = reinterpret_cast<char*>(buffer.get());
            err = reader == 1 ? aStream_ReadCString(stream, text, bufferSize)
                              : aStream_ReadCStringRecord(stream, text, bufferSize, term.c_str());
            if (err == aErrNone) {
                len = std::strlen(text); // a zero byte lies inside the buffer
                sCheck(len < bufferSize);
            }
        }
        if (err == aErrParam) {
            sCheck(reader == 0 ? bufferSize == 0 : bufferSize < 2);
            break;
        }
        if (err == aErrNotReady) {
            sCheck(piped);
            if (fed == bodyLen) break;
            // Feed a few more bytes and try again from the same place.
            size_t n = std::min<size_t>(bodyLen - fed, size_t(body[fed] % 5) + 1);
            sCheck(aStream_Write(stream, body + fed, n) == aErrNone);
            fed += n;
            continue;
        }
        if (err == aErrEOF) {
            sCheck(!piped && len == 0);
            break;
        }
        sCheck(err == aErrNone);
        sCheck(len <= bufferSize);
        if (reader == 0) {
            if (lastWasShort) rebuilt += term;
            rebuilt.append(reinterpret_cast<char*>(buffer.get()), len);
            lastWasShort = len < bufferSize;
        }
    }

    if (reader == 0 && bufferSize > 0) {
        const std::string input(reinterpret_cast<const char*>(body), fed);
        if (piped) {
            // A pipe never ends, so a short record always met its terminator;
            // what the reader still holds follows.
            if (lastWasShort) rebuilt += term;
            uint8_t b;
            while (aStream_Read(stream, &b, 1) == aErrNone) rebuilt += char(b);
            sCheck(rebuilt == input);
        } else {
            // The last short record may or may not have had its terminator.
            sCheck(rebuilt == input || (lastWasShort && rebuilt + term == input));
        }
    }
    aStream_Destroy(&stream);
    return 0;
}
