// Object listings of the object layer, version 1 and version 2, in S3's
// order: the plain keys in byte order across every page.
//
// Every cursor is a full plain key and means "after this key": the v1
// marker, start-after, and the v2 continuation token (the last key of the
// page before; the framework encodes it). The v1 NextMarker is the last
// key or common prefix of a truncated page. A prefix is a plain string
// prefix: it names the folder level it lies in and keeps the entries of
// that level whose names start with the rest of it (listing_walk.h).
//
// Under the unencrypted path cipher the satellite keeps the plain paths
// and lists them in this order already: the library's pages are used as
// they come, one library page per page (a prefix ending inside a name asks
// for one entry more, to know whether the page is the last). Under an encrypting cipher the
// library's order is that of the encrypted names, so the sorted levels of listing_levels.h are
// walked; a recursive walk takes a folder's whole subtree where it fits in
// one library page. The first page of a listing (no cursor) reads the levels it needs
// afresh; the pages after it take them from the gateway's cache when kept.
#include <algorithm>

#include "pkg/s3gw/errors.h"
#include "pkg/s3gw/etag.h"
#include "pkg/s3gw/gateway_layer.h"
#include "pkg/s3gw/listing_walk.h"
#include "platform/errs/close_guard.h"
#include "platform/monitor/monitor.h"
#include "platform/s3/errors.h"

namespace nyrda::s3gw {

namespace {

// The most keys and common prefixes of one page, as S3 answers.
constexpr int kMaxKeys = 1000;

struct Page {
  bool more = false;
  std::vector<s3::ObjectInfo> objects;
  std::vector<std::string> prefixes;
  std::optional<std::string> lastKey;

  int size() const { return static_cast<int>(objects.size() + prefixes.size()); }
  void add(const std::string& bucket, std::string key, const ListingEntry& e) {
    lastKey = key;
    if (e.IsPrefix) {
      prefixes.push_back(std::move(key));
      return;
    }
    s3::ObjectInfo oi;
    oi.bucket = bucket;
    oi.name = std::move(key);
    oi.mod_time = e.Modified;
    oi.size = e.Size;
    oi.etag = e.ETag;
    oi.content_type = e.ContentType;
    oi.user_defined = e.UserDefined;
    objects.push_back(std::move(oi));
  }
};

// The cursor relative to dir: "" when it lies before every key of dir,
// nullopt when after every one.
std::optional<std::string> relativeCursor(const std::string& dir, const std::string& cursor) {
  if (cursor.starts_with(dir)) return cursor.substr(dir.size());
  if (cursor < dir) return std::string();
  return std::nullopt;
}

// A text just before every text that starts with part (part not empty).
std::string justBefore(const std::string& part) {
  std::string s = part;
  const auto last = static_cast<unsigned char>(s.back());
  s.pop_back();
  if (last == 0) return s;
  s.push_back(static_cast<char>(last - 1));
  s.append(8, '\xff');
  return s;
}

// A page of the library's own order (the unencrypted path cipher).
Result<Page> libraryPage(const Context& ctx, const libuplink::Bucket& b, const std::string& prefix,
                         const std::string& cursor, bool recursive, int maxKeys) {
  Page page;
  auto [dir, part] = SplitPrefix(prefix);
  auto rel = relativeCursor(dir, cursor);
  if (!rel) return page;
  std::string after = *rel;
  if (!part.empty() && after < part) after = std::max(after, justBefore(part));
  ListOptions opts;
  opts.Prefix = dir;
  opts.Direction = After;
  opts.Recursive = recursive;
  // Every entry of the level lies in a prefix that ends at the level, so
  // the library's "more" tells whether the page is the last; a prefix that
  // ends inside a name takes one entry more to know.
  const int ahead = part.empty() ? 0 : 1;
  for (;;) {
    opts.Cursor = after;
    opts.Limit = std::min(maxKeys - page.size() + ahead, kLevelPage);
    auto list = NY_TRY(converted(b.ListObjects(ctx, &opts), b.Name, ""));
    for (auto& item : list.Items) {
      if (item.Path < part) continue;
      if (!item.Path.starts_with(part)) return page;  // past the prefix
      if (page.size() == maxKeys) {
        page.more = true;
        return page;
      }
      ListingEntry e;
      e.Name = item.Path;
      e.IsPrefix = item.IsPrefix;
      e.Modified = item.Modified;
      e.Size = item.Size;
      e.UserDefined = std::move(item.Metadata);
      e.ETag = takeETag(item.Checksum, e.UserDefined);
      e.ContentType = std::move(item.ContentType);
      page.add(b.Name, dir + item.Path, e);
    }
    // A page that claims more but holds nothing ends the listing.
    if (!list.More || list.Items.empty()) return page;
    if (page.size() == maxKeys && ahead == 0) {
      page.more = true;
      return page;
    }
    after = list.Items.back().Path;
  }
}

// A page of the walk over sorted levels (an encrypting path cipher).
Result<Page> walkPage(const Context& ctx, ListingLevels& levels, const libuplink::Bucket& b,
                      const std::string& prefix, const std::string& cursor, bool recursive,
                      int maxKeys) {
  const bool fresh = cursor.empty();
  ListingWalk walk(prefix, cursor, recursive, [&](const std::string& dir) -> Result<LevelPtr> {
    if (recursive) {
      auto subtree = NY_TRY(levels.Subtree(ctx, b, dir, fresh));
      if (subtree->Whole) return subtree;
    }
    return levels.Level(ctx, b, dir, fresh);
  });
  Page page;
  while (page.size() < maxKeys) {
    auto next = NY_TRY(walk.Next());
    if (!next) return page;
    page.add(b.Name, std::move(next->Key), next->Entry);
  }
  page.more = walk.More();
  return page;
}

Status checkDelimiter(const std::string& delimiter) {
  if (delimiter.empty() || delimiter == "/") return Ok();
  return Unexpected(s3::UnsupportedDelimiter(delimiter));
}

}  // namespace

// One page: entries after cursor (a full key) under prefix.
static Result<Page> listPage(const Gateway& g, ListingLevels& levels, const Context& ctx,
                             const std::string& bucket, const std::string& prefix,
                             const std::string& cursor, const std::string& delimiter, int maxKeys) {
  auto b = NY_TRY(g.openBucket(ctx, bucket));
  errs::CloseGuard closing;
  closing.Defer([&] { return b.Close(); });
  maxKeys = std::clamp(maxKeys, 0, kMaxKeys);
  if (maxKeys == 0) return closing.Finish(Result<Page>(Page{}));
  const bool recursive = delimiter.empty();
  auto page = b.PathCipher == EncNull
                  ? libraryPage(ctx, b, prefix, cursor, recursive, maxKeys)
                  : walkPage(ctx, levels, b, prefix, cursor, recursive, maxKeys);
  if (!page && page.error().Has(ErrLevelTooLarge)) {
    page = Unexpected(s3::InvalidArgument(page.error().Text()));
  }
  return closing.Finish(std::move(page));
}

static Result<s3::ListObjectsInfo> listObjects(const Gateway& g, ListingLevels& levels,
                                               const Context& ctx, const std::string& bucket,
                                               const std::string& prefix, const std::string& marker,
                                               const std::string& delimiter, int max_keys) {
  NY_RETURN_IF_ERROR(checkDelimiter(delimiter));
  auto page = NY_TRY(listPage(g, levels, ctx, bucket, prefix, marker, delimiter, max_keys));
  s3::ListObjectsInfo out;
  out.is_truncated = page.more;
  if (out.is_truncated) out.next_marker = page.lastKey.value_or(marker);
  out.objects = std::move(page.objects);
  out.prefixes = std::move(page.prefixes);
  return out;
}

static Result<s3::ListObjectsV2Info> listObjectsV2(const Gateway& g, ListingLevels& levels,
                                                   const Context& ctx, const std::string& bucket,
                                                   const std::string& prefix,
                                                   const std::string& continuation_token,
                                                   const std::string& delimiter, int max_keys,
                                                   const std::string& start_after) {
  NY_RETURN_IF_ERROR(checkDelimiter(delimiter));
  const std::string& cursor = continuation_token.empty() ? start_after : continuation_token;
  auto page = NY_TRY(listPage(g, levels, ctx, bucket, prefix, cursor, delimiter, max_keys));
  s3::ListObjectsV2Info out;
  out.is_truncated = page.more;
  out.continuation_token = continuation_token;
  if (out.is_truncated && page.lastKey) out.next_continuation_token = *page.lastKey;
  out.objects = std::move(page.objects);
  out.prefixes = std::move(page.prefixes);
  return out;
}

Result<s3::ListObjectsInfo> gatewayLayer::ListObjects(const Context& rctx,
                                                      const std::string& bucket,
                                                      const std::string& prefix,
                                                      const std::string& marker,
                                                      const std::string& delimiter, int max_keys) {
  Context ctx = rctx;
  auto task = mon().Task(ctx, "ListObjects");
  return task.Done(
      listObjects(*gateway_, gateway_->levels_, ctx, bucket, prefix, marker, delimiter, max_keys));
}

Result<s3::ListObjectsV2Info> gatewayLayer::ListObjectsV2(
    const Context& rctx, const std::string& bucket, const std::string& prefix,
    const std::string& continuation_token, const std::string& delimiter, int max_keys, bool,
    const std::string& start_after) {
  Context ctx = rctx;
  auto task = mon().Task(ctx, "ListObjectsV2");
  return task.Done(listObjectsV2(*gateway_, gateway_->levels_, ctx, bucket, prefix,
                                 continuation_token, delimiter, max_keys, start_after));
}

}  // namespace nyrda::s3gw
