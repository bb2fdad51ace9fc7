// Fuzz target for the sharing server's handling of client messages: arbitrary
// sequences of messages from a few clients (any frames, any bytes), the sync
// task's answers, flushes and dispatches, against the broker's bookkeeping.
// Invariants: nothing crashes, the queues and lists stay within their bounds,
// the subscriber list has no duplicates, every request handed to the module is
// made of valid packet frames and not past its deadline on the input's own
// clock (which starts just before the tick counter wraps), and replies go
// only to the client whose request is in flight; the module's unasked packets
// go only to clients the core knows, each once, and the lists that route them
// stay bounded.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <set>
#include <string>
#include <vector>

#include "common/share/share_internal.h"

using orvex::share::BrokerCore;
using orvex::share::BrokerJob;
using Bytes = std::vector<uint8_t>;

namespace {

struct Input {
    const uint8_t* data;
    size_t size;
    size_t at = 0;
    bool empty() const { return at >= size; }
    uint8_t byte() { return at < size ? data[at++] : 0; }
    Bytes bytes(size_t n) {
        Bytes b;
        while (n-- > 0 && at < size) b.push_back(data[at++]);
        return b;
    }
};

void sCheck(const BrokerCore& core) {
    if (core.queuedJobs() > orvex::share::kBrokerQueueMax) std::abort();
    if (core.pendingTransfers() > orvex::share::kBrokerTransfersMax) std::abort();
    const auto& subs = core.subscribers();
    if (subs.size() > orvex::share::kBrokerSubscribersMax) std::abort();
    if (std::set<std::string>(subs.begin(), subs.end()).size() != subs.size()) std::abort();
    const auto& clients = core.clients();
    if (clients.size() > orvex::share::kBrokerClientsMax) std::abort();
    if (std::set<std::string>(clients.begin(), clients.end()).size() != clients.size()) std::abort();
    if (core.owedReplies() > orvex::share::kBrokerOwedMax) std::abort();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    BrokerCore core;
    Input in{data, size};
    std::string inFlight;
    bool flying = false;
    uint32_t now = 0xFFFFF000u; // the input's clock, moved by its own operations; wraps early on
    while (!in.empty()) {
        const uint8_t op = in.byte();
        switch (op % 7) {
            case 0:
            case 1: { // a client message: frame count, then each frame as a length and bytes
                std::vector<Bytes> frames;
                const int count = in.byte() % 4;
                for (int i = 0; i < count; ++i) frames.push_back(in.bytes(in.byte() % 40));
                // Most messages come from one of three clients, as the ROUTER would give them.
                if (op & 0x80 && !frames.empty()) frames[0] = Bytes{static_cast<uint8_t>('A' + op % 3)};
                core.clientMessage(frames, now);
                break;
            }
            case 2: { // dispatch
                BrokerJob job;
                if (core.nextJob(&job, now)) {
                    if (flying) std::abort();                                        // two requests in flight
                    if (orvex::share::pastDeadline(now, job.deadline)) std::abort(); // sent after its client gave up
                    if (job.packets.empty()) std::abort();
                    for (const Bytes& p : job.packets) {
                        if (!orvex::share::validPacketFrame(p.data(), p.size())) std::abort();
                    }
                    flying = true;
                    inFlight = job.identity;
                }
                break;
            }
            case 3: { // an answer of the sync task: any frames
                std::vector<Bytes> frames;
                const int count = in.byte() % 5;
                for (int i = 0; i < count; ++i) frames.push_back(in.bytes(in.byte() % 34));
                std::string who;
                std::vector<Bytes> replies;
                core.syncAnswer(frames, &who, &replies);
                if (!who.empty() && (!flying || who != inFlight)) std::abort(); // a reply to the wrong client
                if (who.empty() && !replies.empty()) std::abort();
                flying = false;
                break;
            }
            case 4: // time passes
                now += uint32_t{in.byte()} * 8;
                break;
            case 5:
                if (op & 0x20) { // a packet of the module that answers no request in flight
                    const Bytes frame = in.bytes(in.byte() % 34);
                    if (op & 0x10) core.requestUnanswered(frame, now);
                    const std::vector<std::string> to = core.unaskedTargets(frame, now);
                    const auto& known = core.clients();
                    std::set<std::string> seen;
                    for (const std::string& id : to) {
                        // Only to clients it knows, each once.
                        if (std::find(known.begin(), known.end(), id) == known.end()) std::abort();
                        if (!seen.insert(id).second) std::abort();
                    }
                    if (!orvex::share::validPacketFrame(frame.data(), frame.size()) && !to.empty()) std::abort();
                    break;
                }
                if (op & 0x10) { // a client is gone
                    core.removeClient(std::string(1, static_cast<char>('A' + in.byte() % 3)));
                    break;
                }
                [[fallthrough]];
            default:
                if (op & 0x40) {
                    core.flush();
                    inFlight.clear();
                } else {
                    core.jobLost();
                    flying = false;
                }
                break;
        }
        sCheck(core);
    }
    return 0;
}
