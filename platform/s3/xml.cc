#include "platform/s3/xml.h"

#include <fmt/format.h>

namespace nyrda::s3 {

std::string XMLEscape(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (char ch : s) {
    unsigned char c = static_cast<unsigned char>(ch);
    switch (ch) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      case '\'': out += "&apos;"; break;
      default:
        if (c < 0x20 && c != '\t' && c != '\n' && c != '\r') {
          out += fmt::format("&#x{:X};", c);
        } else if (c == '\r' || c == '\n' || c == '\t') {
          // Kept as references so that parsers do not normalise them away.
          out += fmt::format("&#x{:X};", c);
        } else {
          out.push_back(ch);
        }
    }
  }
  return out;
}

XMLWriter::XMLWriter() { out_ = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"; }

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
