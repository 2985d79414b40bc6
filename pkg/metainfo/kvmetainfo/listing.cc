/*
 * Pages through buckets and objects by turning a cursor and a direction into two key markers, one
 * bounding the page from below and one from above. The bucket listing hands the markers straight
 * to the bucket store, while the object listing first resolves the bucket and its object store.
 * Store items are then converted to the module's own types, and the More flag is passed on as it
 * came. A failing step ends the call with its error, reported through the monitoring task.
 */
#include <string>
#include <utility>

#include "pkg/metainfo/kvmetainfo/convert.h"
#include "pkg/metainfo/kvmetainfo/kvmetainfo.h"
#include "pkg/metainfo/kvmetainfo/monitor.h"
#include "pkg/storage/buckets/store.h"
#include "pkg/storage/objects/store.h"

namespace nyrda::kvmetainfo {
namespace {

// What a listing asks the satellite for: every part of each pointer.
constexpr uint32_t kListAllMeta = 0xFFFFFFFF;

// The first key that sorts after the cursor.
std::string keyAfter(std::string_view cursor) {
  // A zero byte appended gives the immediate successor: no string sorts between "b" and "b\0", so
  // an exclusive end marker built this way still lets "b" into the page.
  std::string key(cursor);
  key.push_back('\0');
  return key;
}

// A key that sorts just before the cursor.
std::string keyBefore(std::string_view cursor) {
  if (cursor.empty()) return {};
  std::string key(cursor);
  // A key ending in a zero byte has an exact predecessor, the key without that byte: "ab\0" gives
  // "ab". Decrementing the byte instead would wrap it to 0xff.
  if (key.back() == '\0') {
    key.pop_back();
    return key;
  }
  // The last byte is above zero here, so the decrement cannot wrap. "b" becomes "a" followed by
  // eight 0x7f bytes, and no key made of bytes below 0x7f falls between the two.
  key.back() = static_cast<char>(static_cast<unsigned char>(key.back()) - 1);
  key.append(8, '\x7f');
  return key;
}

struct Markers {
  std::string startAfter;
  std::string endBefore;
};

// The two markers of a page; the stores never see the direction itself.
Result<Markers> listMarkers(std::string_view cursor, ListDirection direction) {
  Markers m;
  switch (direction) {
    case Before:
      m.endBefore = std::string(cursor);
      break;
    case Backward:
      m.endBefore = keyAfter(cursor);
      break;
    case Forward:
      m.startAfter = keyBefore(cursor);
      break;
    case After:
      m.startAfter = std::string(cursor);
      break;
    default:
      return std::unexpected(errClass.Newf("invalid direction {}", static_cast<int>(direction)));
  }
  // With no cursor, these directions start from the top of the key space. Backward would otherwise
  // end at a single zero byte, below every ordinary name, and give an empty page.
  if (cursor.empty() && (direction == Before || direction == Backward)) {
    // Above every key whose bytes all lie below 0x7f.
    m.endBefore = std::string(7, '\x7f');
  }
  return m;
}

}  // namespace

Result<BucketList> Project::ListBuckets(const Context& parent,
                                        const BucketListOptions& options) const {
  Context ctx = parent;
  auto task = mon().Task(ctx, "ListBuckets");
  auto markers = listMarkers(options.Cursor, options.Direction);
  if (!markers) return task.Done(Result<BucketList>(std::unexpected(markers.error())));

  auto listed = buckets_->List(ctx, markers->startAfter, markers->endBefore, options.Limit);
  if (!listed) return task.Done(Result<BucketList>(std::unexpected(listed.error())));

  BucketList list;
  list.More = listed->More;
  list.Items.reserve(listed->Items.size());
  for (const auto& item : listed->Items)
    list.Items.push_back(bucketFromMeta(item.Bucket, item.Meta));
  return task.Done(Result<BucketList>(std::move(list)));
}

Result<ObjectList> DB::ListObjects(const Context& parent, std::string_view bucket,
                                   const ListOptions& options) {
  Context ctx = parent;
  auto task = mon().Task(ctx, "ListObjects");
  auto fail = [&](const errs::Error& e) {
    return task.Done(Result<ObjectList>(std::unexpected(e)));
  };

  // Looked up first because the conversion of each item needs it; a missing bucket is therefore
  // reported ahead of an invalid direction.
  auto bucketInfo = project_->GetBucket(ctx, bucket);
  if (!bucketInfo) return fail(bucketInfo.error());
  auto objects = project_->Buckets()->GetObjectStore(ctx, bucket);
  if (!objects) return fail(objects.error());
  auto markers = listMarkers(options.Cursor, options.Direction);
  if (!markers) return fail(markers.error());

  // The store decides from Recursive alone which entries collapse into
  // prefixes; the delimiter plays no part.
  auto listed = (*objects)->List(ctx, options.Prefix, markers->startAfter, markers->endBefore,
                                 options.Recursive, options.Limit, kListAllMeta);
  if (!listed) return fail(listed.error());

  ObjectList list;
  list.Bucket = std::string(bucket);
  list.Prefix = options.Prefix;
  list.More = listed->More;
  list.Items.reserve(listed->Items.size());
  for (const auto& item : listed->Items) list.Items.push_back(objectFromMeta(*bucketInfo, item));
  return task.Done(Result<ObjectList>(std::move(list)));
}

}  // namespace nyrda::kvmetainfo
