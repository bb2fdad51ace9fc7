// Arbitrary bytes into the simulated module's receive side: the plain link
// assembler (TCP) and the line deframer (pty), fed in pieces the input picks,
// with every packet that comes out handed to a module as the I/O thread does.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>

#include "sim/sim.h"

namespace {

orvexsim::Module& sModule() {
    static std::unique_ptr<orvexsim::Module> m = [] {
        std::string error;
        auto model = orvexsim::loadModel("pd-meter", &error);
        if (!model) std::abort();
        return std::make_unique<orvexsim::Module>(model, 2, 0);
    }();
    return *m;
}

void sCheck(const std::vector<orvexsim::Packet>& packets, bool lineFramed) {
    std::vector<orvexsim::Packet> replies;
    for (const auto& p : packets) {
        if (p.data.size() > 28) std::abort();
        if (lineFramed) {
            // What the deframer accepted must frame back to something it accepts again, unchanged.
            const std::vector<uint8_t> f = orvexsim::frameForLine(p);
            if (f.size() > 33 || f.back() != 0) std::abort();
            orvexsim::LineDeframer again;
            std::vector<orvexsim::Packet> out;
            if (again.feed(f.data(), f.size(), out) != 0 || out.size() != 1 || out[0].address != p.address ||
                out[0].data != p.data)
                std::abort();
        }
        if (p.address == 2) sModule().handle(p, replies);
    }
    for (const auto& r : replies)
        if (r.data.size() > 28) std::abort();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    // The first byte chooses the piece size, so packets split across reads are covered.
    const size_t piece = 1 + data[0] % 37;
    ++data;
    --size;
    orvexsim::PlainAssembler plain;
    orvexsim::LineDeframer line;
    for (size_t at = 0; at < size; at += piece) {
        const size_t n = size - at < piece ? size - at : piece;
        std::vector<orvexsim::Packet> a, b;
        plain.feed(data + at, n, a);
        line.feed(data + at, n, b);
        sCheck(a, false);
        sCheck(b, true);
    }
    // COBS round trip of the raw input.
    const std::vector<uint8_t> enc = orvexsim::cobsEncode(data, size);
    for (uint8_t c : enc)
        if (c == 0) std::abort();
    std::vector<uint8_t> dec;
    if (!orvexsim::cobsDecode(enc.data(), enc.size(), &dec) || dec != std::vector<uint8_t>(data, data + size))
        std::abort();
    orvexsim::cobsDecode(data, size, &dec); // any bytes: no crash
    return 0;
}
