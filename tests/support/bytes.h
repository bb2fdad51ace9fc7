// Byte vectors as the tests write and compare wire bytes, and the few ways
// they build them. Everything here is a pure function of its arguments.
#ifndef ORVEX_TESTS_SUPPORT_BYTES_H
#define ORVEX_TESTS_SUPPORT_BYTES_H

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <string>
#include <vector>

namespace orvex::test {

// The one byte-vector type of every test and benchmark.
using Bytes = std::vector<uint8_t>;

// The characters of s as bytes, without a terminating zero.
Bytes text(const std::string& s);

// The parts one after the other.
Bytes concat(std::initializer_list<Bytes> parts);

// a followed by b (for tables that read like the wire: text("a") + Bytes{0}).
// Found by `using orvex::test::operator+;` since Bytes lives in std.
Bytes operator+(Bytes a, const Bytes& b);

// n bytes first, first + step, first + 2 * step, ... (modulo 256).
Bytes sequence(size_t n, uint8_t first = 1, uint8_t step = 1);

// v as 4 or 2 bytes, most significant first.
Bytes be32(uint32_t v);
Bytes be16(uint32_t v);

} // namespace orvex::test

#endif
