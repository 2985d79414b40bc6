// Object listings of the object layer, version 1 and version 2.
//
// The library lists the objects below a prefix with paths relative to it,
// in the order of the encrypted paths. Keys going out are the prefix (one
// trailing "/" removed), "/" and the path. Cursors coming in as full keys
// (the v1 marker, start-after) lose that prefix before they reach the
// library; the v2 continuation token is the library's relative path of the
// last item, handed back unchanged. Each page is sorted by plain key; its
// markers and tokens stay those of the library's order, so paging visits
// every item once.
#include <algorithm>

#include "pkg/s3gw/errors.h"
#include "pkg/s3gw/gateway_layer.h"
#include "platform/encoding/encoding.h"
#include "platform/monitor/monitor.h"
#include "platform/s3/errors.h"

namespace nyrda::s3gw {

namespace {

// What the keys of a listing under prefix start with.
std::string listingDir(const std::string& prefix) {
  if (prefix.empty()) return "";
  std::string dir = prefix;
  if (dir.back() == '/') dir.pop_back();
  return dir + "/";
}

// A full-key cursor relative to dir: "" when it sorts before every key under
// dir, nullopt when it sorts after every one.
std::optional<std::string> relativeCursor(const std::string& dir, const std::string& cursor) {
  if (dir.empty() || cursor.empty()) return cursor;
  if (cursor.starts_with(dir)) return cursor.substr(dir.size());
  if (cursor < dir) return std::string();
  return std::nullopt;
}

struct Page {
  bool more = false;
  std::vector<s3::ObjectInfo> objects;
  std::vector<std::string> prefixes;
  std::optional<std::string> lastPath;  // relative, in the library's order
  std::optional<std::string> lastKey;
};

}  // namespace

// One page of the library's listing; cursor relative to the prefix (nullopt:
// nothing to list).
static Result<Page> listPage(const Gateway& g, const Context& ctx, const std::string& bucket,
                             const std::string& prefix, const std::optional<std::string>& cursor,
                             const std::string& delimiter, int maxKeys) {
  auto b = NY_TRY(g.openBucket(ctx, bucket));
  Page page;
  if (!cursor) return withClose(Result<Page>(std::move(page)), b.Close());
  ListOptions opts;
  opts.Prefix = prefix;
  opts.Cursor = *cursor;
  opts.Direction = After;
  opts.Recursive = delimiter.empty();
  opts.Limit = maxKeys;
  auto list = b.ListObjects(ctx, &opts);
  if (!list) {
    return withClose(Result<Page>(std::unexpected(convertError(list.error(), bucket, ""))),
                     b.Close());
  }
  const std::string dir = listingDir(prefix);
  page.more = list->More;
  for (const auto& item : list->Items) {
    std::string key = dir + item.Path;
    page.lastPath = item.Path;
    page.lastKey = key;
    if (item.IsPrefix) {
      page.prefixes.push_back(std::move(key));
      continue;
    }
    s3::ObjectInfo oi;
    oi.bucket = item.Bucket.Name;
    oi.name = std::move(key);
    oi.mod_time = item.Modified;
    oi.size = item.Size;
    oi.etag = encoding::HexEncode(item.Checksum);
    oi.content_type = item.ContentType;
    oi.user_defined = item.Metadata;
    page.objects.push_back(std::move(oi));
  }
  std::sort(page.objects.begin(), page.objects.end(),
            [](const s3::ObjectInfo& a, const s3::ObjectInfo& b) { return a.name < b.name; });
  std::sort(page.prefixes.begin(), page.prefixes.end());
  return withClose(Result<Page>(std::move(page)), b.Close());
}

namespace {

Status checkDelimiter(const std::string& delimiter) {
  if (delimiter.empty() || delimiter == "/") return Ok();
  return std::unexpected(s3::UnsupportedDelimiter(delimiter));
}

}  // namespace

Result<s3::ListObjectsInfo> gatewayLayer::ListObjects(const Context& rctx,
                                                      const std::string& bucket,
                                                      const std::string& prefix,
                                                      const std::string& marker,
                                                      const std::string& delimiter,
                                                      int max_keys) {
  Context ctx = rctx;
  auto task = mon().Task(ctx, "ListObjects");
  using R = Result<s3::ListObjectsInfo>;
  if (Status st = checkDelimiter(delimiter); !st) return task.Done(R(std::unexpected(st.error())));
  auto page = listPage(*gateway_, ctx, bucket, prefix,
                       relativeCursor(listingDir(prefix), marker), delimiter, max_keys);
  if (!page) return task.Done(R(std::unexpected(page.error())));
  s3::ListObjectsInfo out;
  out.is_truncated = page->more;
  if (out.is_truncated) out.next_marker = page->lastKey ? *page->lastKey : marker;
  out.objects = std::move(page->objects);
  out.prefixes = std::move(page->prefixes);
  return task.Done(R(std::move(out)));
}

Result<s3::ListObjectsV2Info> gatewayLayer::ListObjectsV2(
    const Context& rctx, const std::string& bucket, const std::string& prefix,
    const std::string& continuation_token, const std::string& delimiter, int max_keys, bool,
    const std::string& start_after) {
  Context ctx = rctx;
  auto task = mon().Task(ctx, "ListObjectsV2");
  using R = Result<s3::ListObjectsV2Info>;
  if (Status st = checkDelimiter(delimiter); !st) return task.Done(R(std::unexpected(st.error())));
  std::optional<std::string> cursor = continuation_token;
  if (continuation_token.empty()) cursor = relativeCursor(listingDir(prefix), start_after);
  auto page =
      listPage(*gateway_, ctx, bucket, prefix, cursor, delimiter, max_keys);
  if (!page) return task.Done(R(std::unexpected(page.error())));
  s3::ListObjectsV2Info out;
  out.is_truncated = page->more;
  out.continuation_token = continuation_token;
  if (out.is_truncated && page->lastPath) out.next_continuation_token = *page->lastPath;
  out.objects = std::move(page->objects);
  out.prefixes = std::move(page->prefixes);
  return task.Done(R(std::move(out)));
}

}  // namespace nyrda::s3gw
