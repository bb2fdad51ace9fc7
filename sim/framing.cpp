// Wire framing as the simulated module sees it: the plain link framing
// (address, size, data) and the packetised line framing (COBS over the packet
// and its CRC-8, closed by a zero byte). Written on its own, not shared with
// the library, so that the two sides check each other.
#include <array>

#include "sim/sim.h"

namespace orvexsim {

namespace {

constexpr size_t kMaxData = 28;

// Reflected form of the polynomial 0x31.
constexpr std::array<uint8_t, 256> sMakeCrcTable() {
    std::array<uint8_t, 256> t{};
    for (unsigned i = 0; i < 256; ++i) {
        uint8_t c = static_cast<uint8_t>(i);
        for (int b = 0; b < 8; ++b) c = (c & 1) ? static_cast<uint8_t>((c >> 1) ^ 0x8C) : static_cast<uint8_t>(c >> 1);
        t[i] = c;
    }
    return t;
}
constexpr std::array<uint8_t, 256> kCrcTable = sMakeCrcTable();

} // namespace

uint8_t crc8(const uint8_t* data, size_t size) {
    uint8_t crc = 0;
    for (size_t i = 0; i < size; ++i) crc = kCrcTable[crc ^ data[i]];
    return crc;
}

std::vector<uint8_t> cobsEncode(const uint8_t* data, size_t size) {
    std::vector<uint8_t> out;
    out.reserve(size + size / 254 + 2);
    size_t codeAt = out.size();
    out.push_back(0);
    uint8_t code = 1;
    for (size_t i = 0; i < size; ++i) {
        if (data[i] == 0) {
            out[codeAt] = code;
            codeAt = out.size();
            out.push_back(0);
            code = 1;
            continue;
        }
        out.push_back(data[i]);
        ++code;
        if (code == 0xFF) {
            // A full run of 254 bytes is not followed by an implied zero, so
            // the next run begins with a fresh code byte.
            out[codeAt] = code;
            codeAt = out.size();
            out.push_back(0);
            code = 1;
        }
    }
    out[codeAt] = code;
    return out;
}

bool cobsDecode(const uint8_t* data, size_t size, std::vector<uint8_t>* out) {
    out->clear();
    size_t i = 0;
    while (i < size) {
        const uint8_t code = data[i];
        if (code == 0) return false;
        if (i + code > size) return false;
        for (size_t k = 1; k < code; ++k) {
            if (data[i + k] == 0) return false;
            out->push_back(data[i + k]);
        }
        i += code;
        if (code != 0xFF && i < size) out->push_back(0);
    }
    return true;
}

std::vector<uint8_t> frameForLine(const Packet& packet) {
    const size_t n = packet.data.size() > kMaxData ? kMaxData : packet.data.size();
    uint8_t raw[kMaxData + 3];
    raw[0] = packet.address;
    raw[1] = static_cast<uint8_t>(n);
    for (size_t i = 0; i < n; ++i) raw[2 + i] = packet.data[i];
    raw[2 + n] = crc8(raw, 2 + n);
    std::vector<uint8_t> frame = cobsEncode(raw, n + 3);
    frame.push_back(0);
    return frame;
}

void PlainAssembler::reset() {
    stage_ = 0;
    current_ = Packet{};
    want_ = 0;
}

size_t PlainAssembler::feed(const uint8_t* data, size_t size, std::vector<Packet>& out) {
    size_t errors = 0;
    for (size_t i = 0; i < size; ++i) {
        const uint8_t b = data[i];
        switch (stage_) {
            case 0:
                current_.address = b;
                current_.data.clear();
                stage_ = 1;
                break;
            case 1:
                if (b > kMaxData) {
                    // Out of step: forget the packet begun and take the next
                    // byte as an address, as a module with no checksum can.
                    ++errors;
                    reset();
                    break;
                }
                want_ = b;
                if (want_ == 0) {
                    out.push_back(current_);
                    reset();
                } else {
                    current_.data.reserve(want_);
                    stage_ = 2;
                }
                break;
            default:
                current_.data.push_back(b);
                if (current_.data.size() == want_) {
                    out.push_back(current_);
                    reset();
                }
                break;
        }
    }
    return errors;
}

void LineDeframer::reset() {
    count_ = 0;
    overlong_ = false;
}

size_t LineDeframer::feed(const uint8_t* data, size_t size, std::vector<Packet>& out) {
    size_t errors = 0;
    std::vector<uint8_t> decoded;
    for (size_t i = 0; i < size; ++i) {
        const uint8_t b = data[i];
        if (b != 0) {
            if (count_ < sizeof frame_) {
                frame_[count_++] = b;
            } else {
                overlong_ = true;
            }
            continue;
        }
        if (count_ == 0 && !overlong_) continue; // an idle delimiter
        const bool decodedOk = !overlong_ && cobsDecode(frame_, count_, &decoded);
        count_ = 0;
        overlong_ = false;
        if (!decodedOk || decoded.size() < 3 || decoded.size() != size_t(decoded[1]) + 3 || decoded[1] > kMaxData ||
            decoded.back() != crc8(decoded.data(), decoded.size() - 1)) {
            ++errors;
            continue;
        }
        Packet p;
        p.address = decoded[0];
        p.data.assign(decoded.begin() + 2, decoded.end() - 1);
        out.push_back(std::move(p));
    }
    return errors;
}

} // namespace orvexsim
