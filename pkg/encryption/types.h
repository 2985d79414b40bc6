// Raw byte access to the shared key and nonce types, in one place.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>
#include <vector>

#include "pkg/nyrda/encryption.h"

namespace nyrda::encryption {

namespace detail {
// A borrowed pointer without a length: it is good only while the key lives, and the caller must
// know the size.
inline const unsigned char* KeyData(const Key& k) {
  return reinterpret_cast<const unsigned char*>(k.Raw().data());
}
inline unsigned char* KeyData(Key& k) { return reinterpret_cast<unsigned char*>(k.Raw().data()); }
inline const unsigned char* NonceData(const Nonce& n) {
  return reinterpret_cast<const unsigned char*>(n.Raw().data());
}
inline unsigned char* NonceData(Nonce& n) {
  return reinterpret_cast<unsigned char*>(n.Raw().data());
}
inline int CipherNumber(Cipher c) { return static_cast<int>(c); }
// A view, not a copy; it is valid only while k lives and keeps its size.
inline std::span<const std::byte> EncryptedKeyBytes(const EncryptedPrivateKey& k) {
  return {k.data(), k.size()};
}
// Copies the bytes, so the result does not depend on b's storage.
inline EncryptedPrivateKey ToEncryptedPrivateKey(std::span<const std::byte> b) {
  return EncryptedPrivateKey(b.begin(), b.end());
}
}  // namespace detail

}  // namespace nyrda::encryption
