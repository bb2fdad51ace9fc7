// Finding the modules on one link: the module that owns the link and those
// behind it on its bus (a meter behind a hub).
//
// Nothing on the wire lists a bus, so every even address is asked for its
// serial number at once, on a link of the probe's own, and the answers are
// collected for one short wait: a bus of any size costs that one wait, not a
// wait per silent address. The probe never goes through a sharing server:
// the server forwards one request at a time and waits for each reply
// (seconds per silent address), so a link that another process serves is
// left to that process.
#include <algorithm>
#include <cstring>
#include <set>

#include "cli.h"

namespace cli {

namespace {

constexpr uint8_t kSystemCommand = 3;
constexpr uint8_t kSerialOption = 9;
constexpr uint8_t kModelOption = 8;
constexpr uint8_t kReadFlag = 0x40; // in a request's option byte: read the value
constexpr uint8_t kFromHost = 0x20; // in a request's specifier byte: set in every request from the host
constexpr uint8_t kOptionMask = 0x3F;
constexpr uint8_t kErrorBit = 0x80;      // in a reply's specifier byte: the module answered an error
constexpr uint32_t kLinkUpWaitMs = 2000; // how long a new link may take to come in step
constexpr uint8_t kAddressQuery = 0xAD;  // the link's address query: answered by an empty packet from the link's module
constexpr uint32_t kAddressWaitMs = 1000;
// How long the answers of a whole bus are awaited after the last question. A module answers a read in a few
// milliseconds; the margin is for a loaded host.
constexpr uint32_t kAnswerWaitMs = 250;

struct Asked {
    uint8_t option;              // the option asked of every address
    std::set<uint8_t>* awaiting; // addresses not answered yet; touched by the filter on the caller's thread only
};

// Accepts a reply to the question of ref from an address still awaited.
uint8_t sAnswer(const aPacket* packet, const void* ref) {
    const Asked* asked = static_cast<const Asked*>(ref);
    if (packet->dataSize < 3 || packet->data[0] != kSystemCommand || (packet->data[1] & kOptionMask) != asked->option)
        return 0;
    return asked->awaiting->count(packet->address) ? 1 : 0;
}

// The value of a reply (u8 or u32, big-endian on the wire); false for an error reply.
bool sValue(const aPacket* packet, uint32_t* value) {
    if (packet->data[2] & kErrorBit) return false;
    uint32_t v = 0;
    for (uint8_t i = 3; i < packet->dataSize; ++i) v = (v << 8) | packet->data[i];
    *value = v;
    return true;
}

// Asks option of every address in *awaiting and collects the answers until none is awaited or the wait after
// the last question is over. Answered addresses leave *awaiting; *answers receives (address, value or 0).
void sAskAll(uint32_t linkId, uint8_t option, std::set<uint8_t>* awaiting,
             std::vector<std::pair<uint8_t, uint32_t>>* answers) {
    for (uint8_t address : *awaiting) {
        const uint8_t question[3] = {kSystemCommand, static_cast<uint8_t>(option | kReadFlag), kFromHost};
        aPacket* p = aPacket_CreateWithData(address, sizeof question, question);
        if (!p) continue;
        aLink_PutPacket(linkId, p);
        aPacket_Destroy(&p);
    }
    const Asked asked{option, awaiting};
    const uint32_t until = aTime_GetMSTicks() + kAnswerWaitMs;
    while (!awaiting->empty()) {
        const uint32_t now = aTime_GetMSTicks();
        if (static_cast<int32_t>(until - now) <= 0) break;
        aPacket* reply = aLink_AwaitFirst(linkId, sAnswer, &asked, until - now);
        if (!reply) break;
        uint32_t value = 0;
        if (!sValue(reply, &value)) value = 0;
        answers->emplace_back(reply->address, value);
        awaiting->erase(reply->address);
        aPacket_Destroy(&reply);
    }
}

uint8_t sEmpty(const aPacket* packet, const void*) {
    return packet->dataSize == 0 && (packet->address & 1) == 0 ? 1 : 0;
}

// The address of the link's own module; 0 when the link did not say.
uint8_t sOwnAddress(uint32_t linkId) {
    aPacket query;
    std::memset(&query, 0, sizeof query);
    query.check = aPACKET_CHECK;
    query.address = kAddressQuery;
    if (aLink_PutPacket(linkId, &query) != aErrNone) return 0;
    aPacket* answer = aLink_AwaitFirst(linkId, sEmpty, nullptr, kAddressWaitMs);
    if (!answer) return 0;
    uint8_t address = answer->address;
    aPacket_Destroy(&answer);
    return address;
}

uint32_t sOpenLink(const linkSpec& spec) {
    switch (spec.type) {
        case kLinkTypeUSB: return aLink_CreateUSB(spec.serialNumber);
        case kLinkTypeTCPIP:
            return aLink_CreateTCPIP(spec.serialNumber, spec.t.ip.ipAddress, static_cast<uint16_t>(spec.t.ip.ipPort));
        case kLinkTypeSerial: {
            char port[aLINKSPEC_PORTNAME_SIZE + 1] = {};
            std::memcpy(port, spec.t.serial.portName, aLINKSPEC_PORTNAME_SIZE);
            return aLink_CreateSerial(spec.serialNumber, port, spec.t.serial.baudRate);
        }
        default: return 0;
    }
}

} // namespace

aErr findOnBus(const linkSpec& spec, std::vector<BusModule>* modules) {
    if (!modules) return aErrParam;
    modules->clear();
    if (spec.type != kLinkTypeUSB && spec.type != kLinkTypeTCPIP && spec.type != kLinkTypeSerial) return aErrMode;
    uint32_t id = sOpenLink(spec);
    if (id == 0) return aErrConnection;
    const uint32_t until = aTime_GetMSTicks() + kLinkUpWaitMs;
    while (aLink_GetStatus(id) != kLinkStatusRunning && static_cast<int32_t>(until - aTime_GetMSTicks()) > 0)
        aTime_MSSleep(5);
    if (aLink_GetStatus(id) != kLinkStatusRunning) {
        aLink_Destroy(&id);
        return aErrConnection;
    }
    const uint8_t own = sOwnAddress(id);
    std::set<uint8_t> awaiting;
    for (unsigned a = 2; a <= 254; a += 2) awaiting.insert(static_cast<uint8_t>(a));
    std::vector<std::pair<uint8_t, uint32_t>> serials;
    sAskAll(id, kSerialOption, &awaiting, &serials);
    std::set<uint8_t> present;
    for (const auto& [address, serial] : serials) present.insert(address);
    std::vector<std::pair<uint8_t, uint32_t>> models;
    if (!present.empty()) sAskAll(id, kModelOption, &present, &models);
    aLink_Destroy(&id);
    for (const auto& [address, serial] : serials) {
        BusModule m;
        m.address = address;
        m.serial = serial;
        m.own = address == own;
        for (const auto& [a, model] : models)
            if (a == address) m.model = static_cast<uint8_t>(model);
        modules->push_back(m);
    }
    std::sort(modules->begin(), modules->end(),
              [](const BusModule& a, const BusModule& b) { return a.address < b.address; });
    return modules->empty() ? aErrNotFound : aErrNone;
}

} // namespace cli
