// Skeleton: the I/O thread and transports follow.
#include "sim.h"

namespace orvexsim {

struct Simulator::State {};

Simulator::Simulator() : d_(std::make_unique<State>()) {}
Simulator::~Simulator() { stop(); }
bool Simulator::start(const Config&, std::string* error) {
    if (error) *error = "not implemented yet";
    return false;
}
void Simulator::stop() {}
bool Simulator::running() const { return false; }
uint16_t Simulator::tcpPort() const { return 0; }
std::string Simulator::ptyPath() const { return {}; }
uint16_t Simulator::discoveryPort() const { return 0; }
uint8_t Simulator::controllerAddress() const { return 0; }
std::shared_ptr<Module> Simulator::module(uint8_t) const { return nullptr; }
std::vector<uint8_t> Simulator::addresses() const { return {}; }
bool Simulator::tcpConnected() const { return false; }
bool Simulator::ptyOpen() const { return false; }
void Simulator::setSilent(bool) {}
void Simulator::setReplyDelayMs(uint32_t) {}
void Simulator::setDropEveryNth(uint32_t) {}
void Simulator::setHeartbeatMs(uint32_t) {}
bool Simulator::sendRaw(const std::vector<uint8_t>&, Channel) { return false; }
bool Simulator::sendPacket(const Packet&, Channel) { return false; }
void Simulator::closeConnection() {}
void Simulator::resetConnection() {}
void Simulator::unplug() {}
bool Simulator::plug(std::string* error) {
    if (error) *error = "not implemented yet";
    return false;
}
bool Simulator::plugged() const { return false; }
Counters Simulator::counters() const { return {}; }
std::vector<Record> Simulator::records() const { return {}; }
std::vector<uint8_t> Simulator::bytesReceived(Channel) const { return {}; }
std::vector<uint8_t> Simulator::bytesSent(Channel) const { return {}; }
void Simulator::clear() {}
bool Simulator::waitFor(const std::function<bool()>& predicate, uint32_t) const { return predicate(); }
bool Simulator::waitFor(uint64_t Counters::*, uint64_t, uint32_t) const { return false; }

}  // namespace orvexsim
