// A small XML writer for S3 answers.
//
// Text and attribute values are escaped (& < > " '); bytes that XML 1.0
// cannot carry (control characters other than tab, LF and CR) are written as
// character references, so the document always stays well-formed for the
// parsers S3 clients use.
//
// Thread safety: a plain value.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace nyrda::s3 {

std::string XMLEscape(std::string_view s);

class XMLWriter {
 public:
  // Starts the document with the XML declaration.
  XMLWriter();
  // Opens an element, with an optional xmlns attribute.
  XMLWriter& Open(std::string_view name, std::string_view xmlns = {});
  XMLWriter& Close();
  // <name>escaped text</name>
  XMLWriter& Elem(std::string_view name, std::string_view text);
  // Closes every open element and gives the document.
  std::string Finish();

 private:
  std::string out_;
  std::vector<std::string> open_;
};

inline constexpr std::string_view kS3Namespace = "http://s3.amazonaws.com/doc/2006-03-01/";

}  // namespace nyrda::s3
