// The download limits of a pointer, put in piece order.
#include <optional>

#include "pkg/pb/ids.h"
#include "uplink/metainfo/metainfo.h"

namespace nyrda::metainfo::detail {
namespace {

// An erasure code over GF(2^8) has at most this many shares.
constexpr int32_t kMaxTotal = 256;

}  // namespace

Result<AddressedLimits> sortLimits(const AddressedLimits& limits,
                                   const ::pointerdb::Pointer& pointer) {
  const auto& remote = pointer.remote();
  int32_t total = remote.redundancy().total();
  if (total < 0 || total > kMaxTotal) {
    return std::unexpected(Error.Newf(
        "malformed download answer: redundancy total {} out of range 0..{}", total, kMaxTotal));
  }
  // The node of every limit, checked before any of them is used.
  std::vector<NodeID> limitNodes;
  limitNodes.reserve(limits.size());
  for (size_t i = 0; i < limits.size(); i++) {
    if (!limits[i] || !limits[i]->has_limit()) {
      return std::unexpected(
          Error.Newf("malformed download answer: limit {} has no order limit", i));
    }
    auto id = pb::ToNodeID(limits[i]->limit().storage_node_id());
    if (!id) return std::unexpected(Error.Wrap(id.error()));
    limitNodes.push_back(*id);
  }

  AddressedLimits sorted(static_cast<size_t>(total));
  for (const auto& piece : remote.remote_pieces()) {
    int32_t num = piece.piece_num();
    if (num < 0 || num >= total) {
      return std::unexpected(Error.Newf(
          "malformed download answer: piece number {} out of range 0..{}", num, total - 1));
    }
    auto node = pb::ToNodeID(piece.node_id());
    if (!node) return std::unexpected(Error.Wrap(node.error()));
    AddressedLimit found;
    for (size_t i = 0; i < limits.size(); i++) {
      if (limitNodes[i] == *node) {
        found = limits[i];
        break;
      }
    }
    sorted[static_cast<size_t>(num)] = std::move(found);
  }
  return sorted;
}

}  // namespace nyrda::metainfo::detail
