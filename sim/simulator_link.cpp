// Link duties on any transport: what the simulator records, how a reply leaves
// (silence, dropping and delay faults), and what each received packet asks for
// (sync requests, route packets, heartbeat answers, module requests).
#include <sys/socket.h>

#include "sim/simulator_internal.h"

namespace orvexsim {

Module* Simulator::State::moduleAt(uint8_t address) const {
    for (const auto& m : modules)
        if (m->address() == address) return m.get();
    return nullptr;
}

void Simulator::State::record(Direction dir, Channel ch, const Packet& p) {
    std::lock_guard<std::mutex> lk(mutex);
    Record r;
    r.timeMs = nowMs();
    r.direction = dir;
    r.channel = ch;
    r.packet = p;
    records.push_back(std::move(r));
    if (records.size() > kMaxRecords) records.pop_front();
    if (dir == Direction::kIn) {
        ++counters.packetsIn;
    } else {
        ++counters.packetsOut;
    }
}

void Simulator::State::flush(LinkState& link) {
    while (link.fd >= 0 && !link.out.empty()) {
        const ssize_t n = link.channel == Channel::kTcp
                              ? ::send(link.fd, link.out.data(), link.out.size(), MSG_NOSIGNAL)
                              : ::write(link.fd, link.out.data(), link.out.size());
        if (n > 0) {
            link.out.erase(link.out.begin(), link.out.begin() + n);
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        // EAGAIN: poll tells us when to go on. Other errors: the read
        // side notices the broken connection.
        break;
    }
}

// Queues bytes and accounts for them before they go out, so a host that
// has read them finds the counters and records already up to date.
bool Simulator::State::queueBytes(LinkState& link, const uint8_t* data, size_t size) {
    if (link.fd < 0 || !link.present) return false;
    if (link.out.size() + size > kMaxPendingOut) return false; // host not reading: lose it
    link.out.insert(link.out.end(), data, data + size);
    std::lock_guard<std::mutex> lk(mutex);
    counters.bytesOut += size;
    appendCapped(rawOut[rawIndex(link.channel)], data, size);
    return true;
}

bool Simulator::State::writeBytes(LinkState& link, const uint8_t* data, size_t size) {
    if (!queueBytes(link, data, size)) return false;
    flush(link);
    return true;
}

bool Simulator::State::sendOn(LinkState& link, const Packet& p, bool syncAnswer, bool heartbeat) {
    Packet q = p;
    if (q.data.size() > 28) q.data.resize(28);
    std::vector<uint8_t> bytes;
    if (link.channel == Channel::kPty) {
        bytes = frameForLine(q);
    } else {
        bytes.reserve(q.data.size() + 2);
        bytes.push_back(q.address);
        bytes.push_back(static_cast<uint8_t>(q.data.size()));
        bytes.insert(bytes.end(), q.data.begin(), q.data.end());
    }
    if (!queueBytes(link, bytes.data(), bytes.size())) return false;
    record(Direction::kOut, link.channel, q);
    if (syncAnswer || heartbeat) {
        std::lock_guard<std::mutex> lk(mutex);
        if (syncAnswer) ++counters.syncAnswers;
        if (heartbeat) ++counters.heartbeatsSent;
    }
    flush(link);
    return true;
}

// A reply to something the host sent: subject to silence, dropping and delay.
void Simulator::State::reply(LinkState& link, const Packet& p, bool syncAnswer) {
    if (silent.load()) return;
    ++replyCount;
    const uint32_t nth = dropNth.load();
    if (nth != 0 && replyCount % nth == 0) {
        std::lock_guard<std::mutex> lk(mutex);
        ++counters.repliesDropped;
        return;
    }
    const uint32_t delay = delayMs.load();
    if (delay != 0 || !link.delayed.empty()) {
        // Once replies are held, later ones queue behind them so order holds.
        link.delayed.push_back(LinkState::Held{nowMs() + delay, p, syncAnswer});
        return;
    }
    sendOn(link, p, syncAnswer);
}

void Simulator::State::releaseDelayed(LinkState& link, uint64_t now) {
    while (!link.delayed.empty() && link.delayed.front().due <= now) {
        LinkState::Held h = std::move(link.delayed.front());
        link.delayed.pop_front();
        if (silent.load()) continue;
        sendOn(link, h.packet, h.syncAnswer);
    }
}

void Simulator::State::handlePacket(LinkState& link, const Packet& p) {
    record(Direction::kIn, link.channel, p);
    if (p.address & 1) {
        if (p.address == 0xAD && p.data.empty()) {
            {
                std::lock_guard<std::mutex> lk(mutex);
                ++counters.syncRequests;
            }
            Packet answer;
            answer.address = controller;
            reply(link, answer, true);
        } else if (p.address == 0xAF && p.data.size() == 1) {
            std::lock_guard<std::mutex> lk(mutex);
            ++counters.routePackets;
            counters.lastRoute = p.data[0];
        }
        return; // other odd addresses are host requests this module does not know
    }
    if (p.address == controller && p.data.size() == 2 && p.data[0] == 0) {
        const uint8_t v = static_cast<uint8_t>(p.data[1] - 2);
        const bool matched = link.unanswered.test(v);
        link.unanswered.reset(v);
        std::lock_guard<std::mutex> lk(mutex);
        ++counters.heartbeatAnswers;
        if (matched) ++counters.heartbeatMatched;
        return;
    }
    Module* m = moduleAt(p.address);
    if (!m) {
        {
            std::lock_guard<std::mutex> lk(mutex);
            ++counters.unknownAddress;
        }
        if (responder) {
            std::vector<Packet> out;
            responder(p, out);
            for (const auto& r : out) reply(link, r, false);
        }
        return;
    }
    {
        std::lock_guard<std::mutex> lk(mutex);
        ++counters.moduleRequests;
    }
    std::vector<Packet> out;
    m->handle(p, out);
    for (const auto& r : out) reply(link, r, false);
}

void Simulator::State::receive(LinkState& link, const uint8_t* data, size_t size) {
    {
        std::lock_guard<std::mutex> lk(mutex);
        counters.bytesIn += size;
        appendCapped(rawIn[rawIndex(link.channel)], data, size);
    }
    std::vector<Packet> packets;
    const size_t errors =
        link.channel == Channel::kPty ? link.line.feed(data, size, packets) : link.plain.feed(data, size, packets);
    if (errors) {
        std::lock_guard<std::mutex> lk(mutex);
        counters.framingErrors += errors;
    }
    for (const auto& p : packets) handlePacket(link, p);
}

} // namespace orvexsim
