/*
 * Walks the chunk framing with one switch, where the framing states look at a single byte and the
 * data state copies a run. The path is size, optional extension, line end, data, line end and back
 * to size; a size of zero leads to the trailer fields and the closing empty line instead. Position
 * and counters live in members, so a call may stop at any byte. The caller must offer the bytes
 * from *used on again, since none of them are kept.
 */
#include "platform/http/chunked_decoder.h"

#include <algorithm>
#include <cstring>

#include "platform/http/server.h"

namespace nyrda::http {

namespace {

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// RFC 9110 tchar.
bool IsTokenChar(char c) {
  if ((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) return true;
  // strchr also finds the terminating NUL of the set, so '\0' has to be excluded by hand.
  return std::strchr("!#$%&'*+-.^_`|~", c) != nullptr && c != '\0';
}

// Control bytes other than HTAB never belong in an extension or a field.
bool IsControl(char c) {
  // Where char is signed, bytes from 0x80 up are negative and would pass for control bytes without
  // this cast.
  auto u = static_cast<unsigned char>(c);
  return (u < 0x20 && c != '\t') || u == 0x7f;
}

}  // namespace

Status ChunkedDecoder::Fail(std::string_view what) {
  state_ = State::kFailed;
  error_ = kMalformedBody.New(std::string(what));
  return std::unexpected(*error_);
}

Result<size_t> ChunkedDecoder::Decode(std::string_view in, size_t* used, io::ByteSpan out) {
  *used = 0;
  if (state_ == State::kFailed) return std::unexpected(*error_);
  size_t i = 0, written = 0;
  // On an error *used is the offset of the offending byte, and the count of payload already
  // written in this call is not reported.
  auto fail = [&](std::string_view what) -> Result<size_t> {
    *used = i;
    auto st = Fail(what);
    return std::unexpected(st.error());
  };
  while (i < in.size() && state_ != State::kDone) {
    char c = in[i];
    switch (state_) {
      case State::kSize: {
        int h = HexValue(c);
        if (h >= 0) {
          // Sixteen hex digits fill the 64 bits of size_, so the shift below loses nothing.
          // Leading zeros count as digits.
          if (++digits_ > 16) return fail("chunk size too long");
          size_ = size_ << 4 | static_cast<uint64_t>(h);
        } else if (digits_ == 0) {
          return fail("invalid chunk size");
        } else if (c == ';') {
          extension_ = 0;
          state_ = State::kExtension;
        } else if (c == '\r') {
          state_ = State::kSizeLF;
        } else {
          return fail("invalid chunk size");
        }
        ++i;
        break;
      }
      case State::kExtension:
        // CR is tested first because IsControl would refuse it; a bare LF is refused.
        if (c == '\r') {
          state_ = State::kSizeLF;
        } else if (IsControl(c)) {
          return fail("invalid chunk extension");
        } else if (++extension_ > max_extension_) {
          return fail("chunk extension too long");
        }
        ++i;
        break;
      case State::kSizeLF:
        if (c != '\n') return fail("chunk size line not ended by CRLF");
        ++i;
        state_ = size_ == 0 ? State::kTrailerStart : State::kData;
        // The count is reset only here, so the limit covers all trailer fields together.
        trailer_ = 0;
        break;
      case State::kData: {
        // Only payload needs room, so framing is still consumed when out is full. Without this
        // return n would be 0 and the loop would never advance.
        if (written == out.size()) {
          *used = i;
          return written;
        }
        // With size_ 10, 4 bytes of input and room for 8, n is 4; size_ drops to 6 and the state
        // stays kData for the next call.
        size_t n = std::min<uint64_t>({size_, in.size() - i, out.size() - written});
        std::memcpy(out.data() + written, in.data() + i, n);
        written += n;
        i += n;
        size_ -= n;
        if (size_ == 0) state_ = State::kDataCR;
        break;
      }
      case State::kDataCR:
        if (c != '\r') return fail("chunk data not followed by CRLF");
        ++i;
        state_ = State::kDataLF;
        break;
      case State::kDataLF:
        if (c != '\n') return fail("chunk data not followed by CRLF");
        ++i;
        digits_ = 0;
        size_ = 0;
        state_ = State::kSize;
        break;
      case State::kTrailerStart:
        if (c == '\r') {
          state_ = State::kEndLF;
          ++i;
          break;
        }
        if (!IsTokenChar(c)) return fail("invalid trailer field");
        state_ = State::kTrailerName;
        // The first byte is not consumed yet, so it is counted and checked as part of the name.
        [[fallthrough]];
      case State::kTrailerName:
      case State::kTrailerValue:
        if (++trailer_ > max_trailer_) return fail("trailer section too large");
        if (state_ == State::kTrailerName) {
          if (c == ':')
            state_ = State::kTrailerValue;
          else if (!IsTokenChar(c))
            return fail("invalid trailer field");
        } else if (c == '\r') {
          state_ = State::kTrailerLF;
        } else if (IsControl(c)) {
          return fail("invalid trailer field");
        }
        ++i;
        break;
      case State::kTrailerLF:
        if (c != '\n') return fail("trailer field not ended by CRLF");
        ++i;
        state_ = State::kTrailerStart;
        break;
      case State::kEndLF:
        if (c != '\n') return fail("chunked body not ended by CRLF");
        ++i;
        // The loop ends here, leaving *used at the first byte after the body, where a next request
        // may begin.
        state_ = State::kDone;
        break;
      case State::kDone:
      case State::kFailed:
        break;
    }
  }
  *used = i;
  return written;
}

}  // namespace nyrda::http
