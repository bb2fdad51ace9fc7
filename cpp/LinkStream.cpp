// Value streaming: stream keys, the stream table with its value cache, the
// delivery ring and its dispatch thread, and the filter that takes stream
// packets off the link. Until it is built, nothing is cached (every lookup
// answers aErrNotFound, so gets ask the module) and the streaming operations
// answer aErrUnimplemented.
#include "cpp/cpp_internal.h"
#include "cpp/stream_cache.h"

using Vantrel::Orvex::Link;

orvex::cpp::StreamState* orvex::cpp::streamStateCreate(Link::State&) {
    return nullptr;
}

void orvex::cpp::streamStateDestroy(Link::State& link) {
    link.stream = nullptr;
}

aErr orvex::cpp::streamCacheLookup(Link::State&, uint8_t, uint8_t, uint8_t, uint8_t, uint8_t, uint32_t*) {
    return aErrNotFound;
}

uint64_t Link::createStreamKey(uint8_t, uint8_t, uint8_t, uint8_t, uint8_t) {
    return 0;
}
uint8_t Link::getStreamKeyElement(uint64_t, uint8_t) {
    return 0;
}
void Link::getTimestampParts(uint64_t, uint32_t*, uint32_t*) {}
bool Link::isStreamPacket(const aPacket*) {
    return false;
}
bool Link::getStreamPacketType(const aPacket*, STREAM_PACKET* type) {
    if (type) *type = STREAM_PACKET_UNKNOWN;
    return false;
}
bool Link::isSubindexType(STREAM_PACKET) {
    return false;
}
bool Link::isStreamSample(const aPacket*) {
    return false;
}
aErr Link::getStreamSample(const aPacket*, uint64_t*, uint32_t*, uint8_t*) {
    return aErrUnimplemented;
}
uint8_t Link::linkStreamFilter(const aPacket*, const void*) {
    return 0;
}

aErr Link::registerStreamCallback(uint8_t, uint8_t, uint8_t, uint8_t, bool, streamCallback, void*) {
    return aErrUnimplemented;
}
aErr Link::enableStream(uint8_t, uint8_t, uint8_t, uint8_t, bool) {
    return aErrUnimplemented;
}
aErr Link::getStreamValue(uint8_t module, uint8_t cmd, uint8_t option, uint8_t index, uint8_t subindex,
                          uint32_t* value) {
    if (!d) return aErrNotFound;
    return orvex::cpp::streamCacheLookup(*d, module, cmd, option, index, subindex, value);
}
aErr Link::getStreamStatus(uint8_t, uint8_t, uint8_t, uint8_t, uint8_t, StreamStatusEntry*, uint64_t, uint64_t*) {
    return aErrUnimplemented;
}
std::vector<uint64_t> Link::filterActiveStreamKeys(uint8_t, uint8_t, uint8_t, uint8_t, uint8_t, bool) {
    return {};
}
aErr Link::isLinkStreaming(uint8_t, uint8_t*) {
    return aErrUnimplemented;
}
