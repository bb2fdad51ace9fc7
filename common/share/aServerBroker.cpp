// The broker's decisions, kept apart from its sockets: which client messages
// are requests, which subscribe to streams, which are chunks of a byte-sequence
// write to gather until complete, the order in which waiting requests go to
// the module, and where the sync task's answers go.
#include <algorithm>
#include <cstring>

#include "aPacket.h"
#include "aTime.h"
#include "aUEI.h"
#include "common/core/protocol.h"
#include "common/link/link_internal.h"
#include "common/share/share_internal.h"

using namespace orvex;

namespace {

constexpr uint8_t kStreamCommand = core::kCmdStream;
constexpr uint8_t kStreamEnable = core::kUeiOptionWrite | core::kStreamOptionEnable;
constexpr uint8_t kStreamRequestSize = core::kUeiLength32;

bool sFullContinued(const aPacket* p) {
    return aUEI_getBytesFullPacket(p) && aUEI_getBytesContinue(p);
}

// True for a UEI packet long enough to name its entity and option.
bool sNamesEntity(const aPacket* p) {
    return aUEI_isUEIPayload(p) && p->dataSize >= 3;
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
    clientMessage(frames, aTime_GetMSTicks());
}

void orvex::share::BrokerCore::clientMessage(const std::vector<Bytes>& frames, uint32_t now) {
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
    remember(identity, packet);
    if (!pool(identity, packet, frame, now)) {
        const bool route = packet->address == kLinkRouteAddress;
        // A client's route packet of one data byte would switch the module's routing for every client:
        // it is never forwarded. Other route packets are, and expect no reply.
        if (!(route && packet->dataSize == 1)) {
            enqueue(BrokerJob{route ? std::string() : identity, {frame}, now + kJobLifeMs});
        }
    }
    aPacket_Destroy(&packet);
}

// Gathers the chunks of a multi-packet byte-sequence write so that they reach the module together; true
// when the packet was taken (gathered, completed a transfer, or dropped out of sequence).
bool orvex::share::BrokerCore::pool(const std::string& identity, const aPacket* packet, const Bytes& frame,
                                    uint32_t now) {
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
        if (sequence != ((own->last + 1) & core::kUeiChunkNumberMask))
            return true; // out of sequence: dropped, the transfer ages on
        own->packets.push_back(frame);
        if (sFullContinued(packet)) {
            own->last = sequence;
            return true;
        }
        // The client waits for the reply from its last chunk on.
        BrokerJob job{identity, std::move(own->packets), now + kJobLifeMs};
        transfers_.erase(own);
        enqueue(std::move(job));
        return true;
    }
    if (packet->dataSize == aMAX_PACKET_DATA && sFullContinued(packet) && sequence == 0) {
        if (transfers_.size() >= kBrokerTransfersMax) {
            // No room: the oldest gives way. Transfers that never complete (a client that left in the middle,
            // or one sending broken chunks from many identities) would otherwise keep every other client's
            // byte-sequence writes out until they age.
            transfers_.erase(
                std::min_element(transfers_.begin(), transfers_.end(),
                                 [](const Transfer& a, const Transfer& b) { return a.opened < b.opened; }));
        }
        transfers_.push_back(Transfer{identity, {frame}, 0, kTransferTtl, opened_++});
        return true;
    }
    return false;
}

void orvex::share::BrokerCore::enqueue(BrokerJob job) {
    if (queued_ >= kBrokerQueueMax) dropOldestOfLongest();
    auto q = std::find_if(queues_.begin(), queues_.end(), [&](const auto& e) { return e.first == job.identity; });
    if (q == queues_.end()) {
        queues_.emplace_back(job.identity, std::deque<BrokerJob>{});
        q = queues_.end() - 1;
    }
    auto& jobs = q->second;
    // What has outlived its client's wait goes first; then, when still full, the oldest request.
    while (!jobs.empty() &&
           (pastDeadline(job.deadline - kJobLifeMs, jobs.front().deadline) || jobs.size() >= kBrokerClientQueueMax)) {
        jobs.pop_front();
        --queued_;
        ++dropped_;
    }
    jobs.push_back(std::move(job));
    ++queued_;
}

// Makes room for one request: the client with the most waiting loses its oldest.
void orvex::share::BrokerCore::dropOldestOfLongest() {
    auto longest = std::max_element(queues_.begin(), queues_.end(),
                                    [](const auto& a, const auto& b) { return a.second.size() < b.second.size(); });
    if (longest == queues_.end() || longest->second.empty()) return;
    longest->second.pop_front();
    --queued_;
    ++dropped_;
    if (longest->second.empty()) {
        const size_t at = static_cast<size_t>(longest - queues_.begin());
        queues_.erase(longest);
        if (at < next_) --next_;
    }
}

bool orvex::share::BrokerCore::nextJob(BrokerJob* job) {
    return nextJob(job, aTime_GetMSTicks());
}

bool orvex::share::BrokerCore::nextJob(BrokerJob* job, uint32_t now) {
    if (inFlight_ || !job) return false;
    while (!queues_.empty()) {
        if (next_ >= queues_.size()) next_ = 0;
        auto& jobs = queues_[next_].second;
        // A request whose client has stopped waiting (or left) is dropped, never sent: it would only bring a
        // reply nobody takes, or a write long after its program asked for it. Dropping it does not use up
        // the client's turn.
        while (!jobs.empty() && pastDeadline(now, jobs.front().deadline)) {
            jobs.pop_front();
            --queued_;
            ++dropped_;
        }
        if (jobs.empty()) {
            queues_.erase(queues_.begin() + static_cast<long>(next_)); // next_ now names the client after it
            continue;
        }
        *job = std::move(jobs.front());
        jobs.pop_front();
        --queued_;
        if (jobs.empty()) {
            queues_.erase(queues_.begin() + static_cast<long>(next_));
        } else {
            ++next_;
        }
        inFlight_ = true;
        inFlightIdentity_ = job->identity;
        return true;
    }
    return false;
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

// Notes the client (and, for a UEI request, the entity it addresses), so that what the module later sends on its
// own about that entity finds its way back.
void orvex::share::BrokerCore::remember(const std::string& identity, const aPacket* packet) {
    if (std::find(clients_.begin(), clients_.end(), identity) == clients_.end()) {
        if (clients_.size() >= kBrokerClientsMax) clients_.erase(clients_.begin());
        clients_.push_back(identity);
    }
    if (!sNamesEntity(packet) || packet->address == kLinkRouteAddress) return;
    const uint8_t flags = packet->data[1] & core::kUeiOptionFlags;
    if (flags != core::kUeiOptionRead && flags != core::kUeiOptionWrite) return; // not a request
    const uint8_t index = packet->data[2] & core::kUeiIndexMask;
    auto it = std::find_if(addressed_.begin(), addressed_.end(), [&](const Addressed& a) {
        return a.address == packet->address && a.command == packet->data[0] && a.index == index;
    });
    if (it != addressed_.end()) {
        if (it->identity == identity && it + 1 == addressed_.end()) return;
        addressed_.erase(it);
    } else if (addressed_.size() >= kBrokerEntitiesMax) {
        addressed_.erase(addressed_.begin());
    }
    addressed_.push_back(Addressed{packet->address, packet->data[0], index, identity});
}

void orvex::share::BrokerCore::requestUnanswered(const Bytes& request, uint32_t now) {
    aPacket* p = packetFromFrame(request.data(), request.size());
    if (!p) return;
    if (sNamesEntity(p)) {
        if (owed_.size() >= kBrokerOwedMax) owed_.erase(owed_.begin());
        owed_.push_back(Owed{p->address, p->data[0], static_cast<uint8_t>(p->data[1] & core::kUeiOptionMask),
                             static_cast<uint8_t>(p->data[2] & core::kUeiIndexMask), now + kOwedLifeMs});
    }
    aPacket_Destroy(&p);
}

std::vector<std::string> orvex::share::BrokerCore::unaskedTargets(const Bytes& frame, uint32_t now) {
    owed_.erase(std::remove_if(owed_.begin(), owed_.end(), [&](const Owed& o) { return pastDeadline(now, o.until); }),
                owed_.end());
    aPacket* p = packetFromFrame(frame.data(), frame.size());
    if (!p) return {};
    std::vector<std::string> to;
    bool late = false;
    bool found = false;
    if (sNamesEntity(p)) {
        const uint8_t option = p->data[1] & core::kUeiOptionMask;
        const uint8_t index = p->data[2] & core::kUeiIndexMask;
        auto owed = std::find_if(owed_.begin(), owed_.end(), [&](const Owed& o) {
            return o.address == p->address && o.command == p->data[0] && o.option == option && o.index == index;
        });
        if (owed != owed_.end()) {
            // The late reply of a request given up on: its client has stopped waiting, and any other client
            // asking the same would take it for its own answer.
            owed_.erase(owed);
            late = true;
        } else {
            auto a = std::find_if(addressed_.rbegin(), addressed_.rend(), [&](const Addressed& e) {
                return e.address == p->address && e.command == p->data[0] && e.index == index;
            });
            if (a != addressed_.rend()) {
                to.push_back(a->identity);
                found = true;
            }
        }
    }
    aPacket_Destroy(&p);
    if (late) return {};
    if (!found) to = clients_;
    return to;
}

void orvex::share::BrokerCore::removeClient(const std::string& identity) {
    removeSubscriber(identity);
    clients_.erase(std::remove(clients_.begin(), clients_.end(), identity), clients_.end());
    addressed_.erase(std::remove_if(addressed_.begin(), addressed_.end(),
                                    [&](const Addressed& a) { return a.identity == identity; }),
                     addressed_.end());
}
