// Node, piece and serial identifiers: fixed-size byte arrays copied by value.
//
// NodeID (32 bytes): bytes 0-30 come from the double SHA-256 of the node's
// CA public key, byte 31 is the identity version number. Its text form is
// Base58Check with the version as the version byte.
//
// All operations are pure; any number of threads may use them at once.
#pragma once

#include <array>
#include <compare>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "pkg/nyrda/db_value.h"
#include "pkg/nyrda/id_version.h"
#include "platform/errs/errs.h"

namespace nyrda {

inline constexpr size_t NodeIDSize = 32;

inline constexpr ErrorClass ErrNodeID("node ID error");

class NodeID;
Result<NodeID> NodeIDFromString(std::string_view text);
Result<NodeID> NodeIDFromBytes(std::span<const std::byte> b);
// The ID with byte 31 set to the version's number.
NodeID NewVersionedID(const NodeID& id, const IDVersion& version);

class NodeID {
 public:
  std::array<std::byte, NodeIDSize> raw{};

  std::string String() const;
  std::vector<std::byte> Bytes() const { return {raw.begin(), raw.end()}; }
  bool IsZero() const;
  bool Less(const NodeID& other) const { return raw < other.raw; }
  // The identity version of byte 31; an unknown number gives V0.
  IDVersion Version() const;
  // The trailing zero bits of bytes 0-30 plus 8.
  Result<uint16_t> Difficulty() const;

  // Codecs.
  Result<std::vector<std::byte>> Marshal() const { return Bytes(); }
  Result<size_t> MarshalTo(std::span<std::byte> buf) const;
  Status Unmarshal(std::span<const std::byte> b);
  int Size() const { return int(NodeIDSize); }
  Result<std::string> MarshalJSON() const;
  Status UnmarshalJSON(std::string_view json);
  Result<DBValue> Value() const { return DBValue(Bytes()); }
  Status Scan(const DBValue& v);

  friend bool operator==(const NodeID&, const NodeID&) = default;
  friend auto operator<=>(const NodeID& a, const NodeID& b) { return a.raw <=> b.raw; }

 private:
  NodeID unversioned() const;
  IDVersionNumber versionByte() const { return std::to_integer<uint8_t>(raw[31]); }
};

// An ordered list of node IDs, sortable ascending by Less.
class NodeIDList : public std::vector<NodeID> {
 public:
  using std::vector<NodeID>::vector;
  std::vector<std::vector<std::byte>> Bytes() const;
  int Len() const { return int(size()); }
  bool Less(size_t i, size_t j) const { return (*this)[i].Less((*this)[j]); }
  void Swap(size_t i, size_t j) { std::swap((*this)[i], (*this)[j]); }
};

}  // namespace nyrda

template <>
struct std::hash<nyrda::NodeID> {
  size_t operator()(const nyrda::NodeID& id) const noexcept {
    size_t h = 0;
    for (size_t i = 0; i < sizeof(size_t); ++i) h = (h << 8) | std::to_integer<size_t>(id.raw[i]);
    return h;
  }
};

template <>
struct fmt::formatter<nyrda::NodeID> : fmt::formatter<std::string_view> {
  template <typename Ctx>
  auto format(const nyrda::NodeID& id, Ctx& ctx) const {
    return fmt::formatter<std::string_view>::format(id.String(), ctx);
  }
};
