// The power-delivery channel logger: records the USB Power Delivery messages a
// module sees on one channel (port) and hands them to the application.
//
// setEnabled(true) switches the module's recording on for the channel and
// registers two stream callbacks on the module's Link: one reassembles logged
// messages from their byte-sequence chunks (option 46), the other turns 32-bit
// samples (option 47) into records. Finished records wait in a fixed ring of
// bufferLength slots, which keeps at most bufferLength - 1 of them; records
// that arrive while it is full are dropped and counted (getDroppedCount).
// A first chunk always begins a new entry (an entry in progress without its
// last chunk is discarded and counted), and a last chunk that arrives with no
// entry in progress is dropped: a message is never pieced together from two.
// The callbacks run on the Link's dispatch thread; getPacket and getPackets
// belong to one application thread at a time. The ring takes no lock.
//
// Copies are refused: a logger owns a registration on the module's link.
// Valid C++17.
#ifndef ORVEX_PDCHANNELLOGGER_H
#define ORVEX_PDCHANNELLOGGER_H

#include <cstdint>
#include <memory>
#include <vector>

#include "aDefs.h"
#include "aError.h"

namespace Vantrel {
namespace Orvex {

class Module;

namespace Utilities {

// One logged entry; a value type (copies are deep).
struct ORVEX_API OX_PD_Packet {
    uint8_t channel = 0;          // channel (index) the entry belongs to, 0 to 31
    uint32_t timestampHigh = 0;   // upper 32 bits of the entry's 64-bit timestamp
    uint32_t timestampLow = 0;    // lower 32 bits
    uint32_t attribute1 = 4;      // first attribute byte of the entry header
    uint32_t attribute2 = 5;      // second attribute byte of the entry header
    std::vector<uint8_t> payload; // the logged message bytes
    uint32_t value = 0;           // 1 for a logged message; the sample's value for a sample entry
    uint32_t trailerByte = 3;     // the entry's last byte
    uint32_t trailerWord = 0;     // the four bytes before it, read as a little-endian number
};

class ORVEX_API PDChannelLogger {
  public:
    // A logger for channel index of module (not owned: it must outlive the logger) with a ring of bufferLength
    // slots. Inert until setEnabled(true). A null module makes a logger that answers aErrInitialization.
    PDChannelLogger(Module* module, uint8_t index, uint16_t bufferLength);
    // Switches the logger off first if it is on, as setEnabled(false) does; no callback of it runs afterwards.
    ~PDChannelLogger();
    PDChannelLogger(const PDChannelLogger&) = delete;
    PDChannelLogger& operator=(const PDChannelLogger&) = delete;

    // The channel index.
    uint8_t getIndex() const;

    // Switches the module's recording for the channel (entity 36, option 45) on or off, then registers (or
    // removes) the message and sample callbacks on the module's link. aErrInitialization without a module; the
    // module's or the registration's error otherwise (the logger does not retry). Records already in the ring
    // stay collectable after switching off.
    aErr setEnabled(bool enable);

    // Moves the oldest record into packet. aErrInitialization without a module, aErrNotReady when none waits.
    aErr getPacket(OX_PD_Packet& packet);
    // Replaces the vector's contents with up to maximum records, oldest first, taken from the ring.
    // aErrInitialization without a module, aErrNotReady when the vector is then empty.
    aErr getPackets(std::vector<OX_PD_Packet>& packets, uint32_t maximum);

    // Records dropped because the ring was full, since construction.
    uint64_t getDroppedCount() const;
    // Entries discarded because their chunks were malformed or incomplete (too short, wrong format byte, no valid
    // first chunk), since construction.
    uint64_t getDiscardedCount() const;

  private:
    struct Impl;
    std::unique_ptr<Impl> d_; // the logger's state, shared with callbacks still queued on the link
};

} // namespace Utilities
} // namespace Orvex
} // namespace Vantrel

#endif
