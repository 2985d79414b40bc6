// The download adapter: a positionable reader over a stored object.
//
// Every positioning (Seek, or the first Read) closes the current range
// reader and asks the stream store afresh for the object's data from the
// new position to its end; the store fetches a segment only when the
// reading reaches it. The object's size is the stream record's Size.
//
// Threads: a Download runs no task of its own; the store's reads start
// threads (one per piece), and a refused one fails the read with an error
// of class ErrThread (thread.h) instead of ending the process. It is used by one caller
// thread at a time.
#pragma once

#include <cstdint>
#include <memory>

#include "internal/readcloser/readcloser.h"
#include "pkg/nyrda/metainfo.h"
#include "platform/context/context.h"
#include "platform/errs/errs.h"
#include "platform/io/io.h"

namespace nyrda::streams {
class Store;
}

namespace nyrda::stream {

// Positions counted from the start, the current position and the end.
enum Whence : int { SeekStart = 0, SeekCurrent = 1, SeekEnd = 2 };

class Download final : public io::ReadCloser {
 public:
  Download(const Download&) = delete;
  Download& operator=(const Download&) = delete;
  ~Download() override;

  // Reads from the current position (opening the data there first when no
  // range is open); Eof at the object's end.
  Result<size_t> Read(io::ByteSpan buf) override;
  // Moves to a new position and opens the data from there. A position below
  // 0 or beyond the object's size, and an unknown whence, fail without
  // touching the store. On failure no range stays open and the position is
  // unchanged.
  Result<int64_t> Seek(int64_t offset, int whence);
  // Closes the open range, if any; ErrAlreadyClosed the second time.
  Status Close() override;

 private:
  friend std::unique_ptr<Download> NewDownload(const Context& ctx,
                                               std::shared_ptr<ReadOnlyStream> stream,
                                               std::shared_ptr<streams::Store> streams);
  Download(const Context& ctx, std::shared_ptr<ReadOnlyStream> stream,
           std::shared_ptr<streams::Store> streams);
  Status ResetReader(int64_t position);

  Context ctx_;
  std::shared_ptr<ReadOnlyStream> stream_;
  std::shared_ptr<streams::Store> streams_;
  readcloser::ReadCloserPtr reader_;  // absent until the first Read or Seek
  int64_t offset_ = 0;                // position of the next byte reader_ gives
  bool closed_ = false;
};

// A download of the object whose record stream->Info() gives, from the
// store, under ctx; positioned nowhere until the first Read or Seek.
std::unique_ptr<Download> NewDownload(const Context& ctx, std::shared_ptr<ReadOnlyStream> stream,
                                      std::shared_ptr<streams::Store> streams);

}  // namespace nyrda::stream
