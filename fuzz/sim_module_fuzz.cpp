// Arbitrary packet sequences into a fresh simulated module, with ticks and
// control calls in between: nothing may crash, hang or leak, and everything the
// module sends must be a packet from its own address that fits on the wire.
//
// Input: byte 0 picks the model; then a list of steps, each led by one byte
// whose top 3 bits pick the step and whose low 5 bits give a length:
//   0-4  a packet of that many bytes (29-31: too long for the wire)
//   5    a tick, the clock advancing by the next byte times 4 ms
//   6    a control call chosen and filled from the next bytes
//   7    a packet whose command is taken from a list of the module's own
//        commands (so the fuzzer reaches deep paths sooner), then the bytes
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "sim/model.h"
#include "sim/module.h"

namespace {

const std::vector<std::shared_ptr<const orvexsim::Model>>& sModels() {
    static const std::vector<std::shared_ptr<const orvexsim::Model>> all = [] {
        std::vector<std::shared_ptr<const orvexsim::Model>> v;
        for (const auto& name : orvexsim::builtinModels()) {
            std::string error;
            auto m = orvexsim::loadModel(name, &error);
            if (!m) std::abort();
            v.push_back(m);
        }
        std::string error;
        auto big = orvexsim::parseModel(
            "model big 1\nentity 40 2 sub=3\noption 40 1 bytes rw bytes=4096\noption 40 2 u32list rw hex:00000001\n"
            "option 40 3 u16 rw 7 sub=3 min=2 max=9\noption 40 4 i32 rw -3 min=-5 max=5\noption 40 5 u8 a\n"
            "effect 40 5 40 3 or 1\nentity 8 2\ni2c 1 0x10 eeprom\nstore 3 2 40\n",
            "big", &error);
        if (!big) std::abort();
        v.push_back(big);
        return v;
    }();
    return all;
}

void sCheck(const orvexsim::Module& m, std::vector<orvexsim::Packet>& out) {
    for (const auto& p : out)
        if (p.address != m.address() || p.data.size() > 28) std::abort();
    out.clear();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    const auto& ms = sModels();
    orvexsim::Module m(ms[data[0] % ms.size()], 6, 0);
    static const uint8_t kCommands[] = {3, 4, 5, 8, 18, 23, 32, 36, 37, 40, 73, 77, 92, 93, 94};
    std::vector<orvexsim::Packet> out;
    uint64_t now = 0;
    size_t i = 1;
    auto next = [&]() -> uint8_t { return i < size ? data[i++] : 0; };
    while (i < size) {
        uint8_t op = data[i++];
        unsigned kind = op >> 5, len = op & 0x1F;
        if (kind <= 4 || kind == 7) {
            orvexsim::Packet p;
            p.address = 6;
            if (kind == 7) {
                p.data.push_back(kCommands[next() % sizeof kCommands]);
                if (len > 0) --len;
            }
            while (len-- > 0 && i < size) p.data.push_back(data[i++]);
            m.handle(p, out);
        } else if (kind == 5) {
            now += uint64_t(next()) * 4;
            m.tick(now, out);
        } else {
            uint8_t c = next(), o = next(), x = next(), v = next();
            std::string err;
            uint32_t got = 0;
            std::vector<uint8_t> bytes(v % 40, 0x5A);
            switch (len % 8) {
                case 0: m.setValue(c, o, x, v * 0x01010101u, &err); break;
                case 1: m.getValue(c, o, x, &got, &err); break;
                case 2: m.setStreamRate(c, o, x, v % 4, &err); break;
                case 3: m.setSubValue(c, o, x, v, v, &err); break;
                case 4: m.setBytes(c, o, x, bytes, &err); break;
                case 5: m.getBytes(c, o, x, &bytes, &err); break;
                case 6: m.setSlot(c, o, bytes, &err); break;
                default: m.getSlot(c, o, &bytes, &err); break;
            }
        }
        sCheck(m, out);
    }
    // Let everything that was started run for a while.
    for (int t = 0; t < 5; ++t) {
        now += 250;
        m.tick(now, out);
        sCheck(m, out);
    }
    return 0;
}
