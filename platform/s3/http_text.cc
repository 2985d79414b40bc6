/*
 * Builds and reads the short texts found in S3 requests and answers, such as dates and ETags. The
 * functions keep no state beyond constant tables. ETagMatches cuts a header into entries and
 * passes each through Unquote, which undoes the quoting that HeaderETag adds, so the comparison
 * sees bare values.
 */
#include "platform/s3/http_text.h"

#include <ctime>

#include <fmt/format.h>

#include "platform/s3/auth/auth.h"

namespace nyrda::s3::api {

std::string ISO8601(const Time& t) {
  auto c = t.WithOffset(0).ToCivil();
  // Integer division cuts rather than rounds: 123999999 ns prints as .123. The time was moved to
  // offset 0 above, which makes the literal Z true.
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.{:03}Z", c.year, c.month, c.day, c.hour,
                     c.minute, c.second, c.nanosecond / 1000000);
}

std::string HTTPDate(const Time& t) {
  static const char* days[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static const char* months[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                 "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  auto c = t.WithOffset(0).ToCivil();
  // Weekday 0 and 7 both pick "Sun"; months count from 1, so 1 picks "Jan".
  return fmt::format("{}, {:02} {} {:04} {:02}:{:02}:{:02} GMT", days[c.weekday % 7], c.day,
                     months[(c.month - 1) % 12], c.year, c.hour, c.minute, c.second);
}

std::optional<Time> ParseHTTPDate(const std::string& s) {
  std::tm tm{};
  const char* end = strptime(s.c_str(), "%a, %d %b %Y %H:%M:%S GMT", &tm);
  // strptime stops after the last character it matched, so text behind "GMT" is found at end and
  // refused.
  if (!end || *end != '\0') return std::nullopt;
  // timegm reads the fields as UTC; mktime would shift them by the local zone.
  return Time::Unix(timegm(&tm));
}

std::string HeaderETag(std::string_view etag) { return fmt::format("\"{}\"", etag); }

std::string Unquote(std::string_view s) {
  while (!s.empty() && s.front() == ' ') s.remove_prefix(1);
  while (!s.empty() && s.back() == ' ') s.remove_suffix(1);
  // The prefix must go before the quotes are looked at: W/"abc" becomes "abc" and then abc. A lone
  // quote stays.
  if (s.size() >= 2 && s.substr(0, 2) == "W/") s.remove_prefix(2);
  if (s.size() >= 2 && s.front() == '"' && s.back() == '"') s = s.substr(1, s.size() - 2);
  return std::string(s);
}

bool ETagMatches(const std::string& header, const std::string& etag) {
  size_t pos = 0;
  // The bound is inclusive, so "a," still yields its empty last entry at pos 2.
  while (pos <= header.size()) {
    size_t comma = header.find(',', pos);
    std::string_view raw = std::string_view(header).substr(
        pos, comma == std::string::npos ? std::string::npos : comma - pos);
    std::string one = Unquote(raw);
    if (one == "*" || (!etag.empty() && one == etag)) return true;
    // An object without an ETag is answered with the empty one, "\"\"", and
    // clients send it back (aws s3 cp makes its ranged GETs conditional on
    // it); it names that object, an empty header value names nothing.
    if (etag.empty() && one.empty() && raw.find('"') != std::string_view::npos) return true;
    if (comma == std::string::npos) break;
    pos = comma + 1;
  }
  return false;
}

std::string Lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    // Bytes outside A to Z pass unchanged whatever the locale, so UTF-8 sequences survive.
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// An HTTP token (a header name).
bool IsToken(std::string_view s) {
  for (char ch : s) {
    unsigned char c = static_cast<unsigned char>(ch);
    bool ok = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
              std::string_view("!#$%&'*+-.^_`|~").find(ch) != std::string_view::npos;
    if (!ok) return false;
  }
  return true;
}

// Percent-encoding for encoding-type=url answers.
bool IsStandardObjectHeader(std::string_view lower_name) {
  static constexpr std::string_view kNames[] = {"cache-control", "content-disposition",
                                                "content-encoding", "content-language", "expires"};
  for (auto n : kNames)
    if (n == lower_name) return true;
  return false;
}

std::string URLEncodeKey(std::string_view s) { return auth::URIEncode(s, true); }

}  // namespace nyrda::s3::api
