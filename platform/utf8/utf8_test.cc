#include "platform/utf8/utf8.h"

#include <string>

#include <gtest/gtest.h>

namespace nyrda::utf8 {
namespace {

TEST(UTF8, ValidAndInvalidTexts) {
  struct Case {
    std::string text;
    bool valid;
  } cases[] = {
      {"", true},
      {"plain ascii", true},
      {std::string("nul\0inside", 10), true},
      {"\xC3\xA9", true},               // U+00E9
      {"\xE2\x82\xAC", true},           // U+20AC
      {"\xF0\x9F\x98\x80", true},       // U+1F600
      {"\xF4\x8F\xBF\xBF", true},       // U+10FFFF, the last code point
      {"\xEF\xBF\xBF", true},           // U+FFFF is a code point
      {"\xC0\xAF", false},              // overlong "/"
      {"\xE0\x80\xAF", false},          // overlong, three bytes
      {"\xF0\x80\x80\xAF", false},      // overlong, four bytes
      {"\xED\xA0\x80", false},          // surrogate U+D800
      {"\xED\xBF\xBF", false},          // surrogate U+DFFF
      {"\xF4\x90\x80\x80", false},      // U+110000
      {"\xF8\x88\x80\x80\x80", false},  // five-byte form
      {"\x80", false},                  // stray continuation byte
      {"\xC3", false},                  // truncated
      {"\xE2\x82", false},              // truncated
      {"a\xC3(b", false},               // continuation byte missing
      {"\xFF", false},
  };
  for (const auto& c : cases) EXPECT_EQ(Valid(c.text), c.valid) << testing::PrintToString(c.text);
}

TEST(UTF8, DecodeRuneGivesLengthAndCodePoint) {
  std::string s = "a\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80";
  uint32_t cp = 0;
  EXPECT_EQ(DecodeRune(s, 0, &cp), 1u);
  EXPECT_EQ(cp, 0x61u);
  EXPECT_EQ(DecodeRune(s, 1, &cp), 2u);
  EXPECT_EQ(cp, 0xE9u);
  EXPECT_EQ(DecodeRune(s, 3, &cp), 3u);
  EXPECT_EQ(cp, 0x20ACu);
  EXPECT_EQ(DecodeRune(s, 6, &cp), 4u);
  EXPECT_EQ(cp, 0x1F600u);
  EXPECT_EQ(DecodeRune(s, 2, &cp), 0u);           // inside a sequence
  EXPECT_EQ(DecodeRune("\xE2\x82", 0, &cp), 0u);  // runs past the end
}

}  // namespace
}  // namespace nyrda::utf8
