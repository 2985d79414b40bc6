/*
 * Moves a protobuf record into and out of a database value by way of its encoded bytes. ValueOf
 * copies the encoding into a byte vector, and ScanInto accepts just that alternative of the
 * variant. KindName serves the error text for the other alternatives.
 */
#include "pkg/pb/scanner_valuer.h"

#include <cstddef>
#include <string>
#include <variant>
#include <vector>

namespace nyrda::pb {
namespace {

std::string KindName(const DBValue& v) {
  struct Visitor {
    std::string operator()(std::monostate) const { return "<nil>"; }
    std::string operator()(int64_t) const { return "int64"; }
    std::string operator()(double) const { return "float64"; }
    std::string operator()(bool) const { return "bool"; }
    std::string operator()(const std::string&) const { return "string"; }
    std::string operator()(const std::vector<std::byte>&) const { return "[]uint8"; }
  };
  return std::visit(Visitor{}, v);
}

}  // namespace

Result<DBValue> ValueOf(const Message& msg) {
  auto bytes = Marshal(msg);
  if (!bytes) return std::unexpected(ErrValue.Wrap(bytes.error()));
  const auto* p = reinterpret_cast<const std::byte*>(bytes->data());
  // An empty encoding becomes an empty byte vector, which stays distinct from NULL (monostate).
  return DBValue(std::vector<std::byte>(p, p + bytes->size()));
}

Status ScanInto(Message* msg, const DBValue& value) {
  const auto* bytes = std::get_if<std::vector<std::byte>>(&value);
  // Checked before msg is touched, so a wrong kind leaves the record unchanged. NULL is reported
  // as "<nil>".
  if (bytes == nullptr) {
    return std::unexpected(ErrScan.Newf("*{} was {}, expected []bytes",
                                        msg->GetDescriptor()->full_name(), KindName(value)));
  }
  // A view, not a copy: it is valid only while value is alive.
  std::string_view data(reinterpret_cast<const char*>(bytes->data()), bytes->size());
  auto st = Unmarshal(data, msg);
  if (!st) return std::unexpected(ErrScan.Wrap(st.error()));
  return Ok();
}

}  // namespace nyrda::pb
