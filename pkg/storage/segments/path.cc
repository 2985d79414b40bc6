/*
 * Cuts a segment path at its first two slashes into an index, a bucket and an object path. The
 * segment component is converted first, and its error ends the split.
 */
#include "pkg/storage/segments/path.h"

#include "pkg/storage/segments/store.h"
#include "platform/format/format.h"

namespace nyrda::segments {

Result<int64_t> convertSegmentIndex(std::string_view component) {
  if (component == "l") return int64_t{-1};
  if (component.starts_with("s")) {
    // "s12" gives 12, while "s", "s1x" and numbers beyond 64 bits fail here with the parser's
    // error wrapped in class Error.
    auto n = format::ParseInt(component.substr(1), 10, 64);
    if (!n) return std::unexpected(Error.Wrap(n.error()));
    return *n;
  }
  return std::unexpected(Error.Newf("invalid segment component: {}", component));
}

Result<PathFragments> splitPathFragments(std::string_view path) {
  // The segment component, the bucket, then the object path as it stands
  // (empty components and all).
  size_t first = path.find('/');
  PathFragments out;
  // Without a slash, first is npos and substr takes the whole path, so "l" alone still gives -1.
  out.Index = NY_TRY(convertSegmentIndex(path.substr(0, first)));
  if (first == std::string_view::npos) return out;
  std::string_view rest = path.substr(first + 1);
  size_t second = rest.find('/');
  out.Bucket = std::string(rest.substr(0, second));
  if (second != std::string_view::npos) out.Path = std::string(rest.substr(second + 1));
  return out;
}

}  // namespace nyrda::segments
