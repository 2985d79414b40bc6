#include "internal/dbutil/split.h"

namespace nyrda::dbutil {

Result<std::pair<std::string, std::string>> SplitConnstr(std::string_view s) {
  auto pos = s.find("://");
  if (pos == std::string_view::npos) {
    return std::unexpected(Error(fmt::format("Could not parse DB URL {}", s)));
  }
  std::string driver(s.substr(0, pos));
  std::string source(s.substr(pos + 3));
  if (driver == "postgres") source = std::string(s);
  return std::make_pair(std::move(driver), std::move(source));
}

}  // namespace nyrda::dbutil
