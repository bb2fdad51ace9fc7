// Value streaming of a Link: the static stream helpers, registration with the
// module (stream command 93) and its undo, the filter that takes stream
// packets off the engine link, the cache and the status report. The table,
// the ring and the dispatch thread are in stream_table.cpp.
//
// Lock order: the engine's user-filter lock, then the stream lock (the reader
// thread calls the filter under the first and takes the second). Nothing here
// holds the stream lock while it installs or removes the filter, joins the
// dispatch thread or talks to the module.
#include "common/core/protocol.h"
#include "cpp/cpp_internal.h"
#include "cpp/stream_cache.h"
#include "cpp/stream_table.h"

using Vantrel::Orvex::Link;
using namespace orvex;

namespace {

constexpr uint8_t kStreamCommand = core::kCmdStream;
constexpr uint8_t kStreamOptionEnable = core::kStreamOptionEnable;
constexpr uint8_t kStreamOptionDisable = core::kStreamOptionDisable;

// The engine link's id, or 0.
uint32_t sLinkId(const Link::State& link) {
    return link.linkId.load();
}

// Brings the filter and the dispatch thread in line with the table (the caller holds the registration lock):
// installed and running while it has entries, removed and stopped (entries discarded) once it has none.
// aErrConnection without an open link; an error from installing the filter is returned with nothing else done.
aErr sUpdateFilterLocked(Link::State& link, cpp::StreamCleanup& cleanup) {
    cpp::StreamState& st = *link.stream;
    const uint32_t id = sLinkId(link);
    if (id == 0) return aErrConnection;
    if (!st.empty()) {
        const aErr err = aLink_InstallUserPacketFilter(id, &Link::linkStreamFilter, &link);
        if (err != aErrNone) return err;
        st.filterLinkId = id;
        return st.startDispatchLocked();
    }
    (void)aLink_InstallUserPacketFilter(id, nullptr, nullptr);
    st.filterLinkId = 0;
    st.clearLocked(cleanup);
    st.stopDispatchLocked(cleanup);
    return aErrNone;
}

// Tells the module to start or stop streaming the pattern (write on command 93, the key's low 32 bits as the
// value) and awaits its acknowledgement: the module's error code when it refuses.
aErr sTellModule(Link& self, uint8_t module, uint8_t cmd, uint8_t option, uint8_t index, bool enable) {
    const uint8_t code = enable ? kStreamOptionEnable : kStreamOptionDisable;
    uei request{};
    request.module = module;
    request.command = kStreamCommand;
    request.option = static_cast<uint8_t>(code | core::kUeiOptionWrite);
    request.specifier = core::kUeiSpecifierHost;
    request.type = ueiTypeInt;
    request.value.intVal = static_cast<uint32_t>(cpp::makeStreamKey(module, cmd, option, index, 0));
    aErr err = self.sendUEI(request);
    if (err != aErrNone) return err;
    uei reply{};
    reply.module = module;
    reply.command = kStreamCommand;
    reply.option = static_cast<uint8_t>(code | core::kUeiOptionWriteReply);
    reply.specifier = 0;
    err = self.receiveUEI(module, kStreamCommand, reply.option, 0, &reply);
    if (err != aErrNone) return err;
    if (reply.specifier & core::kUeiSpecifierError) return static_cast<aErr>(reply.value.byteVal);
    return aErrNone;
}

// Takes the filter off the engine link this Link still holds (the caller holds the registration lock).
void sRemoveFilterLocked(Link::State& link) {
    cpp::StreamState& st = *link.stream;
    const uint32_t id = st.filterLinkId;
    st.filterLinkId = 0;
    // Only the link this Link still holds: another holder of the same engine link keeps it alive past our
    // release, and must not be left with a filter pointing at a Link that may be gone.
    if (id != 0 && id == sLinkId(link)) (void)aLink_InstallUserPacketFilter(id, nullptr, nullptr);
}

} // namespace

// ---- the seam the Link and the entities use ---------------------------------------

orvex::cpp::StreamState* orvex::cpp::streamStateCreate(Link::State&) {
    try {
        return new StreamState;
    } catch (...) {
        return nullptr;
    }
}

void orvex::cpp::streamLinkClosing(Link::State& link) {
    if (!link.stream) return;
    std::lock_guard<std::mutex> lock(link.stream->registrationLock());
    sRemoveFilterLocked(link);
}

void orvex::cpp::streamStateDestroy(Link::State& link) {
    if (!link.stream) return;
    StreamCleanup cleanup;
    {
        std::lock_guard<std::mutex> lock(link.stream->registrationLock());
        sRemoveFilterLocked(link); // after this the reader thread no longer reaches the state
        link.stream->clearLocked(cleanup);
        link.stream->stopDispatchLocked(cleanup);
    }
    link.stream->finish(cleanup);
    delete link.stream;
    link.stream = nullptr;
}

aErr orvex::cpp::streamCacheLookup(Link::State& link, uint8_t module, uint8_t cmd, uint8_t option, uint8_t index,
                                   uint8_t subindex, uint32_t* value) {
    if (!link.stream) return aErrNotFound;
    return link.stream->value(makeStreamKey(module, cmd, option, index, subindex), value);
}

// ---- static helpers ----------------------------------------------------------------

uint64_t Link::createStreamKey(uint8_t module, uint8_t cmd, uint8_t option, uint8_t index, uint8_t subindex) {
    return cpp::makeStreamKey(module, cmd, option, index, subindex);
}

uint8_t Link::getStreamKeyElement(uint64_t key, uint8_t element) {
    return cpp::streamKeyElement(key, element);
}

void Link::getTimestampParts(uint64_t timestamp, uint32_t* upper, uint32_t* lower) {
    if (upper) *upper = static_cast<uint32_t>(timestamp >> 32);
    if (lower) *lower = static_cast<uint32_t>(timestamp);
}

bool Link::isStreamPacket(const aPacket* packet) {
    return cpp::isStreamPacket(packet);
}

bool Link::getStreamPacketType(const aPacket* packet, STREAM_PACKET* type) {
    const uint8_t kind = cpp::streamPacketKind(packet);
    if (type) *type = static_cast<STREAM_PACKET>(kind);
    return kind != cpp::kKindUnknown;
}

bool Link::isSubindexType(STREAM_PACKET type) {
    return cpp::isSubindexKind(static_cast<uint8_t>(type));
}

bool Link::isStreamSample(const aPacket* packet) {
    return cpp::decodeStreamSample(packet, nullptr, nullptr, nullptr) == aErrNone;
}

aErr Link::getStreamSample(const aPacket* packet, uint64_t* timestamp, uint32_t* value, uint8_t* subindex) {
    return cpp::decodeStreamSample(packet, timestamp, value, subindex);
}

uint8_t Link::linkStreamFilter(const aPacket* packet, const void* ref) {
    const auto* link = static_cast<const State*>(ref);
    if (!link || !link->stream) return 0;
    return cpp::StreamState::filter(packet, link->stream);
}

// ---- registration ----------------------------------------------------------------

aErr Link::registerStreamCallback(uint8_t module, uint8_t cmd, uint8_t option, uint8_t index, bool enable,
                                  streamCallback callback, void* ref) {
    if ((module & 1) != 0 || module == STREAM_WILDCARD) return aErrParam;
    if (!d || !d->stream) return aErrResource;
    cpp::StreamState& st = *d->stream;
    const uint64_t key = cpp::makeStreamKey(module, cmd, option, index, STREAM_WILDCARD);
    aErr err = aErrNone;
    cpp::StreamCleanup cleanup;
    {
        std::lock_guard<std::mutex> lock(st.registrationLock());
        if (enable)
            st.insertLocked(key, std::move(callback), ref, cleanup);
        else
            st.removeMatchingLocked(module, cmd, option, index, STREAM_WILDCARD, cleanup);
        err = sUpdateFilterLocked(*d, cleanup);
    }
    st.finish(cleanup);
    callback = nullptr; // the table holds its own copy

    if (err == aErrNone) err = sTellModule(*this, module, cmd, option, index, enable);
    // A registration the module did not confirm is undone; the filter and the thread stay until the next
    // change of the table.
    if (err != aErrNone) st.removeMatching(module, cmd, option, index, STREAM_WILDCARD);
    return err;
}

aErr Link::enableStream(uint8_t module, uint8_t cmd, uint8_t option, uint8_t index, bool enable) {
    return registerStreamCallback(module, cmd, option, index, enable, nullptr, nullptr);
}

aErr Link::getStreamValue(uint8_t module, uint8_t cmd, uint8_t option, uint8_t index, uint8_t subindex,
                          uint32_t* value) {
    if (!value) return aErrParam;
    if (!d) return aErrNotFound;
    return cpp::streamCacheLookup(*d, module, cmd, option, index, subindex, value);
}

aErr Link::getStreamStatus(uint8_t module, uint8_t cmd, uint8_t option, uint8_t index, uint8_t subindex,
                           StreamStatusEntry* entries, uint64_t maxEntries, uint64_t* count) {
    if (!d || sLinkId(*d) == 0 || aLink_GetStatus(sLinkId(*d)) != kLinkStatusRunning) return aErrConnection;
    if (!entries || !count || maxEntries == 0) return aErrParam;
    *count = 0;
    if (!d->stream) return aErrNone;
    std::vector<std::pair<uint64_t, uint32_t>> rows;
    const aErr err = d->stream->status(module, cmd, option, index, subindex, maxEntries, &rows);
    for (const auto& [key, value] : rows) entries[(*count)++] = StreamStatusEntry{key, value};
    return err;
}

std::vector<uint64_t> Link::filterActiveStreamKeys(uint8_t module, uint8_t cmd, uint8_t option, uint8_t index,
                                                   uint8_t subindex, bool lock) {
    // Only the streaming code itself can hold the stream lock, and it walks the table directly; a caller of this
    // member never holds it, so reading without it (lock false) would race with the reader thread.
    (void)lock;
    if (!d || !d->stream) return {};
    return d->stream->matchingKeys(module, cmd, option, index, subindex, false);
}

aErr Link::getStreamDeliveriesDropped(uint64_t* dropped) const {
    if (!dropped) return aErrParam;
    *dropped = d && d->stream ? d->stream->dropped() : 0;
    return aErrNone;
}

aErr Link::isLinkStreaming(uint8_t module, uint8_t* enabled) {
    if (!enabled) return aErrParam;
    uei request{};
    request.module = module;
    request.command = kStreamCommand;
    request.option = static_cast<uint8_t>(kStreamOptionEnable | core::kUeiOptionRead);
    request.specifier = core::kUeiSpecifierHost;
    request.type = ueiTypeVoid;
    aErr err = sendUEI(request);
    if (err != aErrNone) return err;
    uei reply{};
    reply.module = module;
    reply.command = kStreamCommand;
    reply.option = kStreamOptionEnable;
    reply.specifier = 0;
    err = receiveUEI(module, kStreamCommand, kStreamOptionEnable, 0, &reply);
    if (err != aErrNone) return err;
    if (reply.specifier & core::kUeiSpecifierError) return static_cast<aErr>(reply.value.byteVal);
    *enabled = reply.value.byteVal;
    return aErrNone;
}
