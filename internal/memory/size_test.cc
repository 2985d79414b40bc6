/*
 * Checks the text forms of Size in both directions, the exact error texts, and the numeric
 * conversions. The tables hold values on both sides of the limits where the unit changes. A last
 * test feeds Set random texts and looks only at the promise that a failure changes nothing.
 */
#include "internal/memory/size.h"

#include <random>

#include <gtest/gtest.h>

#include "testing/support/status_matchers.h"

namespace nyrda::memory {
namespace {

TEST(Size, String) {
  struct Case {
    int64_t v;
    std::string want;
  } cases[] = {{4096, "4.0 KiB"},
               {67108864, "64.0 MiB"},
               {1000, "1.0 KB"},
               {1000000, "1.0 MB"},
               {681, "681 B"},
               {682, "0.7 KiB"},
               {0, "0"},
               {-5, "-5 B"},
               {1500, "1.5 KiB"},
               {12345678, "11.8 MiB"},
               {1024000, "1.0 MiB"},
               {665, "665 B"},
               {EiB.Int64(), "1.0 EiB"},
               {EB.Int64(), "1.0 EB"},
               {3 * TB.Int64(), "3.0 TB"}};
  // String picks the base itself; the checks after the loop call each base directly, so 1000 can
  // also be seen in base 1024, where 1000 / 1024 rounds to "1.0 KiB".
  for (const auto& c : cases) EXPECT_EQ(Size(c.v).String(), c.want) << c.v;
  EXPECT_EQ(Size(666).Base10String(), "0.7 KB");
  EXPECT_EQ(Size(1000).Base2String(), "1.0 KiB");
  EXPECT_EQ(Size(681).Base2String(), "681 B");
}

TEST(Size, Set) {
  struct Case {
    std::string text;
    int64_t want;
  } cases[] = {{"4KiB", 4096},    {"4 kib", 4096},        {"4Ki", 4096},       {"4096", 4096},
               {"4K", 4000},      {"4kb", 4000},          {"4KB", 4000},       {"1.5MB", 1500000},
               {"-5B", -5},       {"1e3", 1000},          {"1e", EB.Int64()},  {" 2 MiB", 2097152},
               {"1.5 KiB", 1536}, {"11.8 MiB", 12373196}, {"64MiB", 67108864}, {"0", 0}};
  for (const auto& c : cases) {
    Size s;
    auto st = s.Set(c.text);
    ASSERT_OK(st) << c.text;
    // Among the cases, "1e" reads its letter as the unit EB, while "1e3" is an exponent.
    EXPECT_EQ(s.Int64(), c.want) << c.text;
  }
}

TEST(Size, SetErrors) {
  struct Case {
    std::string text, want;
  } cases[] = {{"", "empty size"},
               {"MB", "p out of bounds"},
               {"4 XB", "unknown suffix \"XB\""},
               {"abc4", "strconv.ParseFloat: parsing \"abc4\": invalid syntax"},
               {"9EiB", "size \"9EiB\" out of range"}};
  for (const auto& c : cases) {
    // Starting from a value other than the default 0 makes an unwanted reset visible.
    Size s(7);
    auto st = s.Set(c.text);
    ASSERT_FALSE(st) << c.text;
    EXPECT_EQ(st.error().Text(), c.want);
    EXPECT_EQ(s.Int64(), 7);  // unchanged
  }
}

TEST(Size, Conversions) {
  Size s(3 * MiB.Int64());
  EXPECT_DOUBLE_EQ(s.MiB(), 3.0);
  EXPECT_DOUBLE_EQ(s.KiB(), 3072.0);
  EXPECT_DOUBLE_EQ(Size(2500).KB(), 2.5);
  // Int32 keeps the low 32 bits: 2^32 + 5 leaves 5.
  EXPECT_EQ(Size(int64_t{1} << 32 | 5).Int32(), 5);
  EXPECT_EQ(Size::Type(), "memory.Size");
}

// Texts from configuration files and flags: random ones parse or fail,
// and a failure leaves the size as it was.
TEST(Size, SetRandomText) {
  const std::string alphabet = "0123456789.+-eE kKmMgGtTpPiIbBxX\t";
  // The fixed seed makes each run try the same texts, so a failure can be repeated.
  std::mt19937 rng(2106);
  for (int i = 0; i < 20000; i++) {
    std::string text(rng() % 12, ' ');
    // Every fourth text is made of arbitrary bytes; the others use only characters found in
    // numbers and units, so they get further into the parser.
    for (auto& c : text) c = i % 4 ? alphabet[rng() % alphabet.size()] : static_cast<char>(rng());
    Size s(42);
    // A text that happens to parse is accepted with whatever value it gives.
    if (!s.Set(text)) {
      EXPECT_EQ(s.Int64(), 42) << text;
    }
  }
}

}  // namespace
}  // namespace nyrda::memory
