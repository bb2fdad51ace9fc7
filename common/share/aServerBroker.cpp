// The broker's decisions, kept apart from its sockets: which client messages
// are requests, which subscribe to streams, which are chunks of a byte-sequence
// write to gather until complete, the order in which waiting requests go to
// the module, and where the sync task's answers go.
#include <algorithm>
#include <cstring>

#include "aPacket.h"
#include "aUEI.h"
#include "common/link/link_internal.h"
#include "common/share/share_internal.h"

using namespace orvex;

namespace {

constexpr uint8_t kStreamCommand = 93;
constexpr uint8_t kStreamEnable = 129;
constexpr uint8_t kStreamRequestSize = 7;

bool sFullContinued(const aPacket* p) {
    return aUEI_getBytesFullPacket(p) && aUEI_getBytesContinue(p);
}

} // namespace

bool orvex::share::validPacketFrame(const uint8_t* frame, size_t size) {
    if (!frame || size < 2 || size > aMAX_PACKET_BYTES) return false;
    return frame[1] <= aMAX_PACKET_DATA && frame[1] <= size - 2;
}

aPacket* orvex::share::packetFromFrame(const uint8_t* frame, size_t size) {
    if (!validPacketFrame(frame, size)) return nullptr;
    static const uint8_t kNone = 0;
    return aPacket_CreateWithData(frame[0], frame[1], frame[1] ? frame + 2 : &kNone);
}

share::Bytes orvex::share::frameOfPacket(const aPacket* packet) {
    uint8_t bytes[aMAX_PACKET_BYTES];
    uint64_t n = 0;
    if (aPacket_GetBytes(packet, bytes, sizeof bytes, &n) != aErrNone) return {};
    return Bytes(bytes, bytes + n);
}

void orvex::share::BrokerCore::clientMessage(const std::vector<Bytes>& frames) {
    if (frames.size() != 2 || frames[0].empty()) return;
    const std::string identity(frames[0].begin(), frames[0].end());
    aPacket* packet = packetFromFrame(frames[1].data(), frames[1].size());
    if (!packet) return;
    // The packet's own bytes: whatever a frame carries after its data is not passed on.
    const Bytes frame = frameOfPacket(packet);

    if (packet->dataSize == kStreamRequestSize && packet->data[0] == kStreamCommand &&
        packet->data[1] == kStreamEnable && subscribers_.size() < kBrokerSubscribersMax &&
        std::find(subscribers_.begin(), subscribers_.end(), identity) == subscribers_.end()) {
        subscribers_.push_back(identity);
    }
    if (!pool(identity, packet, frame)) {
        const bool route = packet->address == kLinkRouteAddress;
        // A client's route packet of one data byte would switch the module's routing for every client:
        // it is never forwarded. Other route packets are, and expect no reply.
        if (!(route && packet->dataSize == 1)) enqueue(BrokerJob{route ? std::string() : identity, {frame}});
    }
    aPacket_Destroy(&packet);
}

// Gathers the chunks of a multi-packet byte-sequence write so that they reach the module together; true
// when the packet was taken (gathered, completed a transfer, or dropped out of sequence).
bool orvex::share::BrokerCore::pool(const std::string& identity, const aPacket* packet, const Bytes& frame) {
    if (!aUEI_isUEIPayload(packet)) return false;
    for (auto it = transfers_.begin(); it != transfers_.end();) {
        if (it->ttl == 0) {
            it = transfers_.erase(it);
        } else {
            --it->ttl;
            ++it;
        }
    }
    auto own =
        std::find_if(transfers_.begin(), transfers_.end(), [&](const Transfer& t) { return t.identity == identity; });
    const uint8_t sequence = aUEI_getBytesSequence(packet);
    if (own != transfers_.end()) {
        if (sequence != ((own->last + 1) & 0x7F)) return true; // out of sequence: dropped, the transfer ages on
        own->packets.push_back(frame);
        if (sFullContinued(packet)) {
            own->last = sequence;
            return true;
        }
        BrokerJob job{identity, std::move(own->packets)};
        transfers_.erase(own);
        enqueue(std::move(job));
        return true;
    }
    if (packet->dataSize == aMAX_PACKET_DATA && sFullContinued(packet) && sequence == 0) {
        if (transfers_.size() >= kBrokerTransfersMax) return true; // no room: dropped like a broken transfer
        transfers_.push_back(Transfer{identity, {frame}, 0, kTransferTtl});
        return true;
    }
    return false;
}

void orvex::share::BrokerCore::enqueue(BrokerJob job) {
    if (queued_ >= kBrokerQueueMax) return;
    auto q = std::find_if(queues_.begin(), queues_.end(), [&](const auto& e) { return e.first == job.identity; });
    if (q == queues_.end()) {
        queues_.emplace_back(job.identity, std::deque<BrokerJob>{});
        q = queues_.end() - 1;
    }
    if (q->second.size() >= kBrokerClientQueueMax) return;
    q->second.push_back(std::move(job));
    ++queued_;
}

bool orvex::share::BrokerCore::nextJob(BrokerJob* job) {
    if (inFlight_ || queues_.empty() || !job) return false;
    if (next_ >= queues_.size()) next_ = 0;
    auto& entry = queues_[next_];
    *job = std::move(entry.second.front());
    entry.second.pop_front();
    --queued_;
    if (entry.second.empty()) {
        queues_.erase(queues_.begin() + static_cast<long>(next_)); // next_ now names the client after it
    } else {
        ++next_;
    }
    inFlight_ = true;
    inFlightIdentity_ = job->identity;
    return true;
}

void orvex::share::BrokerCore::syncAnswer(const std::vector<Bytes>& frames, std::string* identity,
                                          std::vector<Bytes>* replies) {
    if (identity) identity->clear();
    if (replies) replies->clear();
    if (!inFlight_) return; // an answer nobody waits for
    inFlight_ = false;
    std::string to = std::move(inFlightIdentity_);
    inFlightIdentity_.clear();
    if (frames.empty() || frames[0].size() != kServerCommandSize) return;
    if (frames[0][0] != SERVER_CMD_INCOMING_PACKETS || to.empty()) return;
    const size_t count = (size_t{frames[0][1]} << 8) | frames[0][2];
    if (identity) *identity = std::move(to);
    if (!replies) return;
    for (size_t i = 1; i < frames.size() && i <= count; ++i) {
        if (validPacketFrame(frames[i].data(), frames[i].size())) replies->push_back(frames[i]);
    }
}

void orvex::share::BrokerCore::jobLost() {
    inFlight_ = false;
    inFlightIdentity_.clear();
}

void orvex::share::BrokerCore::flush() {
    inFlightIdentity_.clear();
    queues_.clear();
    queued_ = 0;
    next_ = 0;
}

void orvex::share::BrokerCore::removeSubscriber(const std::string& identity) {
    subscribers_.erase(std::remove(subscribers_.begin(), subscribers_.end(), identity), subscribers_.end());
}
