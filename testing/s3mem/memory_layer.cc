/*
 * Serves the S3 object calls from memory. Bodies are read and hashed without holding mu_ and then
 * kept as shared immutable strings, so a download keeps its bytes while another call replaces the
 * object. Puts, copies and completed uploads all end in Store, reads of object bytes go through
 * Snapshot, and both object listings page through List. mu_ guards the bucket and upload maps, and
 * parts_cv_ wakes part uploads that wait for their turn. A multipart upload is opened, filled with
 * parts, then completed or aborted, after which its id is no longer known.
 */
#include "testing/s3mem/memory_layer.h"

#include <algorithm>

#include "platform/digest/digest.h"
#include "platform/s3/errors.h"

namespace nyrda::s3mem {
namespace {

constexpr ErrorClass kMemError("s3mem");

// How many replaced versions of a key stay readable, and their bytes at most.
constexpr size_t kKeptVersions = 4;
constexpr size_t kKeptBytes = 64 << 20;

// Strips one surrounding pair of quotes, so a quoted ETag compares equal to the bare hex form kept
// here. A lone quote character is left as it is.
std::string Unquote(std::string_view s) {
  if (s.size() >= 2 && s.front() == '"' && s.back() == '"') s = s.substr(1, s.size() - 2);
  return std::string(s);
}

// Reads a whole body; the checked reader fails its last read on a bad body.
Result<std::string> ReadBody(io::Reader& r) {
  std::string out;
  std::string buf(256 * 1024, '\0');
  while (true) {
    auto n = r.Read(io::AsWritableBytes(buf));
    if (!n) {
      // The end of the body arrives as an error value and is the normal way out. On any other
      // error the bytes read so far are dropped, so a body that fails its check is never stored.
      if (io::IsEof(n.error())) return out;
      return std::unexpected(n.error());
    }
    out.append(buf.data(), *n);
  }
}

// Moves the two content headers into their own fields and leaves the rest as user metadata. The
// names are matched exactly, in lower case. CopyObject does the reverse before it calls Store.
void SplitMetadata(const s3::Metadata& metadata, s3::ObjectInfo* info) {
  for (auto& [k, v] : metadata) {
    if (k == "content-type") info->content_type = v;
    else if (k == "content-encoding") info->content_encoding = v;
    else info->user_defined[k] = v;
  }
}

}  // namespace

// Makes data the current version of the object and keeps some replaced versions readable by ETag.
// It takes mu_ itself, and a std::mutex cannot be locked twice by one thread, so callers must not
// hold it.
Result<s3::ObjectInfo> MemoryLayer::Store(const std::string& bucket, const std::string& object,
                                          std::shared_ptr<const std::string> data,
                                          const s3::Metadata& metadata) {
  s3::ObjectInfo info;
  info.bucket = bucket;
  info.name = object;
  info.mod_time = Time::Now();
  info.size = static_cast<int64_t>(data->size());
  info.etag = digest::HexMD5(*data);
  SplitMetadata(metadata, &info);
  // Taken only after the MD5 is computed, so hashing a large body does not block other calls. The
  // bucket is looked up under this lock because it may have been deleted since the caller checked.
  std::lock_guard<std::mutex> g(mu_);
  auto b = buckets_.find(bucket);
  if (b == buckets_.end()) return std::unexpected(s3::BucketNotFound(bucket));
  Object next{std::move(data), info, {}};
  if (auto old = b->second.objects.find(object); old != b->second.objects.end()) {
    Object& prev = old->second;
    // The version being replaced goes in first and without a size check, so earlier stays ordered
    // from newest to oldest.
    next.earlier.push_back(Version{prev.info.etag, prev.data});
    size_t bytes = prev.data->size();
    for (auto& v : prev.earlier) {
      // Stops at the first version that does not fit, so what remains is an unbroken run of the
      // newest. With 30 MiB just replaced and 20, 20 and 5 MiB before it, the total reaches 50,
      // the next would make 70, and both that one and the 5 MiB one are dropped.
      if (next.earlier.size() == kKeptVersions || bytes + v.data->size() > kKeptBytes) break;
      bytes += v.data->size();
      next.earlier.push_back(std::move(v));
    }
  }
  // Has to come last, since prev refers to the entry that is overwritten here.
  b->second.objects[object] = std::move(next);
  return info;
}

// Finds the bytes of the current version, or of the version named by etag. The returned pointer
// shares ownership, so the caller can read without the lock even if the object is replaced or
// deleted meanwhile. It locks mu_ itself, like Store.
Result<std::shared_ptr<const std::string>> MemoryLayer::Snapshot(const std::string& bucket,
                                                                 const std::string& object,
                                                                 const std::string& etag,
                                                                 s3::ObjectInfo* info) {
  std::lock_guard<std::mutex> g(mu_);
  auto b = buckets_.find(bucket);
  if (b == buckets_.end()) return std::unexpected(s3::BucketNotFound(bucket));
  auto o = b->second.objects.find(object);
  if (o == b->second.objects.end()) return std::unexpected(s3::ObjectNotFound(bucket, object));
  if (info) *info = o->second.info;
  if (etag.empty() || etag == o->second.info.etag) return o->second.data;
  // A caller that learned the ETag before the object was replaced still gets the bytes it belongs
  // to, as long as Store has kept that version.
  for (auto& v : o->second.earlier)
    if (v.etag == etag) return v.data;
  return std::unexpected(kMemError.Newf("{}/{}: the version with ETag {} is gone", bucket,
                                        object, etag));
}

Status MemoryLayer::MakeBucketWithLocation(const Context&, const std::string& bucket,
                                           const std::string&) {
  std::lock_guard<std::mutex> g(mu_);
  if (buckets_.count(bucket)) return std::unexpected(s3::BucketAlreadyExists(bucket));
  buckets_[bucket].created = Time::Now();
  return Ok();
}

Result<s3::BucketInfo> MemoryLayer::GetBucketInfo(const Context&, const std::string& bucket) {
  std::lock_guard<std::mutex> g(mu_);
  auto b = buckets_.find(bucket);
  if (b == buckets_.end()) return std::unexpected(s3::BucketNotFound(bucket));
  return s3::BucketInfo{bucket, b->second.created};
}

Result<std::vector<s3::BucketInfo>> MemoryLayer::ListBuckets(const Context&) {
  std::lock_guard<std::mutex> g(mu_);
  std::vector<s3::BucketInfo> out;
  for (auto& [name, b] : buckets_) out.push_back({name, b.created});
  return out;
}

Status MemoryLayer::DeleteBucket(const Context&, const std::string& bucket) {
  std::lock_guard<std::mutex> g(mu_);
  auto b = buckets_.find(bucket);
  if (b == buckets_.end()) return std::unexpected(s3::BucketNotFound(bucket));
  if (!b->second.objects.empty()) return std::unexpected(s3::BucketNotEmpty(bucket));
  buckets_.erase(b);
  return Ok();
}

Result<s3::ObjectInfo> MemoryLayer::PutObject(const Context&, const std::string& bucket,
                                              const std::string& object, s3::PutReader& data,
                                              const s3::Metadata& metadata) {
  // Fails for a missing bucket before the body is consumed. Store checks again, because the lock
  // is not held while the body is read.
  NY_TRY(GetBucketInfo(Context::Background(), bucket));
  auto body = NY_TRY(ReadBody(data));
  return Store(bucket, object, std::make_shared<const std::string>(std::move(body)), metadata);
}

Result<s3::ObjectInfo> MemoryLayer::GetObjectInfo(const Context&, const std::string& bucket,
                                                  const std::string& object) {
  std::lock_guard<std::mutex> g(mu_);
  auto b = buckets_.find(bucket);
  if (b == buckets_.end()) return std::unexpected(s3::BucketNotFound(bucket));
  auto o = b->second.objects.find(object);
  if (o == b->second.objects.end()) return std::unexpected(s3::ObjectNotFound(bucket, object));
  return o->second.info;
}

Status MemoryLayer::GetObject(const Context&, const std::string& bucket, const std::string& object,
                              int64_t start, int64_t length, io::Writer& writer,
                              const std::string& etag) {
  // The lock is already released here, so a slow writer holds up no other call.
  auto data = NY_TRY(Snapshot(bucket, object, etag, nullptr));
  const int64_t size = static_cast<int64_t>(data->size());
  // A length of -1 means up to the end: size 10 and start 4 give 6, and start 10 gives 0, which
  // writes nothing. A start outside the object leaves -1 in place for the next check to refuse.
  if (length == -1 && start >= 0 && start <= size) length = size - start;
  if (start < 0 || length < 0 || start > size || length > size - start)
    return std::unexpected(s3::InvalidRange(start, start + length, size));
  // Written in pieces, as a streaming layer would.
  constexpr int64_t kPiece = 1 << 20;
  // A range of 2.5 MiB goes out as 1, 1 and 0.5 MiB. A failed write ends the loop, with the
  // earlier pieces already handed to the writer.
  for (int64_t off = start; off < start + length; off += kPiece) {
    int64_t n = std::min(kPiece, start + length - off);
    NY_RETURN_IF_ERROR(io::WriteAll(writer, io::AsBytes(std::string_view(*data).substr(off, n))));
  }
  return Ok();
}

Result<s3::ObjectInfo> MemoryLayer::CopyObject(const Context&, const std::string& src_bucket,
                                               const std::string& src_object,
                                               const std::string& dst_bucket,
                                               const std::string& dst_object,
                                               const s3::ObjectInfo& src_info) {
  s3::ObjectInfo source;
  // Naming the ETag pins the version the caller looked up, even if the source has been replaced
  // since.
  auto data = NY_TRY(Snapshot(src_bucket, src_object, src_info.etag, &source));
  // As S3 does: the metadata the framework hands over (the source's, or the
  // replacement the request carried).
  s3::Metadata metadata = src_info.user_defined;
  std::string content_type = src_info.content_type;
  // Without a name in src_info, the metadata and content type come from the stored source object.
  if (src_info.name.empty()) {
    metadata = source.user_defined;
    content_type = source.content_type;
  }
  // Put back into the map because Store takes metadata in that form and splits it again.
  if (!content_type.empty()) metadata["content-type"] = content_type;
  // An encoding already present in the metadata wins over the field.
  if (!src_info.content_encoding.empty() && !metadata.count("content-encoding"))
    metadata["content-encoding"] = src_info.content_encoding;
  // Source and copy share the same bytes. Snapshot has released the lock by now, so copying an
  // object onto itself works too.
  return Store(dst_bucket, dst_object, data, metadata);
}

// The kept earlier versions go with the object, so afterwards a read that names an old ETag also
// reports the object as not found.
Status MemoryLayer::DeleteObject(const Context&, const std::string& bucket,
                                 const std::string& object) {
  std::lock_guard<std::mutex> g(mu_);
  auto b = buckets_.find(bucket);
  if (b == buckets_.end()) return std::unexpected(s3::BucketNotFound(bucket));
  // As S3 does, deleting a key that is not there succeeds.
  b->second.objects.erase(object);
  return Ok();
}

// Builds one page of keys in map order, starting strictly after the marker. With a delimiter, keys
// that share the part up to it are rolled up into one prefix, which counts as one entry towards
// max_keys.
Result<MemoryLayer::Page> MemoryLayer::List(const std::string& bucket, const std::string& prefix,
                                            const std::string& after,
                                            const std::string& delimiter, int max_keys) {
  std::lock_guard<std::mutex> g(mu_);
  auto b = buckets_.find(bucket);
  if (b == buckets_.end()) return std::unexpected(s3::BucketNotFound(bucket));
  Page page;
  // Comes after the bucket lookup, so a missing bucket is still reported when no keys are asked
  // for.
  if (max_keys <= 0) return page;
  auto& objects = b->second.objects;
  auto it = after.empty() ? objects.lower_bound(prefix) : objects.upper_bound(std::max(after, prefix));
  // A marker that sorts before the prefix must not hide a key equal to the prefix: with prefix "b"
  // and marker "a", upper_bound("b") would skip the key "b".
  if (!after.empty() && after < prefix) it = objects.lower_bound(prefix);
  int count = 0;
  for (; it != objects.end(); ++it) {
    const std::string& key = it->first;
    // Keys are sorted and the walk starts at or after the prefix, so the first key without it ends
    // the matching range.
    if (key.compare(0, prefix.size(), prefix) != 0) break;
    std::string entry = key;
    bool is_prefix = false;
    if (!delimiter.empty()) {
      // The search starts behind the prefix: with prefix "a/" and delimiter "/", "a/b/c" rolls up
      // to "a/b/" and not to "a/".
      auto d = key.find(delimiter, prefix.size());
      if (d != std::string::npos) {
        entry = key.substr(0, d + delimiter.size());
        is_prefix = true;
        // The marker may lie inside a rolled-up prefix already given out.
        if (!after.empty() && entry <= after) continue;
        // Keys with the same rolled-up prefix are neighbours in sort order, so comparing with the
        // last one given out is enough.
        if (!page.prefixes.empty() && page.prefixes.back() == entry) continue;
      }
    }
    // Tested only once a further new entry is found. Two matching keys with max_keys 2 are a
    // complete page, a third makes it truncated, and more keys under the last prefix do not.
    if (count == max_keys) {
      page.truncated = true;
      break;
    }
    ++count;
    // For a rolled-up entry this is the prefix, not the key. A page ending in "b/" resumes after
    // "b/", and the check against the marker then skips "b/1" and its neighbours.
    page.last = entry;
    if (is_prefix) page.prefixes.push_back(entry);
    else page.objects.push_back(it->second.info);
  }
  return page;
}

Result<s3::ListObjectsInfo> MemoryLayer::ListObjects(const Context&, const std::string& bucket,
                                                     const std::string& prefix,
                                                     const std::string& marker,
                                                     const std::string& delimiter, int max_keys) {
  auto page = NY_TRY(List(bucket, prefix, marker, delimiter, max_keys));
  s3::ListObjectsInfo out;
  out.is_truncated = page.truncated;
  if (page.truncated) out.next_marker = page.last;
  out.objects = std::move(page.objects);
  out.prefixes = std::move(page.prefixes);
  return out;
}

Result<s3::ListObjectsV2Info> MemoryLayer::ListObjectsV2(
    const Context&, const std::string& bucket, const std::string& prefix,
    const std::string& continuation_token, const std::string& delimiter, int max_keys, bool,
    const std::string& start_after) {
  // The token is the last key of the previous page, as raw bytes; the
  // framework carries it opaquely.
  const std::string& after = continuation_token.empty() ? start_after : continuation_token;
  auto page = NY_TRY(List(bucket, prefix, after, delimiter, max_keys));
  s3::ListObjectsV2Info out;
  out.is_truncated = page.truncated;
  out.continuation_token = continuation_token;
  if (page.truncated) out.next_continuation_token = page.last;
  out.objects = std::move(page.objects);
  out.prefixes = std::move(page.prefixes);
  return out;
}

Result<std::string> MemoryLayer::NewMultipartUpload(const Context&, const std::string& bucket,
                                                    const std::string& object,
                                                    const s3::Metadata& metadata) {
  std::lock_guard<std::mutex> g(mu_);
  if (!buckets_.count(bucket)) return std::unexpected(s3::BucketNotFound(bucket));
  // The counter is raised under mu_, so ids are unique within one layer.
  std::string id = "mem-upload-" + std::to_string(++last_upload_);
  uploads_[id] = Upload{bucket, object, metadata, Time::Now(), {}};
  return id;
}

// Stores one part, replacing an earlier one with the same number. The lock is held for the check
// and any wait, released while the body is read, then taken again to store.
Result<s3::PartInfo> MemoryLayer::PutObjectPart(const Context&, const std::string& bucket,
                                                const std::string& object,
                                                const std::string& upload_id, int part_id,
                                                s3::PutReader& data) {
  if (part_id < 1 || part_id > 10000)
    return std::unexpected(kMemError.Newf("part number {} out of range", part_id));
  {
    std::unique_lock<std::mutex> l(mu_);
    auto u = uploads_.find(upload_id);
    if (u == uploads_.end() || u->second.bucket != bucket || u->second.object != object)
      return std::unexpected(s3::InvalidUploadID(bucket, object, upload_id));
    // With ordered_parts a part waits, before its body is read, until next_part has reached its
    // number. Sending an earlier part again goes straight through.
    if (options_.ordered_parts) {
      auto ready = [&] {
        // Looked up afresh on each wake, because the upload may have been erased during the wait.
        // A vanished upload counts as ready, or the waiter would never return.
        auto it = uploads_.find(upload_id);
        return it == uploads_.end() || part_id <= it->second.next_part;
      };
      // Runs with mu_ held, so the callback must not call back into this layer, or it would
      // deadlock.
      if (!ready() && options_.on_part_waits) options_.on_part_waits(part_id);
      parts_cv_.wait(l, ready);
      // Tells the two reasons for waking apart: the part's turn has come, or the upload was
      // completed or aborted.
      if (!uploads_.count(upload_id))
        return std::unexpected(s3::InvalidUploadID(bucket, object, upload_id));
    }
  }
  auto body = NY_TRY(ReadBody(data));
  auto shared = std::make_shared<const std::string>(std::move(body));
  s3::PartInfo info;
  info.part_number = part_id;
  info.last_modified = Time::Now();
  info.etag = digest::HexMD5(*shared);
  info.size = static_cast<int64_t>(shared->size());
  std::lock_guard<std::mutex> g(mu_);
  // Searched again because the upload may have ended while the body was being read.
  auto u = uploads_.find(upload_id);
  if (u == uploads_.end()) return std::unexpected(s3::InvalidUploadID(bucket, object, upload_id));
  u->second.parts[part_id] = Part{std::move(shared), info};
  while (u->second.parts.count(u->second.next_part)) ++u->second.next_part;
  // next_part has just moved past all consecutive stored parts: if it was 2 and part 3 was already
  // there, storing part 2 takes it to 4. Several waiters may now be ready, so all are woken.
  parts_cv_.notify_all();
  return info;
}

Result<s3::ObjectInfo> MemoryLayer::CompleteMultipartUpload(
    const Context&, const std::string& bucket, const std::string& object,
    const std::string& upload_id, const std::vector<s3::CompletePart>& parts) {
  Upload upload;
  {
    std::lock_guard<std::mutex> g(mu_);
    auto u = uploads_.find(upload_id);
    if (u == uploads_.end() || u->second.bucket != bucket || u->second.object != object)
      return std::unexpected(s3::InvalidUploadID(bucket, object, upload_id));
    // All checks run before anything is changed, so a refused request leaves the upload open for
    // another try.
    if (parts.empty()) return std::unexpected(kMemError.New("no parts named"));
    int previous = 0;
    for (auto& p : parts) {
      // Numbers must rise strictly from at least 1, so a repeated part fails. Gaps such as 1 then
      // 3 are accepted.
      if (p.part_number <= previous)
        return std::unexpected(kMemError.New("parts are not in ascending order"));
      previous = p.part_number;
      auto have = u->second.parts.find(p.part_number);
      if (have == u->second.parts.end() || Unquote(p.etag) != have->second.info.etag)
        return std::unexpected(s3::InvalidPart(bucket, object, p.part_number));
    }
    // Taking the upload out under the lock means a second completion with the same id gets
    // InvalidUploadID. It also lets the joining below run without the lock. Parts that the request
    // did not name are dropped with it.
    upload = std::move(u->second);
    uploads_.erase(u);
    parts_cv_.notify_all();
  }
  std::string joined;
  // Joined in the order of the request, which was checked to be ascending. Store then takes the
  // MD5 of the whole, so the ETag carries no part count.
  for (auto& p : parts) joined += *upload.parts[p.part_number].data;
  auto info = NY_TRY(Store(bucket, object, std::make_shared<const std::string>(std::move(joined)),
                           upload.metadata));
  return info;
}

Status MemoryLayer::AbortMultipartUpload(const Context&, const std::string& bucket,
                                         const std::string& object, const std::string& upload_id) {
  std::lock_guard<std::mutex> g(mu_);
  auto u = uploads_.find(upload_id);
  if (u == uploads_.end() || u->second.bucket != bucket || u->second.object != object)
    return std::unexpected(s3::InvalidUploadID(bucket, object, upload_id));
  uploads_.erase(u);
  // Parts waiting for their turn wake up, find the upload gone and return InvalidUploadID.
  parts_cv_.notify_all();
  return Ok();
}

Result<s3::ListPartsInfo> MemoryLayer::ListObjectParts(const Context&, const std::string& bucket,
                                                       const std::string& object,
                                                       const std::string& upload_id,
                                                       int part_number_marker, int max_parts) {
  std::lock_guard<std::mutex> g(mu_);
  auto u = uploads_.find(upload_id);
  if (u == uploads_.end() || u->second.bucket != bucket || u->second.object != object)
    return std::unexpected(s3::InvalidUploadID(bucket, object, upload_id));
  s3::ListPartsInfo out;
  out.bucket = bucket;
  out.object = object;
  out.upload_id = upload_id;
  out.part_number_marker = part_number_marker;
  out.max_parts = max_parts;
  out.user_defined = u->second.metadata;
  // The marker is exclusive: marker 2 starts at part 3 or the next one present.
  for (auto it = u->second.parts.upper_bound(part_number_marker); it != u->second.parts.end(); ++it) {
    // Tested before adding, so the flag is set only if a further part exists. With parts 1, 2 and
    // 3 and max_parts 2, the page holds 1 and 2, is truncated, and gives 2 as the next marker.
    if (static_cast<int>(out.parts.size()) == max_parts) {
      out.is_truncated = true;
      break;
    }
    out.parts.push_back(it->second.info);
    out.next_part_number_marker = it->first;
  }
  return out;
}

}  // namespace nyrda::s3mem
