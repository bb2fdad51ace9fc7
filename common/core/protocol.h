// The command protocol's numbers, each written here once: the command codes
// that are not entity classes of the catalogue (or that layers below the
// catalogue need), the UEI packet layout's flags and masks, and the sub-codes
// of the stream, entity-store, slot, factory and module-information commands.
// The entity classes' own command and option codes live in the catalogue's
// tables (cpp/catalogue/*.def); where a code is in both, cpp/EntityClasses.cpp
// checks at compile time that they agree.
//
// What modules expect on the wire: change nothing here without the module's
// side changing too. The simulator (sim/) spells these numbers on its own on
// purpose and never includes this header.
//
// Constants only: no state, nothing to guard.
#ifndef ORVEX_COMMON_CORE_PROTOCOL_H
#define ORVEX_COMMON_CORE_PROTOCOL_H

#include <cstddef>
#include <cstdint>

namespace orvex::core {

// ---- command codes (data byte 0) ----------------------------------------------------------------

constexpr uint8_t kCmdSystem = 3;       // the module as a whole (SystemClass)
constexpr uint8_t kCmdSlot = 4;         // store slots: open, read, write, close, size, capacity
constexpr uint8_t kCmdI2C = 8;          // I2C transfers, raw packets (I2CClass)
constexpr uint8_t kCmdEcho = 23;        // echo: the module answers the bytes it was sent
constexpr uint8_t kCmdModuleInfo = 73;  // module information questions
constexpr uint8_t kCmdEntityStore = 92; // save, reset or load one entity's settings
constexpr uint8_t kCmdStream = 93;      // value streaming: start, stop, ask
constexpr uint8_t kCmdFactory = 94;     // factory data blocks (FactoryClass)

// Commands whose packets carry no UEI payload; of these, slots, I2C, echo, module information and factory
// data have layouts of their own (below and in their callers).
constexpr uint8_t kNonUeiCommands[] = {0,           1,  2,   kCmdSlot, kCmdI2C, 9, kCmdEcho, 24, kCmdModuleInfo,
                                       kCmdFactory, 95, 173, 175};

// The option of the system command that reads the module's model.
constexpr uint8_t kSystemOptionModel = 8;

// ---- the UEI packet layout --------------------------------------------------------------------
// Data byte 0 the command, 1 the option byte, 2 the specifier byte, then the value, subindex or chunk.

// Option byte: the option code in bits 0-5, flags in bits 6 and 7.
constexpr uint8_t kUeiOptionMask = 0x3F;
constexpr uint8_t kUeiOptionFlags = 0xC0;
constexpr uint8_t kUeiOptionRead = 0x40;       // request to read a value
constexpr uint8_t kUeiOptionWrite = 0x80;      // request to write a value or perform an action
constexpr uint8_t kUeiOptionWriteReply = 0xC0; // reply to a write request (a read reply has no flags)

// Specifier byte: the entity index in bits 0-4, flags in bits 5-7.
constexpr uint8_t kUeiIndexMask = 0x1F;
constexpr uint8_t kUeiSpecifierHost = 0x20;   // set in every request from the host
constexpr uint8_t kUeiSpecifierStream = 0x40; // a value the module streams unasked
constexpr uint8_t kUeiSpecifierError = 0x80;  // an error reply: data byte 3 is the module's error code

// Data lengths of the single-value kinds (no value, 8-, 16-, 32-bit value); a subindex adds one byte.
constexpr uint8_t kUeiLengthVoid = 3;
constexpr uint8_t kUeiLength8 = 4;
constexpr uint8_t kUeiLength16 = 5;
constexpr uint8_t kUeiLength32 = 7;

// Byte-sequence chunks: up to 24 payload bytes, then the sequence byte (bit 7 "more follows", bits 0-6 the
// chunk's number modulo 128).
constexpr size_t kUeiChunkPayload = 24;
constexpr uint8_t kUeiChunkMore = 0x80;
constexpr uint8_t kUeiChunkNumberMask = 0x7F;

// ---- stream command (93) ------------------------------------------------------------------------
// A write of option 1 starts, of option 2 stops the streams the 32-bit value names; a read of option 1 asks
// whether the module streams.
constexpr uint8_t kStreamOptionEnable = 1;
constexpr uint8_t kStreamOptionDisable = 2;

// ---- entity store command (92) ----------------------------------------------------------------
// Options of a write whose 32-bit value names the entity as command * 256 + index; always index 0.
constexpr uint8_t kEntityStoreSave = 0;
constexpr uint8_t kEntityStoreReset = 1; // to factory defaults
constexpr uint8_t kEntityStoreLoad = 2;

// ---- slot command (4) ---------------------------------------------------------------------------
// Data byte 1 is the operation; a reply sets bit 7 of it for an error.
constexpr uint8_t kSlotCapacity = 1;
constexpr uint8_t kSlotSize = 2;
constexpr uint8_t kSlotOpenRead = 3;
constexpr uint8_t kSlotOpenWrite = 4;
constexpr uint8_t kSlotRead = 6;
constexpr uint8_t kSlotWrite = 7;
constexpr uint8_t kSlotClose = 8;
constexpr uint8_t kSlotError = 0x80;
constexpr uint8_t kSlotFailedHandle = 255; // the handle of an open that failed
constexpr size_t kSlotChunk = 25;          // data bytes of one read or write chunk

// ---- factory command (94) -------------------------------------------------------------------------
// Data byte 1: the factory code in bits 0-3 and flags; a reply sets 0x80 for an error.
constexpr uint8_t kFactoryCodeMask = 0x0F;
constexpr uint8_t kFactoryWrite = 0x10;
constexpr uint8_t kFactoryEnd = 0x20;
constexpr uint8_t kFactoryFirst = 0x40; // first packet of a transfer
constexpr uint8_t kFactoryError = 0x80;
constexpr size_t kFactoryChunk = 26; // data bytes of one read reply or write request

// ---- module information command (73) ---------------------------------------------------------------
// Data byte 1 is the question.
constexpr uint8_t kInfoHasUei = 1;
constexpr uint8_t kInfoClassQuantity = 4;
constexpr uint8_t kInfoSubClassQuantity = 5;
constexpr uint8_t kInfoEntityGroup = 6;
constexpr uint8_t kInfoBuild = 255;

} // namespace orvex::core

#endif
