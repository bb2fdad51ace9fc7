// The Link class: construction, configuration, connecting, raw packets and
// the packet log. The UEI exchange is in LinkUEI.cpp, slots and factory data
// in LinkStore.cpp, the transports behind opening in LinkOpen.cpp, discovery
// in LinkDiscovery.cpp, streaming in LinkStream.cpp.
#include <cstdio>
#include <cstring>
#include <new>

#include "aFile.h"
#include "aTime.h"
#include "cpp/cpp_internal.h"
#include "cpp/stream_cache.h"

using Vantrel::Orvex::Link;
using namespace orvex;

namespace {

constexpr uint8_t kAddressQuery = 0xAD; // the engine's address query: an empty packet back from the module
constexpr uint32_t kReceiveWaitMs = 1000;
constexpr int kStartPolls = 200; // connect waits out a starting link for 200 polls 10 ms apart
constexpr uint32_t kStartPollMs = 10;
constexpr uint32_t kLogIdleMs = 5;    // the log writer's pause when nothing is recorded
constexpr uint32_t kLogEntryMax = 64; // longest entry the log writer reads
constexpr uint32_t kLogText = 3;      // entry kinds of the engine's packet log
constexpr uint32_t kLogSent = 1;
const uint8_t kStartMarker[6] = {'S', 'T', 'A', 'R', 'T', 0};

bool sValidAddress(uint8_t address) {
    return address != 0 && (address & 1) == 0;
}

// A packet on the stack: queues copy what they are given, so nothing is allocated per send.
aPacket sPacket(uint8_t address) {
    aPacket p;
    std::memset(&p, 0, sizeof p);
    p.check = aPACKET_CHECK;
    p.address = address;
    return p;
}

struct PrefixMatch {
    const uint8_t* bytes;
    uint8_t length;
};

uint8_t sPrefixFilter(const aPacket* packet, const void* ref) {
    const PrefixMatch* m = static_cast<const PrefixMatch*>(ref);
    if (packet->dataSize < m->length) return 0;
    return m->length == 0 || std::memcmp(packet->data, m->bytes, m->length) == 0;
}

uint8_t sEmptyFilter(const aPacket* packet, const void*) {
    return packet->dataSize == 0;
}

// Writes one recorded entry as one line: "<count> <mark> " then its bytes. Text entries are written byte
// for byte, zero bytes included (the start marker's line is "6 < START", a zero byte, then CR LF): that is
// the file format stored logs and the tools that read them have.
void sLogLine(aFile* file, uint32_t id) {
    uint8_t buffer[kLogEntryMax];
    uint32_t direction = 0;
    uint32_t length = sizeof buffer;
    if (aLink_PacketDebug_Read(id, &direction, &length, buffer) != aErrNone) {
        // Nothing recorded, or the link is gone after a disconnect: idle rather than spin.
        aTime_MSSleep(kLogIdleMs);
        return;
    }
    char line[16 + kLogEntryMax * 5 + 3];
    int n = std::snprintf(line, sizeof line, "%u %s ", unsigned(length), direction == kLogSent ? ">" : "<");
    for (uint32_t i = 0; i < length && i < kLogEntryMax; ++i) {
        if (direction == kLogText) {
            line[n++] = char(buffer[i]);
        } else {
            n += std::snprintf(line + n, sizeof line - size_t(n), "0x%X ", unsigned(buffer[i]));
        }
    }
    line[n++] = '\r';
    line[n++] = '\n';
    aFile_Write(file, reinterpret_cast<const uint8_t*>(line), size_t(n), nullptr);
}

// Waits out a link that is starting or synchronising, then maps its status to the connect result.
aErr sSettle(uint32_t id) {
    linkStatus status = aLink_GetStatus(id);
    switch (status) {
        case kLinkStatusStopped:
        case kLinkStatusStarting:
        case kLinkStatusSyncing:
            for (int i = 0; i < kStartPolls && status != kLinkStatusRunning; ++i) {
                aTime_MSSleep(kStartPollMs);
                status = aLink_GetStatus(id);
            }
            return status == kLinkStatusRunning ? aErrNone : aErrConnection;
        case kLinkStatusRunning: return aErrNone;
        case kLinkStatusStopping: return aErrBusy;
        case kLinkStatusNoStream:
        case kLinkStatusIOError:
        case kLinkStatusFault: return aErrConnection;
        default: return aErrDuplicate;
    }
}

} // namespace

// ---- opening (used by connect, connectThroughLinkModule, discoverAndConnect) ----

namespace orvex::cpp {

aErr openFromSpec(Link::State& link, const linkSpec& spec, uint32_t currentId) {
    std::lock_guard<std::recursive_mutex> guard(Link::linkCreateLock());
    uint32_t id = 0;
    switch (spec.type) {
        case kLinkTypeUSB: id = openUSB(spec.serialNumber); break;
        case kLinkTypeTCPIP:
            id = aLink_CreateTCPIP(spec.serialNumber, spec.t.ip.ipAddress, uint16_t(spec.t.ip.ipPort));
            break;
        case kLinkTypeSerial: {
            char port[aLINKSPEC_PORTNAME_SIZE];
            std::memcpy(port, spec.t.serial.portName, sizeof port);
            port[sizeof port - 1] = 0; // a record from elsewhere may lack its terminator
            id = aLink_CreateSerial(spec.serialNumber, port, spec.t.serial.baudRate);
            break;
        }
        case kLinkTypeClient:
        case kLinkTypeClientUSB:
        case kLinkTypeClientTCPIP:
        case kLinkTypeClientSerial: {
            if (!link.config.sharingEnabled) return aErrConfiguration;
            const aErr err = openClient(spec, link.config, currentId, &id);
            if (err != aErrNone) return err;
            break;
        }
        default: return aErrMode;
    }
    if (id && spec.type <= kLinkTypeSerial && link.config.sharingEnabled) id = shareDirectLink(id, link.config);
    link.linkId = id;
    return aErrNone;
}

aErr connectLink(Link::State& link, uint32_t currentId) {
    if (!link.spec) return aErrConfiguration;
    const linkSpec spec = *link.spec;
    const aErr err = openFromSpec(link, spec, currentId);
    if (err != aErrNone) return err;
    if (!link.linkId) return aErrConnection;
    return sSettle(link.linkId);
}

} // namespace orvex::cpp

// ---- construction and state ------------------------------------------------------

Link::Link(const char* name) {
    d.reset(new (std::nothrow) State);
    if (!d) return;
    d->owner = this;
    try {
        const char* n = name ? name : "";
        d->name.assign(n, strnlen(n, cpp::kLinkNameMax));
    } catch (...) {
        // The name is only a label: keep the Link without it.
    }
    d->stream = cpp::streamStateCreate(*d);
}

Link::Link(linkSpec spec, const char* name) : Link(name) {
    if (d) d->spec = aLinkSpec_Copy(&spec);
}

Link::~Link() {
    if (!d) return;
    cpp::streamStateDestroy(*d);
    // The logger reads the engine link's log: stop it before the link goes.
    aLogger_Destroy(&d->packetLogger);
    uint32_t id = d->linkId.exchange(0);
    if (id) aLink_Destroy(&id);
    if (d->spec) aLinkSpec_Destroy(&d->spec);
}

const char* Link::getName() const {
    return d ? d->name.c_str() : "";
}

linkStatus Link::getStatus() const {
    if (!d || !d->linkId) return kLinkStatusFault;
    return aLink_GetStatus(d->linkId);
}

bool Link::isConnected() const {
    return d && d->linkId && aLink_GetStatus(d->linkId) == kLinkStatusRunning;
}

aErr Link::getConfig(aEtherConfig* config) const {
    if (!config) return aErrParam;
    if (!d) return aErrNotReady;
    *config = d->config;
    return aErrNone;
}

aErr Link::setConfig(aEtherConfig config) {
    if (!d) return aErrNotReady;
    if (getStatus() == kLinkStatusRunning) return aErrMode;
    d->config = config;
    return aErrNone;
}

aErr Link::getLinkSpecifier(linkSpec* spec) const {
    if (!spec) return aErrParam;
    if (!d || !d->spec) return aErrNotFound;
    *spec = *d->spec;
    return aErrNone;
}

aErr Link::setLinkSpecifier(linkSpec spec) {
    if (!d) return aErrNotReady;
    if (getStatus() == kLinkStatusRunning) return aErrBusy;
    linkSpec* copy = aLinkSpec_Copy(&spec);
    if (!copy) return aErrMemory;
    if (d->spec) aLinkSpec_Destroy(&d->spec);
    d->spec = copy;
    return aErrNone;
}

// ---- connection --------------------------------------------------------------------

aErr Link::connect() {
    if (!d || d->linkId) return aErrConnection;
    return cpp::connectLink(*d, 0);
}

aErr Link::disconnect() {
    if (!d) return aErrNone;
    // Another holder may keep the engine link running: its reader must not reach this Link's streams.
    if (d->linkId) cpp::streamLinkClosing(*d);
    uint32_t id = d->linkId.exchange(0);
    if (id) aLink_Destroy(&id);
    return aErrNone;
}

aErr Link::reset() {
    if (d && d->linkId) aLink_Reset(d->linkId);
    return aErrNone;
}

aErr Link::connectThroughLinkModule(Link& other) {
    if (!other.d || !other.d->linkId) return aErrInitialization;
    // A Link that already holds a link would lose track of that use.
    if (!d || d->linkId) return aErrConnection;
    // The other Link's id is only borrowed here: this Link holds a use of its own only once the opening
    // below has added one, so a failed opening leaves the other's link untouched.
    return cpp::connectLink(*d, other.d->linkId);
}

// ---- packets and module address ------------------------------------------------------

aErr Link::sendPacket(uint8_t address, uint8_t command, uint8_t length, const uint8_t* data) {
    const uint32_t id = d ? d->linkId.load() : 0;
    if (!id || aLink_GetStatus(id) != kLinkStatusRunning) return aErrConnection;
    if (length > aMAX_PACKET_DATA - 1 || (length && !data)) return aErrParam;
    if (!sValidAddress(address)) return aErrPacket;
    aPacket p = sPacket(address);
    p.data[0] = command;
    if (length) std::memcpy(p.data + 1, data, length);
    p.dataSize = uint8_t(length + 1);
    return aLink_PutPacket(id, &p);
}

aErr Link::receivePacket(uint8_t address, const uint8_t* match, uint8_t* length, uint8_t* data) {
    const uint32_t id = d ? d->linkId.load() : 0;
    if (!id || aLink_GetStatus(id) != kLinkStatusRunning) return aErrConnection;
    if (!sValidAddress(address)) return aErrPacket;
    if (!length || !data || (*length && !match) || *length > aMAX_PACKET_DATA) return aErrParam;
    const PrefixMatch m{match, *length};
    aPacket* p = aLink_AwaitFirst(id, sPrefixFilter, &m, kReceiveWaitMs);
    if (!p) return aErrTimeout;
    *length = p->dataSize;
    std::memcpy(data, p->data, p->dataSize);
    aPacket_Destroy(&p);
    return aErrNone;
}

aErr Link::getModuleAddress(uint8_t* address) {
    if (!address) return aErrParam;
    *address = 0;
    const uint32_t id = d ? d->linkId.load() : 0;
    if (!id || aLink_GetStatus(id) != kLinkStatusRunning) return aErrNotReady;
    const aPacket query = sPacket(kAddressQuery);
    const aErr err = aLink_PutPacket(id, &query);
    if (err != aErrNone) return err;
    aPacket* p = aLink_AwaitFirst(id, sEmptyFilter, nullptr, kReceiveWaitMs);
    if (!p) return aErrNotReady;
    *address = p->address;
    aPacket_Destroy(&p);
    return aErrNone;
}

aErr Link::enablePooledPackets(bool enable) {
    return aLink_EnablePooledPackets(d ? d->linkId.load() : 0, enable);
}

aErr Link::enablePacketLog(const char* path) {
    if (!d) return aErrConfiguration;
    std::lock_guard<std::mutex> guard(d->logLock);
    const uint32_t id = d->linkId;
    if (!id) return aErrConfiguration;
    const aErr err = aLink_PacketDebug_Enable(id);
    if (err != aErrNone) return err;
    // A logger made before a reconnect reads the old link's log, which is gone: make it anew.
    if (d->packetLogger && d->packetLoggerId != id) aLogger_Destroy(&d->packetLogger);
    if (!d->packetLogger) {
        if (!path) return aErrParam;
        d->packetLogger = aLogger_Create(id, sLogLine, path);
        d->packetLoggerId = id;
    }
    // A file that cannot be opened is a failure, not a log that silently stays empty.
    if (!d->packetLogger) return aErrIO;
    const aErr enabled = aLogger_Enable(d->packetLogger);
    if (enabled != aErrNone) return enabled;
    return aLink_PacketDebug_Write(id, kLogText, sizeof kStartMarker, kStartMarker);
}

aErr Link::disablePacketLog() {
    if (!d) return aErrConfiguration;
    std::lock_guard<std::mutex> guard(d->logLock);
    const uint32_t id = d->linkId;
    if (!id) return aErrConfiguration;
    aLink_PacketDebug_Disable(id);
    return d->packetLogger ? aLogger_Disable(d->packetLogger) : aErrNone;
}

std::recursive_mutex& Link::linkCreateLock() {
    static std::recursive_mutex lock;
    return lock;
}
