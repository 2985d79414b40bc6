/*
 * Converts node IDs, piece IDs and serial numbers between raw bytes, text, JSON and database
 * values, and computes a node ID's difficulty and a node's own piece ID. Decoding narrows to one
 * place per type: JSON goes through the text parser, and text and database bytes end in the
 * FromBytes function, which checks the exact length. Failed decoding leaves a zero value behind,
 * except when a database value has the wrong type. Node IDs differ from the other two in carrying
 * a version in byte 31, which their text form moves into the Base58Check version byte.
 */
#include "pkg/nyrda/node_id.h"

#include <algorithm>
#include <bit>
#include <cstring>

#include <openssl/evp.h>
#include <openssl/hmac.h>

#include "pkg/nyrda/piece_id.h"
#include "pkg/nyrda/serial_number.h"
#include "platform/encoding/encoding.h"

namespace nyrda {
namespace {

// Looks at the whole array, so a node ID whose only non-zero byte is the version in byte 31 does
// not count as zero.
template <size_t N>
bool AllZero(const std::array<std::byte, N>& a) {
  return std::all_of(a.begin(), a.end(), [](std::byte b) { return b == std::byte{0}; });
}

template <size_t N>
size_t CopyTo(const std::array<std::byte, N>& a, std::span<std::byte> buf) {
  // A short buffer receives a prefix and no error: 10 bytes of room give 10. A caller that needs
  // the whole value must compare the returned count with Size(). Room beyond N is left untouched.
  size_t n = std::min(buf.size(), N);
  std::memcpy(buf.data(), a.data(), n);
  return n;
}

// The text between the double quotes of a JSON string.
Result<std::string_view> JSONStringBody(std::string_view json) {
  // The size test comes first because front() and back() need a non-empty view, and it also stops
  // a lone quote from serving as both ends.
  if (json.size() < 2 || json.front() != '"' || json.back() != '"') {
    return std::unexpected(Error("invalid JSON string"));
  }
  // The view points into the caller's text, and escape sequences are not decoded. An empty string
  // "" passes here and is left to the ID parser.
  return json.substr(1, json.size() - 2);
}

}  // namespace

// NodeID

Result<NodeID> NodeIDFromBytes(std::span<const std::byte> b) {
  // The length must match exactly: 33 bytes are refused just as 31 are. This also keeps the copy
  // below within both buffers.
  if (b.size() != NodeIDSize) {
    return std::unexpected(ErrNodeID.Newf("not enough bytes to make a node id; have {}, need {}",
                                          b.size(), NodeIDSize));
  }
  NodeID id;
  std::memcpy(id.raw.data(), b.data(), NodeIDSize);
  return id;
}

Result<NodeID> NodeIDFromString(std::string_view text) {
  auto decoded = encoding::Base58CheckDecode(text);
  if (!decoded) return std::unexpected(ErrNodeID.Wrap(decoded.error()));
  // The payload is the full 32 bytes, but its last byte is a placeholder that is overwritten
  // below.
  NodeID id = NY_TRY(NodeIDFromBytes(decoded->payload));
  auto version = GetIDVersion(decoded->version);
  // The version comes from the Base58Check version byte, and a number missing from the table
  // becomes 0. Text with version 7 and 0x55 as the last payload byte parses to 0 in byte 31.
  id.raw[31] = std::byte(version ? version->Number : 0);
  return id;
}

// The number is written without a table lookup. With number 3 the byte becomes 3, while Version()
// on the result still answers V0.
NodeID NewVersionedID(const NodeID& id, const IDVersion& version) {
  NodeID out = id;
  out.raw[31] = std::byte(version.Number);
  return out;
}

NodeID NodeID::unversioned() const {
  NodeID out = *this;
  out.raw[31] = std::byte{0};
  return out;
}

// Byte 31 is cleared in the payload and travels as the version byte alone. Since Version() maps
// unknown numbers to V0, IDs ending in 9 and in 0 print the same text, and parsing it gives the
// one ending in 0.
std::string NodeID::String() const {
  NodeID u = unversioned();
  return encoding::Base58CheckEncode(u.raw, Version().Number);
}

bool NodeID::IsZero() const { return AllZero(raw); }

IDVersion NodeID::Version() const {
  auto v = GetIDVersion(versionByte());
  // Depends on the table holding V0; value() has no error path here.
  if (!v) return GetIDVersion(V0).value();
  return *v;
}

Result<uint16_t> NodeID::Difficulty() const {
  // Walks from byte 30 down to byte 0, skipping the version byte. The test happens before the
  // decrement, so the unsigned index reaches 0 without wrapping inside the body.
  for (size_t i = NodeIDSize - 1; i-- > 0;) {
    auto b = std::to_integer<uint8_t>(raw[i]);
    // Each step back from byte 31 adds 8 bits. Byte 29 holding 0x02 gives 8 * 2 + 1 = 17; the
    // largest result, byte 0 holding 0x80, is 255.
    if (b != 0) return uint16_t(8 * (31 - i) + std::countr_zero(b));
  }
  // Reached when bytes 0 to 30 are all zero, whatever byte 31 holds. The dump shows all 32 bytes.
  std::string hex;
  for (std::byte b : raw) {
    if (!hex.empty()) hex.push_back(' ');
    hex += fmt::format("{:02x}", std::to_integer<unsigned>(b));
  }
  return std::unexpected(
      ErrNodeID.Newf("difficulty matches id hash length: {}; hash (hex): {}", NodeIDSize, hex));
}

Result<size_t> NodeID::MarshalTo(std::span<std::byte> buf) const { return CopyTo(raw, buf); }

Status NodeID::Unmarshal(std::span<const std::byte> b) {
  // The object is overwritten before the error is returned, so after a failure it is zero, not its
  // former value.
  auto id = NodeIDFromBytes(b);
  *this = id.value_or(NodeID{});
  if (!id) return std::unexpected(id.error());
  return Ok();
}

Result<std::string> NodeID::MarshalJSON() const { return "\"" + String() + "\""; }

Status NodeID::UnmarshalJSON(std::string_view json) {
  // A bare JSON null is not quoted, so it fails here and clears the ID. This error has no class
  // yet and is wrapped below; errors from the text parser already carry theirs.
  auto body = JSONStringBody(json);
  if (!body) {
    *this = NodeID{};
    return std::unexpected(ErrNodeID.Wrap(body.error()));
  }
  auto id = NodeIDFromString(*body);
  *this = id.value_or(NodeID{});
  if (!id) return std::unexpected(id.error());
  return Ok();
}

Status NodeID::Scan(const DBValue& v) {
  const auto* b = std::get_if<std::vector<std::byte>>(&v);
  // A value of another type returns before anything is assigned, so the old ID stays. Bytes of the
  // wrong length go on to Unmarshal, which clears it.
  if (!b) return std::unexpected(ErrNodeID.New("NodeID Scan expects []byte"));
  return Unmarshal(*b);
}

std::vector<std::vector<std::byte>> NodeIDList::Bytes() const {
  std::vector<std::vector<std::byte>> out;
  out.reserve(size());
  for (const auto& id : *this) out.push_back(id.Bytes());
  return out;
}

// PieceID

Result<PieceID> PieceIDFromBytes(std::span<const std::byte> b) {
  if (b.size() != PieceIDSize) {
    return std::unexpected(ErrPieceID.Newf("not enough bytes to make a piece ID; have {}, need {}",
                                           b.size(), PieceIDSize));
  }
  PieceID id;
  std::memcpy(id.raw.data(), b.data(), PieceIDSize);
  return id;
}

Result<PieceID> PieceIDFromString(std::string_view text) {
  // Unlike node IDs there is no version or checksum, so a mistyped character that is still valid
  // Base32 yields a different ID without an error.
  auto decoded = encoding::Base32Decode(text);
  if (!decoded) return std::unexpected(ErrPieceID.Wrap(decoded.error()));
  return PieceIDFromBytes(*decoded);
}

std::string PieceID::String() const { return encoding::Base32Encode(raw); }
bool PieceID::IsZero() const { return AllZero(raw); }

// Computes HMAC-SHA512 with this piece ID as the key and the node ID as the message. The same pair
// gives the same result each time. All 32 node bytes go in, so changing just the version byte
// changes the derived ID.
PieceID PieceID::Derive(const NodeID& storageNode) const {
  unsigned char mac[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  HMAC(EVP_sha512(), raw.data(), int(raw.size()),
       reinterpret_cast<const unsigned char*>(storageNode.raw.data()), storageNode.raw.size(), mac,
       &len);
  PieceID out;
  // SHA-512 produces 64 bytes; the first 32 become the ID.
  std::memcpy(out.raw.data(), mac, PieceIDSize);
  return out;
}

Result<size_t> PieceID::MarshalTo(std::span<std::byte> buf) const { return CopyTo(raw, buf); }

Status PieceID::Unmarshal(std::span<const std::byte> b) {
  auto id = PieceIDFromBytes(b);
  *this = id.value_or(PieceID{});
  if (!id) return std::unexpected(id.error());
  return Ok();
}

Result<std::string> PieceID::MarshalJSON() const { return "\"" + String() + "\""; }

Status PieceID::UnmarshalJSON(std::string_view json) {
  auto body = JSONStringBody(json);
  if (!body) {
    *this = PieceID{};
    return std::unexpected(ErrPieceID.Wrap(body.error()));
  }
  auto id = PieceIDFromString(*body);
  *this = id.value_or(PieceID{});
  if (!id) return std::unexpected(id.error());
  return Ok();
}

Status PieceID::Scan(const DBValue& v) {
  const auto* b = std::get_if<std::vector<std::byte>>(&v);
  if (!b) return std::unexpected(ErrPieceID.New("PieceID Scan expects []byte"));
  return Unmarshal(*b);
}

// SerialNumber

Result<SerialNumber> SerialNumberFromBytes(std::span<const std::byte> b) {
  // Exactly 16 bytes, so a 32-byte node or piece ID cannot be taken for a serial number.
  if (b.size() != SerialNumberSize) {
    return std::unexpected(ErrSerialNumber.Newf(
        "not enough bytes to make a serial number; have {}, need {}", b.size(), SerialNumberSize));
  }
  SerialNumber id;
  std::memcpy(id.raw.data(), b.data(), SerialNumberSize);
  return id;
}

Result<SerialNumber> SerialNumberFromString(std::string_view text) {
  auto decoded = encoding::Base32Decode(text);
  if (!decoded) return std::unexpected(ErrSerialNumber.Wrap(decoded.error()));
  return SerialNumberFromBytes(*decoded);
}

std::string SerialNumber::String() const { return encoding::Base32Encode(raw); }
bool SerialNumber::IsZero() const { return AllZero(raw); }

Result<size_t> SerialNumber::MarshalTo(std::span<std::byte> buf) const { return CopyTo(raw, buf); }

Status SerialNumber::Unmarshal(std::span<const std::byte> b) {
  auto id = SerialNumberFromBytes(b);
  *this = id.value_or(SerialNumber{});
  if (!id) return std::unexpected(id.error());
  return Ok();
}

Result<std::string> SerialNumber::MarshalJSON() const { return "\"" + String() + "\""; }

Status SerialNumber::UnmarshalJSON(std::string_view json) {
  auto body = JSONStringBody(json);
  if (!body) {
    *this = SerialNumber{};
    return std::unexpected(ErrSerialNumber.Wrap(body.error()));
  }
  auto id = SerialNumberFromString(*body);
  *this = id.value_or(SerialNumber{});
  if (!id) return std::unexpected(id.error());
  return Ok();
}

Status SerialNumber::Scan(const DBValue& v) {
  // Follows the same rule as the other two types: a wrong type keeps the old value, a wrong length
  // clears it.
  const auto* b = std::get_if<std::vector<std::byte>>(&v);
  if (!b) return std::unexpected(ErrSerialNumber.New("SerialNumber Scan expects []byte"));
  return Unmarshal(*b);
}

}  // namespace nyrda
