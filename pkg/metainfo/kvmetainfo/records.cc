/*
 * Reads a stored object's segments page by page, and refreshes an object's record on commit.
 * Segments and SegmentsAt both lead to segment(), which gathers one segment's size and key,
 * decrypts the key with the stream key, and asks the metainfo service where the content lies.
 * Inline content is decrypted on the spot, while remote content is returned as a piece ID and its
 * nodes.
 */
#include <utility>

#include "pkg/encryption/encryption.h"
#include "pkg/metainfo/kvmetainfo/info.h"
#include "pkg/metainfo/kvmetainfo/monitor.h"
#include "pkg/pb/codec.h"
#include "pkg/pb/ids.h"
#include "pkg/storage/streams/path.h"
#include "pkg/storage/streams/stream_info.h"
#include "uplink/metainfo/metainfo.h"

namespace nyrda::kvmetainfo {

// Looks the record up afresh by the bucket name and path in info_. On failure info_ is emptied,
// those two included, so the object no longer tells which record it stood for.
Status mutableObject::Commit(const Context& ctx) {
  auto obj = db_->getInfo(ctx, info_.Bucket.Name, info_.Path);
  if (!obj) {
    info_ = Object();
    return std::unexpected(obj.error());
  }
  info_ = std::move(obj->info);
  return Ok();
}

Result<std::shared_ptr<MutableStream>> mutableObject::CreateStream(const Context&) {
  return std::make_shared<mutableStream>(db_, info_);
}

Result<std::shared_ptr<MutableStream>> mutableObject::ContinueStream(const Context&) {
  return std::unexpected(ErrNotImplemented());
}

Status mutableObject::DeleteStream(const Context&) { return std::unexpected(ErrNotImplemented()); }

Status mutableStream::AddSegments(const Context&, const std::vector<Segment>&) {
  return std::unexpected(ErrNotImplemented());
}

Status mutableStream::UpdateSegments(const Context&, const std::vector<Segment>&) {
  return std::unexpected(ErrNotImplemented());
}

Result<SegmentPage> readonlyStream::Segments(const Context& parent, int64_t index, int64_t limit) {
  Context ctx = parent;
  auto task = mon().Task(ctx, "Segments");
  if (index < 0) return task.Done(Result<SegmentPage>(std::unexpected(ErrInvalidArgument())));
  if (limit <= 0) limit = defaultSegmentLimit;

  SegmentPage page;
  // With SegmentCount 5, index 1 and limit 2, the loop returns segments 1 and 2 and leaves index
  // at 3, so More is true. An index past the end gives an empty page with More false.
  for (; index < info_.SegmentCount && limit > 0; ++index, --limit) {
    auto seg = segment(ctx, index);
    if (!seg) return task.Done(Result<SegmentPage>(std::unexpected(seg.error())));
    page.Segments.push_back(std::move(*seg));
  }
  page.More = index < info_.SegmentCount;
  return task.Done(Result<SegmentPage>(std::move(page)));
}

Result<SegmentPage> readonlyStream::SegmentsAt(const Context& parent, int64_t byteOffset,
                                               int64_t limit) {
  Context ctx = parent;
  auto task = mon().Task(ctx, "SegmentsAt");
  // The offset can be turned into an index only when segments share one size, and the test also
  // keeps a zero divisor out. With segments of 100 bytes, offset 250 gives index 2.
  if (info_.FixedSegmentSize <= 0) {
    return task.Done(Result<SegmentPage>(std::unexpected(ErrNotImplemented())));
  }
  return task.Done(Segments(ctx, byteOffset / info_.FixedSegmentSize, limit));
}

Result<Segment> readonlyStream::segment(const Context& parent, int64_t index) const {
  Context ctx = parent;
  auto task = mon().Task(ctx, "segment");
  // The early returns of NY_TRY leave only this lambda, so failures too pass through task.Done.
  auto run = [&]() -> Result<Segment> {
    Segment seg;
    seg.Index = index;
    // The last segment's size and encrypted key come from the stream info; the others have their
    // key in a record of their own.
    const bool isLast = info_.SegmentCount == index + 1;
    if (isLast) {
      seg.Size = info_.LastSegment.Size;
      seg.EncryptedKeyNonce = info_.LastSegment.EncryptedKeyNonce;
      seg.EncryptedKey = info_.LastSegment.EncryptedKey;
    } else {
      auto stored =
          NY_TRY(db_->segments_->Get(ctx, streams::getSegmentPath(encryptedPath_, index)));
      ::streams::SegmentMeta segMeta;
      NY_RETURN_IF_ERROR(pb::Unmarshal(stored.Meta.Data, &segMeta));
      seg.Size = info_.FixedSegmentSize;
      const auto keyAndNonce = streams::getEncryptedKeyAndNonce(&segMeta);
      seg.EncryptedKeyNonce = keyAndNonce.KeyNonce;
      seg.EncryptedKey = keyAndNonce.Key;
    }

    const Cipher cipher = info_.Cipher;
    const Key contentKey =
        NY_TRY(encryption::DecryptKey(seg.EncryptedKey, cipher, streamKey_, seg.EncryptedKeyNonce));
    const Nonce contentNonce = NY_TRY(streams::ContentNonce(index));

    auto parts = SplitPath(encryptedPath_);
    const std::string bucket = parts.front();
    parts.erase(parts.begin());
    // The last segment is asked for as -1: with SegmentCount 3, indexes 0 and 1 go out unchanged
    // and 2 becomes -1. The content nonce above still uses the real index.
    const auto pointer =
        NY_TRY(db_->metainfo_->SegmentInfo(ctx, bucket, JoinPaths(parts), isLast ? -1 : index));

    if (pointer.type() != ::pointerdb::Pointer::INLINE) {
      // A remote pointer without its remote part names no pieces.
      if (pointer.has_remote()) {
        const auto& remote = pointer.remote();
        seg.PieceID = NY_TRY(pb::ToPieceID(remote.root_piece_id()));
        for (const auto& piece : remote.remote_pieces()) {
          seg.Pieces.push_back(Piece{.Number = static_cast<uint8_t>(piece.piece_num()),
                                     .Location = NY_TRY(pb::ToNodeID(piece.node_id()))});
        }
      }
      return seg;
    }
    seg.Inline = NY_TRY(encryption::Decrypt(io::AsBytes(pointer.inline_segment()), cipher,
                                            contentKey, contentNonce));
    return seg;
  };
  return task.Done(run());
}

}  // namespace nyrda::kvmetainfo
