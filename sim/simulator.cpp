// The public Simulator calls: start and stop, faults, inspection and waiting.
// Calls that touch a descriptor run on the I/O thread (State::run), so when
// one returns its effect has happened. See simulator_internal.h for the rest.
#include <arpa/inet.h>

#include "sim/model.h"
#include "sim/simulator_internal.h"

namespace orvexsim {

// Validates a configuration, opens the transports and starts the I/O thread, then steers and
// watches that thread from outside. start builds the state while no thread runs, and stop joins
// the thread before closing its descriptors. In between, fault setters, sends and plugging pass
// through State::run, while the getters read atomics or copy data under mutex. lifeMutex keeps
// start, stop and queued commands apart, and is taken before mutex.
Simulator::Simulator() : d_(std::make_unique<State>()) {
    d_->pty.channel = Channel::kPty;
}

Simulator::~Simulator() {
    stop();
}

bool Simulator::start(const Config& config, std::string* error) {
    State& s = *d_;
    std::lock_guard<std::mutex> life(s.lifeMutex);
    if (s.running.load()) {
        if (error) *error = "simulator already running";
        return false;
    }
    std::vector<ModuleConfig> list = config.modules;
    if (list.empty()) list.push_back(ModuleConfig{});
    if (!(config.speed >= 0.001 && config.speed <= 1000)) {
        if (error) *error = "speed must be from 0.001 to 1000";
        return false;
    }
    std::vector<std::shared_ptr<Module>> modules;
    for (size_t i = 0; i < list.size(); ++i) {
        const ModuleConfig& mc = list[i];
        if (mc.address == 0 || (mc.address & 1)) {
            if (error) *error = "module address " + std::to_string(mc.address) + " is not even and nonzero";
            return false;
        }
        for (size_t k = 0; k < i; ++k) {
            if (list[k].address == mc.address) {
                if (error) *error = "module address " + std::to_string(mc.address) + " used twice";
                return false;
            }
        }
        std::string why;
        std::shared_ptr<const Model> model = loadModel(mc.model, &why);
        if (!model) {
            if (error) *error = "model " + mc.model + ": " + (why.empty() ? "cannot be loaded" : why);
            return false;
        }
        try {
            auto m = std::make_shared<Module>(model, mc.address, mc.serialNumber);
            // Two modules of one model would share its default serial number;
            // the later one gets its position added, so each stays distinct.
            bool clash = false;
            for (const auto& o : modules) clash = clash || o->serialNumber() == m->serialNumber();
            if (clash && mc.serialNumber == 0)
                m = std::make_shared<Module>(model, mc.address, m->serialNumber() + static_cast<uint32_t>(i));
            if (mc.behindPort >= 0 && (i == 0 || !m->model()->rig.meter.present)) {
                if (error)
                    *error = "only a meter after the controller can sit behind a port (module " +
                             std::to_string(mc.address) + ")";
                return false;
            }
            modules.push_back(std::move(m));
        } catch (const std::exception& e) {
            if (error) *error = std::string("module: ") + e.what();
            return false;
        }
    }

    {
        std::lock_guard<std::mutex> lk(s.mutex);
        s.config = config;
        s.modules = modules;
        s.controller = modules.front()->address();
        s.controllerSerial = modules.front()->serialNumber();
        s.behind.clear();
        for (const auto& mc : list) s.behind.push_back(mc.behindPort);
        if (list.front().behindPort >= 0) s.behind.front() = -1;
        s.counters = Counters{};
        s.records.clear();
        for (int i = 0; i < 2; ++i) {
            s.rawIn[i].clear();
            s.rawOut[i].clear();
        }
        s.ptyName.clear();
    }
    for (size_t i = 1; i < list.size(); ++i)
        if (list[i].behindPort >= 0 && unsigned(list[i].behindPort) >= modules.front()->portCount()) {
            if (error) *error = "the controller has no supplied port " + std::to_string(list[i].behindPort);
            std::lock_guard<std::mutex> lk(s.mutex);
            s.modules.clear();
            return false;
        }
    {
        std::lock_guard<std::mutex> lk(s.clockMutex);
        s.speedFactor = config.speed;
        s.realBase = nowMs();
        s.moduleBase = double(s.realBase);
    }
    s.heartbeatMs.store(config.heartbeatMs);
    s.replyCount = 0;
    s.heartbeatValue = 0;
    s.quit.store(false);

    auto fail = [&](const std::string& why) {
        if (error) *error = why;
        s.closeAll();
        std::lock_guard<std::mutex> lk(s.mutex);
        s.modules.clear();
        s.ptyName.clear();
        return false;
    };
    if (::pipe2(s.wake, O_CLOEXEC | O_NONBLOCK) != 0) return fail(errnoText("pipe"));
    std::string why;
    if (config.tcp) {
        s.bound = sockaddr_in{};
        s.bound.sin_family = AF_INET;
        s.bound.sin_port = htons(config.tcpPort);
        if (::inet_pton(AF_INET, config.bindAddress.c_str(), &s.bound.sin_addr) != 1)
            return fail("bad bind address " + config.bindAddress);
        if (!s.openListener(&why)) return fail(why);
    }
    if (config.pty && !s.openPty(&why)) return fail(why);
    if (config.discovery && !s.openDiscovery(&why)) return fail(why);

    try {
        s.running.store(true);
        {
            std::lock_guard<std::mutex> lk(s.cmdMutex);
            s.ioDone = false;
        }
        s.io = std::thread([&s] { s.loop(); });
    } catch (const std::exception& e) {
        s.running.store(false);
        return fail(std::string("thread: ") + e.what());
    }
    return true;
}

// Must not be called on the I/O thread, for instance from a responder, since it joins that thread.
// Counters, records and raw logs stay readable until the next start.
void Simulator::stop() {
    State& s = *d_;
    std::lock_guard<std::mutex> life(s.lifeMutex);
    if (!s.running.load()) return;
    s.quit.store(true);
    // The byte ends poll at once; otherwise the loop could take up to 100 ms to see quit.
    const uint8_t b = 1;
    (void)!::write(s.wake[1], &b, 1);
    s.io.join();
    // A thread id may be reused after the join, and run would take a new thread with that id for
    // the I/O thread.
    s.ioId.store(std::thread::id{});
    s.running.store(false);
    s.closeAll();
    std::lock_guard<std::mutex> lk(s.mutex);
    s.modules.clear();
    s.ptyName.clear();
}

bool Simulator::attach(uint8_t address, int port, std::string* error) {
    State& s = *d_;
    bool ok = false;
    std::string why;
    s.run([&] {
        size_t i = 0;
        while (i < s.modules.size() && s.modules[i]->address() != address) ++i;
        if (i == s.modules.size()) {
            why = "no module at address " + std::to_string(address);
        } else if (i == 0) {
            why = "the controller supplies the ports; it cannot sit behind one";
        } else if (!s.modules[i]->model()->rig.meter.present) {
            why = "model " + s.modules[i]->model()->name + " is not a meter";
        } else if (port >= 0 && unsigned(port) >= s.modules[0]->portCount()) {
            why = "the controller has no supplied port " + std::to_string(port);
        } else {
            if (s.behind.size() < s.modules.size()) s.behind.resize(s.modules.size(), -1);
            s.behind[i] = port < 0 ? -1 : port;
            ok = true;
        }
    });
    if (!ok && error) *error = s.modules.empty() ? std::string("not running") : why;
    return ok;
}

bool Simulator::setSpeed(double speed, std::string* error) {
    if (!(speed >= 0.001 && speed <= 1000)) {
        if (error) *error = "speed must be from 0.001 to 1000";
        return false;
    }
    State& s = *d_;
    const uint64_t real = nowMs();
    const uint64_t module = s.moduleNow(real);
    std::lock_guard<std::mutex> lk(s.clockMutex);
    s.moduleBase = double(module);
    s.realBase = real;
    s.speedFactor = speed;
    return true;
}

double Simulator::speed() const {
    std::lock_guard<std::mutex> lk(d_->clockMutex);
    return d_->speedFactor;
}

uint64_t Simulator::moduleTimeMs() const {
    return d_->moduleNow(nowMs());
}

bool Simulator::running() const {
    return d_->running.load();
}
uint16_t Simulator::tcpPort() const {
    return d_->tcpPort.load();
}
uint16_t Simulator::discoveryPort() const {
    return d_->udpPort.load();
}

std::string Simulator::ptyPath() const {
    std::lock_guard<std::mutex> lk(d_->mutex);
    return d_->ptyName;
}

uint8_t Simulator::controllerAddress() const {
    std::lock_guard<std::mutex> lk(d_->mutex);
    // controller keeps its value after stop, so the empty list decides; 0 is never a valid module
    // address.
    return d_->modules.empty() ? 0 : d_->controller;
}

// The shared pointer keeps the module alive past stop, but a later start builds new modules and
// the caller's pointer still refers to the old one.
std::shared_ptr<Module> Simulator::module(uint8_t address) const {
    std::lock_guard<std::mutex> lk(d_->mutex);
    for (const auto& m : d_->modules)
        if (m->address() == address) return m;
    return nullptr;
}

std::vector<uint8_t> Simulator::addresses() const {
    std::lock_guard<std::mutex> lk(d_->mutex);
    std::vector<uint8_t> out;
    for (const auto& m : d_->modules) out.push_back(m->address());
    return out;
}

bool Simulator::tcpConnected() const {
    return d_->tcpConnected.load();
}
bool Simulator::ptyOpen() const {
    return d_->ptyPresent.load();
}

// The settings go through the I/O thread, so when a setter returns no send
// begun under the old setting is still under way.
void Simulator::setSilent(bool silent) {
    // Requests are still handled and counted while silent. Delayed replies that fall due meanwhile
    // are discarded, but sendRaw and sendPacket still go out.
    d_->run([&] { d_->silent.store(silent); });
}
void Simulator::setReplyDelayMs(uint32_t ms) {
    // Replies already held keep their due time, and later ones wait behind them: one due at 50
    // also holds back one due at 15.
    d_->run([&] { d_->delayMs.store(ms); });
}
void Simulator::setDropEveryNth(uint32_t n) {
    // Counting runs from start, not from this call: after 4 replies, n = 3 first drops the 6th.
    // Zero turns dropping off.
    d_->run([&] { d_->dropNth.store(n); });
}
void Simulator::setResponder(Responder responder) {
    // The responder is a plain object that handlePacket calls on the I/O thread, so replacing it
    // there avoids a race. An empty one disables it.
    d_->run([&] { d_->responder = std::move(responder); });
}

void Simulator::setHeartbeatMs(uint32_t ms) {
    // A value set before start is overwritten by the configuration.
    d_->run([&] { d_->heartbeatMs.store(ms); });
}

void Simulator::setGreeting(const std::vector<uint8_t>& bytes) {
    d_->run([&] { d_->greeting = bytes; });
}
void Simulator::setDeaf(bool deaf) {
    d_->run([&] { d_->deaf.store(deaf); });
}

bool Simulator::sendRaw(const std::vector<uint8_t>& bytes, Channel channel) {
    bool ok = false;
    d_->run([&] {
        // A channel that is neither kPty nor kTcp passes both tests and goes to both links. True
        // means at least one link queued the bytes, not that the host read them.
        if (channel != Channel::kPty && d_->writeBytes(d_->tcp, bytes.data(), bytes.size())) ok = true;
        if (channel != Channel::kTcp && d_->writeBytes(d_->pty, bytes.data(), bytes.size())) ok = true;
    });
    return ok;
}

bool Simulator::sendPacket(const Packet& packet, Channel channel) {
    bool ok = false;
    d_->run([&] {
        // sendOn skips the silence, drop and delay faults, cuts data to 28 bytes and records the
        // packet, which sendRaw does not.
        if (channel != Channel::kPty && d_->sendOn(d_->tcp, packet)) ok = true;
        if (channel != Channel::kTcp && d_->sendOn(d_->pty, packet)) ok = true;
    });
    return ok;
}

void Simulator::closeConnection() {
    d_->run([&] { d_->dropConnection(true); });
}

void Simulator::resetConnection() {
    d_->run([&] { d_->dropConnection(false); });
}

void Simulator::unplug() {
    d_->run([&] {
        // This sets listenFd to -1, which plug takes as the sign that it must listen again.
        closeFd(d_->listenFd);
        d_->dropConnection(true);
        d_->plugged.store(false);
    });
}

bool Simulator::plug(std::string* error) {
    bool ok = false;
    d_->run([&] {
        // run executes inline when no thread is up, so without this test a listener would open
        // with nothing to serve it.
        if (!d_->running.load()) {
            if (error) *error = "simulator not running";
            return;
        }
        if (!d_->config.tcp) {
            if (error) *error = "no TCP transport configured";
            return;
        }
        // Already listening counts as success; opening again would overwrite the descriptor.
        if (d_->listenFd >= 0) {
            ok = true;
            return;
        }
        ok = d_->openListener(error);
    });
    return ok;
}

bool Simulator::plugged() const {
    return d_->plugged.load();
}

Counters Simulator::counters() const {
    std::lock_guard<std::mutex> lk(d_->mutex);
    return d_->counters;
}

std::vector<Record> Simulator::records() const {
    std::lock_guard<std::mutex> lk(d_->mutex);
    return std::vector<Record>(d_->records.begin(), d_->records.end());
}

std::vector<uint8_t> Simulator::bytesReceived(Channel channel) const {
    std::lock_guard<std::mutex> lk(d_->mutex);
    // The log holds at most the latest 1 MiB, so older bytes may be gone.
    const auto& log = d_->rawIn[State::rawIndex(channel)];
    return std::vector<uint8_t>(log.begin(), log.end());
}

std::vector<uint8_t> Simulator::bytesSent(Channel channel) const {
    std::lock_guard<std::mutex> lk(d_->mutex);
    const auto& log = d_->rawOut[State::rawIndex(channel)];
    return std::vector<uint8_t>(log.begin(), log.end());
}

// replyCount is left alone, so the drop pattern continues across a clear.
void Simulator::clear() {
    std::lock_guard<std::mutex> lk(d_->mutex);
    d_->counters = Counters{};
    d_->records.clear();
    for (int i = 0; i < 2; ++i) {
        d_->rawIn[i].clear();
        d_->rawOut[i].clear();
    }
}

bool Simulator::waitFor(const std::function<bool()>& predicate, uint32_t timeoutMs) const {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    for (;;) {
        uint64_t seen;
        {
            std::lock_guard<std::mutex> lk(d_->eventMutex);
            // Taken before the predicate runs: if an event moves 7 to 8 during the test, the wait
            // below returns at once instead of missing it.
            seen = d_->eventSeq;
        }
        if (predicate()) return true;
        const auto now = std::chrono::steady_clock::now();
        if (now >= deadline) return false;
        // Re-test at least every 20 ms: the predicate may look at things the
        // I/O thread does not announce (a test's own socket).
        auto until = now + std::chrono::milliseconds(20);
        // The last wait ends at the deadline and the predicate is tested once more before giving
        // up, so a timeout of 0 still tests once.
        if (until > deadline) until = deadline;
        std::unique_lock<std::mutex> lk(d_->eventMutex);
        d_->eventCv.wait_until(lk, until, [&] { return d_->eventSeq != seen; });
    }
}

bool Simulator::waitFor(uint64_t Counters::*counter, uint64_t atLeast, uint32_t timeoutMs) const {
    // A clear or restart during the wait sets the count back to zero.
    return waitFor([&] { return counters().*counter >= atLeast; }, timeoutMs);
}

} // namespace orvexsim
