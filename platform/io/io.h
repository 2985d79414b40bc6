// Readers, writers and closers.
//
// Read fills at most buf.size() bytes and returns how many it filled. The end
// of the stream is the sentinel Eof(); a read may return 0 bytes without being
// the end, and every loop here copes with that. A reader that is cut short
// returns UnexpectedEof() from ReadFull. Operations on a closed pipe give
// ClosedPipe().
//
// Thread safety: a Reader or Writer is used by one thread at a time unless its
// own header says otherwise (the Pipe's two ends may be used from two threads).
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/errs/errs.h"

namespace nyrda::io {

using Bytes = std::vector<std::byte>;
using ByteSpan = std::span<std::byte>;
using ConstByteSpan = std::span<const std::byte>;

const Error& Eof();            // "EOF"
const Error& UnexpectedEof();  // "unexpected EOF"
const Error& ClosedPipe();     // "io: read/write on closed pipe"
const Error& ShortWrite();     // "short write"

inline bool IsEof(const Error& e) { return e.Is(Eof()); }
template <typename T>
bool IsEof(const Result<T>& r) {
  return !r && r.error().Is(Eof());
}

class Reader {
 public:
  virtual ~Reader() = default;
  virtual Result<size_t> Read(ByteSpan buf) = 0;
};

class Writer {
 public:
  virtual ~Writer() = default;
  virtual Result<size_t> Write(ConstByteSpan buf) = 0;
};

class Closer {
 public:
  virtual ~Closer() = default;
  virtual Status Close() = 0;
};

class ReaderAt {
 public:
  virtual ~ReaderAt() = default;
  // Reads len(buf) bytes at off; fewer only with an error (Eof at the end).
  virtual Result<size_t> ReadAt(ByteSpan buf, int64_t off) = 0;
};

class WriterAt {
 public:
  virtual ~WriterAt() = default;
  virtual Result<size_t> WriteAt(ConstByteSpan buf, int64_t off) = 0;
};

class ReadCloser : public Reader, public Closer {};
class WriteCloser : public Writer, public Closer {};

// Reads exactly buf.size() bytes. Eof if nothing was read, UnexpectedEof if
// the stream ended part way; the count read so far is lost in both cases, use
// ReadFullCount when it matters.
Status ReadFull(Reader& r, ByteSpan buf);
// As ReadFull, but returns the count even on error through *n.
Status ReadFullCount(Reader& r, ByteSpan buf, size_t* n);
// Reads until Eof; Eof is not an error here.
Result<Bytes> ReadAll(Reader& r);
// Copies until Eof of src; returns the bytes copied.
Result<int64_t> Copy(Writer& dst, Reader& src);
// Copies exactly n bytes; UnexpectedEof (wrapped Eof) if src ends early.
Result<int64_t> CopyN(Writer& dst, Reader& src, int64_t n);
// Writes all of buf (loops over short writes).
Status WriteAll(Writer& w, ConstByteSpan buf);

// Reads at most n bytes of the underlying reader, then Eof.
class LimitedReader : public Reader {
 public:
  LimitedReader(Reader& r, int64_t n) : r_(r), left_(n) {}
  Result<size_t> Read(ByteSpan buf) override;
  int64_t Remaining() const { return left_; }

 private:
  Reader& r_;
  int64_t left_;
};

// A reader over bytes it owns.
class BytesReader : public ReadCloser, public ReaderAt {
 public:
  explicit BytesReader(Bytes data) : data_(std::move(data)) {}
  explicit BytesReader(std::string_view s);
  Result<size_t> Read(ByteSpan buf) override;
  Result<size_t> ReadAt(ByteSpan buf, int64_t off) override;
  Status Close() override { return Ok(); }
  size_t Remaining() const { return data_.size() - pos_; }

 private:
  Bytes data_;
  size_t pos_ = 0;
};

// A writer into a growing buffer.
class BytesWriter : public WriteCloser {
 public:
  Result<size_t> Write(ConstByteSpan buf) override;
  Status Close() override { return Ok(); }
  const Bytes& Data() const { return data_; }
  Bytes Take() { return std::move(data_); }

 private:
  Bytes data_;
};

// Discards everything written.
class DiscardWriter : public Writer {
 public:
  Result<size_t> Write(ConstByteSpan buf) override { return buf.size(); }
};

// A reader that always fails with the given error (Eof gives an empty reader).
class ErrorReader : public ReadCloser {
 public:
  explicit ErrorReader(Error e) : err_(std::move(e)) {}
  Result<size_t> Read(ByteSpan) override { return std::unexpected(err_); }
  Status Close() override { return Ok(); }

 private:
  Error err_;
};

// Synchronous in-memory pipe. A Write returns once the reader has taken every
// byte (or the pipe was closed). Closing the write end makes reads return
// Eof (or the given error) after the pending data; closing the read end makes
// writes fail with ClosedPipe (or the given error).
class PipeReader;
class PipeWriter;
struct PipePair {
  std::shared_ptr<PipeReader> reader;
  std::shared_ptr<PipeWriter> writer;
};
PipePair Pipe();

namespace detail {
struct PipeState;
}

class PipeReader : public ReadCloser {
 public:
  explicit PipeReader(std::shared_ptr<detail::PipeState> s) : s_(std::move(s)) {}
  ~PipeReader() override;
  Result<size_t> Read(ByteSpan buf) override;
  Status Close() override;
  Status CloseWithError(const Error& e);

 private:
  std::shared_ptr<detail::PipeState> s_;
};

class PipeWriter : public WriteCloser {
 public:
  explicit PipeWriter(std::shared_ptr<detail::PipeState> s) : s_(std::move(s)) {}
  ~PipeWriter() override;
  Result<size_t> Write(ConstByteSpan buf) override;
  Status Close() override;
  Status CloseWithError(const Error& e);

 private:
  std::shared_ptr<detail::PipeState> s_;
};

// Byte-view helpers.
inline ConstByteSpan AsBytes(std::string_view s) {
  return {reinterpret_cast<const std::byte*>(s.data()), s.size()};
}
inline ByteSpan AsWritableBytes(std::string& s) {
  return {reinterpret_cast<std::byte*>(s.data()), s.size()};
}
inline std::string_view AsString(ConstByteSpan b) {
  return {reinterpret_cast<const char*>(b.data()), b.size()};
}
inline Bytes ToBytes(std::string_view s) {
  auto b = AsBytes(s);
  return Bytes(b.begin(), b.end());
}
inline std::string ToString(ConstByteSpan b) { return std::string(AsString(b)); }

}  // namespace nyrda::io
