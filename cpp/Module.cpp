// The Module class: connecting (with address adoption), the accessors, and
// the module questions of the module information command (73) and the echo
// command (23).
#include "Module.h"

#include <cstring>
#include <new>

#include "aTime.h"
#include "common/core/protocol.h"
#include "cpp/cpp_internal.h"

using Vantrel::Orvex::Link;
using Vantrel::Orvex::Module;
using namespace orvex;

namespace {

// These two bound the address polling after a connect: a link that keeps answering aErrNotReady
// costs four calls and four sleeps of 5 ms, so at least 20 ms.
constexpr int kAddressTries = 4;
constexpr uint32_t kAddressRetryMs = 5;

} // namespace

// The Module's private record. Written by the Module's own operations only; the application serialises
// connects and address changes against requests of its entities.
struct Module::State {
    std::unique_ptr<Link> link; // made by the constructor with the name "Link"; null when it could not be made
    uint8_t address = 0;        // address used for every request
    bool networkingMode = true; // adopt the address reported by the link after connecting
    uint8_t model = 0;          // model that discovery must match (0: any)
};

Module::Module(uint8_t address, uint8_t model) : Module(address, true, model) {}

// A constructor cannot return an error, so a failed allocation leaves d or d->link null. Methods
// that need the link therefore test getLink() first and turn null into an error code or a fault
// status.
Module::Module(uint8_t address, bool networkingMode, uint8_t model) {
    d.reset(new (std::nothrow) State);
    if (!d) return;
    d->address = address;
    d->networkingMode = networkingMode;
    d->model = model;
    d->link.reset(new (std::nothrow) Link("Link"));
}

Module::~Module() = default;

// ---- connecting ----------------------------------------------------------------------

aErr Module::connect(linkType type, uint32_t serialNumber) {
    // Zero is refused only on this path; discoverAndConnect hands a zero serial number on to the
    // link.
    if (serialNumber == 0) return aErrParam;
    return discoverAndConnect(type, serialNumber);
}

aErr Module::discoverAndConnect(linkType type, uint32_t serialNumber) {
    Link* link = getLink();
    if (!link) return aErrInitialization;
    const aErr err = link->discoverAndConnect(type, serialNumber, d->model);
    return err == aErrNone ? autoNetwork() : err;
}

aErr Module::connectFromSpec(linkSpec spec) {
    Link* link = getLink();
    if (!link) return aErrInitialization;
    if (link->isConnected()) return aErrBusy;
    aErr err = link->setLinkSpecifier(spec);
    if (err == aErrNone) err = link->connect();
    return err == aErrNone ? autoNetwork() : err;
}

namespace {

// A dotted IPv4 address ("192.0.2.10") in network byte order, as a specifier keeps it; false for other text.
bool sDottedAddress(const char* text, uint32_t* networkOrder) {
    uint8_t bytes[4];
    const char* p = text;
    for (int i = 0; i < 4; ++i) {
        unsigned value = 0, digits = 0;
        while (*p >= '0' && *p <= '9' && digits < 4) {
            value = value * 10 + unsigned(*p++ - '0');
            ++digits;
        }
        if (digits == 0 || digits > 3 || value > 255) return false;
        bytes[i] = uint8_t(value);
        if (i < 3 && *p++ != '.') return false;
    }
    if (*p != '\0') return false;
    std::memcpy(networkOrder, bytes, 4);
    return true;
}

} // namespace

aErr Module::connectTCP(const char* host, uint16_t port) {
    if (!host || port == 0) return aErrParam;
    if (std::strcmp(host, "localhost") == 0) host = "127.0.0.1";
    linkSpec spec;
    std::memset(&spec, 0, sizeof spec);
    spec.type = kLinkTypeTCPIP;
    if (!sDottedAddress(host, &spec.t.ip.ipAddress)) return aErrParam;
    spec.t.ip.ipPort = port;
    return connectFromSpec(spec);
}

aErr Module::reconnect() {
    Link* link = getLink();
    if (!link) return aErrInitialization;
    const aErr err = link->connect();
    return err == aErrNone ? autoNetwork() : err;
}

aErr Module::connectThroughLinkModule(Module* other) {
    Link* link = getLink();
    if (!link) return aErrInitialization;
    // An already connected Module reports success at once, without looking at other or checking
    // which link it uses.
    if (link->isConnected()) return aErrNone;
    Link* otherLink = other ? other->getLink() : nullptr;
    if (!otherLink) return aErrInitialization;
    linkSpec spec;
    aErr err = otherLink->getLinkSpecifier(&spec);
    if (err != aErrNone) return err;
    aEtherConfig config;
    err = otherLink->getConfig(&config);
    // The configuration is copied before opening, because it may change only while this link is
    // not running and the opening reads it.
    if (err == aErrNone) err = link->setConfig(config);
    if (err != aErrNone) return err;
    // Through the other Link's sharing server when it runs one; a Link that is itself a client of a server
    // (no server of its own, port 0) is reached with its own client specifier.
    if (config.sharingEnabled && config.serverPort != 0) {
        spec.type = kLinkTypeClient;
        spec.t.ip.ipAddress = config.interfaceAddress;
        spec.t.ip.ipPort = config.serverPort;
    }
    err = link->setLinkSpecifier(spec);
    if (err == aErrNone) err = link->connectThroughLinkModule(*otherLink);
    if (err != aErrNone) return err;
    // With adoption left on, a later reconnect would replace this Module's address with the one
    // the link reports. The mode is cleared only after success, so a failed attempt leaves it as
    // it was.
    d->networkingMode = false;
    return aErrNone;
}

aErr Module::disconnect() {
    Link* link = getLink();
    return link ? link->disconnect() : aErrInitialization;
}

bool Module::isConnected() const {
    const Link* link = getLink();
    return link && link->isConnected();
}

linkStatus Module::getStatus() const {
    const Link* link = getLink();
    return link ? link->getStatus() : linkStatus(kLinkStatusFault);
}

aErr Module::autoNetwork() {
    Link* link = getLink();
    if (!link || !d->networkingMode) return aErrNone;
    uint8_t address = 0;
    aErr err = aErrNotReady;
    for (int i = 0; i < kAddressTries; ++i) {
        err = link->getModuleAddress(&address);
        if (err == aErrNone) break;
        aTime_MSSleep(kAddressRetryMs);
        if (err != aErrNotReady) break;
    }
    if (err == aErrNone && address != 0 && address != d->address) d->address = address;
    return err;
}

// ---- accessors -------------------------------------------------------------------------

Link* Module::getLink() const {
    // The State keeps ownership of the Link, so callers must not delete the pointer.
    return d ? d->link.get() : nullptr;
}

uint8_t Module::getModuleAddress() const {
    return d ? d->address : 0;
}

// Changes only the local record and sends nothing to the module. While networking mode is on, the
// next successful connect may overwrite it.
void Module::setModuleAddress(uint8_t address) {
    if (d) d->address = address;
}

void Module::setNetworkingMode(bool networkingMode) {
    if (d) d->networkingMode = networkingMode;
}

aErr Module::getConfig(aEtherConfig* config) const {
    const Link* link = getLink();
    if (!link) return aErrNotReady;
    return link->getConfig(config);
}

aErr Module::setConfig(aEtherConfig config) {
    Link* link = getLink();
    return link ? link->setConfig(config) : aErrNotReady;
}

aErr Module::getLinkSpecifier(linkSpec* spec) const {
    const Link* link = getLink();
    return link ? link->getLinkSpecifier(spec) : aErrNotReady;
}

aErr Module::enablePacketLog(const char* path) {
    Link* link = getLink();
    return link ? link->enablePacketLog(path) : aErrConfiguration;
}

aErr Module::disablePacketLog() {
    Link* link = getLink();
    return link ? link->disablePacketLog() : aErrConfiguration;
}

// ---- module questions --------------------------------------------------------------------

namespace {

// Sends 73 followed by the question bytes and awaits the reply that starts with 73 (and the question byte
// too when matchQuestion is set); the reply's data through reply and *length.
aErr sAsk(Link* link, uint8_t address, const uint8_t* question, uint8_t questionLength, bool matchQuestion,
          uint8_t* reply, uint8_t* length) {
    if (!link || !link->isConnected()) return aErrConnection;
    const aErr err = link->sendPacket(address, core::kCmdModuleInfo, questionLength, question);
    if (err != aErrNone) return err;
    const uint8_t match[2] = {core::kCmdModuleInfo, question[0]};
    *length = matchQuestion ? 2 : 1;
    return link->receivePacket(address, match, length, reply);
}

// The questions 4, 5 and 6: a reply of exactly 73, question, the request bytes, then the answer byte.
aErr sAskCount(Link* link, uint8_t address, const uint8_t* question, uint8_t questionLength, uint8_t* answer) {
    uint8_t reply[aMAX_PACKET_DATA];
    uint8_t length = 0;
    const aErr err = sAsk(link, address, question, questionLength, false, reply, &length);
    if (err != aErrNone) return err;
    // For classQuantity(5) the question is {4, 5} and a good reply is {73, 4, 5, n}, so length is
    // 2 + 2 = 4 and the answer is reply[3]. Since only 73 was matched, a reply to another question
    // also ends the wait and is refused here.
    if (length != questionLength + 2 || std::memcmp(reply + 1, question, questionLength) != 0) return aErrUnknown;
    *answer = reply[length - 1];
    return aErrNone;
}

} // namespace

aErr Module::classQuantity(uint8_t cmd, uint8_t* count) {
    if (!count) return aErrParam;
    *count = 0;
    const uint8_t question[2] = {core::kInfoClassQuantity, cmd};
    return sAskCount(getLink(), getModuleAddress(), question, sizeof question, count);
}

aErr Module::subClassQuantity(uint8_t cmd, uint8_t index, uint8_t* count) {
    if (!count) return aErrParam;
    *count = 0;
    const uint8_t question[3] = {core::kInfoSubClassQuantity, cmd, index};
    return sAskCount(getLink(), getModuleAddress(), question, sizeof question, count);
}

aErr Module::entityGroup(uint8_t cmd, uint8_t index, uint8_t* group) {
    if (!group) return aErrParam;
    *group = 0;
    const uint8_t question[3] = {core::kInfoEntityGroup, cmd, index};
    return sAskCount(getLink(), getModuleAddress(), question, sizeof question, group);
}

aErr Module::hasUEI(uint8_t cmd, uint8_t option, uint8_t index, uint8_t flags) {
    if ((flags & core::kUeiOptionMask) != 0 || (flags & core::kUeiOptionFlags) == core::kUeiOptionFlags)
        return aErrParam;
    const uint8_t question[5] = {core::kInfoHasUei, cmd, option, index, flags};
    uint8_t reply[aMAX_PACKET_DATA];
    uint8_t length = 0;
    const aErr err = sAsk(getLink(), getModuleAddress(), question, sizeof question, false, reply, &length);
    if (err != aErrNone) return err;
    if (length != 6 || std::memcmp(reply + 1, question, 4) != 0) return aErrUnknown;
    return aErr(reply[5]);
}

aErr Module::getBuild(uint32_t* build) {
    if (!build) return aErrParam;
    Link* link = getLink();
    if (!link) return aErrInitialization;
    const uint8_t question[1] = {core::kInfoBuild};
    uint8_t reply[aMAX_PACKET_DATA];
    uint8_t length = 0;
    const aErr err = sAsk(link, getModuleAddress(), question, sizeof question, true, reply, &length);
    if (err != aErrNone) return err;
    if (length != 6) return aErrSize;
    *build = uint32_t(reply[2]) << 24 | uint32_t(reply[3]) << 16 | uint32_t(reply[4]) << 8 | reply[5];
    return aErrNone;
}

aErr Module::debug(const uint8_t* data, uint8_t length) {
    Link* link = getLink();
    if (!link || !link->isConnected()) return aErrConnection;
    if (length > aMAX_PACKET_DATA - 1 || (length && !data)) return aErrParam;
    aErr err = link->sendPacket(getModuleAddress(), core::kCmdEcho, length, data);
    if (err != aErrNone) return err;
    const uint8_t match[1] = {core::kCmdEcho};
    uint8_t reply[aMAX_PACKET_DATA];
    uint8_t got = 1;
    err = link->receivePacket(getModuleAddress(), match, &got, reply);
    if (err != aErrNone) return err;
    if (got != length + 1 || (length && std::memcmp(reply + 1, data, length) != 0)) return aErrIO;
    return aErrNone;
}
