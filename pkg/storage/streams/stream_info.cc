/*
 * Reads back the stream information kept in a stream's last-segment metadata and checks its
 * numbers. DecryptStreamInfo undoes two layers: the key derived from the path and the root key
 * opens the stored content key, and the content key opens the stream information. The resulting
 * bytes are still encoded and go through ParseStreamInfo, and StreamSize then validates the counts
 * while computing the total. No state is kept between calls, and failures are returned as errors.
 */
#include "pkg/storage/streams/stream_info.h"

#include <algorithm>
#include <cstring>

#include "pkg/encryption/encryption.h"
#include "pkg/encryption/path.h"
#include "pkg/pb/codec.h"
#include "pkg/storage/streams/store.h"

namespace nyrda::streams {

Result<DecryptedStreamInfo> DecryptStreamInfo(const Context& ctx, io::ConstByteSpan streamMetaBytes,
                                              std::string_view path, const Key& rootKey) {
  DecryptedStreamInfo out;
  NY_RETURN_IF_ERROR(pb::Unmarshal(io::AsString(streamMetaBytes), &out.StreamMeta));
  auto derivedKey = NY_TRY(encryption::DeriveContentKey(path, rootKey));
  const auto cipher = static_cast<Cipher>(out.StreamMeta.encryption_type());
  // The test reads the decoded integer, not the cast value, so 256 is refused here, before cipher
  // reaches DecryptKey.
  if (out.StreamMeta.encryption_type() < 0 || out.StreamMeta.encryption_type() > 255) {
    return std::unexpected(encryption::ErrInvalidConfig.Newf("encryption type {} is not supported",
                                                             out.StreamMeta.encryption_type()));
  }
  // Absent segment metadata is passed as null and yields an empty key, which leaves the outcome to
  // DecryptKey.
  auto keyAndNonce = getEncryptedKeyAndNonce(
      out.StreamMeta.has_last_segment_meta() ? &out.StreamMeta.last_segment_meta() : nullptr);
  auto contentKey =
      NY_TRY(encryption::DecryptKey(keyAndNonce.Key, cipher, derivedKey, keyAndNonce.KeyNonce));
  const auto& enc = out.StreamMeta.encrypted_stream_info();
  out.StreamInfo = NY_TRY(encryption::Decrypt(io::AsBytes(enc), cipher, contentKey, Nonce{}));
  return out;
}

Result<::streams::StreamInfo> ParseStreamInfo(io::ConstByteSpan streamInfo) {
  ::streams::StreamInfo info;
  NY_RETURN_IF_ERROR(pb::Unmarshal(io::AsString(streamInfo), &info));
  return info;
}

Result<int64_t> StreamSize(const ::streams::StreamInfo& info) {
  // This also keeps the count of full segments, the number minus one, at 0 or more in the
  // multiplication below.
  if (info.number_of_segments() < 1) {
    return std::unexpected(
        ErrStreamInfo.Newf("number of segments {} is below 1", info.number_of_segments()));
  }
  if (info.segments_size() < 0) {
    return std::unexpected(ErrStreamInfo.Newf("negative segment size {}", info.segments_size()));
  }
  if (info.last_segment_size() < 0) {
    return std::unexpected(
        ErrStreamInfo.Newf("negative last segment size {}", info.last_segment_size()));
  }
  // Every segment but the last holds segments_size bytes; segments of no
  // bytes are never written, so such a count is a claim that costs a delete
  // one satellite call per segment for nothing.
  if (info.number_of_segments() > 1 && info.segments_size() == 0) {
    return std::unexpected(ErrStreamInfo.Newf("{} segments of size 0", info.number_of_segments()));
  }
  int64_t full = 0;
  int64_t size = 0;
  // Three segments of 65536 bytes with a last one of 1000 give 2 x 65536 + 1000 = 132072. With a
  // single segment the product is 0, so segments_size has no effect on the result.
  if (__builtin_mul_overflow(info.number_of_segments() - 1, info.segments_size(), &full) ||
      __builtin_add_overflow(full, info.last_segment_size(), &size)) {
    return std::unexpected(ErrStreamInfo.Newf(
        "stream size out of range ({} segments of {} bytes and {} bytes)",
        info.number_of_segments(), info.segments_size(), info.last_segment_size()));
  }
  return size;
}

Status CheckStreamMeta(const ::streams::StreamMeta& streamMeta) {
  if (streamMeta.encryption_block_size() <= 0) {
    return std::unexpected(ErrStreamInfo.Newf("encryption block size {} is not positive",
                                              streamMeta.encryption_block_size()));
  }
  return Ok();
}

EncryptedKeyAndNonce getEncryptedKeyAndNonce(const ::streams::SegmentMeta* segmentMeta) {
  EncryptedKeyAndNonce out;
  if (segmentMeta == nullptr) return out;
  const auto& key = segmentMeta->encrypted_key();
  out.Key = EncryptedPrivateKey(reinterpret_cast<const std::byte*>(key.data()),
                                reinterpret_cast<const std::byte*>(key.data()) + key.size());
  const auto& nonce = segmentMeta->key_nonce();
  // The smaller length bounds both sides: a longer field would otherwise write past the nonce, and
  // a shorter one would be read past its end.
  std::memcpy(out.KeyNonce.Raw().data(), nonce.data(), std::min(nonce.size(), NonceSize));
  return out;
}

Result<Nonce> ContentNonce(int64_t segmentIndex) {
  Nonce nonce;
  // Segment 0 gets 1 and segment 1 gets 2. The added one keeps the zero nonce for the stream
  // information; an index of -1 would produce that same nonce.
  NY_TRY(encryption::Increment(nonce, segmentIndex + 1));
  return nonce;
}

}  // namespace nyrda::streams
