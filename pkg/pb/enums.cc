/*
 * Looks enum values up by number or by name in a descriptor; a null descriptor counts as a table
 * without entries, not as an error.
 */
#include "pkg/pb/enums.h"

namespace nyrda::pb {

std::string EnumString(const google::protobuf::EnumDescriptor* d, int value) {
  if (d != nullptr) {
    if (const auto* v = d->FindValueByNumber(value)) return v->name();
  }
  return std::to_string(value);
}

std::optional<int> EnumValue(const google::protobuf::EnumDescriptor* d, std::string_view name) {
  if (d == nullptr) return std::nullopt;
  const auto* v = d->FindValueByName(std::string(name));
  if (v == nullptr) return std::nullopt;
  return v->number();
}

}  // namespace nyrda::pb
