/*
 * Moves bytes between readers and writers, and implements the in-memory readers, the buffer writer
 * and the blocking pipe. The helper loops build on single Read and Write calls and take Eof as a
 * normal end or as an error depending on what they promise. The two pipe ends share one PipeState:
 * Write publishes a view of its buffer there and sleeps until reads have emptied it or the read
 * end closes.
 */
#include "platform/io/io.h"

#include <algorithm>
#include <cstring>
#include <optional>

#include "platform/sync/cond_var.h"
#include "platform/sync/mutex.h"

namespace nyrda::io {

// Allocated once and never destroyed, so the reference stays valid even while statics are torn
// down.
const Error& Eof() {
  static const Error* e = new Error("EOF");
  return *e;
}
const Error& UnexpectedEof() {
  static const Error* e = new Error("unexpected EOF");
  return *e;
}
const Error& ClosedPipe() {
  static const Error* e = new Error("io: read/write on closed pipe");
  return *e;
}
const Error& ShortWrite() {
  static const Error* e = new Error("short write");
  return *e;
}

Status ReadFullCount(Reader& r, ByteSpan buf, size_t* n) {
  size_t got = 0;
  Status st = Ok();
  while (got < buf.size()) {
    auto res = r.Read(buf.subspan(got));
    if (!res) {
      if (res.error().Is(Eof())) {
        // A 10-byte buffer and a stream of 4 bytes end here with got at 4 and UnexpectedEof.
        st = std::unexpected(got == 0 ? Eof() : UnexpectedEof());
      } else {
        st = std::unexpected(res.error());
      }
      break;
    }
    got += *res;
  }
  if (n) *n = got;
  return st;
}

Status ReadFull(Reader& r, ByteSpan buf) { return ReadFullCount(r, buf, nullptr); }

Result<Bytes> ReadAll(Reader& r) {
  Bytes out;
  size_t len = 0;
  out.resize(512);
  for (;;) {
    // Growing before the read keeps the span non-empty; an empty one could yield 0 bytes forever.
    // Sizes run 512, 1024, 2048.
    if (len == out.size()) out.resize(out.size() * 2);
    auto res = r.Read(ByteSpan(out).subspan(len));
    if (!res) {
      if (res.error().Is(Eof())) break;
      return std::unexpected(res.error());
    }
    len += *res;
  }
  out.resize(len);
  return out;
}

Status WriteAll(Writer& w, ConstByteSpan buf) {
  while (!buf.empty()) {
    auto res = w.Write(buf);
    if (!res) return std::unexpected(res.error());
    // A writer that accepts nothing would otherwise keep this loop spinning.
    if (*res == 0) return std::unexpected(ShortWrite());
    buf = buf.subspan(std::min(*res, buf.size()));
  }
  return Ok();
}

Result<int64_t> Copy(Writer& dst, Reader& src) {
  Bytes buf(32 * 1024);
  int64_t total = 0;
  for (;;) {
    auto res = src.Read(buf);
    if (!res) {
      if (res.error().Is(Eof())) return total;
      return std::unexpected(res.error());
    }
    if (*res > 0) {
      NY_RETURN_IF_ERROR(WriteAll(dst, ConstByteSpan(buf).first(*res)));
      total += static_cast<int64_t>(*res);
    }
  }
}

Result<int64_t> CopyN(Writer& dst, Reader& src, int64_t n) {
  // The limit shows up as Eof after n bytes, so Copy stops by itself and asks src for no more than
  // n.
  LimitedReader lr(src, n);
  auto copied = NY_TRY(Copy(dst, lr));
  if (copied < n) return std::unexpected(Eof());
  return copied;
}

Result<size_t> LimitedReader::Read(ByteSpan buf) {
  if (left_ <= 0) return std::unexpected(Eof());
  if (static_cast<int64_t>(buf.size()) > left_) buf = buf.first(static_cast<size_t>(left_));
  auto res = r_.Read(buf);
  if (res) left_ -= static_cast<int64_t>(*res);
  return res;
}

BytesReader::BytesReader(std::string_view s) : data_(ToBytes(s)) {}

Result<size_t> BytesReader::Read(ByteSpan buf) {
  if (pos_ >= data_.size()) return std::unexpected(Eof());
  size_t n = std::min(buf.size(), data_.size() - pos_);
  std::memcpy(buf.data(), data_.data() + pos_, n);
  pos_ += n;
  return n;
}

Result<size_t> BytesReader::ReadAt(ByteSpan buf, int64_t off) {
  // Must come before the unsigned cast below, which would turn a negative offset into a huge one.
  if (off < 0) return std::unexpected(Error("BytesReader.ReadAt: negative offset"));
  if (static_cast<uint64_t>(off) >= data_.size()) return std::unexpected(Eof());
  size_t n = std::min(buf.size(), data_.size() - static_cast<size_t>(off));
  std::memcpy(buf.data(), data_.data() + off, n);
  if (n < buf.size()) return std::unexpected(Eof());
  return n;
}

Result<size_t> BytesWriter::Write(ConstByteSpan buf) {
  data_.insert(data_.end(), buf.begin(), buf.end());
  return buf.size();
}

namespace detail {
// pending views the writer's own buffer without a copy, which works because Write stays blocked
// until it has cleared the view. Readers and writers wait on the same condition variable, so
// changes wake all of them.
struct PipeState {
  sync::Mutex mu;
  sync::CondVar cv;
  ConstByteSpan pending NY_GUARDED_BY(mu);              // data of the write in progress
  bool writing NY_GUARDED_BY(mu) = false;               // a writer holds the write slot
  std::optional<Error> read_closed NY_GUARDED_BY(mu);   // error writers see
  std::optional<Error> write_closed NY_GUARDED_BY(mu);  // error readers see after the data
};
}  // namespace detail

PipePair Pipe() {
  auto s = std::make_shared<detail::PipeState>();
  return {std::make_shared<PipeReader>(s), std::make_shared<PipeWriter>(s)};
}

PipeReader::~PipeReader() { (void)Close(); }
PipeWriter::~PipeWriter() { (void)Close(); }

Result<size_t> PipeReader::Read(ByteSpan buf) {
  sync::UniqueLock lock(s_->mu);
  for (;;) {
    if (s_->read_closed) return std::unexpected(ClosedPipe());
    // Checked before write_closed so that readers drain the data before they see the end.
    if (!s_->pending.empty()) break;
    if (s_->write_closed) return std::unexpected(*s_->write_closed);
    s_->cv.Wait(lock);
  }
  size_t n = std::min(buf.size(), s_->pending.size());
  std::memcpy(buf.data(), s_->pending.data(), n);
  s_->pending = s_->pending.subspan(n);
  // A read notifies only once all is taken: 10 bytes read through a 4-byte buffer go as 4, 4 and
  // 2, and the third read wakes the writer.
  if (s_->pending.empty()) s_->cv.NotifyAll();
  return n;
}

Status PipeReader::Close() { return CloseWithError(ClosedPipe()); }

Status PipeReader::CloseWithError(const Error& e) {
  sync::MutexLock g(s_->mu);
  // The first close wins, so the destructor's Close does not replace an error given earlier.
  if (!s_->read_closed) s_->read_closed = e;
  s_->cv.NotifyAll();
  return Ok();
}

Result<size_t> PipeWriter::Write(ConstByteSpan buf) {
  sync::UniqueLock lock(s_->mu);
  // One write at a time: wait for the slot.
  s_->cv.Wait(lock, [&]() NY_REQUIRES(s_->mu) {
    return !s_->writing || s_->read_closed || s_->write_closed;
  });
  if (s_->write_closed) return std::unexpected(ClosedPipe());
  if (s_->read_closed) return std::unexpected(*s_->read_closed);
  s_->writing = true;
  s_->pending = buf;
  s_->cv.NotifyAll();
  // A zero-length write passes at once, without a reader.
  s_->cv.Wait(lock, [&]() NY_REQUIRES(s_->mu) { return s_->pending.empty() || s_->read_closed; });
  // Must be computed before pending is reset: 10 bytes with 6 still pending means 4 were taken.
  size_t written = buf.size() - s_->pending.size();
  s_->pending = {};
  s_->writing = false;
  s_->cv.NotifyAll();
  if (written < buf.size()) return std::unexpected(*s_->read_closed);
  return written;
}

Status PipeWriter::Close() { return CloseWithError(Eof()); }

Status PipeWriter::CloseWithError(const Error& e) {
  sync::MutexLock g(s_->mu);
  if (!s_->write_closed) s_->write_closed = e;
  s_->cv.NotifyAll();
  return Ok();
}

}  // namespace nyrda::io
