// The upload adapter: a writer whose bytes flow, through a synchronous
// in-memory pipe, into a task that runs the stream store's Put for one
// object.
//
// NewUpload starts the task at once; it waits for data. Each Write returns
// once the store has taken all of its bytes, or with the store's error when
// the upload has failed. Close ends the data normally (the store commits the
// object) and Abort ends it with a failure (the store's put fails and removes
// what it had committed); both wait for the task and give the upload's
// result, and every later call answers ErrAlreadyClosed.
//
// An Upload destroyed without Close or Abort aborts itself: its data ends
// with ErrAbandoned, which fails the store's put so that nothing of the
// object stays committed, and the destructor joins the task.
//
// Threads: one upload task per Upload, started by NewUpload and joined by
// Close, Abort or the destructor, whichever comes first. When the system
// refuses the thread (or one the store starts), the upload fails with an
// error of class ErrThread (thread.h) instead of ending the process. The task touches
// only the context, the stream record, the store and the pipe's reading
// end, all kept alive by the Upload.
//
// Thread safety: an Upload is used by one caller thread at a time; the pipe
// is the only point where the caller and the task meet.
#pragma once

#include <memory>
#include <thread>

#include "pkg/nyrda/metainfo.h"
#include "platform/context/context.h"
#include "platform/errs/errs.h"
#include "platform/io/io.h"

namespace nyrda::streams {
class Store;
}

namespace nyrda::stream {

// "stream error: upload abandoned": the failure with which an Upload
// destroyed before Close or Abort ends its data.
const errs::Error& ErrAbandoned();

class Upload final : public io::WriteCloser {
 public:
  Upload(const Upload&) = delete;
  Upload& operator=(const Upload&) = delete;
  // Aborts an upload neither closed nor aborted, then joins its task.
  ~Upload() override;

  // Hands the bytes to the store; count 0 and ErrAlreadyClosed after Close
  // or Abort.
  Result<size_t> Write(io::ConstByteSpan buf) override;
  // Ends the data, waits for the store and gives the result.
  Status Close() override;
  // Ends the data with failure, waits for the store and gives the task's
  // error (the store's, carrying the failure).
  Status Abort(const errs::Error& failure);

 private:
  friend std::unique_ptr<Upload> NewUpload(const Context& ctx,
                                           std::shared_ptr<MutableStream> stream,
                                           std::shared_ptr<streams::Store> streams);
  Upload(const Context& ctx, std::shared_ptr<MutableStream> stream,
         std::shared_ptr<streams::Store> streams);
  void Run();
  Status Join();

  Context ctx_;
  std::shared_ptr<MutableStream> stream_;
  std::shared_ptr<streams::Store> streams_;
  std::shared_ptr<io::PipeReader> reader_;
  std::shared_ptr<io::PipeWriter> writer_;
  bool closed_ = false;
  Status result_;      // the task's result, written by the task before it ends
  std::jthread task_;  // last: joined before the members it uses go away
};

// An upload of the object whose record stream->Info() gives, into the
// store, under ctx. Never fails: failures reach Write, Close and Abort.
std::unique_ptr<Upload> NewUpload(const Context& ctx, std::shared_ptr<MutableStream> stream,
                                  std::shared_ptr<streams::Store> streams);

}  // namespace nyrda::stream
