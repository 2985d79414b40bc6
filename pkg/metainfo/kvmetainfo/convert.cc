/*
 * Translates stored metadata into the Bucket and Object values handed to callers. Listings go
 * through objectFromMeta, which copies what a list item holds, while objectStreamFromMeta builds
 * the fuller view of one object from its stream records. The redundancy that the latter takes has
 * the form pointerRedundancy returns. The functions keep no state, and only objectStreamFromMeta
 * can return an error.
 */
#include "pkg/metainfo/kvmetainfo/convert.h"

#include "pkg/pb/codec.h"
#include "pkg/storage/segments/timestamp.h"
#include "pkg/storage/streams/stream_info.h"
#include "platform/io/io.h"

namespace nyrda::kvmetainfo {

Bucket bucketFromMeta(std::string_view name, const buckets::Meta& meta) {
  Bucket b;
  b.Name = std::string(name);
  b.Created = meta.Created;
  b.PathCipher = meta.PathEncryptionType;
  b.SegmentsSize = meta.SegmentsSize;
  b.RedundancyScheme = meta.RedundancyScheme;
  b.EncryptionParameters = meta.EncryptionScheme.ToEncryptionParameters();
  return b;
}

Object objectFromMeta(const Bucket& bucket, const objects::ListItem& item) {
  Object obj;
  obj.Bucket = bucket;
  obj.Path = item.Path;
  obj.IsPrefix = item.IsPrefix;
  obj.Metadata = item.Meta.UserDefined;
  obj.ContentType = item.Meta.ContentType;
  // Created and Modified both take the modification time.
  obj.Created = item.Meta.Modified;
  obj.Modified = item.Meta.Modified;
  obj.Expires = item.Meta.Expiration;
  obj.Size = item.Meta.Size;
  const auto checksum = io::AsBytes(item.Meta.Checksum);
  // The metadata holds the checksum as text, while the object wants raw bytes, so it is copied
  // byte by byte.
  obj.Checksum.assign(checksum.begin(), checksum.end());
  return obj;
}

std::optional<::pointerdb::RedundancyScheme> pointerRedundancy(
    const ::pointerdb::Pointer& pointer) {
  if (pointer.type() == ::pointerdb::Pointer::REMOTE) {
    // A remote pointer without a scheme gives nullopt, which leaves the object's share fields at
    // their defaults.
    if (!pointer.has_remote() || !pointer.remote().has_redundancy()) return std::nullopt;
    return pointer.remote().redundancy();
  }
  ::pointerdb::RedundancyScheme inlined;
  // Inline data is not split into shares, so each number is set to -1. Those values reach the
  // object as they are, which keeps inline data apart from a missing scheme.
  inlined.set_min_req(-1);
  inlined.set_total(-1);
  inlined.set_repair_threshold(-1);
  inlined.set_success_threshold(-1);
  inlined.set_erasure_share_size(-1);
  return inlined;
}

Result<Object> objectStreamFromMeta(
    const Bucket& bucket, std::string_view path, const segments::Meta& lastSegment,
    const ::streams::StreamInfo& streamInfo, const ::streams::StreamMeta& streamMeta,
    const std::optional<::pointerdb::RedundancyScheme>& redundancy) {
  auto decoded = objects::DecodeSerializableMeta(streamInfo.metadata());
  // Checked before anything is built, so metadata that does not decode never yields a partly
  // filled object.
  if (decoded.Err) return std::unexpected(*decoded.Err);

  Object obj;
  obj.Version = 0;
  obj.Bucket = bucket;
  obj.Path = std::string(path);
  obj.IsPrefix = false;
  obj.Metadata = std::move(decoded.Meta.UserDefined);
  obj.ContentType = std::move(decoded.Meta.ContentType);
  // A stream's times come from its last segment.
  obj.Created = lastSegment.Modified;
  obj.Modified = lastSegment.Modified;
  obj.Expires = lastSegment.Expiration;

  // The size is computed from the stream record; if that fails, the error is returned and the
  // object dropped.
  obj.Size = NY_TRY(streams::StreamSize(streamInfo));
  obj.SegmentCount = streamInfo.number_of_segments();
  obj.FixedSegmentSize = streamInfo.segments_size();

  // A reference into obj itself, so the assignments below fill the object's own redundancy fields.
  RedundancyScheme& rs = obj;
  rs.Algorithm = ReedSolomon;
  if (redundancy) {
    rs.ShareSize = redundancy->erasure_share_size();
    rs.RequiredShares = static_cast<int16_t>(redundancy->min_req());
    rs.RepairShares = static_cast<int16_t>(redundancy->repair_threshold());
    rs.OptimalShares = static_cast<int16_t>(redundancy->success_threshold());
    rs.TotalShares = static_cast<int16_t>(redundancy->total());
  }

  EncryptionScheme& es = obj;
  // The stored number is taken over without a mapping, so both enums must keep the same values.
  es.Cipher = static_cast<Cipher>(streamMeta.encryption_type());
  es.BlockSize = streamMeta.encryption_block_size();

  obj.LastSegment.Size = streamInfo.last_segment_size();
  // The protobuf getter returns an empty default message when the field is unset. Passing null
  // instead lets the helper see that there is no last segment metadata.
  const auto keyAndNonce = streams::getEncryptedKeyAndNonce(
      streamMeta.has_last_segment_meta() ? &streamMeta.last_segment_meta() : nullptr);
  obj.LastSegment.EncryptedKeyNonce = keyAndNonce.KeyNonce;
  obj.LastSegment.EncryptedKey = keyAndNonce.Key;
  return obj;
}

Time convertTime(const google::protobuf::Timestamp* ts) { return segments::ConvertTime(ts); }

}  // namespace nyrda::kvmetainfo
