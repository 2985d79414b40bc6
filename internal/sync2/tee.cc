/*
 * Passes one writer's bytes to several readers through a temporary file, while the flow control
 * stays in memory. A shared tee record holds the end of the written data and the furthest position
 * asked for, both under mu; file I/O runs outside that mutex. A reader raises the demand mark,
 * then sleeps on nodata if its position has no bytes yet; the writer sleeps on noreader until
 * demand reaches what it has written. Each party owns one hold on the file, and the release of the
 * last hold closes and unlinks it.
 */
#include "internal/sync2/tee.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <optional>

#include "platform/sync/cond_var.h"
#include "platform/sync/mutex.h"

namespace nyrda::sync2 {

namespace {

Error SysError(std::string_view what, int err) {
  return Error(fmt::format("{}: {}", what, std::strerror(err)));
}

// A file shared by several holders; reads and writes land at offset + the
// position asked. Each holder's Close releases its hold; the last one closes
// the file and removes it.
class offsetFile : public ReadAtWriteAtCloser {
 public:
  offsetFile(int fd, std::string path, int64_t offset, int holders)
      : fd_(fd), path_(std::move(path)), offset_(offset), open_(holders) {}
  // Acts only when the holds were not all released, because the last Close sets fd_ to -1.
  ~offsetFile() override {
    if (fd_ >= 0) {
      ::close(fd_);
      ::unlink(path_.c_str());
    }
  }

  // Fills the whole span or fails: short reads are continued, and meeting the end of the file
  // first gives Eof without a count. Callers therefore ask only for bytes already written.
  Result<size_t> ReadAt(io::ByteSpan buf, int64_t off) override {
    sync::ReaderLock lock(ioMu_);
    if (fd_ < 0) return std::unexpected(io::ClosedPipe());
    size_t got = 0;
    while (got < buf.size()) {
      ssize_t r = ::pread(fd_, buf.data() + got, buf.size() - got,
                          static_cast<off_t>(offset_ + off + static_cast<int64_t>(got)));
      if (r < 0) {
        if (errno == EINTR) continue;
        return std::unexpected(SysError("read " + path_, errno));
      }
      if (r == 0) return std::unexpected(io::Eof());
      got += static_cast<size_t>(r);
    }
    return got;
  }

  Result<size_t> WriteAt(io::ConstByteSpan buf, int64_t off) override {
    // Shared is enough, as pread and pwrite take explicit positions and move no common file
    // offset. The lock keeps the final Close from closing fd_ under a running call.
    sync::ReaderLock lock(ioMu_);
    if (fd_ < 0) return std::unexpected(io::ClosedPipe());
    size_t put = 0;
    while (put < buf.size()) {
      ssize_t r = ::pwrite(fd_, buf.data() + put, buf.size() - put,
                           static_cast<off_t>(offset_ + off + static_cast<int64_t>(put)));
      if (r < 0) {
        if (errno == EINTR) continue;
        return std::unexpected(SysError("write " + path_, errno));
      }
      put += static_cast<size_t>(r);
    }
    return put;
  }

  // Releases one hold.
  Status Close() override {
    // fetch_sub returns the count before the decrement: with 3 holders the calls see 3, 2 and 1,
    // and only the one that sees 1 goes on. Each holder must release just once.
    if (open_.fetch_sub(1) - 1 != 0) return Ok();
    sync::WriterLock lock(ioMu_);
    Status closed = Ok(), removed = Ok();
    if (::close(fd_) != 0) closed = std::unexpected(SysError("close " + path_, errno));
    fd_ = -1;
    // Removal is tried even after a failed close, and both errors are reported.
    if (::unlink(path_.c_str()) != 0) removed = std::unexpected(SysError("remove " + path_, errno));
    return errs::Combine(closed, removed);
  }

  int64_t Holders() const { return open_.load(); }

 private:
  sync::SharedMutex ioMu_;  // I/O shared, the final close exclusive
  int fd_ NY_GUARDED_BY(ioMu_);
  std::string path_;
  int64_t offset_;
  std::atomic<int64_t> open_;
};

struct tee {
  explicit tee(std::unique_ptr<offsetFile> b) : buffer(std::move(b)) {}
  std::unique_ptr<offsetFile> buffer;
  sync::Mutex mu;
  sync::CondVar nodata;
  sync::CondVar noreader;
  // Highest end position asked for by a reader; it may lie beyond write.
  int64_t maxRead NY_GUARDED_BY(mu) = 0;
  // Bytes completely stored in the file, and the position of the next write.
  int64_t write NY_GUARDED_BY(mu) = 0;
  bool writerDone NY_GUARDED_BY(mu) = false;
  std::optional<Error> writerErr NY_GUARDED_BY(mu);  // nullopt: closed as end of stream
};

class teeReader : public PipeReader {
 public:
  explicit teeReader(std::shared_ptr<tee> t) : tee_(std::move(t)) {}
  ~teeReader() override { (void)Close(); }

  Result<size_t> Read(io::ByteSpan buf) override {
    if (buf.empty()) return 0;
    const int64_t L = static_cast<int64_t>(buf.size());
    sync::UniqueLock lk(tee_->mu);
    // A failure reason overtakes unread bytes; a plain end of stream does not, so the reader
    // drains the file first.
    if (tee_->writerDone && tee_->writerErr && !tee_->writerErr->Is(io::Eof())) {
      return std::unexpected(*tee_->writerErr);
    }
    if (pos_ + L > tee_->maxRead) {
      // The writer waits for maxRead to reach what it has written; wake it
      // only when that changes, not on every read of the leading reader.
      const bool wasBehind = tee_->maxRead < tee_->write;
      // With write at 100 and reads of 40, the mark goes 40, 80, 120, and only the step to 120
      // wakes the writer.
      tee_->maxRead = pos_ + L;
      if (wasBehind && tee_->maxRead >= tee_->write) tee_->noreader.NotifyAll();
    }
    for (;;) {
      if (pos_ < tee_->write) {
        const int64_t n = std::min(tee_->write - pos_, L);
        // Bytes below write are final, so they can be read without mu.
        lk.Unlock();
        auto r = tee_->buffer->ReadAt(buf.first(static_cast<size_t>(n)), pos_);
        if (!r) return r;
        pos_ += static_cast<int64_t>(*r);
        return r;
      }
      if (tee_->writerDone) {
        return std::unexpected(tee_->writerErr ? *tee_->writerErr : io::Eof());
      }
      tee_->nodata.Wait(lk);
    }
  }

  Status Close() override { return CloseWithError(io::Eof()); }

  Status CloseWithError(const Error&) override {
    Status st = Ok();
    bool expected = false;
    // The exchange lets one call release the hold, so an explicit Close followed by the destructor
    // counts once.
    if (closed_.compare_exchange_strong(expected, true)) st = tee_->buffer->Close();
    // Taking mu after the release prevents a lost wakeup: a writer that saw the old count under mu
    // is already waiting when the notify comes.
    sync::MutexLock lock(tee_->mu);
    tee_->noreader.NotifyAll();
    return st;
  }

 private:
  std::shared_ptr<tee> tee_;
  int64_t pos_ = 0;
  std::atomic<bool> closed_{false};
};

class teeWriter : public PipeWriter {
 public:
  explicit teeWriter(std::shared_ptr<tee> t) : tee_(std::move(t)) {}
  ~teeWriter() override { (void)Close(); }

  Result<size_t> Write(io::ConstByteSpan buf) override {
    sync::UniqueLock lk(tee_->mu);
    for (;;) {
      // Checked in the loop: a writer waiting for readers is woken by a close
      // from another thread (a cancelled context closes it).
      if (tee_->writerDone) return std::unexpected(io::ClosedPipe());
      // Both marks start at 0, so the first write passes at once. After 100 bytes the next one
      // waits until a reader has asked up to position 100.
      if (tee_->maxRead >= tee_->write) {
        const int64_t at = tee_->write;
        lk.Unlock();
        auto r = tee_->buffer->WriteAt(buf, at);
        lk.Lock();
        size_t n = r ? *r : 0;
        // Advanced only once the bytes are in the file, so no reader is sent to a range still
        // being written. After a failed write it stays, and the next write starts at the same
        // position.
        tee_->write += static_cast<int64_t>(n);
        tee_->nodata.NotifyAll();
        return r;
      }
      // One remaining hold is the writer's own, so no reader is left to wait for.
      if (tee_->buffer->Holders() <= 1) return std::unexpected(io::ClosedPipe());
      tee_->noreader.Wait(lk);
    }
  }

  Status Close() override { return CloseWithError(io::Eof()); }

  Status CloseWithError(const Error& reason) override {
    {
      sync::MutexLock lock(tee_->mu);
      if (tee_->writerDone) return std::unexpected(io::ClosedPipe());
      tee_->writerDone = true;
      if (!reason.Is(io::Eof())) tee_->writerErr = reason;
      tee_->nodata.NotifyAll();
      tee_->noreader.NotifyAll();
    }
    // Done outside mu, since the last release waits for running I/O and does file work.
    return tee_->buffer->Close();
  }

 private:
  std::shared_ptr<tee> tee_;
};

}  // namespace

Result<TeeFile> NewTeeFile(int readers, const std::string& dir) {
  if (readers < 0) return std::unexpected(Error("negative reader count"));
  std::string base = dir;
  if (base.empty()) {
    std::error_code ec;
    base = std::filesystem::temp_directory_path(ec).string();
    if (ec) return std::unexpected(Error("temporary directory: " + ec.message()));
  }
  std::string tmpl = (std::filesystem::path(base) / "teeXXXXXX").string();
  std::vector<char> name(tmpl.begin(), tmpl.end());
  name.push_back('\0');
  // mkstemp writes the chosen name into its argument, hence the writable, null-terminated copy.
  int fd = ::mkstemp(name.data());
  if (fd < 0) return std::unexpected(SysError("create temporary file in " + base, errno));
  // One hold for each reader plus one for the writer.
  auto file = std::make_unique<offsetFile>(fd, std::string(name.data()), 0, readers + 1);
  auto t = std::make_shared<tee>(std::move(file));
  TeeFile out;
  for (int i = 0; i < readers; i++) out.readers.push_back(std::make_shared<teeReader>(t));
  out.writer = std::make_shared<teeWriter>(t);
  return out;
}

}  // namespace nyrda::sync2
