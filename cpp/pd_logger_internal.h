// The part of the power-delivery channel logger that the link's dispatch
// thread runs: the record ring and the reassembly of logged messages. Tests
// feed it packets directly.
//
// Ownership: a PdLogState is shared (std::shared_ptr) by the logger and by
// the two stream callbacks it registers, so a delivery still queued when the
// logger goes away writes into a state that is still alive and then frees it.
#ifndef ORVEX_CPP_PD_LOGGER_INTERNAL_H
#define ORVEX_CPP_PD_LOGGER_INTERNAL_H

#include <atomic>
#include <cstdint>
#include <vector>

#include "PDChannelLogger.h"
#include "aPacket.h"

namespace orvex::cpp {

// Module side of the logger: entity 36, option 45 switches recording, 46 carries messages, 47 samples.
constexpr uint8_t kPdCommand = 36;
constexpr uint8_t kPdOptionEnable = 45;
constexpr uint8_t kPdOptionMessages = 46;
constexpr uint8_t kPdOptionSamples = 47;
// A first chunk holds 3 UEI bytes, the 11 header bytes, at least 6 entry bytes and the sequence byte.
constexpr uint8_t kPdFirstChunkMin = 21;
constexpr uint8_t kPdFormat = 4;

struct PdLogState {
    using Record = Vantrel::Orvex::Utilities::OX_PD_Packet;

    explicit PdLogState(uint16_t bufferLength);

    // Dispatch thread: copies the record into the slot after writeSlot, then publishes it; false (and counted)
    // when the ring is full.
    bool put(const Record& record);
    // Application thread: moves the oldest record out; false when the ring is empty.
    bool take(Record& record);

    // The stream callbacks (ref is a PdLogState). The message handler reassembles option-46 chunks and answers
    // aErrNone; the sample handler answers the decode error, aErrMemory when the ring was full, else aErrNone.
    static uint8_t messageHandler(const aPacket* packet, void* ref);
    static uint8_t sampleHandler(const aPacket* packet, void* ref);

    const uint16_t bufferLength;        // fixed at construction
    std::vector<Record> ring;           // bufferLength slots; a slot is written only by put, read only by take
    std::atomic<uint16_t> writeSlot{0}; // written by put only
    std::atomic<uint16_t> readSlot{0};  // written by take only
    Record current;                     // dispatch thread only: the entry being reassembled
    bool inProgress = false;            // dispatch thread only: a multi-chunk entry has begun
    bool headerValid = false;           // dispatch thread only: current holds the header of a good first chunk
    std::atomic<uint64_t> dropped{0};   // bumped by put (ring full); read by anyone
    std::atomic<uint64_t> discarded{0}; // bumped by the message handler (malformed entries); read by anyone

  private:
    void reset();
    void discard();
    bool startEntry(const aPacket* packet); // header of a chunk numbered 0; false when it fails its check
    void append(const aPacket* packet, uint8_t start);
    void finish();
};

} // namespace orvex::cpp

#endif
