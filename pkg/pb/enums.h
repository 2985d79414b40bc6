// Text of enum values.
//
// An enum value prints as its name from the enum's name table, or as its
// decimal number when the table has no such value ("7" for PieceAction 7);
// values outside the table survive decoding and encoding as their numbers.
//
// All functions are pure and may be called from any thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <type_traits>

#include <google/protobuf/descriptor.h>
#include <google/protobuf/generated_enum_reflection.h>

namespace nyrda::pb {

std::string EnumString(const google::protobuf::EnumDescriptor* d, int value);
// The value table: the number of a name, if the enum has it.
std::optional<int> EnumValue(const google::protobuf::EnumDescriptor* d, std::string_view name);

// For a generated enum type, or a plain int read from a record's field.
template <typename E>
requires std::is_enum_v<E> std::string EnumString(E value) {
  return EnumString(google::protobuf::GetEnumDescriptor<E>(), static_cast<int>(value));
}

}  // namespace nyrda::pb
