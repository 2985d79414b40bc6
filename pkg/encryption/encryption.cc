/*
 * Encrypts and decrypts whole values by cipher number, and adds key wrapping, key derivation,
 * nonce addition and block size arithmetic. Encrypt and Decrypt pick a function per cipher, which
 * sizes the output buffer and leaves the work to the detail calls. EncryptKey and DecryptKey send
 * a key through the same choice, with DecryptKey adding its own check on the length.
 */
#include "pkg/encryption/encryption.h"

#include <algorithm>
#include <cstring>

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include "pkg/encryption/cipher_impl.h"
#include "pkg/encryption/transform.h"

namespace nyrda::encryption {
namespace {

// A pointer that is never null, for library calls over possibly empty spans.
const unsigned char* In(io::ConstByteSpan s) {
  static const unsigned char empty = 0;
  return s.empty() ? &empty : reinterpret_cast<const unsigned char*>(s.data());
}

errs::Error Unsupported(Cipher cipher) {
  return ErrInvalidConfig.Newf("encryption type {} is not supported", detail::CipherNumber(cipher));
}

}  // namespace

AESGCMNonce ToAESGCMNonce(const Nonce& nonce) {
  AESGCMNonce out;
  std::memcpy(out.data(), detail::NonceData(nonce), AESGCMNonceSize);
  return out;
}

Result<io::Bytes> Encrypt(io::ConstByteSpan data, Cipher cipher, const Key& key,
                          const Nonce& nonce) {
  // Tested before the switch, so an empty value succeeds even with an unknown cipher number. It
  // also gets no tag: the result has 0 bytes, where EncryptAESGCM called directly would give 16.
  if (data.empty()) return io::Bytes{};
  switch (cipher) {
    case Cipher::Unencrypted:
      return io::Bytes(data.begin(), data.end());
    case Cipher::AESGCM:
      return EncryptAESGCM(data, key, ToAESGCMNonce(nonce));
    case Cipher::SecretBox:
      return EncryptSecretBox(data, key, nonce);
    default:
      return std::unexpected(Unsupported(cipher));
  }
}

Result<io::Bytes> Decrypt(io::ConstByteSpan cipherData, Cipher cipher, const Key& key,
                          const Nonce& nonce) {
  // The counterpart of the shortcut in Encrypt. An empty value passes here without any
  // authentication, so a caller that needs real content has to check the size, as DecryptKey does.
  if (cipherData.empty()) return io::Bytes{};
  switch (cipher) {
    case Cipher::Unencrypted:
      return io::Bytes(cipherData.begin(), cipherData.end());
    case Cipher::AESGCM:
      return DecryptAESGCM(cipherData, key, ToAESGCMNonce(nonce));
    case Cipher::SecretBox:
      return DecryptSecretBox(cipherData, key, nonce);
    default:
      return std::unexpected(Unsupported(cipher));
  }
}

Result<io::Bytes> EncryptAESGCM(io::ConstByteSpan data, const Key& key, const AESGCMNonce& nonce) {
  auto gcm = detail::GCMKey::New(key, /*encrypt=*/true);
  if (!gcm) return std::unexpected(Error.Wrap(gcm.error()));
  // Room for the ciphertext and the tag that Seal writes behind it.
  io::Bytes out(data.size() + detail::kTagSize);
  NY_RETURN_IF_ERROR((*gcm)->Seal(reinterpret_cast<unsigned char*>(out.data()), In(data),
                                  data.size(),
                                  reinterpret_cast<const unsigned char*>(nonce.data())));
  return out;
}

Result<io::Bytes> DecryptAESGCM(io::ConstByteSpan cipherData, const Key& key,
                                const AESGCMNonce& nonce) {
  if (cipherData.empty()) return std::unexpected(Error.New("empty cipher data"));
  auto gcm = detail::GCMKey::New(key, /*encrypt=*/false);
  if (!gcm) return std::unexpected(Error.Wrap(gcm.error()));
  // Open has the same check, but it would come too late: the subtraction below would already have
  // wrapped to a huge size.
  if (cipherData.size() < detail::kTagSize) {
    return std::unexpected(ErrDecryptFailed.Wrap(detail::ErrAuthentication()));
  }
  io::Bytes out(cipherData.size() - detail::kTagSize);
  NY_RETURN_IF_ERROR((*gcm)->Open(reinterpret_cast<unsigned char*>(out.data()), In(cipherData),
                                  cipherData.size(),
                                  reinterpret_cast<const unsigned char*>(nonce.data())));
  return out;
}

Result<io::Bytes> EncryptSecretBox(io::ConstByteSpan data, const Key& key, const Nonce& nonce) {
  io::Bytes out(data.size() + detail::kTagSize);
  detail::SecretboxSeal(reinterpret_cast<unsigned char*>(out.data()), In(data), data.size(),
                        detail::NonceData(nonce), detail::KeyData(key));
  return out;
}

Result<io::Bytes> DecryptSecretBox(io::ConstByteSpan cipherData, const Key& key,
                                   const Nonce& nonce) {
  if (cipherData.size() < detail::kTagSize) return std::unexpected(ErrDecryptFailed.New());
  io::Bytes out(cipherData.size() - detail::kTagSize);
  // A box of exactly 16 bytes is a tag over an empty message. The output is then empty and its
  // data pointer may be null, so the call gets the address of this byte, to which nothing is
  // written.
  static unsigned char sink = 0;
  unsigned char* dst = out.empty() ? &sink : reinterpret_cast<unsigned char*>(out.data());
  if (!detail::SecretboxOpen(dst, In(cipherData), cipherData.size(), detail::NonceData(nonce),
                             detail::KeyData(key))) {
    return std::unexpected(ErrDecryptFailed.New());
  }
  return out;
}

Result<EncryptedPrivateKey> EncryptKey(const Key& keyToEncrypt, Cipher cipher, const Key& key,
                                       const Nonce& nonce) {
  io::ConstByteSpan plain(reinterpret_cast<const std::byte*>(detail::KeyData(keyToEncrypt)),
                          KeySize);
  auto enc = Encrypt(plain, cipher, key, nonce);
  if (!enc) return std::unexpected(enc.error());
  // The stored value has 48 bytes with a real cipher (32 plus the tag) and 32 with cipher 0.
  return detail::ToEncryptedPrivateKey(*enc);
}

Result<Key> DecryptKey(const EncryptedPrivateKey& encryptedKey, Cipher cipher, const Key& key,
                       const Nonce& nonce) {
  auto plain = Decrypt(detail::EncryptedKeyBytes(encryptedKey), cipher, key, nonce);
  if (!plain) return std::unexpected(plain.error());
  // An authenticated key has exactly the size of a key: anything else (an
  // empty value above all) must not turn into a zero or partly zero key.
  if (cipher != Cipher::Unencrypted && plain->size() != KeySize) {
    // The bytes may be key material, so they are wiped before the buffer is freed.
    OPENSSL_cleanse(plain->data(), plain->size());
    return std::unexpected(ErrDecryptFailed.New());
  }
  Key out{};
  // An empty value (cipher 0 without a stored key) leaves the zero key; its
  // data pointer may be null, which memcpy must not be given.
  if (plain->empty()) return out;
  // Reached with a length other than 32 only for cipher 0: 10 bytes fill the first ten and leave
  // the rest zero, while 40 bytes are cut to 32.
  std::memcpy(detail::KeyData(out), plain->data(), std::min(plain->size(), KeySize));
  OPENSSL_cleanse(plain->data(), plain->size());
  return out;
}

Result<Key> DeriveKey(const Key& key, std::string_view message) {
  unsigned char mac[EVP_MAX_MD_SIZE];
  unsigned int macLen = 0;
  static const unsigned char empty = 0;
  const unsigned char* msg =
      message.empty() ? &empty : reinterpret_cast<const unsigned char*>(message.data());
  // The length test guards the copy below, which reads 32 bytes of mac.
  if (HMAC(EVP_sha512(), detail::KeyData(key), static_cast<int>(KeySize), msg, message.size(), mac,
           &macLen) == nullptr ||
      macLen < KeySize) {
    return std::unexpected(Error.New("hmac-sha512 failed"));
  }
  Key out{};
  std::memcpy(detail::KeyData(out), mac, KeySize);
  // Wipes the whole buffer, including the half of the MAC that isn't returned.
  OPENSSL_cleanse(mac, sizeof mac);
  return out;
}

Result<bool> incrementBytes(io::ByteSpan buf, int64_t amount) {
  if (amount < 0) return std::unexpected(Error.New("amount was negative"));
  uint64_t left = static_cast<uint64_t>(amount);
  // Adds byte by byte from the lowest, and stops as soon as nothing is left to add. With bytes ff
  // 00 and amount 1, the first byte becomes 00 with a carry, left becomes 1, and the second byte
  // becomes 01.
  for (size_t i = 0; left > 0 && i < buf.size(); i++) {
    const unsigned old = std::to_integer<unsigned>(buf[i]);
    const unsigned sum = (old + static_cast<unsigned>(left & 0xff)) & 0xff;
    // At most 255 was added, so the masked sum is below the old value exactly when the byte
    // wrapped.
    const uint64_t carry = sum < old ? 1 : 0;
    buf[i] = static_cast<std::byte>(sum);
    left = (left >> 8) + carry;
  }
  // Anything still left had no byte to go into, which is the lost carry.
  return left != 0;
}

Result<bool> Increment(Nonce& nonce, int64_t amount) {
  return incrementBytes(
      io::ByteSpan(reinterpret_cast<std::byte*>(detail::NonceData(nonce)), NonceSize), amount);
}

Result<int64_t> CalcEncryptedSize(int64_t dataSize, const EncryptionScheme& scheme) {
  // Only the block sizes are read from this encrypter, so a zero key and nonce will do. Building
  // it also checks the scheme, and its error is passed on as it is.
  auto t = NewEncrypter(scheme.Cipher, Key{}, Nonce{}, scheme.BlockSize);
  if (!t) return std::unexpected(t.error());
  const int64_t in = static_cast<int64_t>((*t)->InBlockSize());
  const int64_t out = static_cast<int64_t>((*t)->OutBlockSize());
  int64_t padded = 0, blocks = 0, total = 0;
  // Adds the 4-byte trailer and in - 1, so that the division rounds up. With AES-GCM and 1024-byte
  // blocks, in is 1008: 1004 bytes give 2015 / 1008 = 1 block, 1005 give 2016 / 1008 = 2.
  if (__builtin_add_overflow(dataSize, 4 + in - 1, &padded)) {
    return std::unexpected(Error.New("data size too large"));
  }
  blocks = padded / in;
  // Needs its own check, because out can be larger than in and the product can overflow where the
  // sum did not.
  if (__builtin_mul_overflow(blocks, out, &total)) {
    return std::unexpected(Error.New("data size too large"));
  }
  return total;
}

std::pair<int64_t, int64_t> CalcEncompassingBlocks(int64_t offset, int64_t length, int blockSize) {
  if (blockSize <= 0) return {0, 0};
  const int64_t bs = blockSize;
  const int64_t first = offset / bs;
  // An empty or negative length covers no block but still reports the block that holds the offset.
  if (length <= 0) return {first, 0};
  int64_t end = 0;
  // A range that runs past the largest int64 is cut there instead of wrapping to a negative end.
  if (__builtin_add_overflow(offset, length, &end)) end = INT64_MAX;
  // For offset 25, length 30 and blocks of 10, first is 2 and end is 55. That gives 5 - 2 = 3,
  // plus one for the part block: blocks 2 to 5.
  int64_t count = end / bs - first;
  if (end % bs != 0) count++;
  return {first, count};
}

}  // namespace nyrda::encryption
