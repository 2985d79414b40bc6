// Text encodings of byte strings: base58 (Bitcoin alphabet) and Base58Check,
// base32 (RFC 4648 standard alphabet, upper case, no padding), base64 (standard
// with padding, and URL-safe without padding) and lower-case hexadecimal.
//
// Encoders never fail. Decoders reject any character outside the alphabet and
// any impossible length with a plain error naming the offending input byte;
// they never read outside their input.
//
// Thread safety: all functions are pure and may be called from any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/errs/errs.h"

namespace nyrda::encoding {

using Bytes = std::vector<std::byte>;
using ConstBytes = std::span<const std::byte>;

inline ConstBytes AsBytes(std::string_view s) {
  return {reinterpret_cast<const std::byte*>(s.data()), s.size()};
}
inline std::string AsString(ConstBytes b) {
  return {reinterpret_cast<const char*>(b.data()), b.size()};
}

// Base58 with the alphabet
// "123456789ABCDEFGHJKLMNPQRSTUVWXYZabcdefghijkmnopqrstuvwxyz"; every leading
// zero byte becomes one "1" and back.
std::string Base58Encode(ConstBytes data);
Result<Bytes> Base58Decode(std::string_view text);

// Base58Check: base58 of version byte, payload and the first 4 bytes of
// SHA-256(SHA-256(version byte and payload)).
std::string Base58CheckEncode(ConstBytes payload, uint8_t version);
struct CheckDecoded {
  Bytes payload;
  uint8_t version = 0;
};
// Fails with ErrBase58CheckFormat() when the text is not base58 or decodes to
// fewer than 5 bytes, and with ErrBase58Checksum() when the checksum differs.
Result<CheckDecoded> Base58CheckDecode(std::string_view text);
const Error& ErrBase58CheckFormat();  // "invalid format: version and/or checksum bytes missing"
const Error& ErrBase58Checksum();     // "checksum error"

// RFC 4648 base32, alphabet A-Z 2-7, no padding characters written or accepted.
std::string Base32Encode(ConstBytes data);
Result<Bytes> Base32Decode(std::string_view text);

// RFC 4648 base64 with "+/" and "=" padding.
std::string Base64StdEncode(ConstBytes data);
Result<Bytes> Base64StdDecode(std::string_view text);
// RFC 4648 URL-safe base64 ("-_"), no padding written or accepted.
std::string Base64URLEncode(ConstBytes data);
Result<Bytes> Base64URLDecode(std::string_view text);

// Lower-case hexadecimal; the decoder accepts both cases.
std::string HexEncode(ConstBytes data);
// The bytes of a string (a raw digest, say) in hexadecimal.
inline std::string HexEncode(std::string_view raw) { return HexEncode(AsBytes(raw)); }
Result<Bytes> HexDecode(std::string_view text);

}  // namespace nyrda::encoding
