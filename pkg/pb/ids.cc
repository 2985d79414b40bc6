/*
 * Converts identifiers between the byte strings of records and their typed values, and checks raw
 * bytes against a kind chosen at run time. Reading goes through one shared template that treats an
 * empty field as the zero identifier and leaves other input to the type's own parser. Writing
 * copies the whole array. No state is kept between calls.
 */
#include "pkg/pb/ids.h"

#include <cstring>
#include <span>

namespace nyrda::pb {
namespace {

// The span borrows the string's memory and must not outlive it.
std::span<const std::byte> Span(std::string_view s) {
  return {reinterpret_cast<const std::byte*>(s.data()), s.size()};
}

// The empty case is settled before the parser runs, as zero bytes would otherwise count as a wrong
// length.
template <typename Id, typename From>
Result<Id> ToId(std::string_view field, From from) {
  if (field.empty()) return Id{};
  return from(Span(field));
}

template <size_t N>
std::string Raw(const std::array<std::byte, N>& raw) {
  // The explicit length N keeps zero bytes; without it the copy would stop at the first one.
  return std::string(reinterpret_cast<const char*>(raw.data()), N);
}

}  // namespace

IdKind IdKindFromName(std::string_view customtype) {
  if (customtype == "NodeID") return IdKind::NodeID;
  if (customtype == "PieceID") return IdKind::PieceID;
  if (customtype == "SerialNumber") return IdKind::SerialNumber;
  return IdKind::None;
}

size_t IdSize(IdKind kind) {
  switch (kind) {
    case IdKind::NodeID:
      return NodeIDSize;
    case IdKind::PieceID:
      return PieceIDSize;
    case IdKind::SerialNumber:
      return SerialNumberSize;
    case IdKind::None:
      break;
  }
  return 0;
}

// Unlike the To... functions, this hands an empty value to the parser too, so a present but empty
// identifier is an error. The parsed value is dropped.
Status CheckIdBytes(IdKind kind, std::string_view bytes) {
  switch (kind) {
    case IdKind::NodeID: {
      auto r = NodeIDFromBytes(Span(bytes));
      if (!r) return std::unexpected(r.error());
      return Ok();
    }
    case IdKind::PieceID: {
      auto r = PieceIDFromBytes(Span(bytes));
      if (!r) return std::unexpected(r.error());
      return Ok();
    }
    case IdKind::SerialNumber: {
      auto r = SerialNumberFromBytes(Span(bytes));
      if (!r) return std::unexpected(r.error());
      return Ok();
    }
    case IdKind::None:
      break;
  }
  // A field without an identifier type accepts any bytes.
  return Ok();
}

Result<NodeID> ToNodeID(std::string_view field) {
  return ToId<NodeID>(field, [](std::span<const std::byte> b) { return NodeIDFromBytes(b); });
}
Result<PieceID> ToPieceID(std::string_view field) {
  return ToId<PieceID>(field, [](std::span<const std::byte> b) { return PieceIDFromBytes(b); });
}
Result<SerialNumber> ToSerialNumber(std::string_view field) {
  return ToId<SerialNumber>(field,
                            [](std::span<const std::byte> b) { return SerialNumberFromBytes(b); });
}

std::string IdBytes(const NodeID& id) { return Raw(id.raw); }
std::string IdBytes(const PieceID& id) { return Raw(id.raw); }
std::string IdBytes(const SerialNumber& id) { return Raw(id.raw); }

}  // namespace nyrda::pb
