// Vantrel::Orvex::Module: one module as an application sees it. It owns a
// Link, knows the module's address on that link and the model to look for,
// connects by transport and serial number, by specifier or through another
// module's link, and answers module-wide questions (entity counts, UEI
// support, firmware build).
//
// Rules for the whole class:
//   - A Module owns one private record, which owns the Link. Copies and moves
//     are refused: entity objects point at their Module, and a copy would
//     need a second connection of its own. Use connectThroughLinkModule to
//     reach a second module over the same connection.
//   - Every operation answers an aErr (or the value named) and never throws.
//   - With networking mode on, every successful connect asks the link for the
//     module's address and adopts it; a failure of that step is the connect's
//     result although the link stays connected.
//   - Module questions match their replies by the leading data bytes only: on
//     a link shared by several modules, do not ask two of them at once.
//
// Valid C++17. Reached through Orvex.h when compiled as C++.
#ifndef ORVEX_MODULE_H
#define ORVEX_MODULE_H

#include <cstdint>
#include <memory>

#include "Link.h"

namespace Vantrel {
namespace Orvex {

class ORVEX_API Module {
  public:
    // The private record (opaque; defined by the library).
    struct State;

    // A module at address that discovery matches by model (0: any); networking mode on.
    Module(uint8_t address, uint8_t model);
    // The same with networking mode as given.
    Module(uint8_t address, bool networkingMode, uint8_t model);
    // Closes the connection and destroys the Link.
    virtual ~Module();
    Module(const Module&) = delete;
    Module& operator=(const Module&) = delete;
    Module(Module&&) = delete;
    Module& operator=(Module&&) = delete;

    // ---- connecting -------------------------------------------------------------

    // Connects to the module of type with this serial number, found by discovery, then adopts its address.
    // aErrParam for serial number 0, aErrInitialization without a Link, else the connect's or the
    // adoption's error.
    aErr connect(linkType type, uint32_t serialNumber);
    // As connect, but serial number 0 takes the first module of the right model.
    aErr discoverAndConnect(linkType type, uint32_t serialNumber);
    // Stores spec in the Link, connects and adopts the address. aErrInitialization without a Link,
    // aErrBusy when already connected, else the connect's or the adoption's error.
    aErr connectFromSpec(linkSpec spec);
    // Connects to the module at host:port over TCP, as connectFromSpec with a TCP/IP specifier of that address
    // (the serial number left 0): one call for a module whose address is known. host is a dotted IPv4 address or
    // "localhost"; aErrParam for a null or other host, or port 0; else as connectFromSpec.
    aErr connectTCP(const char* host, uint16_t port);
    // Connects again with the stored specifier and adopts the address; aErrInitialization without a Link.
    aErr reconnect();
    // Reaches this module over other's connection (a bus behind another module); keeps this module's
    // address and turns networking mode off. aErrNone with nothing changed when already connected;
    // aErrInitialization when either has no Link or other is null; aErrNotFound when other has no specifier.
    // With sharing on, the specifier stored (getLinkSpecifier, used by reconnect) is a client specifier
    // (type 4) of other's sharing server, its interface address and port. When other's Link runs no server
    // of its own (it is itself a client of one), other's own client specifier is kept instead, since a type
    // 4 specifier with port 0 could never connect again.
    aErr connectThroughLinkModule(Module* other);
    // Closes the connection; aErrInitialization without a Link.
    aErr disconnect();
    // False without a Link, else Link::isConnected.
    bool isConnected() const;
    // 8 without a Link, else Link::getStatus.
    linkStatus getStatus() const;

    // ---- accessors --------------------------------------------------------------

    // The owned Link (null when it could not be made). The Module keeps owning it.
    Link* getLink() const;
    // The address used for every request.
    uint8_t getModuleAddress() const;
    // Sets the address; entities use it from their next request on.
    void setModuleAddress(uint8_t address);
    // Sets networking mode (adopt the link's reported address after connecting).
    void setNetworkingMode(bool networkingMode);
    // Link::getConfig; aErrNotReady without a Link, aErrParam for null.
    aErr getConfig(aEtherConfig* config) const;
    // Link::setConfig; aErrNotReady without a Link.
    aErr setConfig(aEtherConfig config);
    // Link::getLinkSpecifier; aErrNotReady without a Link.
    aErr getLinkSpecifier(linkSpec* spec) const;
    // Link::enablePacketLog; aErrConfiguration without a Link.
    aErr enablePacketLog(const char* path);
    // Link::disablePacketLog; aErrConfiguration without a Link.
    aErr disablePacketLog();

    // ---- module questions (one request and its reply, 1000 ms) ---------------------

    // Number of entities of class cmd, written to *count (0 first). aErrConnection without a connected link,
    // aErrParam for null, aErrUnknown for an unexpected reply, aErrTimeout without one.
    aErr classQuantity(uint8_t cmd, uint8_t* count);
    // Number of sub-entities of entity (cmd, index), written to *count; fails as classQuantity.
    aErr subClassQuantity(uint8_t cmd, uint8_t index, uint8_t* count);
    // Group of entity (cmd, index), written to *group; fails as classQuantity.
    aErr entityGroup(uint8_t cmd, uint8_t index, uint8_t* group);
    // aErrNone when the module supports option of entity (cmd, index) with that access (flags 0, 0x40 read
    // or 0x80 write), else the module's answer. aErrParam for other flags, aErrConnection without a
    // connected link, aErrUnknown for an unexpected reply, aErrTimeout without one.
    aErr hasUEI(uint8_t cmd, uint8_t option, uint8_t index, uint8_t flags);
    // The firmware build number. aErrParam for null, aErrInitialization without a Link, aErrConnection
    // without a connected link, aErrSize for a reply of the wrong length, aErrTimeout without one.
    aErr getBuild(uint32_t* build);
    // Sends length bytes to the module's echo and checks that they come back. aErrConnection without a
    // connected link, aErrParam for more than 27 bytes (or null with a nonzero length), aErrIO when the
    // echo differs, aErrTimeout without one.
    aErr debug(const uint8_t* data, uint8_t length);

  private:
    // Asks the link for the module's address (up to 4 tries) and adopts it when networking mode is on.
    aErr autoNetwork();

    std::unique_ptr<State> d; // the one private record; never shared
};

} // namespace Orvex
} // namespace Vantrel

#endif // ORVEX_MODULE_H
