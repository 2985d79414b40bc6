/*
 * Keeps buckets, objects and open multipart uploads in maps behind one mutex and serves S3 calls
 * from them. A write turns its body into immutable shared pieces with ReadBody, outside the lock,
 * and then publishes them under the lock. A read takes a shared pointer through Snapshot and uses
 * it after the lock is released, so a replacement or deletion cannot disturb it. Multipart uploads
 * run from NewMultipartUpload through PutObjectPart to CompleteMultipartUpload or
 * AbortMultipartUpload; ending an upload removes it and wakes the parts that wait on it.
 */
#include "testing/s3mem/memory_layer.h"

#include <algorithm>
#include <optional>

#include <fmt/format.h>
#include <openssl/evp.h>

#include "platform/digest/digest.h"
#include "platform/encoding/encoding.h"
#include "platform/s3/errors.h"

namespace nyrda::s3mem {
namespace {

constexpr ErrorClass kMemError("s3mem");

// How many replaced versions of a key stay readable, and their bytes at most.
constexpr size_t kKeptVersions = 4;
// 64 MiB, counted per key over its replaced versions; Store applies it when it decides which older
// ones to carry along.
constexpr size_t kKeptBytes = 64 << 20;

// Removes one surrounding pair of double quotes, since clients may send an ETag quoted while the
// stored one is bare hex. A lone quote character is left as it is, because the size check asks for
// two.
std::string Unquote(std::string_view s) {
  if (s.size() >= 2 && s.front() == '"' && s.back() == '"') s = s.substr(1, s.size() - 2);
  return std::string(s);
}

// A body as it is kept: its pieces and the MD5 of all of it (hex).
struct ReadResult {
  std::vector<std::shared_ptr<const std::string>> pieces;
  int64_t size = 0;
  std::string md5;
};

// Reads a whole body straight into the pieces it is kept in (at most 4 MiB
// each, sized by the declared length when there is one), hashing on the way.
// The checked reader fails its last read on a bad body.
Result<ReadResult> ReadBody(s3::PutReader& r) {
  // With a declared length of 10 MiB the loop makes pieces of 4, 4 and 2 MiB, then asks for 1
  // byte, meets the end and drops that empty piece. An unknown length, given as a negative size,
  // asks for 4 MiB each time.
  constexpr int64_t kPiece = 4 << 20;
  ReadResult out;
  digest::Digest md5(EVP_md5());
  const int64_t declared = r.Size();
  std::optional<Error> failed;
  bool end = false;
  while (!end) {
    // With the declared length read, one byte of room for the read that
    // reports the end (or the excess the reader refuses).
    int64_t want = declared < 0 ? kPiece : std::clamp<int64_t>(declared - out.size, 1, kPiece);
    std::string piece;
    // Reads into the string's own buffer without zeroing it first. The lambda can only return the
    // length filled, so the end of the body and a read error leave it through end and failed.
    piece.resize_and_overwrite(static_cast<size_t>(want), [&](char* p, size_t room) {
      size_t len = 0;
      while (len < room) {
        auto n = r.Read(io::ByteSpan(reinterpret_cast<std::byte*>(p) + len, room - len));
        if (!n) {
          // The end of the body is the normal way out; any other error is kept for the caller.
          if (!io::IsEof(n.error())) failed = n.error();
          end = true;
          break;
        }
        len += *n;
      }
      return len;
    });
    // Nothing has been published yet, so a failed read simply drops the pieces gathered so far.
    if (failed) return std::unexpected(*failed);
    if (piece.empty()) continue;
    // With no declared length the last piece may hold a few bytes in a 4 MiB buffer, and it would
    // keep that memory as long as the object lives.
    if (declared < 0 && end) piece.shrink_to_fit();
    // Hashing and counting must come before the move below, which empties piece.
    md5.Update(piece);
    out.size += static_cast<int64_t>(piece.size());
    out.pieces.push_back(std::make_shared<const std::string>(std::move(piece)));
  }
  out.md5 = md5.HexSum();
  return out;
}

// Content type and encoding have fields of their own in the record; other keys stay user metadata.
// The comparison is exact, so these two names must arrive in lower case.
void SplitMetadata(const s3::Metadata& metadata, s3::ObjectInfo* info) {
  for (auto& [k, v] : metadata) {
    if (k == "content-type")
      info->content_type = v;
    else if (k == "content-encoding")
      info->content_encoding = v;
    else
      info->user_defined[k] = v;
  }
}

}  // namespace

// Works on a copy: the stored record keeps its ETag, which Snapshot and the multipart code still
// need when it is hidden from callers.
s3::ObjectInfo MemoryLayer::Shown(s3::ObjectInfo info) const {
  if (!options_.report_etags) info.etag.clear();
  return info;
}

s3::PartInfo MemoryLayer::Shown(s3::PartInfo info) const {
  if (!options_.report_etags) info.etag.clear();
  return info;
}

// Publishes finished data under a key and pushes the version it replaces into the key's history.
// The bucket is looked up here, under the lock, because it may have been deleted while the body
// was being read.
Result<s3::ObjectInfo> MemoryLayer::Store(const std::string& bucket, const std::string& object,
                                          DataPtr data, std::string etag,
                                          const s3::Metadata& metadata) {
  s3::ObjectInfo info;
  info.bucket = bucket;
  info.name = object;
  info.mod_time = Time::Now();
  info.size = data->size;
  info.etag = std::move(etag);
  SplitMetadata(metadata, &info);
  sync::MutexLock lock(mu_);
  auto b = buckets_.find(bucket);
  if (b == buckets_.end()) return std::unexpected(s3::BucketNotFound(bucket));
  // info is copied, not moved, since it is also the return value.
  Object next{std::move(data), info, {}};
  if (auto old = b->second.objects.find(object); old != b->second.objects.end()) {
    Object& prev = old->second;
    // The version just replaced is kept whatever its size; the limits below decide only about the
    // older ones.
    next.earlier.push_back(Version{prev.info.etag, prev.data});
    size_t bytes = static_cast<size_t>(prev.data->size);
    for (auto& v : prev.earlier) {
      size_t size = static_cast<size_t>(v.data->size);
      // The list runs from newest to oldest, so stopping drops the oldest. On the sixth write of a
      // small object, versions 5, 4, 3 and 2 stay and 1 goes. If 50 MiB were just replaced, an
      // older version of 20 MiB is dropped, as 70 exceeds 64.
      if (next.earlier.size() == kKeptVersions || bytes + size > kKeptBytes) break;
      bytes += size;
      next.earlier.push_back(std::move(v));
    }
  }
  // Overwrites the entry that prev refers to, so this has to follow the loop.
  b->second.objects[object] = std::move(next);
  return Shown(info);
}

// Picks a version under the lock and returns shared ownership of its immutable data, so the caller
// can read or write it out without the lock.
Result<MemoryLayer::DataPtr> MemoryLayer::Snapshot(const std::string& bucket,
                                                   const std::string& object,
                                                   const std::string& etag, s3::ObjectInfo* info) {
  sync::MutexLock lock(mu_);
  auto b = buckets_.find(bucket);
  if (b == buckets_.end()) return std::unexpected(s3::BucketNotFound(bucket));
  auto o = b->second.objects.find(object);
  if (o == b->second.objects.end()) return std::unexpected(s3::ObjectNotFound(bucket, object));
  // This is the record of the current version even when etag selects an earlier one; CopyObject
  // puts the ETag right for that case.
  if (info) *info = o->second.info;
  if (etag.empty() || etag == o->second.info.etag) return o->second.data;
  for (auto& v : o->second.earlier)
    if (v.etag == etag) return v.data;
  return std::unexpected(
      kMemError.Newf("{}/{}: the version with ETag {} is gone", bucket, object, etag));
}

// The location argument is ignored.
Status MemoryLayer::MakeBucketWithLocation(const Context&, const std::string& bucket,
                                           const std::string&) {
  sync::MutexLock lock(mu_);
  if (buckets_.count(bucket)) return std::unexpected(s3::BucketAlreadyExists(bucket));
  buckets_[bucket].created = Time::Now();
  return Ok();
}

Result<s3::BucketInfo> MemoryLayer::GetBucketInfo(const Context&, const std::string& bucket) {
  sync::MutexLock lock(mu_);
  auto b = buckets_.find(bucket);
  if (b == buckets_.end()) return std::unexpected(s3::BucketNotFound(bucket));
  return s3::BucketInfo{bucket, b->second.created};
}

// The map is ordered, so buckets come out sorted by name.
Result<std::vector<s3::BucketInfo>> MemoryLayer::ListBuckets(const Context&) {
  sync::MutexLock lock(mu_);
  std::vector<s3::BucketInfo> out;
  for (auto& [name, b] : buckets_) out.push_back({name, b.created});
  return out;
}

Status MemoryLayer::DeleteBucket(const Context&, const std::string& bucket) {
  sync::MutexLock lock(mu_);
  auto b = buckets_.find(bucket);
  if (b == buckets_.end()) return std::unexpected(s3::BucketNotFound(bucket));
  if (!b->second.objects.empty()) return std::unexpected(s3::BucketNotEmpty(bucket));
  buckets_.erase(b);
  return Ok();
}

// Checks the bucket before touching the body, so a request for a missing one fails without reading
// it. Store checks again, as the lock is not held in between.
Result<s3::ObjectInfo> MemoryLayer::PutObject(const Context&, const std::string& bucket,
                                              const std::string& object, s3::PutReader& data,
                                              const s3::Metadata& metadata) {
  NY_TRY(GetBucketInfo(Context::Background(), bucket));
  auto body = NY_TRY(ReadBody(data));
  auto kept = std::make_shared<Data>(Data{std::move(body.pieces), body.size});
  return Store(bucket, object, std::move(kept), std::move(body.md5), metadata);
}

// The ETag shown here is what a later GetObject can pass back to get the same version. When ETags
// are hidden it is empty, and Snapshot then takes the current version.
Result<s3::ObjectInfo> MemoryLayer::GetObjectInfo(const Context&, const std::string& bucket,
                                                  const std::string& object) {
  sync::MutexLock lock(mu_);
  auto b = buckets_.find(bucket);
  if (b == buckets_.end()) return std::unexpected(s3::BucketNotFound(bucket));
  auto o = b->second.objects.find(object);
  if (o == b->second.objects.end()) return std::unexpected(s3::ObjectNotFound(bucket, object));
  return Shown(o->second.info);
}

Status MemoryLayer::GetObject(const Context&, const std::string& bucket, const std::string& object,
                              int64_t start, int64_t length, io::Writer& writer,
                              const std::string& etag) {
  auto data = NY_TRY(Snapshot(bucket, object, etag, nullptr));
  const int64_t size = data->size;
  // A length of -1 means up to the end. A start equal to the size is accepted and gives an empty
  // body.
  if (length == -1 && start >= 0 && start <= size) length = size - start;
  if (start < 0 || length < 0 || start > size || length > size - start)
    return std::unexpected(s3::InvalidRange(start, start + length, size));
  // Written in pieces of at most 1 MiB, as a streaming layer would.
  constexpr int64_t kWrite = 1 << 20;
  // skip counts the bytes still to pass over, left those still to write. With pieces of 4, 4 and 2
  // MiB, start 5 MiB and length 2 MiB, the first piece is passed over, skip becomes 1 MiB, and the
  // second piece supplies two writes of 1 MiB each.
  int64_t skip = start, left = length;
  for (const auto& piece : data->pieces) {
    if (left == 0) break;
    const int64_t n = static_cast<int64_t>(piece->size());
    if (skip >= n) {
      skip -= n;
      continue;
    }
    for (int64_t off = skip; off < n && left > 0;) {
      int64_t m = std::min({kWrite, n - off, left});
      NY_RETURN_IF_ERROR(
          io::WriteAll(writer, io::AsBytes(std::string_view(*piece).substr(off, m))));
      off += m;
      left -= m;
    }
    // Only the first piece used starts in its middle; later ones are read from their beginning.
    skip = 0;
  }
  return Ok();
}

// Copies no bytes: the new object points to the same data. The ETag is carried over rather than
// computed, so a copy of a multipart object keeps its ETag with the part count.
Result<s3::ObjectInfo> MemoryLayer::CopyObject(const Context&, const std::string& src_bucket,
                                               const std::string& src_object,
                                               const std::string& dst_bucket,
                                               const std::string& dst_object,
                                               const s3::ObjectInfo& src_info) {
  s3::ObjectInfo source;
  auto data = NY_TRY(Snapshot(src_bucket, src_object, src_info.etag, &source));
  std::string etag = source.etag;
  if (!src_info.etag.empty()) etag = src_info.etag;  // the version read
  // As S3 does: the metadata the framework hands over (the source's, or the
  // replacement the request carried).
  s3::Metadata metadata = src_info.user_defined;
  std::string content_type = src_info.content_type;
  // An empty name means that no source record was handed over, so metadata and content type come
  // from the stored one.
  if (src_info.name.empty()) {
    metadata = source.user_defined;
    content_type = source.content_type;
  }
  // Store takes the content type only as a metadata entry, which SplitMetadata moves back into its
  // field.
  if (!content_type.empty()) metadata["content-type"] = content_type;
  if (!src_info.content_encoding.empty() && !metadata.count("content-encoding"))
    metadata["content-encoding"] = src_info.content_encoding;
  return Store(dst_bucket, dst_object, std::move(data), std::move(etag), metadata);
}

// Erasing the entry also drops the key's earlier versions, so a lookup by an old ETag then reports
// a missing object. Reads already under way keep their data through their shared pointer.
Status MemoryLayer::DeleteObject(const Context&, const std::string& bucket,
                                 const std::string& object) {
  sync::MutexLock lock(mu_);
  auto b = buckets_.find(bucket);
  if (b == buckets_.end()) return std::unexpected(s3::BucketNotFound(bucket));
  // As S3 does, deleting a key that is not there succeeds.
  b->second.objects.erase(object);
  return Ok();
}

Result<MemoryLayer::Page> MemoryLayer::List(const std::string& bucket, const std::string& prefix,
                                            const std::string& after, const std::string& delimiter,
                                            int max_keys) {
  sync::MutexLock lock(mu_);
  auto b = buckets_.find(bucket);
  if (b == buckets_.end()) return std::unexpected(s3::BucketNotFound(bucket));
  Page page;
  // Comes after the bucket check, so a missing bucket is an error even when no entries are asked
  // for.
  if (max_keys <= 0) return page;
  auto& objects = b->second.objects;
  auto it =
      after.empty() ? objects.lower_bound(prefix) : objects.upper_bound(std::max(after, prefix));
  // A marker before the prefix must not hide a key equal to the prefix: with prefix b/ and marker
  // a, upper_bound of b/ would skip the key b/ itself.
  if (!after.empty() && after < prefix) it = objects.lower_bound(prefix);
  int count = 0;
  for (; it != objects.end(); ++it) {
    const std::string& key = it->first;
    // Keys are sorted and the walk starts at or after the prefix, so the first key without it ends
    // the range.
    if (key.compare(0, prefix.size(), prefix) != 0) break;
    std::string entry = key;
    bool is_prefix = false;
    if (!delimiter.empty()) {
      // The search starts behind the prefix, so delimiters inside it do not count: prefix a/ and
      // key a/b/c give the entry a/b/.
      auto d = key.find(delimiter, prefix.size());
      if (d != std::string::npos) {
        entry = key.substr(0, d + delimiter.size());
        is_prefix = true;
        // The marker may lie inside a rolled-up prefix already given out.
        if (!after.empty() && entry <= after) continue;
        // Keys of one group are neighbours in the map, so comparing with the last prefix is enough
        // to list it once.
        if (!page.prefixes.empty() && page.prefixes.back() == entry) continue;
      }
    }
    // Tested only when a further entry is at hand, so a page that is exactly full is not marked
    // truncated. With a, b, c/1, c/2, delimiter / and max_keys 3, the page is a, b, c/; c/2 is
    // folded before this test and truncated stays false.
    if (count == max_keys) {
      page.truncated = true;
      break;
    }
    ++count;
    page.last = entry;
    if (is_prefix)
      page.prefixes.push_back(entry);
    else
      page.objects.push_back(Shown(it->second.info));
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
  // The last entry may be a rolled-up prefix such as c/. List then skips the remaining keys of
  // that group on the next page.
  if (page.truncated) out.next_marker = page.last;
  out.objects = std::move(page.objects);
  out.prefixes = std::move(page.prefixes);
  return out;
}

// A continuation token takes precedence over start_after, which matters only for the first page.
// The owner flag is ignored.
Result<s3::ListObjectsV2Info> MemoryLayer::ListObjectsV2(const Context&, const std::string& bucket,
                                                         const std::string& prefix,
                                                         const std::string& continuation_token,
                                                         const std::string& delimiter, int max_keys,
                                                         bool, const std::string& start_after) {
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
  sync::MutexLock lock(mu_);
  if (!buckets_.count(bucket)) return std::unexpected(s3::BucketNotFound(bucket));
  // The counter is raised under the lock, so ids are unique within this layer, starting with
  // mem-upload-1.
  std::string id = "mem-upload-" + std::to_string(++lastUpload_);
  uploads_[id] = Upload{bucket, object, metadata, Time::Now(), {}};
  return id;
}

// Works in three steps: check the upload and perhaps wait for lower parts, read the body without
// the lock, then look the upload up again and store the part.
Result<s3::PartInfo> MemoryLayer::PutObjectPart(const Context&, const std::string& bucket,
                                                const std::string& object,
                                                const std::string& upload_id, int part_id,
                                                s3::PutReader& data) {
  if (part_id < 1 || part_id > 10000)
    return std::unexpected(kMemError.Newf("part number {} out of range", part_id));
  {
    sync::UniqueLock l(mu_);
    auto u = uploads_.find(upload_id);
    // An id is valid only together with the bucket and object it was created for.
    if (u == uploads_.end() || u->second.bucket != bucket || u->second.object != object)
      return std::unexpected(s3::InvalidUploadID(bucket, object, upload_id));
    if (options_.ordered_parts) {
      // Looks the upload up on each call, because it may be erased while Wait has released the
      // lock. A vanished upload counts as ready, or its waiters would sleep on. Sending a lower
      // part again does not wait.
      auto ready = [&]() NY_REQUIRES(mu_) {
        auto it = uploads_.find(upload_id);
        return it == uploads_.end() || part_id <= it->second.next_part;
      };
      if (!ready() && options_.on_part_waits) options_.on_part_waits(part_id);
      partsCV_.Wait(l, ready);
      // The wait may have ended because the upload did; then the body is not read at all.
      if (!uploads_.count(upload_id))
        return std::unexpected(s3::InvalidUploadID(bucket, object, upload_id));
    }
  }
  // Read without the lock, so that a slow client does not hold up other requests.
  auto body = NY_TRY(ReadBody(data));
  s3::PartInfo info;
  info.part_number = part_id;
  info.last_modified = Time::Now();
  info.etag = std::move(body.md5);
  info.size = body.size;
  auto shared = std::make_shared<const Data>(Data{std::move(body.pieces), body.size});
  sync::MutexLock lock(mu_);
  // The upload may have been completed or aborted during the read, so the iterator from the first
  // step must not be reused; the body is then discarded.
  auto u = uploads_.find(upload_id);
  if (u == uploads_.end()) return std::unexpected(s3::InvalidUploadID(bucket, object, upload_id));
  // A part sent again replaces the earlier one. The loop below steps over all stored numbers: with
  // parts 1 and 3 present, storing 2 moves next_part from 2 to 4.
  u->second.parts[part_id] = Part{std::move(shared), info};
  while (u->second.parts.count(u->second.next_part)) ++u->second.next_part;
  // All uploads share this condition variable and waiters want different part numbers, so waking
  // just one could pick a request that still cannot go on.
  partsCV_.NotifyAll();
  return Shown(info);
}

Result<s3::ObjectInfo> MemoryLayer::CompleteMultipartUpload(
    const Context&, const std::string& bucket, const std::string& object,
    const std::string& upload_id, const std::vector<s3::CompletePart>& parts) {
  // Takes the upload over from the map, so that joining the parts can run without the lock.
  Upload upload;
  {
    sync::MutexLock lock(mu_);
    auto u = uploads_.find(upload_id);
    if (u == uploads_.end() || u->second.bucket != bucket || u->second.object != object)
      return std::unexpected(s3::InvalidUploadID(bucket, object, upload_id));
    if (parts.empty()) return std::unexpected(kMemError.New("no parts named"));
    int previous = 0;
    for (auto& p : parts) {
      // Starting from 0 and demanding a strict rise also refuses duplicates and numbers below 1.
      if (p.part_number <= previous)
        return std::unexpected(kMemError.New("parts are not in ascending order"));
      previous = p.part_number;
      auto have = u->second.parts.find(p.part_number);
      if (have == u->second.parts.end() ||
          (options_.report_etags && Unquote(p.etag) != have->second.info.etag))
        return std::unexpected(s3::InvalidPart(bucket, object, p.part_number));
    }
    // Reached only when every named part has passed, so a refused completion leaves the upload
    // open for another try. Parts that were uploaded but not named are dropped with the local
    // copy.
    upload = std::move(u->second);
    uploads_.erase(u);
    partsCV_.NotifyAll();
  }
  // The parts' pieces, in order, and S3's multipart ETag.
  auto joined = std::make_shared<Data>();
  digest::Digest md5s(EVP_md5());
  for (auto& p : parts) {
    const Part& part = upload.parts[p.part_number];
    // Copies pointers, not bytes. Two parts of 5 MiB sent with their length, each kept as 4 + 1
    // MiB, give four pieces and a size of 10 MiB.
    joined->pieces.insert(joined->pieces.end(), part.data->pieces.begin(), part.data->pieces.end());
    joined->size += part.data->size;
    // The outer hash runs over the parts' raw MD5 bytes, not their hex text, so the stored ETag is
    // decoded first. Two parts give an ETag ending in -2.
    auto raw = encoding::HexDecode(part.info.etag);
    if (raw) md5s.Update(io::ConstByteSpan(*raw));
  }
  std::string etag = fmt::format("{}-{}", md5s.HexSum(), parts.size());
  return Store(bucket, object, std::move(joined), std::move(etag), upload.metadata);
}

// Removes the upload with its parts. Part requests that wait are woken and fail, and one still
// reading its body fails when it looks the upload up again.
Status MemoryLayer::AbortMultipartUpload(const Context&, const std::string& bucket,
                                         const std::string& object, const std::string& upload_id) {
  sync::MutexLock lock(mu_);
  auto u = uploads_.find(upload_id);
  if (u == uploads_.end() || u->second.bucket != bucket || u->second.object != object)
    return std::unexpected(s3::InvalidUploadID(bucket, object, upload_id));
  uploads_.erase(u);
  partsCV_.NotifyAll();
  return Ok();
}

Result<s3::ListPartsInfo> MemoryLayer::ListObjectParts(const Context&, const std::string& bucket,
                                                       const std::string& object,
                                                       const std::string& upload_id,
                                                       int part_number_marker, int max_parts) {
  sync::MutexLock lock(mu_);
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
  // The marker is exclusive, as upper_bound gives the first part after it. With parts 1, 2 and 5,
  // marker 1 and max_parts 1, the page holds part 2, is truncated, and names 2 as the next marker.
  for (auto it = u->second.parts.upper_bound(part_number_marker); it != u->second.parts.end();
       ++it) {
    if (static_cast<int>(out.parts.size()) == max_parts) {
      out.is_truncated = true;
      break;
    }
    out.parts.push_back(Shown(it->second.info));
    out.next_part_number_marker = it->first;
  }
  return out;
}

}  // namespace nyrda::s3mem
