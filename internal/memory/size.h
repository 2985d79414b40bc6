// Byte sizes for configuration values, given and shown with units.
//
// Size is a signed count of bytes and a flag value: Set parses texts such as
// "4KiB", "4 kib", "1.5MB", "1e3"; String shows the size in the unit base
// (1000 or 1024) that divides it more often, with one decimal ("64.0 MiB").
//
// Thread safety: a plain value.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "platform/errs/errs.h"

namespace nyrda::memory {

class Size {
 public:
  constexpr Size() = default;
  constexpr explicit Size(int64_t bytes) : v_(bytes) {}

  int Int() const { return static_cast<int>(v_); }
  int32_t Int32() const {
    return static_cast<int32_t>(static_cast<uint32_t>(static_cast<uint64_t>(v_)));
  }
  int64_t Int64() const { return v_; }
  double Float64() const { return static_cast<double>(v_); }

  double KiB() const;
  double MiB() const;
  double GiB() const;
  double TiB() const;
  double PiB() const;
  double EiB() const;
  double KB() const;
  double MB() const;
  double GB() const;
  double TB() const;
  double PB() const;
  double EB() const;

  std::string String() const;
  std::string Base2String() const;
  std::string Base10String() const;
  // Parses a text form; leaves the size unchanged on failure.
  Status Set(std::string_view text);
  static std::string_view Type() { return "memory.Size"; }

  friend constexpr bool operator==(Size a, Size b) { return a.v_ == b.v_; }
  friend constexpr auto operator<=>(Size a, Size b) { return a.v_ <=> b.v_; }

 private:
  int64_t v_ = 0;
};

inline constexpr Size B{1};
inline constexpr Size KiB{int64_t{1} << 10};
inline constexpr Size MiB{int64_t{1} << 20};
inline constexpr Size GiB{int64_t{1} << 30};
inline constexpr Size TiB{int64_t{1} << 40};
inline constexpr Size PiB{int64_t{1} << 50};
inline constexpr Size EiB{int64_t{1} << 60};
inline constexpr Size KB{1000};
inline constexpr Size MB{1000000};
inline constexpr Size GB{1000000000};
inline constexpr Size TB{1000000000000};
inline constexpr Size PB{1000000000000000};
inline constexpr Size EB{1000000000000000000};

}  // namespace nyrda::memory
