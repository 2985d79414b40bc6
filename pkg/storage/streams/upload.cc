// Put: the body cut into segments, each encrypted under a content key of its
// own, the stream information in the last one.
#include <openssl/rand.h>

#include "pkg/eestream/pad.h"
#include "pkg/encryption/encryption.h"
#include "pkg/encryption/path.h"
#include "pkg/encryption/transform.h"
#include "pkg/pb/codec.h"
#include "pkg/storage/segments/peek.h"
#include "pkg/storage/streams/eof_reader.h"
#include "pkg/storage/streams/path.h"
#include "pkg/storage/streams/stream_info.h"
#include "pkg/storage/streams/stream_store.h"
#include "platform/log/log.h"
#include "storage/storage.h"

namespace nyrda::streams {
namespace {

// Fills out from the system's secure random source.
Status secureRandom(std::span<std::byte> out) {
  // RAND_bytes returns 1 only on success. After any other result the buffer must not serve as a
  // key or nonce, so the failure is passed up.
  if (RAND_bytes(reinterpret_cast<unsigned char*>(out.data()), static_cast<int>(out.size())) != 1) {
    return std::unexpected(Error("secure random source failed"));
  }
  return Ok();
}

// The plain bytes of one segment: the body, counted and cut at the segment
// size, behind the segment store's look-ahead. It lives for the whole
// segment, so its count can be read after the padding has let go of it.
class segmentSource {
 public:
  // Reads go from peek_ through limited_ and size_ to the body. The count sits below the limit, so
  // it takes in just this segment's share: with a segment size of 64, a body of 150 bytes is
  // counted as 64, 64 and 22.
  segmentSource(io::Reader& body, int64_t segmentSize)
      : size_(body), limited_(size_, segmentSize), peek_(limited_) {}

  Result<bool> IsLargerThan(int64_t n) { return peek_.IsLargerThan(n); }
  io::Reader& Reader() { return peek_; }
  // The plain bytes read from the body so far.
  int64_t Size() const { return size_.Size(); }

 private:
  // Each member is built on the one before it, so the declaration order must stay as it is.
  segments::SizedReader size_;
  io::LimitedReader limited_;
  segments::PeekThresholdReader peek_;
};

// The source as the padding takes it; closing leaves the body alone.
class paddedSource final : public io::ReadCloser {
 public:
  // Holds a reference only: the segmentSource must outlive the reader chain built on this adapter.
  explicit paddedSource(segmentSource& s) : s_(s) {}
  Result<size_t> Read(io::ByteSpan buf) override { return s_.Reader().Read(buf); }
  Status Close() override { return Ok(); }

 private:
  segmentSource& s_;
};

std::string toString(const std::vector<std::byte>& b) { return io::ToString(b); }

}  // namespace

// Replaces what the path held. The old object is deleted before the first new byte is stored, so a
// failed upload does not bring it back.
Result<::nyrda::streams::Meta> streamStore::Put(const Context& ctx, std::string_view path,
                                                Cipher pathCipher, io::Reader& data,
                                                std::string_view metadata, Time expiration) {
  Context c = ctx;
  auto task = Mon().Task(c, "Put");
  // Whatever is stored under the path goes first; "key not found" means
  // there was nothing.
  if (auto deleted = Delete(c, path, pathCipher);
      !deleted && !deleted.error().Has(storage::ErrKeyNotFound)) {
    return task.Done(Result<::nyrda::streams::Meta>(std::unexpected(deleted.error())));
  }
  // Filled by upload even when it fails, which is how the clean-up learns its range: a failure in
  // the third segment leaves 2 here, and indices 0 and 1 are deleted.
  int64_t committed = 0;
  auto meta = upload(c, path, pathCipher, data, metadata, expiration, committed);
  if (!meta) {
    // The caller's context may be what ended the upload.
    cancelHandler(Context::Background(), committed, path, pathCipher);
    return task.Done(Result<::nyrda::streams::Meta>(std::unexpected(meta.error())));
  }
  return task.Done(std::move(meta));
}

// Stores one segment per round until the body reports its end or an error. committed is both the
// index of the segment in hand and the number of those finished before it.
Result<::nyrda::streams::Meta> streamStore::upload(const Context& ctx, std::string_view path,
                                                   Cipher pathCipher, io::Reader& data,
                                                   std::string_view metadata, Time expiration,
                                                   int64_t& committed) {
  Context c = ctx;
  auto task = Mon().Task(c, "upload");
  committed = 0;
  // A lambda, so that every early return of the NY_TRY lines still passes through task.Done below.
  auto run = [&]() -> Result<::nyrda::streams::Meta> {
    // Depends on the path and the root key, not on the segment: it only wraps the content keys,
    // one of which is made afresh in each round.
    auto derivedKey = NY_TRY(encryption::DeriveContentKey(path, *rootKey_));
    // Remembers across segments whether the body has ended or failed; the loop condition and
    // segmentInfo both rely on that.
    EOFReader body(data);
    int64_t streamSize = 0;
    segments::Meta lastMeta;
    while (!body.isEOF() && !body.hasError()) {
      Key contentKey;
      NY_RETURN_IF_ERROR(secureRandom(contentKey.Raw()));
      // Derived from the segment index, so it differs from round to round and need not be stored
      // with the segment.
      auto contentNonce = NY_TRY(ContentNonce(committed));
      auto encrypter =
          NY_TRY(encryption::NewEncrypter(cipher_, contentKey, contentNonce, encBlockSize_));
      // Random, unlike the content nonce, and therefore stored beside the encrypted key in the
      // segment's metadata.
      Nonce keyNonce;
      NY_RETURN_IF_ERROR(secureRandom(keyNonce.Raw()));
      auto encryptedKey = NY_TRY(encryption::EncryptKey(contentKey, cipher_, derivedKey, keyNonce));

      // Declared before encrypted, hence destroyed after it: the padded reader refers to this
      // object, and its size is still read once the store is done.
      auto source = std::make_unique<segmentSource>(body, segmentSize_);
      segmentSource* plain = source.get();
      const auto inBlock = static_cast<int64_t>(encrypter->InBlockSize());
      readcloser::ReadCloserPtr encrypted;
      // Strictly larger: a segment of exactly inBlock bytes takes the other branch and gets no
      // padding.
      if (NY_TRY(plain->IsLargerThan(inBlock))) {
        // More than one block: padded and encrypted block by block, streamed.
        encrypted = encryption::TransformReader(
            eestream::PadReader(std::make_unique<paddedSource>(*plain), static_cast<int>(inBlock)),
            encrypter, 0);
      } else {
        // At most one block: encrypted whole, without padding.
        auto bytes = NY_TRY(io::ReadAll(plain->Reader()));
        auto cipherData = NY_TRY(encryption::Encrypt(bytes, cipher_, contentKey, contentNonce));
        encrypted = std::make_unique<io::BytesReader>(std::move(cipherData));
      }

      const int64_t index = committed;
      // Handed to the store as a callback because the answers come with the reading: whether this
      // is the last segment, and how long it is, are taken from body and plain at the moment of
      // the call. The call must therefore come after the segment's data has been read.
      auto segmentInfo = [&]() -> Result<segments::SegmentInfo> {
        auto encPath = NY_TRY(EncryptAfterBucket(path, pathCipher, *rootKey_));
        if (body.isEOF()) {
          ::streams::StreamInfo info;
          // The index counts from 0, so a last segment with index 2 makes 3 segments.
          info.set_number_of_segments(index + 1);
          info.set_segments_size(segmentSize_);
          // The plain length, without padding or encryption overhead.
          info.set_last_segment_size(plain->Size());
          info.set_metadata(std::string(metadata));
          auto infoBytes = NY_TRY(pb::Marshal(info));
          auto encInfo =
              NY_TRY(encryption::Encrypt(io::AsBytes(infoBytes), cipher_, contentKey, Nonce{}));
          ::streams::StreamMeta streamMeta;
          streamMeta.set_encrypted_stream_info(toString(encInfo));
          streamMeta.set_encryption_type(static_cast<int32_t>(cipher_));
          streamMeta.set_encryption_block_size(encBlockSize_);
          // An unencrypted stream has no use for a content key, so neither key nor nonce is
          // recorded.
          if (cipher_ != Unencrypted) {
            auto* last = streamMeta.mutable_last_segment_meta();
            last->set_encrypted_key(toString(encryptedKey));
            last->set_key_nonce(io::ToString(keyNonce.Raw()));
          }
          auto metaBytes = NY_TRY(pb::Marshal(streamMeta));
          // The last segment gets a path made without its index, so it can be located without
          // knowing the number of segments.
          return segments::SegmentInfo{lastSegmentPath(encPath), std::move(metaBytes)};
        }
        // Stays empty for an unencrypted stream; otherwise it carries what is needed to recover
        // this segment's content key.
        std::string segmentMeta;
        if (cipher_ != Unencrypted) {
          ::streams::SegmentMeta sm;
          sm.set_encrypted_key(toString(encryptedKey));
          sm.set_key_nonce(io::ToString(keyNonce.Raw()));
          segmentMeta = NY_TRY(pb::Marshal(sm));
        }
        return segments::SegmentInfo{getSegmentPath(encPath, index), std::move(segmentMeta)};
      };

      auto stored = segments_->Put(c, *encrypted, expiration, segmentInfo);
      // Closed before the result is looked at, so the reader is released on failure too. If both
      // fail, the store's error is the one returned.
      Status closed = encrypted->Close();
      if (!stored) return std::unexpected(stored.error());
      NY_RETURN_IF_ERROR(closed);
      lastMeta = std::move(*stored);
      // Advanced only after both the put and the close succeeded; the next round takes its index
      // and content nonce from it.
      committed++;
      streamSize += plain->Size();
    }
    // The loop stops on a body error just as on the body's end, so the two are told apart here
    // before success is reported.
    if (body.hasError()) return std::unexpected(*body.err());
    ::nyrda::streams::Meta out;
    // The modification time is that of the segment stored last.
    out.Modified = lastMeta.Modified;
    out.Expiration = expiration;
    out.Size = streamSize;
    out.Data = std::string(metadata);
    return out;
  };
  return task.Done(run());
}

// Best effort: a segment that cannot be deleted is logged and the rest are still tried. Nothing is
// returned, since Put reports the error of the upload itself.
void streamStore::cancelHandler(const Context& ctx, int64_t count, std::string_view path,
                                Cipher pathCipher) {
  for (int64_t i = 0; i < count; i++) {
    auto encPath = EncryptAfterBucket(path, pathCipher, *rootKey_);
    if (!encPath) {
      log::L().Warnf("Failed deleting a segment due to encryption path {} {}", i,
                     encPath.error().Text());
      continue;
    }
    const std::string segmentPath = getSegmentPath(*encPath, i);
    if (auto deleted = segments_->Delete(ctx, segmentPath); !deleted) {
      log::L().Warnf("Failed deleting a segment {} {}", segmentPath, deleted.error().Text());
    }
  }
}

}  // namespace nyrda::streams
