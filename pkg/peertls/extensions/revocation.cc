/*
 * Builds, signs, checks and serialises a revocation. NewRevocationExt follows the order the steps
 * need: timestamp and key hash first, then Sign over TBSBytes, then Marshal. Verify recomputes
 * TBSBytes, so changing either field after signing makes it fail.
 */
#include "pkg/peertls/extensions/extensions.h"
#include "pkg/peertls/extensions/gob.h"
#include "pkg/peertls/peertls.h"
#include "platform/time/time.h"

namespace nyrda::extensions {

Bytes Revocation::TBSBytes() const {
  // Zig-zag varint of the timestamp, 7 bits per byte, lowest group first.
  uint8_t buf[10] = {};
  uint64_t u = Timestamp < 0 ? ((~uint64_t(Timestamp)) << 1) | 1 : uint64_t(Timestamp) << 1;
  size_t i = 0;
  // 1000 becomes 2000 and gives D0 0F. The eight zeros left in buf are hashed too, so the input
  // has ten bytes here for short and long varints alike.
  while (u >= 0x80) {
    buf[i++] = uint8_t(u) | 0x80;
    u >>= 7;
  }
  buf[i] = uint8_t(u);
  Bytes data = KeyHash;
  for (uint8_t b : buf) data.push_back(std::byte(b));
  return pkcrypto::SHA256Hash(data);
}

Status Revocation::Sign(const pkcrypto::PrivateKey& key) {
  auto sig = NY_TRY(pkcrypto::HashAndSign(key, TBSBytes()));
  Signature = std::move(sig);
  return Ok();
}

// cert belongs to the signer, not to the revoked key.
Status Revocation::Verify(const Certificate& cert) const {
  if (!cert.public_key) return std::unexpected(pkcrypto::ErrUnsupportedKey.New("<nil>"));
  return pkcrypto::HashAndVerifySignature(cert.public_key, TBSBytes(), Signature);
}

Result<Bytes> Revocation::Marshal() const {
  return gob::EncodeRevocation({Timestamp, KeyHash, Signature});
}

Status Revocation::Unmarshal(std::span<const std::byte> data) {
  // Decoded into a local first, so a failure leaves the object unchanged, while success replaces
  // all three fields.
  auto r = NY_TRY(gob::DecodeRevocation(data));
  Timestamp = r.Timestamp;
  KeyHash = std::move(r.KeyHash);
  Signature = std::move(r.Signature);
  return Ok();
}

Result<Extension> NewRevocationExt(const pkcrypto::PrivateKey& key, const Certificate& revoked) {
  Revocation rev;
  rev.Timestamp = Time::Now().UnixSeconds();
  rev.KeyHash = NY_TRY(peertls::DoubleSHA256PublicKey(revoked.public_key));
  NY_RETURN_IF_ERROR(rev.Sign(key));
  auto value = NY_TRY(rev.Marshal());
  return Extension{std::string(RevocationExtID), false, std::move(value)};
}

}  // namespace nyrda::extensions
