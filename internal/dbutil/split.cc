#include "internal/dbutil/split.h"

namespace nyrda::dbutil {
namespace {

// The text with the value of every "password" query parameter replaced by
// "xxxxx", so that a connection text never shows its password in an error.
std::string Redacted(std::string_view s) {
  std::string out(s);
  constexpr std::string_view kParam = "password=";
  for (size_t pos = 0; (pos = out.find(kParam, pos)) != std::string::npos;) {
    bool starts = pos > 0 && (out[pos - 1] == '?' || out[pos - 1] == '&');
    pos += kParam.size();
    if (!starts) continue;
    size_t end = out.find('&', pos);
    if (end == std::string::npos) end = out.find('#', pos);
    if (end == std::string::npos) end = out.size();
    if (end == pos) continue;
    out.replace(pos, end - pos, "xxxxx");
    pos += 5;
  }
  return out;
}

}  // namespace

Result<std::pair<std::string, std::string>> SplitConnstr(std::string_view s) {
  auto pos = s.find("://");
  if (pos == std::string_view::npos) {
    return std::unexpected(Error(fmt::format("Could not parse DB URL {}", Redacted(s))));
  }
  std::string driver(s.substr(0, pos));
  std::string source(s.substr(pos + 3));
  if (driver == "postgres") source = std::string(s);
  return std::make_pair(std::move(driver), std::move(source));
}

}  // namespace nyrda::dbutil
