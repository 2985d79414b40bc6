// Helpers shared by this module's tests.
#pragma once

#include <string>
#include <string_view>

#include "pkg/encryption/encryption.h"
#include "platform/encoding/encoding.h"

namespace nyrda::encryption::testutil {

inline io::Bytes Hex(std::string_view h) { return encoding::HexDecode(h).value(); }
inline std::string ToHex(io::ConstByteSpan b) { return encoding::HexEncode(b); }

// A key whose byte i is first + i.
inline Key KeyOf(int first) {
  Key k;
  for (size_t i = 0; i < KeySize; i++) k.Raw()[i] = static_cast<std::byte>(first + i);
  return k;
}
inline Key KeyFromHex(std::string_view h) {
  Key k;
  io::Bytes b = Hex(h);
  std::copy(b.begin(), b.end(), k.Raw().begin());
  return k;
}
inline Nonce NonceFromHex(std::string_view h) {
  Nonce n;
  io::Bytes b = Hex(h);
  std::copy(b.begin(), b.end(), n.Raw().begin());
  return n;
}

}  // namespace nyrda::encryption::testutil
