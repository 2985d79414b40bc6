// SerialNumber (16 bytes) is the serial number of an order limit. Its text
// form is unpadded RFC 4648 base32 (26 characters).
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
#include "platform/errs/errs.h"

namespace nyrda {

inline constexpr size_t SerialNumberSize = 16;

inline constexpr ErrorClass ErrSerialNumber("serial number error");

class SerialNumber;
Result<SerialNumber> SerialNumberFromString(std::string_view text);
Result<SerialNumber> SerialNumberFromBytes(std::span<const std::byte> b);

class SerialNumber {
 public:
  std::array<std::byte, SerialNumberSize> raw{};

  std::string String() const;
  // The bytes are copied into a new vector, so the result stays valid after the serial number is
  // changed or gone.
  std::vector<std::byte> Bytes() const { return {raw.begin(), raw.end()}; }
  bool IsZero() const;

  Result<std::vector<std::byte>> Marshal() const { return Bytes(); }
  Result<size_t> MarshalTo(std::span<std::byte> buf) const;
  Status Unmarshal(std::span<const std::byte> b);
  int Size() const { return int(SerialNumberSize); }
  Result<std::string> MarshalJSON() const;
  Status UnmarshalJSON(std::string_view json);
  Result<DBValue> Value() const { return DBValue(Bytes()); }
  Status Scan(const DBValue& v);

  friend bool operator==(const SerialNumber&, const SerialNumber&) = default;
  // Bytes compare unsigned from index 0 and the first difference decides, so an ID starting 01 FF
  // sorts before one starting 02 00. This is the order of the raw bytes, not of any integer in
  // host byte order.
  friend auto operator<=>(const SerialNumber& a, const SerialNumber& b) { return a.raw <=> b.raw; }
};

}  // namespace nyrda

template <>
struct std::hash<nyrda::SerialNumber> {
  // Folds the leading sizeof(size_t) bytes into one number, the first byte ending up highest. With
  // an 8-byte size_t, six zero bytes followed by 01 02 give 0x0102 = 258. Serial numbers that
  // differ only in later bytes share a hash, and operator== tells them apart.
  size_t operator()(const nyrda::SerialNumber& id) const noexcept {
    size_t h = 0;
    for (size_t i = 0; i < sizeof(size_t); ++i) h = (h << 8) | std::to_integer<size_t>(id.raw[i]);
    return h;
  }
};

template <>
struct fmt::formatter<nyrda::SerialNumber> : fmt::formatter<std::string_view> {
  template <typename Ctx>
  auto format(const nyrda::SerialNumber& id, Ctx& ctx) const {
    // Delegating to the string_view formatter makes width and alignment specs apply to the text
    // form.
    return fmt::formatter<std::string_view>::format(id.String(), ctx);
  }
};
