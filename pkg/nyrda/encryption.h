// Keys, nonces and the cipher settings in their two numberings.
//
// Key holds secret material: it is wiped when destroyed and has no text form,
// formatter or stream operator. Copies are independent and wiped as well.
//
// Plain values; any number of threads may read them at once.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <vector>

namespace nyrda {

inline constexpr size_t KeySize = 32;
inline constexpr size_t NonceSize = 24;

// Clears memory in a way the compiler does not drop.
void SecureWipe(void* p, size_t n);

// A symmetric key (root, path or content key).
class Key {
 public:
  Key() = default;
  Key(const Key& o) : raw_(o.raw_) {}
  Key& operator=(const Key& o) {
    raw_ = o.raw_;
    return *this;
  }
  ~Key() { SecureWipe(raw_.data(), raw_.size()); }

  // The key's own 32 bytes, not a copy.
  std::array<std::byte, KeySize>& Raw() { return raw_; }
  const std::array<std::byte, KeySize>& Raw() const { return raw_; }

  friend bool operator==(const Key& a, const Key& b) { return a.raw_ == b.raw_; }

 private:
  std::array<std::byte, KeySize> raw_{};
};

class Nonce {
 public:
  // The nonce's own 24 bytes, not a copy.
  std::array<std::byte, NonceSize>& Raw() { return raw_; }
  const std::array<std::byte, NonceSize>& Raw() const { return raw_; }
  friend bool operator==(const Nonce&, const Nonce&) = default;

 private:
  std::array<std::byte, NonceSize> raw_{};
};

// A content key after encryption.
using EncryptedPrivateKey = std::vector<std::byte>;

// The cipher numbering of configuration and stream settings.
enum Cipher : uint8_t { Unencrypted = 0, AESGCM = 1, SecretBox = 2, Invalid = 3 };

// The cipher numbering stored in bucket records.
enum CipherSuite : uint8_t { EncUnspecified = 0, EncNull = 1, EncAESGCM = 2, EncSecretBox = 3 };

// 0 -> 1, 1 -> 2, 2 -> 3, anything else -> EncUnspecified.
CipherSuite ToCipherSuite(Cipher c);
// 1 -> 0, 2 -> 1, 3 -> 2, anything else -> Invalid.
Cipher ToCipher(CipherSuite s);

struct EncryptionParameters;

struct EncryptionScheme {
  ::nyrda::Cipher Cipher = Unencrypted;
  int32_t BlockSize = 0;  // bytes of one encrypted block

  EncryptionParameters ToEncryptionParameters() const;
  bool IsZero() const { return Cipher == 0 && BlockSize == 0; }
  friend bool operator==(const EncryptionScheme&, const EncryptionScheme&) = default;
};

struct EncryptionParameters {
  ::nyrda::CipherSuite CipherSuite = EncUnspecified;
  int32_t BlockSize = 0;

  EncryptionScheme ToEncryptionScheme() const { return {ToCipher(CipherSuite), BlockSize}; }
  bool IsZero() const { return CipherSuite == 0 && BlockSize == 0; }
  friend bool operator==(const EncryptionParameters&, const EncryptionParameters&) = default;
};

inline EncryptionParameters EncryptionScheme::ToEncryptionParameters() const {
  return {ToCipherSuite(Cipher), BlockSize};
}

}  // namespace nyrda
