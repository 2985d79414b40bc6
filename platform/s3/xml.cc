#include "platform/s3/xml.h"

#include <cstdint>

#include <fmt/format.h>

#include "platform/utf8/utf8.h"

namespace nyrda::s3 {

namespace {

// The length of the valid UTF-8 sequence at s[i] that XML can carry (no
// overlong forms, surrogates, U+FFFE/U+FFFF or values past U+10FFFF), or 0.
size_t ValidSequence(std::string_view s, size_t i) {
  uint32_t cp;
  size_t len = utf8::DecodeRune(s, i, &cp);
  if (len == 0 || cp == 0xFFFE || cp == 0xFFFF) return 0;
  return len;
}

}  // namespace

std::string XMLEscape(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); i++) {
    char ch = s[i];
    unsigned char c = static_cast<unsigned char>(ch);
    switch (ch) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += "&quot;";
        break;
      case '\'':
        out += "&apos;";
        break;
      default:
        if (c < 0x20) {
          // Tab, LF and CR too, so that parsers do not normalise them away.
          out += fmt::format("&#x{:X};", c);
        } else if (c < 0x80) {
          out.push_back(ch);
        } else if (size_t n = ValidSequence(s, i)) {
          out.append(s.substr(i, n));
          i += n - 1;
        } else {
          out += "\xEF\xBF\xBD";  // U+FFFD for a byte XML cannot carry
        }
    }
  }
  return out;
}

XMLWriter::XMLWriter() { out_ = std::string(kXMLDeclaration); }

XMLWriter& XMLWriter::Open(std::string_view name, std::string_view xmlns) {
  out_ += "<";
  out_ += name;
  if (!xmlns.empty()) {
    out_ += " xmlns=\"";
    out_ += XMLEscape(xmlns);
    out_ += "\"";
  }
  out_ += ">";
  open_.emplace_back(name);
  return *this;
}

XMLWriter& XMLWriter::Close() {
  if (open_.empty()) return *this;
  out_ += "</" + open_.back() + ">";
  open_.pop_back();
  return *this;
}

XMLWriter& XMLWriter::Elem(std::string_view name, std::string_view text) {
  out_ += "<";
  out_ += name;
  out_ += ">";
  out_ += XMLEscape(text);
  out_ += "</";
  out_ += name;
  out_ += ">";
  return *this;
}

std::string XMLWriter::Finish() {
  while (!open_.empty()) Close();
  return std::move(out_);
}

}  // namespace nyrda::s3
