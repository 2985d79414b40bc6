#include "platform/format/format.h"

#include <cmath>
#include <limits>

#include <fmt/format.h>

#include "platform/utf8/utf8.h"

namespace nyrda::format {

namespace {

Error SyntaxError(std::string_view fn, std::string_view s) {
  return Error(fmt::format("strconv.{}: parsing {}: invalid syntax", fn, Quote(s)));
}
Error RangeError(std::string_view fn, std::string_view s) {
  return Error(fmt::format("strconv.{}: parsing {}: value out of range", fn, Quote(s)));
}

}  // namespace

std::string Quote(std::string_view s) {
  std::string out = "\"";
  for (size_t i = 0; i < s.size();) {
    uint32_t cp = 0;
    size_t n = utf8::DecodeRune(s, i, &cp);
    if (n == 0) {
      out += fmt::format("\\x{:02x}", static_cast<unsigned char>(s[i]));
      i++;
      continue;
    }
    i += n;
    switch (cp) {
      case '\a':
        out += "\\a";
        continue;
      case '\b':
        out += "\\b";
        continue;
      case '\f':
        out += "\\f";
        continue;
      case '\n':
        out += "\\n";
        continue;
      case '\r':
        out += "\\r";
        continue;
      case '\t':
        out += "\\t";
        continue;
      case '\v':
        out += "\\v";
        continue;
      case '\\':
        out += "\\\\";
        continue;
      case '"':
        out += "\\\"";
        continue;
      default:
        break;
    }
    if (cp < 0x20) {
      out += fmt::format("\\x{:02x}", cp);
    } else if (cp == 0x7F || (cp >= 0x80 && cp < 0xA0)) {
      out += fmt::format("\\u{:04x}", cp);
    } else {
      out.append(s.substr(i - n, n));
    }
  }
  out += '"';
  return out;
}

Result<std::string> Unquote(std::string_view s) {
  auto bad = [] { return std::unexpected(Error("invalid syntax")); };
  if (s.size() < 2) return bad();
  if (s.front() == '`' && s.back() == '`') {
    std::string_view in = s.substr(1, s.size() - 2);
    if (in.find('`') != std::string_view::npos) return bad();
    return std::string(in);
  }
  if (s.front() != '"' || s.back() != '"') return bad();
  std::string out;
  std::string_view in = s.substr(1, s.size() - 2);
  auto hexval = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  for (size_t i = 0; i < in.size(); i++) {
    char c = in[i];
    if (c == '"' || c == '\n') return bad();
    if (c != '\\') {
      out += c;
      continue;
    }
    if (++i >= in.size()) return bad();
    char e = in[i];
    switch (e) {
      case 'a':
        out += '\a';
        break;
      case 'b':
        out += '\b';
        break;
      case 'f':
        out += '\f';
        break;
      case 'n':
        out += '\n';
        break;
      case 'r':
        out += '\r';
        break;
      case 't':
        out += '\t';
        break;
      case 'v':
        out += '\v';
        break;
      case '\\':
        out += '\\';
        break;
      case '"':
        out += '"';
        break;
      case '\'':
        out += '\'';
        break;
      case 'x': {
        if (i + 2 >= in.size()) return bad();
        int h = hexval(in[i + 1]), l = hexval(in[i + 2]);
        if (h < 0 || l < 0) return bad();
        out += static_cast<char>(h * 16 + l);
        i += 2;
        break;
      }
      case 'u':
      case 'U': {
        size_t len = e == 'u' ? 4 : 8;
        if (i + len >= in.size()) return bad();
        uint32_t cp = 0;
        for (size_t k = 1; k <= len; k++) {
          int v = hexval(in[i + k]);
          if (v < 0) return bad();
          cp = cp * 16 + static_cast<uint32_t>(v);
        }
        if (cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return bad();
        if (cp < 0x80) {
          out += static_cast<char>(cp);
        } else if (cp < 0x800) {
          out += static_cast<char>(0xC0 | (cp >> 6));
          out += static_cast<char>(0x80 | (cp & 0x3F));
        } else if (cp < 0x10000) {
          out += static_cast<char>(0xE0 | (cp >> 12));
          out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
          out += static_cast<char>(0x80 | (cp & 0x3F));
        } else {
          out += static_cast<char>(0xF0 | (cp >> 18));
          out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
          out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
          out += static_cast<char>(0x80 | (cp & 0x3F));
        }
        i += len;
        break;
      }
      default:
        return bad();
    }
  }
  return out;
}

namespace {
// Writes v/10^prec with trailing zeros of the fraction dropped, into buf ending at w.
std::string FracString(uint64_t v, int prec) {
  std::string frac;
  bool print = false;
  for (int i = 0; i < prec; i++) {
    int digit = static_cast<int>(v % 10);
    // Digits come off the low end, so print stays false through the trailing zeros. With v = 1100
    // and prec = 3, two zeros are dropped, 1 is kept and v ends as 1, giving "1.1".
    print = print || digit != 0;
    if (print) frac.insert(frac.begin(), static_cast<char>('0' + digit));
    v /= 10;
  }
  std::string out = std::to_string(v);
  if (print) out += "." + frac;
  return out;
}
}  // namespace

std::string FormatDuration(std::chrono::nanoseconds d) {
  int64_t n = d.count();
  bool neg = n < 0;
  // Negating the smallest int64 would overflow. Adding 1 before the negation and again afterwards
  // in unsigned form gives 2^63 for it.
  uint64_t u = neg ? static_cast<uint64_t>(-(n + 1)) + 1 : static_cast<uint64_t>(n);
  std::string out;
  if (u < 1000000000ULL) {
    // Sub-second: the largest fitting unit.
    if (u == 0) return "0s";
    if (u < 1000ULL) {
      out = std::to_string(u) + "ns";
    } else if (u < 1000000ULL) {
      out = FracString(u, 3) + "\xC2\xB5s";
    } else {
      out = FracString(u, 6) + "ms";
    }
  } else {
    uint64_t secs = u / 1000000000ULL;
    uint64_t frac = u % 1000000000ULL;
    // Only the seconds below a full minute go in here, with the fraction as nine decimals. For
    // 61.5s that is 1500000000, so "1.5s", and the minutes step puts "1m" in front.
    std::string s = FracString(secs % 60 * 1000000000ULL + frac, 9) + "s";
    uint64_t mins = secs / 60;
    if (mins > 0) {
      // Lower units stay even when they are zero, so 3600 seconds read "1h0m0s".
      s = std::to_string(mins % 60) + "m" + s;
      uint64_t hours = mins / 60;
      if (hours > 0) s = std::to_string(hours) + "h" + s;
    }
    out = s;
  }
  return neg ? "-" + out : out;
}

Result<std::chrono::nanoseconds> ParseDuration(std::string_view orig) {
  auto invalid = [&] {
    return std::unexpected(Error(fmt::format("time: invalid duration {}", Quote(orig))));
  };
  std::string_view s = orig;
  bool neg = false;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  if (s == "0") return std::chrono::nanoseconds(0);
  if (s.empty()) return invalid();
  unsigned __int128 total = 0;
  const unsigned __int128 limit =
      static_cast<unsigned __int128>(std::numeric_limits<int64_t>::max()) + (neg ? 1 : 0);
  while (!s.empty()) {
    if (!(s[0] == '.' || (s[0] >= '0' && s[0] <= '9'))) return invalid();
    unsigned __int128 v = 0;
    size_t i = 0;
    bool digits = false;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') {
      v = v * 10 + static_cast<unsigned>(s[i] - '0');
      if (v > limit)
        return std::unexpected(Error(fmt::format("time: invalid duration {}", Quote(orig))));
      i++;
      digits = true;
    }
    unsigned __int128 f = 0, scale = 1;
    if (i < s.size() && s[i] == '.') {
      i++;
      while (i < s.size() && s[i] >= '0' && s[i] <= '9') {
        if (scale < static_cast<unsigned __int128>(1000000000000000000ULL)) {
          f = f * 10 + static_cast<unsigned>(s[i] - '0');
          scale *= 10;
        }
        i++;
        digits = true;
      }
    }
    if (!digits) return invalid();
    s.remove_prefix(i);
    size_t u = 0;
    while (u < s.size() && s[u] != '.' && !(s[u] >= '0' && s[u] <= '9')) u++;
    if (u == 0)
      return std::unexpected(Error(fmt::format("time: missing unit in duration {}", Quote(orig))));
    std::string_view unit = s.substr(0, u);
    s.remove_prefix(u);
    uint64_t mult;
    if (unit == "ns")
      mult = 1;
    else if (unit == "us" || unit == "\xC2\xB5s" || unit == "\xCE\xBCs")
      mult = 1000;
    else if (unit == "ms")
      mult = 1000000;
    else if (unit == "s")
      mult = 1000000000ULL;
    else if (unit == "m")
      mult = 60ULL * 1000000000ULL;
    else if (unit == "h")
      mult = 3600ULL * 1000000000ULL;
    else
      return std::unexpected(
          Error(fmt::format("time: unknown unit {} in duration {}", Quote(unit), Quote(orig))));
    unsigned __int128 part = v * mult + f * mult / scale;
    total += part;
    if (v > limit || part > limit || total > limit) return invalid();
  }
  int64_t r =
      neg ? static_cast<int64_t>(-static_cast<__int128>(total)) : static_cast<int64_t>(total);
  return std::chrono::nanoseconds(r);
}

Result<uint64_t> ParseUint(std::string_view s0, int base, int bits) {
  const char* fn = "ParseUint";
  std::string_view s = s0;
  if (s.empty()) return std::unexpected(SyntaxError(fn, s0));
  bool base0 = base == 0;
  if (base == 0) {
    base = 10;
    if (s[0] == '0') {
      if (s.size() >= 3 && (s[1] == 'x' || s[1] == 'X')) {
        base = 16;
        s.remove_prefix(2);
      } else if (s.size() >= 3 && (s[1] == 'o' || s[1] == 'O')) {
        base = 8;
        s.remove_prefix(2);
      } else if (s.size() >= 3 && (s[1] == 'b' || s[1] == 'B')) {
        base = 2;
        s.remove_prefix(2);
      } else {
        base = 8;
        s.remove_prefix(1);
        if (s.empty()) return uint64_t{0};
      }
    }
  }
  if (base < 2 || base > 36)
    return std::unexpected(
        Error(fmt::format("strconv.{}: parsing {}: invalid base {}", fn, Quote(s0), base)));
  if (bits <= 0 || bits > 64) bits = 64;
  const uint64_t max =
      bits == 64 ? std::numeric_limits<uint64_t>::max() : (uint64_t{1} << bits) - 1;
  uint64_t v = 0;
  bool range = false;
  bool any = false;
  char last = 0;
  for (char c : s) {
    if (c == '_' && base0) {
      if (last == '_') return std::unexpected(SyntaxError(fn, s0));
      last = c;
      continue;
    }
    int d;
    if (c >= '0' && c <= '9')
      d = c - '0';
    else if (c >= 'a' && c <= 'z')
      d = c - 'a' + 10;
    else if (c >= 'A' && c <= 'Z')
      d = c - 'A' + 10;
    else
      return std::unexpected(SyntaxError(fn, s0));
    if (d >= base) return std::unexpected(SyntaxError(fn, s0));
    any = true;
    last = c;
    if (range) continue;
    unsigned __int128 nv =
        static_cast<unsigned __int128>(v) * static_cast<unsigned>(base) + static_cast<unsigned>(d);
    if (nv > max) {
      range = true;
      continue;
    }
    v = static_cast<uint64_t>(nv);
  }
  if (!any || last == '_') return std::unexpected(SyntaxError(fn, s0));
  if (range) return std::unexpected(RangeError(fn, s0));
  return v;
}

Result<int64_t> ParseInt(std::string_view s0, int base, int bits) {
  const char* fn = "ParseInt";
  if (s0.empty()) return std::unexpected(SyntaxError(fn, s0));
  std::string_view s = s0;
  bool neg = false;
  if (s[0] == '+' || s[0] == '-') {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  // Asks for the full 64 bits, since the signed limit depends on the sign and is applied below.
  auto u = ParseUint(s, base, 64);
  if (!u) {
    bool is_range = u.error().Text().find("out of range") != std::string::npos;
    return std::unexpected(is_range ? RangeError(fn, s0) : SyntaxError(fn, s0));
  }
  if (bits <= 0 || bits > 64) bits = 64;
  // For 8 bits the cutoff is 128: "127" is the largest positive value, while "-128" is still
  // allowed because the negative side tests with > instead of >=.
  const uint64_t cutoff = uint64_t{1} << (bits - 1);
  if (!neg && *u >= cutoff) return std::unexpected(RangeError(fn, s0));
  if (neg && *u > cutoff) return std::unexpected(RangeError(fn, s0));
  // Unsigned subtraction wraps without overflow, so 2^63 becomes the smallest int64.
  return neg ? static_cast<int64_t>(0 - *u) : static_cast<int64_t>(*u);
}

Result<bool> ParseBool(std::string_view s) {
  if (s == "1" || s == "t" || s == "T" || s == "TRUE" || s == "true" || s == "True") return true;
  if (s == "0" || s == "f" || s == "F" || s == "FALSE" || s == "false" || s == "False")
    return false;
  return std::unexpected(SyntaxError("ParseBool", s));
}

std::string FormatFloat(double v) {
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v > 0 ? "+Inf" : "-Inf";
  // Shortest round-trip representation; exponent form for very large/small values.
  double a = std::fabs(v);
  // Zero is below 1e-4 too, so it is kept out of the exponent form.
  if (a != 0 && (a < 1e-4 || a >= 1e21)) {
    std::string s = fmt::format("{:e}", v);
    // Shortest mantissa.
    for (int p = 0; p <= 17; p++) {
      // p counts the digits after the point and grows until the text reads back as v, so 1e21
      // already stops at p = 0.
      std::string t = fmt::format("{:.{}e}", v, p);
      if (std::stod(t) == v) {
        s = t;
        break;
      }
    }
    // Go prints two exponent digits at least: "1e-05", "1e+21".
    return s;
  }
  return fmt::format("{}", v);
}

namespace {
std::string OffsetText(int32_t off, bool colon) {
  if (off == 0) return "Z";
  char sign = off < 0 ? '-' : '+';
  // With the sign taken out first, both divisions work on a positive number: -5400 gives 1 hour
  // and 30 minutes, so "-01:30". Leftover seconds are dropped.
  int32_t a = off < 0 ? -off : off;
  return colon ? fmt::format("{}{:02}:{:02}", sign, a / 3600, a % 3600 / 60)
               : fmt::format("{}{:02}{:02}", sign, a / 3600, a % 3600 / 60);
}
std::string YearText(int64_t y) {
  if (y >= 0 && y <= 9999) return fmt::format("{:04}", y);
  return std::to_string(y);
}
}  // namespace

std::string FormatRFC3339Nano(const Time& t) {
  auto c = t.ToCivil();
  std::string s = fmt::format("{}-{:02}-{:02}T{:02}:{:02}:{:02}", YearText(c.year), c.month, c.day,
                              c.hour, c.minute, c.second);
  if (c.nanosecond != 0) {
    std::string frac = fmt::format("{:09}", c.nanosecond);
    while (!frac.empty() && frac.back() == '0') frac.pop_back();
    s += "." + frac;
  }
  return s + OffsetText(t.Offset(), true);
}

std::string FormatRFC3339(const Time& t) {
  auto c = t.ToCivil();
  return fmt::format("{}-{:02}-{:02}T{:02}:{:02}:{:02}", YearText(c.year), c.month, c.day, c.hour,
                     c.minute, c.second) +
         OffsetText(t.Offset(), true);
}

std::string FormatISO8601Millis(const Time& t) {
  auto c = t.ToCivil();
  return fmt::format("{}-{:02}-{:02}T{:02}:{:02}:{:02}.{:03}", YearText(c.year), c.month, c.day,
                     c.hour, c.minute, c.second, c.nanosecond / 1000000) +
         OffsetText(t.Offset(), false);
}

Result<Time> ParseRFC3339(std::string_view s) {
  auto bad = [&] {
    return std::unexpected(Error(
        fmt::format("parsing time {} as \"2006-01-02T15:04:05Z07:00\": cannot parse", Quote(s))));
  };
  auto num = [&](size_t pos, size_t len, int* out) {
    if (pos + len > s.size()) return false;
    int v = 0;
    for (size_t i = pos; i < pos + len; i++) {
      if (s[i] < '0' || s[i] > '9') return false;
      v = v * 10 + (s[i] - '0');
    }
    *out = v;
    return true;
  };
  int y, mo, d, h, mi, se;
  if (s.size() < 20 || !num(0, 4, &y) || s[4] != '-' || !num(5, 2, &mo) || s[7] != '-' ||
      !num(8, 2, &d) || (s[10] != 'T' && s[10] != 't') || !num(11, 2, &h) || s[13] != ':' ||
      !num(14, 2, &mi) || s[16] != ':' || !num(17, 2, &se))
    return bad();
  if (mo < 1 || mo > 12 || d < 1 || d > 31 || h > 23 || mi > 59 || se > 59) return bad();
  static const int kDays[] = {31, 29, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  bool leap = (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
  if (d > kDays[mo - 1] || (mo == 2 && d == 29 && !leap)) return bad();
  size_t i = 19;
  int64_t nsec = 0;
  if (i < s.size() && s[i] == '.') {
    i++;
    size_t start = i;
    int64_t scale = 100000000;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') {
      nsec += (s[i] - '0') * scale;
      scale /= 10;
      i++;
    }
    if (i == start) return bad();
  }
  int32_t off = 0;
  if (i < s.size() && (s[i] == 'Z' || s[i] == 'z')) {
    i++;
  } else if (i < s.size() && (s[i] == '+' || s[i] == '-')) {
    int oh, om;
    if (!num(i + 1, 2, &oh) || i + 3 >= s.size() || s[i + 3] != ':' || !num(i + 4, 2, &om))
      return bad();
    if (oh > 23 || om > 59) return bad();
    off = (oh * 3600 + om * 60) * (s[i] == '-' ? -1 : 1);
    i += 6;
  } else {
    return bad();
  }
  if (i != s.size()) return bad();
  Time t = Time::Date(y, mo, d, h, mi, se, nsec);
  return Time::Unix(t.UnixSeconds() - off, t.Nanosecond()).WithOffset(off);
}

}  // namespace nyrda::format
