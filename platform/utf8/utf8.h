// UTF-8 as the standard defines it: no overlong forms, no surrogates
// (U+D800..U+DFFF), nothing past U+10FFFF, no truncated sequence and no stray
// continuation byte.
//
// Thread safety: all functions are pure and may be called from any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace nyrda::utf8 {

// Decodes the sequence that starts at s[i] (i < s.size()): its length (1 to
// 4) with the code point in *cp, or 0 when the bytes there are not valid
// UTF-8 (*cp is then unspecified).
size_t DecodeRune(std::string_view s, size_t i, uint32_t* cp);

// True when the whole text is valid UTF-8 (an empty text is).
bool Valid(std::string_view s);

}  // namespace nyrda::utf8
