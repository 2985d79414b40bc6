#include "pkg/storage/segments/path.h"

#include <vector>

#include "pkg/storage/segments/store.h"
#include "platform/format/format.h"

namespace nyrda::segments {

Result<int64_t> convertSegmentIndex(std::string_view component) {
  if (component == "l") return int64_t{-1};
  if (component.starts_with("s")) {
    auto n = format::ParseInt(component.substr(1), 10, 64);
    if (!n) return std::unexpected(Error.Wrap(n.error()));
    return *n;
  }
  return std::unexpected(Error.Newf("invalid segment component: {}", component));
}

Result<PathFragments> splitPathFragments(std::string_view path) {
  std::vector<std::string_view> parts;
  size_t start = 0;
  for (;;) {
    size_t slash = path.find('/', start);
    if (slash == std::string_view::npos) {
      parts.push_back(path.substr(start));
      break;
    }
    parts.push_back(path.substr(start, slash - start));
    start = slash + 1;
  }
  PathFragments out;
  out.Index = NY_TRY(convertSegmentIndex(parts[0]));
  if (parts.size() > 1) {
    out.Bucket = std::string(parts[1]);
    // Everything after the bucket's slash, as it stands.
    size_t afterBucket = parts[0].size() + 1 + parts[1].size();
    if (afterBucket < path.size()) out.Path = std::string(path.substr(afterBucket + 1));
  }
  return out;
}

}  // namespace nyrda::segments
