/*
 * Builds the starting record of a new object, works out the request for the next listing page from
 * the current one, and cuts and joins paths. All of it returns new values and changes neither its
 * arguments nor the object it is called on.
 */
#include "pkg/nyrda/object.h"

namespace nyrda {

Object CreateObject::Object(const ::nyrda::Bucket& bucket, std::string_view path) const {
  ::nyrda::Object obj;
  obj.Bucket = bucket;
  obj.Path = std::string(path);
  obj.Metadata = Metadata;
  obj.ContentType = ContentType;
  obj.Expires = Expires;
  obj.Size = -1;
  obj.SegmentCount = -1;
  obj.FixedSegmentSize = -1;
  // The casts must be to references: each assigns one base part of obj in place, where a cast to a
  // value would fill a temporary copy.
  static_cast<RedundancyScheme&>(obj) = static_cast<const RedundancyScheme&>(*this);
  static_cast<EncryptionScheme&>(obj) = static_cast<const EncryptionScheme&>(*this);
  return obj;
}

BucketListOptions BucketListOptions::NextPage(const BucketList& list) const {
  if (!list.More || list.Items.empty()) return {};
  switch (Direction) {
    // Paging backward goes on from the first item, and strictly before it, so that item is not
    // listed twice.
    case Before:
    case Backward:
      return {list.Items.front().Name, Before, Limit};
    case Forward:
    case After:
      return {list.Items.back().Name, After, Limit};
    default:
      return {};
  }
}

ListOptions ListOptions::NextPage(const ObjectList& list) const {
  if (!list.More || list.Items.empty()) return {};
  ListOptions next;
  next.Prefix = Prefix;
  next.Limit = Limit;
  switch (Direction) {
    case Before:
    case Backward:
      next.Cursor = list.Items.front().Path;
      next.Direction = Before;
      return next;
    case Forward:
    case After:
      next.Cursor = list.Items.back().Path;
      next.Direction = After;
      return next;
    default:
      return {};
  }
}

std::vector<std::string> SplitPath(std::string_view path) {
  std::vector<std::string> parts;
  size_t pos = 0;
  while (true) {
    size_t at = path.find('/', pos);
    if (at == std::string_view::npos) {
      // After a trailing '/' pos equals path.size(), where substr gives an empty part and does not
      // throw.
      parts.emplace_back(path.substr(pos));
      return parts;
    }
    parts.emplace_back(path.substr(pos, at - pos));
    pos = at + 1;
  }
}

std::string JoinPaths(const std::vector<std::string>& parts) {
  std::string out;
  for (size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) out.push_back('/');
    out += parts[i];
  }
  return out;
}

}  // namespace nyrda
