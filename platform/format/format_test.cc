/*
 * Pins the exact text the formatters give, and the values and error messages the parsers give, for
 * quoting, durations, integers, booleans, floats and timestamps. A parser's result is tested for
 * success, dereferenced for the value, or asked for error() when the input is refused. Quoting is
 * checked by a round trip through its inverse, while durations have a table for each direction.
 * The tests share no state, so each can run alone.
 */
#include "platform/format/format.h"

#include <gtest/gtest.h>

namespace nyrda::format {
namespace {

using namespace std::chrono_literals;

TEST(Format, Quote) {
  EXPECT_EQ(Quote("abc"), "\"abc\"");
  EXPECT_EQ(Quote("a\"b\\c\n\t"), "\"a\\\"b\\\\c\\n\\t\"");
  EXPECT_EQ(Quote(std::string("\x01\x7f", 2)), "\"\\x01\\u007f\"");
  EXPECT_EQ(Quote("h\xC3\xA9llo"), "\"h\xC3\xA9llo\"");
  // C3 A9 above is valid UTF-8 and passes unchanged; a lone FF can't begin a UTF-8 sequence, so it
  // is escaped as a byte.
  EXPECT_EQ(Quote("\xff"), "\"\\xff\"");
  for (std::string s : {"", "plain", "tab\there", "\xC3\xA9\x01\"\\", "\xff\xfe"}) {
    auto back = Unquote(Quote(s));
    ASSERT_TRUE(back) << s;
    EXPECT_EQ(*back, s);
  }
  EXPECT_FALSE(Unquote("\"abc"));
  EXPECT_FALSE(Unquote("\"\\x4\""));
  // Backquoted text is raw: the backslash and the n stay two characters.
  EXPECT_EQ(*Unquote("`raw\\n`"), "raw\\n");
}

TEST(Format, DurationText) {
  // A smaller unit is kept as zero behind a larger one (60s gives 1m0s), and under a second the
  // unit shrinks instead (2200us gives 2.2ms).
  struct Case {
    std::chrono::nanoseconds d;
    const char* text;
  } cases[] = {
      {0ns, "0s"},
      {1ns, "1ns"},
      {1100ns, "1.1\xC2\xB5s"},
      {500ms, "500ms"},
      {1500ms, "1.5s"},
      {20s, "20s"},
      {60s, "1m0s"},
      {3h + 2min + 1s, "3h2m1s"},
      {-90s, "-1m30s"},
      {2200us, "2.2ms"},
      {-1ns, "-1ns"},
  };
  for (const auto& c : cases) EXPECT_EQ(FormatDuration(c.d), c.text);
  // INT64_MIN has no positive counterpart in 64 bits, so the sign can't be handled by plain
  // negation.
  EXPECT_EQ(FormatDuration(std::chrono::nanoseconds(INT64_MIN)), "-2562047h47m16.854775808s");
}

TEST(Format, DurationParse) {
  struct Case {
    const char* text;
    std::chrono::nanoseconds d;
  } cases[] = {
      {"0h0m20s", 20s},
      {"1m0s", 60s},
      {"500ms", 500ms},
      {"0", 0ns},
      {"1.5h", 90min},
      {"-3ns", -3ns},
      {"+1s", 1s},
      {"1us", 1us},
      {"1\xC2\xB5s", 1us},
      {".5s", 500ms},
      {"1h1m1.5s", 1h + 1min + 1500ms},
  };
  for (const auto& c : cases) {
    auto r = ParseDuration(c.text);
    ASSERT_TRUE(r) << c.text;
    EXPECT_EQ(*r, c.d) << c.text;
  }
  // A bare "1" lacks a unit although "0" passes, and the last entry exceeds the roughly 2562047
  // hours that 64-bit nanoseconds hold.
  for (const char* bad : {"", "1", "s", "1x", "1.s5", "--1s", ".s", "9999999999999h"}) {
    EXPECT_FALSE(ParseDuration(bad)) << bad;
  }
  EXPECT_EQ(ParseDuration("1x").error().Text(), "time: unknown unit \"x\" in duration \"1x\"");
  EXPECT_EQ(ParseDuration("abc").error().Text(), "time: invalid duration \"abc\"");
}

TEST(Format, ParseIntBases) {
  EXPECT_EQ(*ParseInt("42"), 42);
  EXPECT_EQ(*ParseInt("-42"), -42);
  // Base 0 takes the base from the prefix: 0x1F is 16 + 15 = 31, and 017 is octal, 8 + 7 = 15.
  EXPECT_EQ(*ParseInt("0x1F", 0), 31);
  EXPECT_EQ(*ParseInt("0X1f", 0), 31);
  EXPECT_EQ(*ParseInt("017", 0), 15);
  EXPECT_EQ(*ParseInt("0o17", 0), 15);
  EXPECT_EQ(*ParseInt("0b101", 0), 5);
  EXPECT_EQ(*ParseInt("0", 0), 0);
  EXPECT_EQ(*ParseInt("1_000", 0), 1000);
  EXPECT_EQ(*ParseInt("-9223372036854775808"), INT64_MIN);
  EXPECT_EQ(ParseInt("9223372036854775808").error().Text(),
            "strconv.ParseInt: parsing \"9223372036854775808\": value out of range");
  EXPECT_EQ(ParseInt(" 0").error().Text(), "strconv.ParseInt: parsing \" 0\": invalid syntax");
  EXPECT_EQ(ParseInt("").error().Text(), "strconv.ParseInt: parsing \"\": invalid syntax");
  EXPECT_FALSE(ParseInt("1_000"));  // underscores only with base prefixes
  // The third argument is the width in bits: 8 bits hold -128 to 127.
  EXPECT_FALSE(ParseInt("128", 10, 8));
  EXPECT_EQ(*ParseInt("-128", 10, 8), -128);
  // The leading 0 selects octal, which has no digit 8.
  EXPECT_FALSE(ParseInt("08", 0));
  EXPECT_EQ(*ParseUint("18446744073709551615"), UINT64_MAX);
  EXPECT_FALSE(ParseUint("-1"));
}

TEST(Format, ParseBool) {
  for (const char* t : {"1", "t", "T", "TRUE", "true", "True"}) EXPECT_TRUE(*ParseBool(t));
  for (const char* f : {"0", "f", "F", "FALSE", "false", "False"}) EXPECT_FALSE(*ParseBool(f));
  EXPECT_EQ(ParseBool("yes").error().Text(), "strconv.ParseBool: parsing \"yes\": invalid syntax");
}

TEST(Format, Floats) {
  EXPECT_EQ(FormatFloat(1.5), "1.5");
  EXPECT_EQ(FormatFloat(3), "3");
  EXPECT_EQ(FormatFloat(0.1), "0.1");
}

TEST(Format, RFC3339) {
  EXPECT_EQ(FormatRFC3339Nano(Time()), "0001-01-01T00:00:00Z");
  Time t = Time::Date(2019, 3, 4, 5, 6, 7, 120000000);
  EXPECT_EQ(FormatRFC3339Nano(t), "2019-03-04T05:06:07.12Z");
  EXPECT_EQ(FormatRFC3339(t), "2019-03-04T05:06:07Z");
  // Seven hours before 05:06 falls on the previous day, so the date must move too.
  EXPECT_EQ(FormatRFC3339Nano(t.WithOffset(-7 * 3600)), "2019-03-03T22:06:07.12-07:00");
  EXPECT_EQ(FormatISO8601Millis(t.WithOffset(3600)), "2019-03-04T06:06:07.120+0100");
  auto p = ParseRFC3339("2019-03-03T22:06:07.12-07:00");
  ASSERT_TRUE(p);
  // Equality compares the instant: t has offset 0, p has -7 hours, and they still match.
  EXPECT_EQ(*p, t);
  EXPECT_EQ(p->Offset(), -7 * 3600);
  auto z = ParseRFC3339("0001-01-01T00:00:00Z");
  ASSERT_TRUE(z);
  EXPECT_TRUE(z->IsZero());
  for (const char* bad :
       {"2019-02-30T00:00:00Z", "2019-03-04 05:06:07Z", "2019-03-04T05:06:07", "x"})
    EXPECT_FALSE(ParseRFC3339(bad)) << bad;
}

}  // namespace
}  // namespace nyrda::format
