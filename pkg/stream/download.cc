/*
 * Serves an object's bytes from any position by holding one range reader that runs from the
 * current offset to the object's end. Read and Seek both open that range through ResetReader,
 * which drops the old reader first and moves the offset only once the new one is there. After a
 * failed opening the next Read therefore tries again at the old offset. Close is final: later
 * calls get ErrAlreadyClosed.
 */
#include "pkg/stream/download.h"

#include <utility>

#include "pkg/storage/streams/store.h"
#include "pkg/stream/errors.h"
#include "pkg/stream/thread.h"
#include "platform/monitor/monitor.h"

namespace nyrda::stream {
namespace {

monitor::Scope& mon = monitor::Package("pkg/stream");

}  // namespace

// Plain new, because the constructor is private and open to this friend but not to
// std::make_unique.
std::unique_ptr<Download> NewDownload(const Context& ctx, std::shared_ptr<ReadOnlyStream> stream,
                                      std::shared_ptr<streams::Store> streams) {
  return std::unique_ptr<Download>(new Download(ctx, std::move(stream), std::move(streams)));
}

Download::Download(const Context& ctx, std::shared_ptr<ReadOnlyStream> stream,
                   std::shared_ptr<streams::Store> streams)
    : ctx_(ctx), stream_(std::move(stream)), streams_(std::move(streams)) {}

Download::~Download() {
  if (reader_) {
    // Nobody is left to hear of a close failure of a download never closed.
    (void)reader_->Close();
  }
}

Result<size_t> Download::Read(io::ByteSpan buf) {
  if (closed_) return Unexpected(ErrAlreadyClosed());
  if (!reader_) NY_RETURN_IF_ERROR(ResetReader(offset_));
  // Reading a segment starts threads (one per piece).
  auto n = CatchThreadFailure([&] { return reader_->Read(buf); });
  // A failed read leaves the offset alone.
  if (n) offset_ += static_cast<int64_t>(*n);
  return n;
}

// All checks come before ResetReader, so a refused position keeps the open range and reading goes
// on where it was.
Result<int64_t> Download::Seek(int64_t offset, int whence) {
  if (closed_) return Unexpected(ErrAlreadyClosed());
  const int64_t size = stream_->Info().Size;
  int64_t base = 0;
  switch (whence) {
    case SeekStart:
      break;
    case SeekCurrent:
      base = offset_;
      break;
    case SeekEnd:
      base = size;
      break;
    default:
      return Unexpected(Error.Newf("invalid whence {}", whence));
  }
  int64_t position = 0;
  // An offset of INT64_MAX from the end of a 20-byte object does not fit in 64 bits; a plain
  // signed addition would be undefined.
  if (__builtin_add_overflow(base, offset, &position)) {
    return Unexpected(Error.New("position out of range"));
  }
  if (position < 0) return Unexpected(Error.New("negative position"));
  // The end itself is allowed and opens a range of length 0.
  if (position > size) {
    return Unexpected(
        Error.Newf("position {} beyond the end of the object ({} bytes)", position, size));
  }
  NY_RETURN_IF_ERROR(ResetReader(position));
  return offset_;
}

Status Download::ResetReader(int64_t position) {
  Context ctx = ctx_;
  auto task = mon.Task(ctx, "resetReader");
  if (reader_) {
    // The reader is gone whatever its close gives.
    auto old = std::move(reader_);
    // A failed close ends the call here with reader_ already empty, so the next Read opens a new
    // range.
    NY_RETURN_IF_ERROR(task.Done(old->Close()));
  }
  const Object obj = stream_->Info();
  auto got = CatchThreadFailure(
      [&] { return streams_->Get(ctx, obj.Bucket.Name + "/" + obj.Path, obj.Bucket.PathCipher); });
  if (!got) return task.Done(Status(Unexpected(got.error())));
  // The range always reaches the object's end: position 16 of 20 bytes asks for 4.
  auto reader =
      CatchThreadFailure([&] { return got->Ranger->Range(ctx, position, obj.Size - position); });
  if (!reader) return task.Done(Status(Unexpected(reader.error())));
  reader_ = std::move(*reader);
  offset_ = position;
  return task.Done(Ok());
}

Status Download::Close() {
  if (closed_) return Unexpected(ErrAlreadyClosed());
  // Set before the reader is closed, so a failing close is not repeated by a second call.
  closed_ = true;
  if (!reader_) return Ok();
  auto old = std::move(reader_);
  return old->Close();
}

}  // namespace nyrda::stream
