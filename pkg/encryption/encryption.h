// Ciphers of the data path: one-shot encryption of small values, key
// derivation, nonce arithmetic and the size arithmetic of block encryption.
//
// Cipher numbers are those of nyrda::Cipher: 0 unencrypted, 1 AES-256-GCM
// (12-byte nonce, 16-byte tag, no additional data), 2 NaCl secretbox
// (XSalsa20-Poly1305, 24-byte nonce, tag first). Any other number is refused
// with ErrInvalidConfig "encryption type %d is not supported".
//
// Thread safety: every function here is a pure function of its arguments and
// may be called from any thread.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string_view>
#include <utility>

#include "pkg/encryption/types.h"
#include "platform/errs/errs.h"
#include "platform/io/io.h"

namespace nyrda::encryption {

// "encryption error"
inline constexpr errs::ErrorClass Error{"encryption error"};
// "invalid encryption configuration"
inline constexpr errs::ErrorClass ErrInvalidConfig{"invalid encryption configuration"};
// "decryption failed, check encryption key"
inline constexpr errs::ErrorClass ErrDecryptFailed{"decryption failed, check encryption key"};

inline constexpr size_t AESGCMNonceSize = 12;
// The nonce of AES-GCM: the first 12 bytes of a Nonce.
using AESGCMNonce = std::array<std::byte, AESGCMNonceSize>;

// A copy of the first 12 bytes of the nonce; the last 12 play no part.
AESGCMNonce ToAESGCMNonce(const Nonce& nonce);

// One-shot encryption of a whole value. Empty data gives empty data for any
// cipher number; cipher 0 gives the data unchanged.
Result<io::Bytes> Encrypt(io::ConstByteSpan data, Cipher cipher, const Key& key,
                          const Nonce& nonce);
Result<io::Bytes> Decrypt(io::ConstByteSpan cipherData, Cipher cipher, const Key& key,
                          const Nonce& nonce);

Result<io::Bytes> EncryptAESGCM(io::ConstByteSpan data, const Key& key, const AESGCMNonce& nonce);
// Empty input fails with "empty cipher data"; a failed authentication with
// ErrDecryptFailed wrapping the cipher's error.
Result<io::Bytes> DecryptAESGCM(io::ConstByteSpan cipherData, const Key& key,
                                const AESGCMNonce& nonce);
Result<io::Bytes> EncryptSecretBox(io::ConstByteSpan data, const Key& key, const Nonce& nonce);
// A failed authentication gives ErrDecryptFailed with an empty message.
Result<io::Bytes> DecryptSecretBox(io::ConstByteSpan cipherData, const Key& key,
                                   const Nonce& nonce);

// Encrypts the 32 bytes of keyToEncrypt.
Result<EncryptedPrivateKey> EncryptKey(const Key& keyToEncrypt, Cipher cipher, const Key& key,
                                       const Nonce& nonce);
// Decrypts a content key. With AES-GCM and the secret box the plain key must
// be exactly 32 bytes (an empty or cut value never gives a zero key); with
// cipher 0 the first min(32, length) bytes fill a zeroed key.
Result<Key> DecryptKey(const EncryptedPrivateKey& encryptedKey, Cipher cipher, const Key& key,
                       const Nonce& nonce);

// The first 32 bytes of HMAC-SHA512 keyed with key over message.
Result<Key> DeriveKey(const Key& key, std::string_view message);

// Adds amount to the nonce read as a little-endian number, in place; gives
// whether a carry was lost past the last byte.
Result<bool> Increment(Nonce& nonce, int64_t amount);
// The same over any byte string; a negative amount fails with "amount was
// negative" and leaves the bytes untouched.
Result<bool> incrementBytes(io::ByteSpan buf, int64_t amount);

// The encrypted size of dataSize plain bytes plus the 4-byte padding trailer.
Result<int64_t> CalcEncryptedSize(int64_t dataSize, const EncryptionScheme& scheme);

// The whole blocks of blockSize bytes that cover [offset, offset + length):
// (first block, block count).
std::pair<int64_t, int64_t> CalcEncompassingBlocks(int64_t offset, int64_t length, int blockSize);

}  // namespace nyrda::encryption
