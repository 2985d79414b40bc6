// Get and Meta: the object read through its last segment.
#include "pkg/eestream/pad.h"
#include "pkg/encryption/encryption.h"
#include "pkg/encryption/path.h"
#include "pkg/encryption/transform.h"
#include "pkg/storage/streams/path.h"
#include "pkg/storage/streams/segment_chain.h"
#include "pkg/storage/streams/stream_info.h"
#include "pkg/storage/streams/stream_store.h"

namespace nyrda::streams {

// Unwraps the segment's content key with derivedKey, then goes by the stored size: whole blocks
// are wrapped in a transforming ranger, a part of one block is read and decrypted here. Both
// routes need size, the expected plain length, one to check the result and the other to work out
// the padding.
Result<ranger::RangerPtr> decryptRanger(const Context& ctx, ranger::RangerPtr rr, int64_t size,
                                        Cipher cipher, const Key& derivedKey,
                                        const EncryptedPrivateKey& encryptedKey,
                                        const Nonce& keyNonce, const Nonce& startingNonce,
                                        int encBlockSize) {
  auto contentKey = NY_TRY(encryption::DecryptKey(encryptedKey, cipher, derivedKey, keyNonce));
  auto decrypter =
      NY_TRY(encryption::NewDecrypter(cipher, contentKey, startingNonce, encBlockSize));
  const auto inBlock = static_cast<int64_t>(decrypter->InBlockSize());
  const int64_t stored = rr->Size();
  // With blocks of 1024 bytes, 2048 stored bytes skip this branch, 300 are decrypted in one piece
  // and 1500 are refused. An empty segment skips it too, since 0 leaves no remainder.
  if (stored % inBlock != 0) {
    // Encrypted whole (at most one block) when it was written.
    if (stored > inBlock) {
      return std::unexpected(Error(fmt::format(
          "segment of {} bytes is neither whole blocks of {} bytes nor one unpadded block", stored,
          inBlock)));
    }
    auto reader = NY_TRY(rr->Range(ctx, 0, stored));
    auto cipherData = io::ReadAll(*reader);
    // Closed before the read result is looked at, so a failed read still closes the reader and
    // both errors are reported together.
    Status closed = reader->Close();
    if (!cipherData) {
      return std::unexpected(
          errs::Combine({Status(std::unexpected(cipherData.error())), closed}).error());
    }
    NY_RETURN_IF_ERROR(closed);
    auto data = NY_TRY(encryption::Decrypt(*cipherData, cipher, contentKey, startingNonce));
    if (static_cast<int64_t>(data.size()) != size) {
      return std::unexpected(
          Error(fmt::format("segment decrypts to {} bytes instead of {}", data.size(), size)));
    }
    return ranger::NewByteRanger(std::move(data));
  }
  auto transformed = NY_TRY(encryption::Transform(std::move(rr), decrypter));
  // Decrypted blocks of 2048 bytes for a size of 1500 leave 548 bytes of padding to cut off.
  const int64_t padding = transformed->Size() - size;
  return eestream::Unpad(std::move(transformed), padding);
}

// The last segment's metadata gives the segment count, the sizes, the cipher and the block size,
// so it has to be fetched and decrypted first. The other segments are left to the chain, and a
// missing or damaged one shows up only when a read reaches it.
Result<GetResult> streamStore::Get(const Context& ctx, std::string_view path, Cipher pathCipher) {
  Context c = ctx;
  auto task = Mon().Task(c, "Get");
  auto run = [&]() -> Result<GetResult> {
    auto encPath = NY_TRY(EncryptAfterBucket(path, pathCipher, *rootKey_));
    auto last = NY_TRY(segments_->Get(c, lastSegmentPath(encPath)));
    // The store is addressed by encPath, but decryption here and DeriveContentKey below take the
    // plain path.
    auto decrypted = NY_TRY(DecryptStreamInfo(c, io::AsBytes(last.Meta.Data), path, *rootKey_));
    auto info = NY_TRY(ParseStreamInfo(decrypted.StreamInfo));
    auto meta = NY_TRY(convertMeta(last.Meta, info));
    const auto& streamMeta = decrypted.StreamMeta;
    NY_RETURN_IF_ERROR(CheckStreamMeta(streamMeta));
    auto derivedKey = NY_TRY(encryption::DeriveContentKey(path, *rootKey_));
    const auto cipher = static_cast<Cipher>(streamMeta.encryption_type());
    const int blockSize = streamMeta.encryption_block_size();

    // Nonces follow the segment index from 0: with three segments the last uses 2, and the chain
    // derives those for 0 and 1 itself.
    auto lastNonce = NY_TRY(ContentNonce(info.number_of_segments() - 1));
    // An unset protobuf message field reads as a default instance, so its absence is passed on as
    // a null pointer.
    auto keyAndNonce = getEncryptedKeyAndNonce(
        streamMeta.has_last_segment_meta() ? &streamMeta.last_segment_meta() : nullptr);
    auto lastRanger = NY_TRY(decryptRanger(c, std::move(last.Ranger), info.last_segment_size(),
                                           cipher, derivedKey, keyAndNonce.Key,
                                           keyAndNonce.KeyNonce, lastNonce, blockSize));
    // These values fix the object's size: a Count of 3, a SegmentSize of 100 and 40 plain bytes in
    // Last make 240. All segments share derivedKey, which unwraps the content key of each.
    auto chain = NewSegmentChain({.Segments = segments_,
                                  .EncryptedPath = encPath,
                                  .Count = info.number_of_segments(),
                                  .SegmentSize = info.segments_size(),
                                  .DerivedKey = derivedKey,
                                  .Cipher = cipher,
                                  .EncBlockSize = blockSize,
                                  .Last = std::move(lastRanger)});
    return GetResult{std::move(chain), std::move(meta)};
  };
  return task.Done(run());
}

// Finds the stream information as Get does, but asks the store for metadata alone and derives no
// content key.
Result<::nyrda::streams::Meta> streamStore::meta(const Context& ctx, std::string_view path,
                                                 Cipher pathCipher) {
  auto encPath = NY_TRY(EncryptAfterBucket(path, pathCipher, *rootKey_));
  auto last = NY_TRY(segments_->Meta(ctx, lastSegmentPath(encPath)));
  auto decrypted = NY_TRY(DecryptStreamInfo(ctx, io::AsBytes(last.Data), path, *rootKey_));
  auto info = NY_TRY(ParseStreamInfo(decrypted.StreamInfo));
  return convertMeta(last, info);
}

Result<::nyrda::streams::Meta> streamStore::Meta(const Context& ctx, std::string_view path,
                                                 Cipher pathCipher) {
  Context c = ctx;
  auto task = Mon().Task(c, "Meta");
  return task.Done(meta(c, path, pathCipher));
}

}  // namespace nyrda::streams
