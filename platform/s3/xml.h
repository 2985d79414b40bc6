// A small XML writer for S3 answers.
//
// Text and attribute values are escaped (& < > " '). Control characters
// are written as character references, as S3 writes them (clients that list
// keys holding them ask for encoding-type=url). Bytes that are not valid
// UTF-8 cannot be carried by XML at all and become U+FFFD, so a key or path
// taken from a request never makes the document unreadable.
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

// What every document starts with.
inline constexpr std::string_view kXMLDeclaration = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n";

inline constexpr std::string_view kS3Namespace = "http://s3.amazonaws.com/doc/2006-03-01/";

}  // namespace nyrda::s3
