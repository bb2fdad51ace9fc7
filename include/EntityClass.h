// Vantrel::Orvex::EntityClass: the base of every entity class. An entity is
// bound to one Module, one command (the entity class code) and one index
// (the instance); each typed get or set is one UEI request and its reply.
//
// Rules for the whole class:
//   - An entity holds one owning pointer to its binding record. Copies are
//     deep: a copy gets a binding record of its own, bound to the same module,
//     command and index. The Module is not owned and must outlive the
//     entity's use.
//   - Every operation answers an aErr and never throws. An unbound entity, or
//     one whose module has no Link, answers aErrResource to everything that
//     talks to the module; a module-reported error becomes the result.
//   - A typed get is answered from the Link's stream cache first when the
//     value is being streamed (aErrStreamStale: the cached value had not
//     changed since the last read; the value is delivered all the same).
//   - Only the destructor is virtual; entity classes derive from this one
//     without adding virtual operations.
//   - Calls from several threads are independent exchanges on the shared
//     Link; a reply goes to exactly one caller.
//   - A get, set, action or byte-sequence read never takes the reply to an
//     earlier request as its own. The protocol carries nothing that ties a
//     reply to its request, so: replies of the same entity and option found
//     queued when a request goes out are dropped (unless another request of
//     them is under way); and after a request timed out, its reply is owed
//     for one more wait (1000 ms, 4000 ms for a long byte sequence), and the
//     next request of the same entity and option first lets it arrive and
//     drops it. That request then waits up to that much longer than its own
//     time-out when the owed reply never comes; a reply later still than
//     that can be taken for the next one's.
//
// Valid C++17. Reached through Orvex.h when compiled as C++.
#ifndef ORVEX_ENTITYCLASS_H
#define ORVEX_ENTITYCLASS_H

#include <cstddef>
#include <cstdint>
#include <memory>

#include "Link.h"
#include "Module.h"

namespace Vantrel {
namespace Orvex {

class ORVEX_API EntityClass {
  public:
    // The binding record (opaque; defined by the library).
    struct State;

    // An unbound entity: no module, command 0, index 0.
    EntityClass();
    // A new binding record bound like other's.
    EntityClass(const EntityClass& other);
    // Rebinds this entity like other (this entity keeps its own record).
    EntityClass& operator=(const EntityClass& other);
    virtual ~EntityClass();

    // Binds the entity to module, command and index (0-31).
    void init(Module* module, uint8_t command, uint8_t index);
    // The entity's index.
    uint8_t getIndex() const;

    // ---- typed values (option 0-63, without flags) ----------------------------------
    // Gets write the value only when the result is aErrNone or aErrStreamStale; a null result answers aErrParam,
    // a reply whose value is not of the getter's width (8, 16 or 32 bits) aErrSize.

    aErr getUEI8(uint8_t option, uint8_t* value);
    aErr getUEI8(uint8_t option, uint8_t subindex, uint8_t* value);
    aErr getUEI16(uint8_t option, uint16_t* value);
    aErr getUEI16(uint8_t option, uint8_t subindex, uint16_t* value);
    aErr getUEI32(uint8_t option, uint32_t* value);
    aErr getUEI32(uint8_t option, uint8_t subindex, uint32_t* value);
    aErr setUEI8(uint8_t option, uint8_t value);
    aErr setUEI8(uint8_t option, uint8_t subindex, uint8_t value);
    aErr setUEI16(uint8_t option, uint16_t value);
    aErr setUEI16(uint8_t option, uint8_t subindex, uint16_t value);
    aErr setUEI32(uint8_t option, uint32_t value);
    aErr setUEI32(uint8_t option, uint8_t subindex, uint32_t value);
    // Performs an action that takes no value.
    aErr callUEI(uint8_t option);

    // ---- byte sequences -----------------------------------------------------------

    // Writes length bytes in chunks of 24 and awaits the acknowledgement (4000 ms from 1001 bytes on, else
    // 1000 ms). aErrParam for null data with a nonzero length.
    aErr setUEIBytes(uint8_t option, const uint8_t* data, size_t length);
    // Reads a byte sequence into buffer (at most capacity bytes); *count holds the bytes received when it
    // ends. aErrParam for null pointers or a capacity of 0, aErrMemory when the sequence does not fit (the
    // chunks before stay), aErrTimeout when a chunk does not come within 1000 ms, aErrPacket for a reply
    // that carries no sequence byte.
    aErr getUEIBytes(uint8_t option, uint8_t* buffer, size_t capacity, size_t* count);
    // Turns a byte count into a count of units of unit bytes. aErrParam for null or a unit of 0,
    // aErrMemory (count unchanged) when the count is not a whole number of units.
    static aErr getUEIBytesCheck(size_t* count, size_t unit);
    // Continue flag of a byte-sequence chunk.
    static bool getUEIBytesContinue(const aPacket* packet);
    // Chunk number of a byte-sequence chunk.
    static uint8_t getUEIBytesSequence(const aPacket* packet);
    // Match function of a byte-sequence read: accepts the next chunk (copying its bytes) or an error reply.
    static uint8_t sUEIBytesFilter(const aPacket* packet, uei* record);

    // ---- waiting and draining -------------------------------------------------------

    // Waits for a value the module sends on its own on this entity's option (flags clear) and writes it.
    // The wait is timeoutMs long (0: the standard 1000 ms). aErrParam for null, aErrTimeout when none came,
    // aErrSize for a packet that carries no value (it would otherwise read as 0).
    aErr awaitUEI32Val(uint32_t option, uint32_t* value, uint32_t timeoutMs);
    // Drops queued packets of this entity with exactly this option byte.
    aErr drainUEI(uint8_t option);

    // ---- store ---------------------------------------------------------------------

    // Saves this entity's settings in the module's store (entity store command 92, option 0).
    aErr saveEntityToStore();
    // Resets this entity's settings to the factory defaults (option 1).
    aErr resetEntityToFactoryDefaults();
    // Loads this entity's settings from the module's store (option 2).
    aErr loadEntityFromStore();

    // ---- streaming -------------------------------------------------------------------

    // Registers (enable) or removes a callback for this entity's option with Link::registerStreamCallback.
    aErr registerOptionCallback(uint8_t option, bool enable, Link::streamCallback callback, void* ref);
    // Turns streaming of every option of this entity instance on or off (Link::enableStream).
    aErr setStreamEnabled(uint8_t enable);
    // Link::getStreamStatus for every option of this entity instance.
    aErr getStreamStatus(Link::StreamStatusEntry* entries, size_t maxEntries, size_t* count);

  protected:
    // Raw packets for entity classes whose packets are not UEI packets: Link::sendPacket and
    // Link::receivePacket with the module's address; aErrResource without a link.
    aErr sendPacket(uint8_t command, uint8_t length, const uint8_t* data);
    aErr receivePacket(const uint8_t* match, uint8_t* length, uint8_t* data);

    // The bound module (null when unbound) and its Link (null when none), for entity classes.
    Module* getModule() const;
    Link* getLink() const;

  private:
    std::unique_ptr<State> d; // the one binding record; never shared
};

} // namespace Orvex
} // namespace Vantrel

#endif // ORVEX_ENTITYCLASS_H
