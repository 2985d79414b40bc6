/*
 * Turns the raw query string into decoded name/value pairs, and single argument texts into 32-bit
 * integers. Both functions hand malformed input back as an unexpected kInvalidArgument.
 */
#include "platform/s3/query.h"

#include <cstdint>

#include <fmt/format.h>

#include "platform/s3/api_errors.h"
#include "platform/s3/auth/auth.h"

namespace nyrda::s3::api {

Result<Query> ParseQuery(const std::string& raw) {
  Query q;
  size_t pos = 0;
  while (pos < raw.size()) {
    size_t amp = raw.find('&', pos);
    std::string part = raw.substr(pos, amp == std::string::npos ? std::string::npos : amp - pos);
    pos = amp == std::string::npos ? raw.size() : amp + 1;
    if (part.empty()) continue;
    auto eq = part.find('=');
    // Decoding comes after the split, so an encoded '&' or '=' stays part of its name or value.
    // Without '=' the value is empty: "a=1&&b" yields a="1" and b="".
    auto k = auth::URIDecode(part.substr(0, eq), true);
    auto v = auth::URIDecode(eq == std::string::npos ? "" : part.substr(eq + 1), true);
    if (!k || !v) return std::unexpected(Fail(kInvalidArgument, "invalid query"));
    q.emplace(*k, *v);
  }
  return q;
}

Result<int> ParseIntArg(const std::string& text, const char* what) {
  if (text.empty() || text.size() > 10) {
    return std::unexpected(
        Fail(kInvalidArgument, fmt::format("Argument {} must be an integer", what)));
  }
  int64_t v = 0;
  size_t i = 0;
  bool neg = text[0] == '-';
  if (neg) i = 1;
  if (i == text.size()) return std::unexpected(Fail(kInvalidArgument, what));
  for (; i < text.size(); i++) {
    if (text[i] < '0' || text[i] > '9') {
      return std::unexpected(
          Fail(kInvalidArgument, fmt::format("Argument {} must be an integer", what)));
    }
    // With at most 10 characters v stays at or below 9999999999, so int64_t cannot overflow here;
    // "4294967296" gets through the loop and fails the range check below.
    v = v * 10 + (text[i] - '0');
  }
  if (neg) v = -v;
  if (v < INT32_MIN || v > INT32_MAX) return std::unexpected(Fail(kInvalidArgument, what));
  return static_cast<int>(v);
}

// Runs a long operation; when it outlasts the interval, the answer starts as

}  // namespace nyrda::s3::api
