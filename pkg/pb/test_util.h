// Helpers of the protocol tests.
#pragma once

#include <string>

#include <gtest/gtest.h>

#include "pkg/pb/codec.h"
#include "platform/encoding/encoding.h"

namespace nyrda::pb::testutil {

// A failed Marshal is recorded as a non-fatal failure and yields an empty string, so the test runs
// on.
inline std::string Enc(const Message& m) {
  auto r = Marshal(m);
  EXPECT_TRUE(r.has_value()) << (r ? "" : r.error().Text());
  return r ? *r : std::string();
}

// Takes ints so values above 0x7F can be listed without a narrowing error.
inline std::string Bytes(std::initializer_list<int> b) {
  std::string s;
  for (int c : b) s.push_back(static_cast<char>(c));
  return s;
}

inline std::string Zeros(size_t n) { return std::string(n, '\0'); }

inline std::string Hex(const std::string& s) { return encoding::HexEncode(s); }

}  // namespace nyrda::pb::testutil
