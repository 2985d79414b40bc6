/*
 * Turns byte strings into text and back. Base32 and both base64 forms share one bit-packing pair,
 * EncodeBits and DecodeBits, and differ in group width, alphabet and padding. Base58 instead
 * converts the whole input as one big number, so its cost grows with the square of the length.
 * Base58Check adds a version byte and a checksum around that. The reverse tables are built at
 * compile time from the same alphabets the encoders use, so both directions agree on digit values.
 */
#include "platform/encoding/encoding.h"

#include <array>
#include <cstring>

#include <openssl/sha.h>

namespace nyrda::encoding {
namespace {

constexpr std::string_view kBase58Alphabet =
    "123456789ABCDEFGHJKLMNPQRSTUVWXYZabcdefghijkmnopqrstuvwxyz";
constexpr std::string_view kBase32Alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZ234567";
constexpr std::string_view kBase64StdAlphabet =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr std::string_view kBase64URLAlphabet =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

// Reverse lookup tables: 0xFF marks a character outside the alphabet.
struct Table {
  std::array<uint8_t, 256> v{};
  constexpr explicit Table(std::string_view alphabet) {
    v.fill(0xFF);
    // A character's position is its digit value. The cast to uint8_t keeps the index within 0 to
    // 255 even where char is signed, so lookups need no bounds check.
    for (size_t i = 0; i < alphabet.size(); ++i) v[static_cast<uint8_t>(alphabet[i])] = uint8_t(i);
  }
};
constexpr Table kBase58Table(kBase58Alphabet);
constexpr Table kBase32Table(kBase32Alphabet);
constexpr Table kBase64StdTable(kBase64StdAlphabet);
constexpr Table kBase64URLTable(kBase64URLAlphabet);

Error Illegal(std::string_view what, size_t at) {
  return Error(fmt::format("illegal {} data at input byte {}", what, at));
}

// Packs bitsPerChar-bit groups most significant first; the last partial group
// is zero-filled on the right.
std::string EncodeBits(ConstBytes data, int bitsPerChar, std::string_view alphabet) {
  std::string out;
  out.reserve((data.size() * 8 + bitsPerChar - 1) / bitsPerChar);
  uint32_t acc = 0;
  int nbits = 0;
  const uint32_t mask = (1u << bitsPerChar) - 1;
  // Fewer than bitsPerChar bits are pending between bytes, so acc may shift bits already written
  // out of its top without loss. With 5-bit groups, "f" (01100110) writes 01100 = 12 as 'M' and
  // keeps 110, which the step after the loop fills to 11000 = 24, 'Y'.
  for (std::byte b : data) {
    acc = (acc << 8) | std::to_integer<uint32_t>(b);
    nbits += 8;
    while (nbits >= bitsPerChar) {
      nbits -= bitsPerChar;
      out.push_back(alphabet[(acc >> nbits) & mask]);
    }
  }
  if (nbits > 0) out.push_back(alphabet[(acc << (bitsPerChar - nbits)) & mask]);
  return out;
}

// The inverse of EncodeBits. A final group too short to hold one more byte is
// an impossible length and fails at the end of the input. Left-over fill bits
// are not checked, so any encoder's output is accepted.
Result<Bytes> DecodeBits(std::string_view text, int bitsPerChar, const Table& table,
                         std::string_view what, size_t offset = 0) {
  Bytes out;
  out.reserve(text.size() * bitsPerChar / 8);
  uint32_t acc = 0;
  int nbits = 0;
  for (size_t i = 0; i < text.size(); ++i) {
    uint8_t v = table.v[static_cast<uint8_t>(text[i])];
    if (v == 0xFF) return std::unexpected(Illegal(what, offset + i));
    // At most 7 bits are pending before a group of up to 6 joins them, so 16 bits hold all that is
    // still needed.
    acc = ((acc << bitsPerChar) | v) & 0xFFFF;
    nbits += bitsPerChar;
    if (nbits >= 8) {
      nbits -= 8;
      out.push_back(std::byte((acc >> nbits) & 0xFF));
    }
  }
  // A whole group left over means the last character completed no byte. In base32, "MZX" has 15
  // bits, one byte and 7 left, and fails at 3; "MY" leaves only 2 and passes.
  if (nbits >= bitsPerChar) return std::unexpected(Illegal(what, offset + text.size()));
  return out;
}

std::array<unsigned char, 4> Checksum(ConstBytes data) {
  unsigned char h1[SHA256_DIGEST_LENGTH];
  unsigned char h2[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(data.data()), data.size(), h1);
  SHA256(h1, sizeof h1, h2);
  return {h2[0], h2[1], h2[2], h2[3]};
}

}  // namespace

std::string Base58Encode(ConstBytes data) {
  size_t zeros = 0;
  while (zeros < data.size() && data[zeros] == std::byte{0}) ++zeros;
  // Base-58 digits, least significant first.
  std::vector<uint8_t> digits;
  // A byte takes log 256 / log 58, about 1.366, base-58 digits; 138/100 rounds that up, so the
  // digits fit without reallocation.
  digits.reserve(data.size() * 138 / 100 + 1);
  for (size_t i = zeros; i < data.size(); ++i) {
    uint32_t carry = std::to_integer<uint32_t>(data[i]);
    for (auto& d : digits) {
      // Multiplies the number so far by 256 and adds the new byte. The carry stays at most 255, as
      // (57 * 256 + 255) / 58 rounds down to 255.
      carry += uint32_t(d) << 8;
      d = uint8_t(carry % 58);
      carry /= 58;
    }
    // What is left of the carry becomes new high digits. For bytes 01 00 the digits go from {1} to
    // {24} with carry 4, then {24, 4}, which reads "5R" once reversed.
    while (carry > 0) {
      digits.push_back(uint8_t(carry % 58));
      carry /= 58;
    }
  }
  std::string out(zeros, '1');
  out.reserve(zeros + digits.size());
  for (auto it = digits.rbegin(); it != digits.rend(); ++it) out.push_back(kBase58Alphabet[*it]);
  return out;
}

Result<Bytes> Base58Decode(std::string_view text) {
  size_t ones = 0;
  while (ones < text.size() && text[ones] == '1') ++ones;
  // Base-256 bytes, least significant first.
  std::vector<uint8_t> bytes;
  // A character carries log 58 / log 256, about 0.7322, of a byte, rounded up here to 0.733.
  bytes.reserve(text.size() * 733 / 1000 + 1);
  for (size_t i = ones; i < text.size(); ++i) {
    uint8_t v = kBase58Table.v[static_cast<uint8_t>(text[i])];
    if (v == 0xFF) return std::unexpected(Illegal("base58", i));
    uint32_t carry = v;
    for (auto& b : bytes) {
      // The mirror of the encoder's step: times 58 plus the new digit, with a carry of at most 57.
      // "5R" gives 4, then 4 * 58 + 24 = 256, stored as {0, 1}.
      carry += uint32_t(b) * 58;
      b = uint8_t(carry & 0xFF);
      carry >>= 8;
    }
    while (carry > 0) {
      bytes.push_back(uint8_t(carry & 0xFF));
      carry >>= 8;
    }
  }
  Bytes out(ones, std::byte{0});
  out.reserve(ones + bytes.size());
  for (auto it = bytes.rbegin(); it != bytes.rend(); ++it) out.push_back(std::byte(*it));
  return out;
}

const Error& ErrBase58CheckFormat() {
  // Made once and never destroyed, so the reference stays valid during static destruction.
  // Error::Is compares records by identity, so callers must be given this same object each time.
  static const Error* e = new Error("invalid format: version and/or checksum bytes missing");
  return *e;
}

const Error& ErrBase58Checksum() {
  static const Error* e = new Error("checksum error");
  return *e;
}

std::string Base58CheckEncode(ConstBytes payload, uint8_t version) {
  Bytes buf;
  buf.reserve(payload.size() + 5);
  buf.push_back(std::byte(version));
  buf.insert(buf.end(), payload.begin(), payload.end());
  auto sum = Checksum(buf);
  for (auto c : sum) buf.push_back(std::byte(c));
  return Base58Encode(buf);
}

Result<CheckDecoded> Base58CheckDecode(std::string_view text) {
  auto raw = Base58Decode(text);
  // The decoder's own error, with its byte position, is dropped in favour of the sentinel. Five
  // bytes are the version plus the checksum, so an empty payload is valid, and the slicing below
  // cannot underflow.
  if (!raw || raw->size() < 5) return std::unexpected(ErrBase58CheckFormat());
  const Bytes& b = *raw;
  // The checksum covers the version byte too, so it stays in the body here.
  auto body = ConstBytes(b).first(b.size() - 4);
  auto sum = Checksum(body);
  if (std::memcmp(sum.data(), b.data() + b.size() - 4, 4) != 0) {
    return std::unexpected(ErrBase58Checksum());
  }
  CheckDecoded out;
  out.version = std::to_integer<uint8_t>(b[0]);
  out.payload.assign(b.begin() + 1, b.end() - 4);
  return out;
}

std::string Base32Encode(ConstBytes data) { return EncodeBits(data, 5, kBase32Alphabet); }

Result<Bytes> Base32Decode(std::string_view text) {
  return DecodeBits(text, 5, kBase32Table, "base32");
}

std::string Base64URLEncode(ConstBytes data) { return EncodeBits(data, 6, kBase64URLAlphabet); }

Result<Bytes> Base64URLDecode(std::string_view text) {
  return DecodeBits(text, 6, kBase64URLTable, "base64");
}

std::string Base64StdEncode(ConstBytes data) {
  std::string out = EncodeBits(data, 6, kBase64StdAlphabet);
  while (out.size() % 4 != 0) out.push_back('=');
  return out;
}

Result<Bytes> Base64StdDecode(std::string_view text) {
  // Names the start of the incomplete group: 6 characters fail at 4.
  if (text.size() % 4 != 0) return std::unexpected(Illegal("base64", text.size() / 4 * 4));
  // Strips at most two '='. A third stays in the body and fails the alphabet lookup, so "Z===" is
  // rejected at byte 1.
  size_t pad = 0;
  while (pad < 2 && pad < text.size() && text[text.size() - 1 - pad] == '=') ++pad;
  std::string_view body = text.substr(0, text.size() - pad);
  // With padding the last group must hold exactly 4 - pad characters.
  if (pad > 0 && body.size() % 4 != 4 - pad) {
    return std::unexpected(Illegal("base64", body.size()));
  }
  return DecodeBits(body, 6, kBase64StdTable, "base64");
}

std::string HexEncode(ConstBytes data) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(data.size() * 2);
  for (std::byte b : data) {
    auto v = std::to_integer<unsigned>(b);
    out.push_back(kDigits[v >> 4]);
    out.push_back(kDigits[v & 15]);
  }
  return out;
}

Result<Bytes> HexDecode(std::string_view text) {
  auto nibble = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  Bytes out;
  out.reserve(text.size() / 2);
  // Stops before an unpaired last character, so a bad digit in an earlier pair is reported ahead
  // of the odd length.
  for (size_t i = 0; i + 1 < text.size(); i += 2) {
    int hi = nibble(text[i]);
    if (hi < 0) return std::unexpected(Illegal("hex", i));
    int lo = nibble(text[i + 1]);
    if (lo < 0) return std::unexpected(Illegal("hex", i + 1));
    out.push_back(std::byte((hi << 4) | lo));
  }
  // A bad last digit takes precedence over the length: "abg" is illegal at byte 2, while "abc" is
  // merely odd.
  if (text.size() % 2 != 0) {
    if (nibble(text.back()) < 0) return std::unexpected(Illegal("hex", text.size() - 1));
    return std::unexpected(Error("odd length hex string"));
  }
  return out;
}

}  // namespace nyrda::encoding
