// PieceID (32 bytes) names a piece of a segment on a storage node. Its text
// form is unpadded RFC 4648 base32 (52 characters).
//
// All operations are pure; any number of threads may use them at once.
#pragma once

#include <array>
#include <compare>
#include <cstddef>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "pkg/nyrda/db_value.h"
#include "pkg/nyrda/node_id.h"
#include "platform/errs/errs.h"

namespace nyrda {

inline constexpr size_t PieceIDSize = 32;

inline constexpr ErrorClass ErrPieceID("piece ID error");

class PieceID;
Result<PieceID> PieceIDFromString(std::string_view text);
Result<PieceID> PieceIDFromBytes(std::span<const std::byte> b);

class PieceID {
 public:
  std::array<std::byte, PieceIDSize> raw{};

  std::string String() const;
  std::vector<std::byte> Bytes() const { return {raw.begin(), raw.end()}; }
  bool IsZero() const;
  // A piece ID of its own for one storage node: the first 32 bytes of
  // HMAC-SHA512 keyed with this ID over the node ID.
  PieceID Derive(const NodeID& storageNode) const;

  Result<std::vector<std::byte>> Marshal() const { return Bytes(); }
  Result<size_t> MarshalTo(std::span<std::byte> buf) const;
  Status Unmarshal(std::span<const std::byte> b);
  int Size() const { return int(PieceIDSize); }
  Result<std::string> MarshalJSON() const;
  Status UnmarshalJSON(std::string_view json);
  Result<DBValue> Value() const { return DBValue(Bytes()); }
  Status Scan(const DBValue& v);

  friend bool operator==(const PieceID&, const PieceID&) = default;
  friend auto operator<=>(const PieceID& a, const PieceID& b) { return a.raw <=> b.raw; }
};

}  // namespace nyrda

template <>
struct std::hash<nyrda::PieceID> {
  size_t operator()(const nyrda::PieceID& id) const noexcept {
    size_t h = 0;
    for (size_t i = 0; i < sizeof(size_t); ++i) h = (h << 8) | std::to_integer<size_t>(id.raw[i]);
    return h;
  }
};

template <>
struct fmt::formatter<nyrda::PieceID> : fmt::formatter<std::string_view> {
  template <typename Ctx>
  auto format(const nyrda::PieceID& id, Ctx& ctx) const {
    return fmt::formatter<std::string_view>::format(id.String(), ctx);
  }
};
