/*
 * Turns a Range header into a start and a length within an object of known size. A header it
 * cannot use, or one naming several ranges, is ignored, while a well-formed range that selects no
 * byte is an error. The form is checked before the size, so a malformed header does not become an
 * error.
 */
#include "platform/s3/range.h"

#include <algorithm>
#include <limits>

#include "platform/s3/errors.h"

namespace nyrda::s3 {

Result<std::optional<ByteRange>> ParseRange(std::string_view h, int64_t size) {
  auto ignore = [] { return Result<std::optional<ByteRange>>(std::nullopt); };
  if (h.substr(0, 6) != "bytes=") return ignore();
  std::string_view spec = h.substr(6);
  if (spec.find(',') != std::string_view::npos) return ignore();  // several ranges: whole object
  auto dash = spec.find('-');
  if (dash == std::string_view::npos) return ignore();
  // Any number of digits: a value beyond int64 saturates, which means the
  // same as any other position past the end of the object.
  auto num = [](std::string_view s, int64_t* out) {
    if (s.empty()) return false;
    constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
    int64_t v = 0;
    for (char c : s) {
      if (c < '0' || c > '9') return false;
      int d = c - '0';
      // The test comes before the multiplication, so v * 10 + d cannot overflow; once at kMax, v
      // stays there.
      v = v > (kMax - d) / 10 ? kMax : v * 10 + d;
    }
    *out = v;
    return true;
  };
  std::string_view a = spec.substr(0, dash), b = spec.substr(dash + 1);
  int64_t first = 0, last = 0;
  // "-N" asks for the last N bytes: -500 on a 200-byte object gives start 0 and length 200.
  if (a.empty()) {
    if (!num(b, &last)) return ignore();
    if (last == 0) return std::unexpected(InvalidRange(0, 0, size));
    int64_t len = std::min(last, size);
    if (len == 0) return std::unexpected(InvalidRange(0, 0, size));
    return std::optional<ByteRange>(ByteRange{size - len, len});
  }
  if (!num(a, &first)) return ignore();
  if (b.empty()) {
    if (first >= size) return std::unexpected(InvalidRange(first, size, size));
    return std::optional<ByteRange>(ByteRange{first, size - first});
  }
  if (!num(b, &last) || last < first) return ignore();
  if (first >= size) return std::unexpected(InvalidRange(first, last, size));
  // last is inclusive: 90-200 of 100 bytes becomes 90-99, which is start 90 and length 10.
  last = std::min(last, size - 1);
  return std::optional<ByteRange>(ByteRange{first, last - first + 1});
}

}  // namespace nyrda::s3
