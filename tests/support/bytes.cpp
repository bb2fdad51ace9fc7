/*
 * Builds byte vectors for tests by copying ranges or by shifting integers into single bytes.
 */
#include "tests/support/bytes.h"

orvex::test::Bytes orvex::test::text(const std::string& s) {
    return Bytes(s.begin(), s.end());
}

orvex::test::Bytes orvex::test::concat(std::initializer_list<Bytes> parts) {
    Bytes r;
    for (const auto& p : parts) r.insert(r.end(), p.begin(), p.end());
    return r;
}

orvex::test::Bytes orvex::test::operator+(Bytes a, const Bytes& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

orvex::test::Bytes orvex::test::sequence(size_t n, uint8_t first, uint8_t step) {
    Bytes b(n);
    // The sum is cut to a byte, so sequence(3, 250, 5) gives 250, 255, 4.
    for (size_t i = 0; i < n; ++i) b[i] = static_cast<uint8_t>(first + i * step);
    return b;
}

orvex::test::Bytes orvex::test::be32(uint32_t v) {
    return {uint8_t(v >> 24), uint8_t(v >> 16), uint8_t(v >> 8), uint8_t(v)};
}

orvex::test::Bytes orvex::test::be16(uint32_t v) {
    // Bits above the low 16 are dropped: 0x12345 gives 0x23, 0x45.
    return {uint8_t(v >> 8), uint8_t(v)};
}
