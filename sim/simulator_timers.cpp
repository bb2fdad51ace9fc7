// Module ticks and heartbeats: what the I/O thread does on its timers, and when
// it must wake next for them.
#include "sim/simulator_internal.h"

namespace orvexsim {

// Turns the current time into module ticks and heartbeats on the links that are present. runTimers
// moves nextTick and nextHeartbeat forward. nextDeadline only reads them, with the front of each
// link's delayed queue, to say when to wake next.
void Simulator::State::presentLinks(LinkState** links, int* count) {
    *count = 0;
    if (tcp.present) links[(*count)++] = &tcp;
    if (pty.present) links[(*count)++] = &pty;
}

void Simulator::State::runTimers(uint64_t now) {
    if (now >= nextTick) {
        std::vector<Packet> out;
        const uint64_t moduleMs = moduleNow(now);
        // The controller ticks first, so a meter behind one of its ports sees
        // that port as this tick left it.
        for (size_t i = 0; i < modules.size(); ++i) {
            if (i < behind.size() && i > 0) {
                PortReading r;
                const bool known = behind[i] >= 0 && modules[0]->portReading(unsigned(behind[i]), &r);
                modules[i]->setUpstream(known, r);
            }
            modules[i]->tick(moduleMs, out);
        }
        if (!out.empty() && !silent.load()) {
            LinkState* links[2];
            int n = 0;
            presentLinks(links, &n);
            for (int i = 0; i < n; ++i)
                for (const auto& p : out) sendOn(*links[i], p);
        }
        const uint32_t period = config.tickMs ? config.tickMs : 1;
        nextTick += period;
        if (nextTick <= now) nextTick = now + period;
    }
    const uint32_t hb = heartbeatMs.load();
    if (hb != heartbeatPeriodSeen) {
        heartbeatPeriodSeen = hb;
        nextHeartbeat = now + hb;
    }
    if (hb != 0 && now >= nextHeartbeat) {
        nextHeartbeat = now + hb;
        if (!silent.load()) {
            LinkState* links[2];
            int n = 0;
            presentLinks(links, &n);
            Packet p;
            p.address = controller;
            p.data = {0, heartbeatValue};
            bool sent = false;
            for (int i = 0; i < n; ++i) {
                if (sendOn(*links[i], p, false, true)) {
                    sent = true;
                    links[i]->unanswered.set(heartbeatValue);
                }
            }
            if (sent) ++heartbeatValue;
        }
    }
}

uint64_t Simulator::State::moduleNow(uint64_t real) const {
    std::lock_guard<std::mutex> lk(clockMutex);
    if (speedFactor == 1.0 && moduleBase == double(realBase)) return real;
    const double t = moduleBase + double(real >= realBase ? real - realBase : 0) * speedFactor;
    return uint64_t(t);
}

uint64_t Simulator::State::nextDeadline(uint64_t now) const {
    uint64_t next = nextTick;
    const uint32_t hb = heartbeatMs.load();
    if (hb != 0 && hb == heartbeatPeriodSeen && nextHeartbeat < next) next = nextHeartbeat;
    // runTimers has not adopted the new interval yet, so nextHeartbeat is stale; wake at once to
    // let it.
    if (hb != heartbeatPeriodSeen) next = now;
    for (const LinkState* l : {&tcp, &pty})
        if (!l->delayed.empty() && l->delayed.front().due < next) next = l->delayed.front().due;
    return next;
}

} // namespace orvexsim
