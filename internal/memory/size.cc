/*
 * Converts byte counts to and from texts with units. For output, a count is shown in base 1000 or
 * 1024, and a table ordered from the largest unit down picks the first unit whose threshold the
 * count reaches. For input, Set splits the text into a number and a trailing run of letters,
 * parses the number strictly, and multiplies it by the factor of the unit. The stored count is
 * written only after every check has passed.
 */
#include "internal/memory/size.h"

#include <cctype>
#include <cerrno>
#include <cmath>
#include <cstdlib>

#include <fmt/format.h>

#include "platform/format/format.h"

namespace nyrda::memory {

// Scaling by a power of two changes only the exponent of the double, so ldexp adds no rounding
// beyond that of the conversion from int64_t.
double Size::KiB() const { return std::ldexp(static_cast<double>(v_), -10); }
double Size::MiB() const { return std::ldexp(static_cast<double>(v_), -20); }
double Size::GiB() const { return std::ldexp(static_cast<double>(v_), -30); }
double Size::TiB() const { return std::ldexp(static_cast<double>(v_), -40); }
double Size::PiB() const { return std::ldexp(static_cast<double>(v_), -50); }
double Size::EiB() const { return std::ldexp(static_cast<double>(v_), -60); }
double Size::KB() const { return static_cast<double>(v_) / 1e3; }
double Size::MB() const { return static_cast<double>(v_) / 1e6; }
double Size::GB() const { return static_cast<double>(v_) / 1e9; }
double Size::TB() const { return static_cast<double>(v_) / 1e12; }
double Size::PB() const { return static_cast<double>(v_) / 1e15; }
double Size::EB() const { return static_cast<double>(v_) / 1e18; }

namespace {

// Counts how often base divides v without remainder: 1000000 gives 2 for base 1000 and 0 for base
// 1024. Negative values work too, as their remainder is zero in the same cases.
int CountFactors(int64_t v, int64_t base) {
  // Zero is divisible by everything, so the loop below would never end.
  if (v == 0) return 0;
  int n = 0;
  while (v % base == 0) {
    v /= base;
    n++;
  }
  return n;
}

// One row of a unit table: the label, the Size method that converts to that unit, and the smallest
// byte count shown in it.
struct Unit {
  const char* name;
  double (Size::*in)() const;
  int64_t threshold;
};

}  // namespace

// Base 1000 must divide strictly more often to be chosen; a tie goes to base 1024. So 1000 shows
// as "1.0 KB", while 1500, divided by neither, shows as "1.5 KiB", and 1024000, divided once by
// each, as "1.0 MiB".
std::string Size::String() const {
  if (CountFactors(v_, 1000) > CountFactors(v_, 1024)) return Base10String();
  return Base2String();
}

std::string Size::Base2String() const {
  if (v_ == 0) return "0";
  // Each threshold is about two thirds of its unit, so a count just below a unit already shows as
  // a fraction of it: 682 / 1024 is 0.666 and prints as "0.7 KiB", while 681 stays "681 B". The
  // rows must stay in descending order, since the first match wins.
  static const Unit units[] = {{"EiB", &Size::EiB, 768614336404564650},
                               {"PiB", &Size::PiB, 750599937895082},
                               {"TiB", &Size::TiB, 733007751850},
                               {"GiB", &Size::GiB, 715827882},
                               {"MiB", &Size::MiB, 699050},
                               {"KiB", &Size::KiB, 682}};
  for (const auto& u : units)
    if (v_ >= u.threshold) return fmt::format("{:.1f} {}", (this->*u.in)(), u.name);
  // Reached by small counts and by all negative ones, since every threshold is positive: -5 gives
  // "-5 B".
  return fmt::format("{} B", v_);
}

std::string Size::Base10String() const {
  if (v_ == 0) return "0";
  // Same scheme with decimal units: 666 prints as "0.7 KB" and 665 as "665 B".
  static const Unit units[] = {{"EB", &Size::EB, 666666666666666666},
                               {"PB", &Size::PB, 666666666666666},
                               {"TB", &Size::TB, 666666666666},
                               {"GB", &Size::GB, 666666666},
                               {"MB", &Size::MB, 666666},
                               {"KB", &Size::KB, 666}};
  for (const auto& u : units)
    if (v_ >= u.threshold) return fmt::format("{:.1f} {}", (this->*u.in)(), u.name);
  return fmt::format("{} B", v_);
}

namespace {

// A decimal floating-point number as the configuration texts write it
// (optional sign, fraction, exponent); the errors read as the number
// parser's.
Result<double> ParseFloat(std::string_view s) {
  // strtod needs a terminated string, which a string_view does not promise.
  std::string text(s);
  auto syntax = [&] {
    return Error(fmt::format("strconv.ParseFloat: parsing {}: invalid syntax", format::Quote(s)));
  };
  if (text.empty() || std::isspace(static_cast<unsigned char>(text[0])))
    return std::unexpected(syntax());
  // Only plain decimal forms: digits, sign, point, exponent.
  for (char c : text)
    if (!(std::isdigit(static_cast<unsigned char>(c)) || c == '+' || c == '-' || c == '.' ||
          c == 'e' || c == 'E'))
      return std::unexpected(syntax());
  // strtod sets errno on a range error but does not clear it on success, so an old value would be
  // misread below.
  errno = 0;
  char* end = nullptr;
  double v = std::strtod(text.c_str(), &end);
  // The character check lets through texts such as "1.5.2" or "1-2"; strtod stops early on those,
  // so the whole text must have been consumed.
  if (end != text.c_str() + text.size()) return std::unexpected(syntax());
  // ERANGE can also report a value too close to zero. Only overflow, which gives infinity, is an
  // error here; a tiny value passes.
  if (errno == ERANGE && std::isinf(v))
    return std::unexpected(
        Error(fmt::format("strconv.ParseFloat: parsing {}: value out of range", format::Quote(s))));
  return v;
}

std::string_view Trim(std::string_view s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  return s;
}

}  // namespace

// The letters at the end form the unit, in any case and with the final B optional: "4Ki" becomes 4
// and "KIB". The split has an effect on exponents: "1e3" ends in a digit and is 1000 bytes, but in
// "1e" the letter is taken as the unit, giving 1 EB.
Status Size::Set(std::string_view text) {
  if (text.empty()) return std::unexpected(Error("empty size"));
  size_t p = text.size();
  while (p > 0 && std::isalpha(static_cast<unsigned char>(text[p - 1]))) p--;
  std::string unit;
  for (char c : text.substr(p))
    unit += static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  if (unit.empty() || unit.back() != 'B') unit += 'B';
  // The text is letters only, such as "MB", so there is no number to parse.
  if (p == 0) return std::unexpected(Error("p out of bounds"));
  // Trimming allows blanks before the number and between number and unit, as in " 2 MiB". A blank
  // after the unit is not allowed: it ends the run of letters at once, and the number part then
  // fails to parse.
  auto num = ParseFloat(Trim(text.substr(0, p)));
  if (!num) return std::unexpected(num.error());
  static const std::pair<const char*, int64_t> units[] = {{"B", 1},
                                                          {"KB", memory::KB.Int64()},
                                                          {"MB", memory::MB.Int64()},
                                                          {"GB", memory::GB.Int64()},
                                                          {"TB", memory::TB.Int64()},
                                                          {"PB", memory::PB.Int64()},
                                                          {"EB", memory::EB.Int64()},
                                                          {"KIB", memory::KiB.Int64()},
                                                          {"MIB", memory::MiB.Int64()},
                                                          {"GIB", memory::GiB.Int64()},
                                                          {"TIB", memory::TiB.Int64()},
                                                          {"PIB", memory::PiB.Int64()},
                                                          {"EIB", memory::EiB.Int64()}};
  for (const auto& [name, factor] : units) {
    if (unit != name) continue;
    // Fractions of a byte are dropped toward zero: "11.8 MiB" is 12373196.8 and becomes 12373196.
    // The range check comes before the cast because converting a double that does not fit into
    // int64_t is undefined.
    double bytes = std::trunc(*num * static_cast<double>(factor));
    // 2^63 is the first value that does not fit.
    if (!(bytes > -9223372036854775808.0 - 1 && bytes < 9223372036854775808.0))
      return std::unexpected(Error(fmt::format("size {} out of range", format::Quote(text))));
    v_ = static_cast<int64_t>(bytes);
    return Ok();
  }
  return std::unexpected(Error(fmt::format("unknown suffix {}", format::Quote(unit))));
}

}  // namespace nyrda::memory
