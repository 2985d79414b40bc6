// A request body received whole before anything is written: the body is
// read to its end into a temporary file, so the framework's checks of the
// body (its length, Content-MD5, payload hash, chunk signatures), which
// fail the read that reaches the end, have all passed before an upload
// deletes the object the body replaces.
//
//   auto spool = BodySpool::Receive(body);   // the body's own error, if any
//   if (!spool) return std::unexpected(spool.error());
//   Upload(**spool);                         // reads the bytes back
//
// The file is created in the system's temporary directory and unlinked at
// once, so it is gone when the spool closes it, whatever happens. The
// body's MD5 is taken on the way in.
//
// Thread safety: a BodySpool is used by one thread at a time.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "platform/errs/errs.h"
#include "platform/io/io.h"

namespace nyrda::s3gw {

class BodySpool final : public io::Reader {
 public:
  // Reads body to its end into a new temporary file in dir (the system's
  // temporary directory when empty). A failed read gives the body's error
  // unchanged; a failure of the file, an error of class Error.
  static Result<std::unique_ptr<BodySpool>> Receive(io::Reader& body, const std::string& dir = {});

  BodySpool(const BodySpool&) = delete;
  BodySpool& operator=(const BodySpool&) = delete;
  ~BodySpool() override;

  // The body's bytes from the start; Eof after the last.
  Result<size_t> Read(io::ByteSpan buf) override;
  int64_t Size() const { return size_; }
  // The lower-case hex MD5 of the body.
  const std::string& HexMD5() const { return md5_; }

 private:
  explicit BodySpool(int fd) : fd_(fd) {}
  Status write(io::ConstByteSpan b);

  int fd_;
  int64_t size_ = 0;
  int64_t read_ = 0;
  std::string md5_;
};

}  // namespace nyrda::s3gw
