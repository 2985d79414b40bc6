#include "pkg/stream/upload.h"

#include <utility>

#include "pkg/storage/objects/store.h"
#include "pkg/storage/streams/store.h"
#include "pkg/stream/errors.h"
#include "pkg/stream/thread.h"
#include "platform/monitor/monitor.h"

namespace nyrda::stream {
namespace {

monitor::Scope& mon = monitor::Package("pkg/stream");

}  // namespace

const errs::Error& ErrAbandoned() {
  static const errs::Error err = Error.New("upload abandoned");
  return err;
}

std::unique_ptr<Upload> NewUpload(const Context& ctx, std::shared_ptr<MutableStream> stream,
                                  std::shared_ptr<streams::Store> streams) {
  return std::unique_ptr<Upload>(new Upload(ctx, std::move(stream), std::move(streams)));
}

Upload::Upload(const Context& ctx, std::shared_ptr<MutableStream> stream,
               std::shared_ptr<streams::Store> streams)
    : ctx_(ctx), stream_(std::move(stream)), streams_(std::move(streams)) {
  auto pipe = io::Pipe();
  reader_ = std::move(pipe.reader);
  writer_ = std::move(pipe.writer);
  auto task = StartThread([this] { Run(); });
  if (!task) {
    // No task: the data has nowhere to go, and the first Write says why.
    result_ = Unexpected(task.error());
    (void)reader_->CloseWithError(task.error());
    return;
  }
  task_ = std::move(*task);
}

Upload::~Upload() {
  if (!closed_) {
    // The result has nowhere to go: the failure is the caller's, and the
    // store's clean-up is what matters here.
    (void)Abort(ErrAbandoned());
  }
}

void Upload::Run() {
  Context ctx = ctx_;
  auto task = mon.Task(ctx, "upload");
  const Object obj = stream_->Info();
  auto meta = objects::EncodeSerializableMeta({obj.ContentType, obj.Metadata});
  if (!meta) {
    result_ =
        task.Done(errs::Combine(Unexpected(meta.error()), reader_->CloseWithError(meta.error())));
    return;
  }
  // The store starts threads of its own (one per piece); a refused one fails
  // the put instead of the process.
  auto put = CatchThreadFailure([&] {
    return streams_->Put(ctx, obj.Bucket.Name + "/" + obj.Path, obj.Bucket.PathCipher, *reader_,
                         *meta, obj.Expires);
  });
  if (!put) {
    // A blocked or later Write fails with the store's error.
    result_ =
        task.Done(errs::Combine(Unexpected(put.error()), reader_->CloseWithError(put.error())));
    return;
  }
  result_ = task.Done(Ok());
}

Status Upload::Join() {
  if (task_.joinable()) task_.join();
  return result_;
}

Result<size_t> Upload::Write(io::ConstByteSpan buf) {
  if (closed_) return Unexpected(ErrAlreadyClosed());
  return writer_->Write(buf);
}

Status Upload::Close() {
  if (closed_) return Unexpected(ErrAlreadyClosed());
  closed_ = true;
  Context ctx = ctx_;
  auto task = mon.Task(ctx, "Close");
  Status closed = writer_->Close();
  return task.Done(errs::Combine(closed, Join()));
}

Status Upload::Abort(const errs::Error& failure) {
  if (closed_) return Unexpected(ErrAlreadyClosed());
  closed_ = true;
  Context ctx = ctx_;
  auto task = mon.Task(ctx, "Abort");
  // Closing a pipe's end with an error cannot fail; the store's put sees
  // the failure on its next read.
  (void)writer_->CloseWithError(failure);
  return task.Done(Join());
}

}  // namespace nyrda::stream
