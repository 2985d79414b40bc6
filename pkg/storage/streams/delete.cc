// Delete: every segment of an object, the last one at the end.
#include "pkg/storage/streams/path.h"
#include "pkg/storage/streams/stream_info.h"
#include "pkg/storage/streams/stream_store.h"
#include "storage/storage.h"

namespace nyrda::streams {

Status streamStore::deleteStream(const Context& ctx, std::string_view path, Cipher pathCipher) {
  auto encPath = NY_TRY(EncryptAfterBucket(path, pathCipher, *rootKey_));
  const std::string lastPath = lastSegmentPath(encPath);
  auto last = NY_TRY(segments_->Meta(ctx, lastPath));
  auto decrypted = NY_TRY(DecryptStreamInfo(ctx, io::AsBytes(last.Data), path, *rootKey_));
  auto info = NY_TRY(ParseStreamInfo(decrypted.StreamInfo));
  NY_TRY(StreamSize(info));
  for (int64_t i = 0; i < info.number_of_segments() - 1; i++) {
    // A count in the millions is one satellite call each: a caller that
    // has gone (a client that left, a server that stops) ends the loop.
    NY_RETURN_IF_ERROR(ctx.Err());
    auto deleted = segments_->Delete(ctx, getSegmentPath(encPath, i));
    // A segment already gone (an earlier delete that stopped half-way) is
    // not a reason to keep the rest.
    if (!deleted && !deleted.error().Has(storage::ErrKeyNotFound)) return deleted;
  }
  NY_RETURN_IF_ERROR(ctx.Err());
  return segments_->Delete(ctx, lastPath);
}

Status streamStore::Delete(const Context& ctx, std::string_view path, Cipher pathCipher) {
  Context c = ctx;
  auto task = Mon().Task(c, "Delete");
  return task.Done(deleteStream(c, path, pathCipher));
}

}  // namespace nyrda::streams
