// Stand-in module behaviour for the simulator's transport tests while the
// real one is not in the tree: echoes command 23 and streams a counter when
// asked. Weak, so the real module replaces it as soon as it is linked in.
#ifndef ORVEX_TESTS_SIM_FAKE_MODULE_H
#define ORVEX_TESTS_SIM_FAKE_MODULE_H

#include <mutex>

#include "sim_module.h"

namespace orvexsim {

struct Module::State {
    std::mutex mutex;
    uint8_t address = 0;
    uint32_t serial = 0;
    uint32_t rateMs = 0;    // guarded by mutex
    uint64_t lastMs = 0;    // guarded by mutex
    uint8_t counter = 0;    // guarded by mutex
};

#define ORVEX_FAKE __attribute__((weak))
ORVEX_FAKE Module::Module(std::shared_ptr<const Model>, uint8_t address, uint32_t serialNumber)
    : d_(std::make_unique<State>()) {
    d_->address = address;
    d_->serial = serialNumber;
}
ORVEX_FAKE Module::~Module() = default;
ORVEX_FAKE uint8_t Module::address() const { return d_->address; }
ORVEX_FAKE uint32_t Module::serialNumber() const { return d_->serial; }
ORVEX_FAKE uint32_t Module::modelCode() const { return 17; }
ORVEX_FAKE void Module::handle(const Packet& in, std::vector<Packet>& out) {
    if (!in.data.empty() && in.data[0] == 23) out.push_back(in);
}
ORVEX_FAKE void Module::tick(uint64_t nowMs, std::vector<Packet>& out) {
    std::lock_guard<std::mutex> lk(d_->mutex);
    if (d_->rateMs == 0 || nowMs < d_->lastMs + d_->rateMs) return;
    d_->lastMs = nowMs;
    out.push_back(Packet{d_->address, {1, 0x41, 0, d_->counter++}});
}
ORVEX_FAKE bool Module::setValue(uint8_t, uint8_t, uint8_t, uint32_t, std::string*) { return true; }
ORVEX_FAKE bool Module::getValue(uint8_t, uint8_t, uint8_t, uint32_t* v, std::string*) const {
    *v = 0;
    return true;
}
ORVEX_FAKE bool Module::setStreamRate(uint8_t, uint8_t, uint8_t, uint32_t rateMs, std::string*) {
    std::lock_guard<std::mutex> lk(d_->mutex);
    d_->rateMs = rateMs;
    return true;
}
#undef ORVEX_FAKE

}  // namespace orvexsim

#endif
