// Utilities::PDChannelLogger: switches a channel's power-delivery recording on
// the module and registers the two stream callbacks that fill its ring (the
// callbacks themselves are in pd_log_state.cpp).
#include "PDChannelLogger.h"

#include <memory>

#include "EntityClass.h"
#include "Link.h"
#include "Module.h"
#include "cpp/pd_logger_internal.h"

using orvex::cpp::PdLogState;
using Vantrel::Orvex::EntityClass;
using Vantrel::Orvex::Link;
using Vantrel::Orvex::Module;
using Vantrel::Orvex::Utilities::OX_PD_Packet;
using Vantrel::Orvex::Utilities::PDChannelLogger;

struct PDChannelLogger::Impl {
    Module* module = nullptr;          // not owned; set at construction
    uint8_t index = 0;                 // set at construction
    bool enabled = false;              // application thread: the callbacks are registered
    std::shared_ptr<PdLogState> state; // shared with the callbacks queued on the link
};

namespace {

// A callback that keeps the state alive for as long as the link holds a copy of it, so a delivery still queued
// when the logger is gone writes into live memory instead of freed memory.
Link::streamCallback sHold(const std::shared_ptr<PdLogState>& state, uint8_t (*handler)(const aPacket*, void*)) {
    return [state, handler](const aPacket* packet, void* ref) -> uint8_t { return handler(packet, ref); };
}

} // namespace

PDChannelLogger::PDChannelLogger(Module* module, uint8_t index, uint16_t bufferLength) {
    try {
        d_ = std::make_unique<Impl>();
        d_->module = module;
        d_->index = index;
        d_->state = std::make_shared<PdLogState>(bufferLength);
    } catch (...) {
        d_.reset(); // a logger without state answers as one without a module
    }
}

PDChannelLogger::~PDChannelLogger() {
    if (d_ && d_->enabled) (void)setEnabled(false);
}

uint8_t PDChannelLogger::getIndex() const {
    return d_ ? d_->index : 0;
}

aErr PDChannelLogger::setEnabled(bool enable) {
    if (!d_ || !d_->module) return aErrInitialization;
    Module* module = d_->module;
    EntityClass pd;
    pd.init(module, orvex::cpp::kPdCommand, d_->index);
    const aErr switched = pd.setUEI8(orvex::cpp::kPdOptionEnable, enable ? 1 : 0);
    Link* link = module->getLink();
    const uint8_t address = module->getModuleAddress();
    if (enable) {
        if (switched != aErrNone) return switched;
        if (!link) return aErrNone;
        PdLogState* ref = d_->state.get();
        aErr err = link->registerStreamCallback(address, orvex::cpp::kPdCommand, orvex::cpp::kPdOptionMessages,
                                                d_->index, true, sHold(d_->state, &PdLogState::messageHandler), ref);
        if (err == aErrNone)
            err = link->registerStreamCallback(address, orvex::cpp::kPdCommand, orvex::cpp::kPdOptionSamples, d_->index,
                                               true, sHold(d_->state, &PdLogState::sampleHandler), ref);
        d_->enabled = err == aErrNone;
        return err;
    }
    // Switching off removes both callbacks even when the module did not take the switch: a logger must not stay
    // registered on the link because its module went quiet (and its destructor relies on this).
    d_->enabled = false;
    if (!link) return switched;
    const aErr messages = link->registerStreamCallback(address, orvex::cpp::kPdCommand, orvex::cpp::kPdOptionMessages,
                                                       d_->index, false, nullptr, nullptr);
    const aErr samples = link->registerStreamCallback(address, orvex::cpp::kPdCommand, orvex::cpp::kPdOptionSamples,
                                                      d_->index, false, nullptr, nullptr);
    if (switched != aErrNone) return switched;
    return messages != aErrNone ? messages : samples;
}

aErr PDChannelLogger::getPacket(OX_PD_Packet& packet) {
    if (!d_ || !d_->module) return aErrInitialization;
    return d_->state->take(packet) ? aErrNone : aErrNotReady;
}

aErr PDChannelLogger::getPackets(std::vector<OX_PD_Packet>& packets, uint32_t maximum) {
    if (!d_ || !d_->module) return aErrInitialization;
    packets.clear();
    OX_PD_Packet record;
    while (packets.size() < maximum && d_->state->take(record)) packets.push_back(record);
    return packets.empty() ? aErrNotReady : aErrNone;
}

uint64_t PDChannelLogger::getDroppedCount() const {
    return d_ ? d_->state->dropped.load() : 0;
}

uint64_t PDChannelLogger::getDiscardedCount() const {
    return d_ ? d_->state->discarded.load() : 0;
}
