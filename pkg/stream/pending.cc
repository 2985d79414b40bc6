// The adapters until the stream store is in place: every operation answers
// "not implemented".
#include "pkg/stream/download.h"
#include "pkg/stream/errors.h"
#include "pkg/stream/upload.h"

namespace nyrda::stream {
namespace {
// Made directly as an errs::Error and not through the stream class, so its text has no "stream
// error" prefix.
const errs::Error& Pending() {
  static const errs::Error err("not implemented");
  return err;
}
}  // namespace

const errs::Error& ErrAbandoned() {
  static const errs::Error err = Error.New("upload abandoned");
  return err;
}

// upload.cc defines the same Upload functions, so a program can link one of the two files but not
// both.
std::unique_ptr<Upload> NewUpload(const Context& ctx, std::shared_ptr<MutableStream> stream,
                                  std::shared_ptr<streams::Store> streams) {
  return std::unique_ptr<Upload>(new Upload(ctx, std::move(stream), std::move(streams)));
}
// Makes no pipe and starts no thread: reader_ and writer_ stay null and task_ is not joinable.
Upload::Upload(const Context& ctx, std::shared_ptr<MutableStream> stream,
               std::shared_ptr<streams::Store> streams)
    : ctx_(ctx), stream_(std::move(stream)), streams_(std::move(streams)) {}
// With no task running there is nothing to abort or join.
Upload::~Upload() = default;
Result<size_t> Upload::Write(io::ConstByteSpan) { return std::unexpected(Pending()); }
// closed_ is neither read nor set, so a repeated Close gives the same error.
Status Upload::Close() { return std::unexpected(Pending()); }
Status Upload::Abort(const errs::Error&) { return std::unexpected(Pending()); }

std::unique_ptr<Download> NewDownload(const Context& ctx, std::shared_ptr<ReadOnlyStream> stream,
                                      std::shared_ptr<streams::Store> streams) {
  return std::unique_ptr<Download>(new Download(ctx, std::move(stream), std::move(streams)));
}
// Keeps the arguments but does not use the store; reader_ stays absent.
Download::Download(const Context& ctx, std::shared_ptr<ReadOnlyStream> stream,
                   std::shared_ptr<streams::Store> streams)
    : ctx_(ctx), stream_(std::move(stream)), streams_(std::move(streams)) {}
// No range is ever opened here, so none needs closing.
Download::~Download() = default;
// The buffer is left untouched and offset_ stays 0.
Result<size_t> Download::Read(io::ByteSpan) { return std::unexpected(Pending()); }
Result<int64_t> Download::Seek(int64_t, int) { return std::unexpected(Pending()); }
Status Download::Close() { return std::unexpected(Pending()); }

}  // namespace nyrda::stream
