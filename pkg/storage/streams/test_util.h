// Bodies for the tests of the stores: a deterministic byte pattern of any
// length that is never held whole in memory. Test code only.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstring>

#include "platform/io/io.h"

namespace nyrda::streams::testutil {

// The byte at offset i of every pattern body of the given seed.
inline std::byte PatternByte(uint64_t i, uint32_t seed) {
  uint64_t x = (i + 1) * 0x9E3779B97F4A7C15ull ^ (uint64_t(seed) << 32);
  x ^= x >> 29;
  return std::byte(x & 0xff);
}

inline io::Bytes PatternBytes(uint64_t offset, size_t n, uint32_t seed) {
  io::Bytes out(n);
  for (size_t i = 0; i < n; i++) out[i] = PatternByte(offset + i, seed);
  return out;
}

// Reads size pattern bytes, then Eof (on the read after the last byte).
class PatternReader final : public io::Reader {
 public:
  PatternReader(int64_t size, uint32_t seed) : left_(size), seed_(seed) {}
  Result<size_t> Read(io::ByteSpan buf) override {
    if (left_ == 0) return std::unexpected(io::Eof());
    const size_t n = static_cast<size_t>(std::min<int64_t>(left_, int64_t(buf.size())));
    for (size_t i = 0; i < n; i++) buf[i] = PatternByte(pos_ + i, seed_);
    pos_ += n;
    left_ -= static_cast<int64_t>(n);
    return n;
  }

 private:
  int64_t left_;
  uint64_t pos_ = 0;
  uint32_t seed_;
};

// Reads r to its end and compares with the pattern from offset; gives the
// first offset that differs, or -1 when all n bytes match and r ends there.
inline int64_t MismatchAt(io::Reader& r, uint64_t offset, int64_t n, uint32_t seed) {
  io::Bytes buf(1 << 16);
  int64_t got = 0;
  for (;;) {
    auto k = r.Read(buf);
    if (!k) return io::IsEof(k.error()) && got == n ? -1 : got;
    for (size_t i = 0; i < *k; i++) {
      if (got >= n || buf[i] != PatternByte(offset + uint64_t(got), seed)) return got;
      got++;
    }
  }
}

}  // namespace nyrda::streams::testutil
