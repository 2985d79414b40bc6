/*
 * Joins the bodies of upload parts, handed in by request threads, into one byte stream for a
 * single reader. AddPart queues parts by ID, and Read takes the front one when its turn comes,
 * reads it without the lock and releases it at its end, which wakes WaitReleased. Close, Abort and
 * End change the shared flags under mu_ and notify moreParts_, so a blocked Read looks at them
 * again. release and abortLocked expect mu_ to be held by their caller.
 */
#include "pkg/s3gw/multipart_stream.h"

#include <algorithm>

#include "pkg/s3gw/errors.h"

namespace nyrda::s3gw {

// The first release wins; later ones return without touching the stored outcome. While the body is
// being read, idle waiters are not woken here: Read notifies them once it is out.
void MultipartStream::release(StreamPart& p, const std::optional<nyrda::Error>& err) {
  if (p.released_) return;
  p.released_ = true;
  p.err_ = err;
  p.releasedCV_.notify_all();
  if (!p.in_read_) p.idleCV_.notify_all();
}

Result<std::shared_ptr<StreamPart>> MultipartStream::AddPart(
    int id, std::shared_ptr<s3::PutReader> reader) {
  std::lock_guard<std::mutex> g(mu_);
  // Checked before the flags, so that a part sent after an abort learns the cause and not just
  // that the upload is over.
  if (err_) return std::unexpected(Error.Wrap(*err_));
  if (closed_ || finished_ || ended_) {
    return std::unexpected(Error.Newf("part {} came after the upload was completed", id));
  }
  if (id < nextID_) {
    return std::unexpected(
        Error.Newf("part {} already uploaded, next part ID is {}", id, nextID_));
  }
  for (auto& p : parts_) {
    // A part found in parts_ has not been started, so swapping its body loses no bytes already
    // read.
    if (p->ID == id) {
      p->reader_ = std::move(reader);
      return p;
    }
  }
  auto part = std::make_shared<StreamPart>(nextNumber_++, id, std::move(reader));
  // Keeps parts_ ascending: with 2 and 5 waiting, part 3 goes in before 5.
  auto at = std::upper_bound(parts_.begin(), parts_.end(), id,
                             [](int v, const std::shared_ptr<StreamPart>& p) { return v < p->ID; });
  parts_.insert(at, part);
  // The reader waits only for the next ID in order.
  if (id == nextID_) moreParts_.notify_all();
  return part;
}

Status MultipartStream::WaitReleased(const std::shared_ptr<StreamPart>& part, bool wait_idle) {
  std::unique_lock<std::mutex> l(mu_);
  if (wait_idle) {
    part->idleCV_.wait(l, [&] { return part->released_ && !part->in_read_; });
  } else {
    part->releasedCV_.wait(l, [&] { return part->released_; });
  }
  if (part->err_) return std::unexpected(*part->err_);
  return Ok();
}

Result<size_t> MultipartStream::Read(io::ByteSpan buf) {
  std::unique_lock<std::mutex> l(mu_);
  for (;;) {
    if (err_) return std::unexpected(Error.Wrap(*err_));
    if (currentPart_) break;
    if (!parts_.empty() && parts_.front()->ID == nextID_) {
      currentPart_ = parts_.front();
      parts_.erase(parts_.begin());
      nextID_++;
      break;
    }
    if (closed_) {
      finished_ = true;
      return std::unexpected(io::Eof());
    }
    moreParts_.wait(l);
  }
  // The part stays referenced here while its body is read without the lock.
  std::shared_ptr<StreamPart> part = currentPart_;
  std::shared_ptr<s3::PutReader> body = part->reader_;
  part->in_read_ = true;
  l.unlock();
  Result<size_t> n = body->Read(buf);
  l.lock();
  part->in_read_ = false;
  // Released while the body was being read (an abort): a request keeping
  // its own body alive may go on now.
  if (part->released_) part->idleCV_.notify_all();
  if (n) {
    part->size_ += static_cast<int64_t>(*n);
    return *n;
  }
  // An end of body met after an abort is not a success: with err_ set, the abort's error is
  // returned instead.
  if (io::IsEof(n.error()) && !err_) {
    release(*part, std::nullopt);
    if (currentPart_ == part) currentPart_.reset();
    // Zero bytes mark the end of one part, not of the stream. The next Read moves on to the
    // following part.
    return size_t{0};
  }
  abortLocked(n.error());
  return std::unexpected(Error.Wrap(*err_));
}

void MultipartStream::Close() {
  std::lock_guard<std::mutex> g(mu_);
  closed_ = true;
  moreParts_.notify_all();
}

void MultipartStream::Abort(const nyrda::Error& err) {
  std::lock_guard<std::mutex> g(mu_);
  abortLocked(err);
}

void MultipartStream::abortLocked(const nyrda::Error& err) {
  // A stream that is closed but not yet drained can still be aborted; one that is finished cannot.
  if (finished_) return;
  if (!err_) err_ = err;
  closed_ = true;
  finished_ = true;
  for (auto& p : parts_) release(*p, err_);
  parts_.clear();
  if (currentPart_) {
    // The upload task may be inside this body's Read: stop the read and
    // leave the body to the task, which lets go of it when the read returns.
    if (currentPart_->in_read_ && currentPart_->reader_) currentPart_->reader_->Cancel(*err_);
    release(*currentPart_, err_);
    currentPart_.reset();
  }
  moreParts_.notify_all();
}

void MultipartStream::End(const std::optional<nyrda::Error>& task_err) {
  std::lock_guard<std::mutex> g(mu_);
  ended_ = true;
  closed_ = true;
  finished_ = true;
  // The task's own error comes first, then the latched one. With part 1 read and 3 waiting,
  // nextID_ is 2, so part 2 is named.
  std::optional<nyrda::Error> why = task_err;
  if (!why) why = err_;
  if (!why) why = Error.Newf("the upload ended without part {}", nextID_);
  for (auto& p : parts_) release(*p, why);
  parts_.clear();
  if (currentPart_) {
    release(*currentPart_, why);
    currentPart_.reset();
  }
  moreParts_.notify_all();
}

std::optional<nyrda::Error> MultipartStream::Err() const {
  std::lock_guard<std::mutex> g(mu_);
  return err_;
}

}  // namespace nyrda::s3gw
