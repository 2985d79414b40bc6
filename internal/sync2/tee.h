// The tee file: one writer, many readers, through a temporary file.
//
// Every reader reads the whole stream from the start at its own pace. The
// writer is held back until some reader asks for bytes at or beyond what has
// been written, so it is never more than one write ahead of the fastest
// reader, while slower readers read the same bytes later from the file. The
// file is removed when the writer and every reader have closed it, whoever
// closes last.
//
// Thread safety: the writer and each reader may each be used by its own
// thread; Close and CloseWithError of any party may be called from any thread.
#pragma once

#include <atomic>
#include <memory>
#include <string>
#include <vector>

#include "platform/errs/errs.h"
#include "platform/io/io.h"

namespace nyrda::sync2 {

class PipeReader : public io::ReadCloser {
 public:
  // Closes the reader; the reason is not used.
  virtual Status CloseWithError(const Error& reason) = 0;
};

class PipeWriter : public io::WriteCloser {
 public:
  // Closes the writer; readers get the reason once they reach the end (end of
  // stream for Close), or at once when it is anything but end of stream.
  virtual Status CloseWithError(const Error& reason) = 0;
};

class ReadAtWriteAtCloser : public io::ReaderAt, public io::WriterAt, public io::Closer {};

struct TeeFile {
  std::vector<std::shared_ptr<PipeReader>> readers;
  std::shared_ptr<PipeWriter> writer;
};

// Creates a file whose name starts with "tee" in dir (the system's temporary
// directory when dir is empty) and gives `readers` readers and one writer.
// A party destroyed without being closed closes itself.
Result<TeeFile> NewTeeFile(int readers, const std::string& dir = {});

}  // namespace nyrda::sync2
