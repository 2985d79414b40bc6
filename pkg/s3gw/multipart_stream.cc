#include "pkg/s3gw/multipart_stream.h"

#include <algorithm>

#include <openssl/evp.h>

#include "pkg/s3gw/errors.h"

namespace nyrda::s3gw {

void MultipartStream::release(StreamPart& p, const std::optional<nyrda::Error>& err) {
  if (p.released_) return;
  p.released_ = true;
  p.err_ = err;
  // The body is the request's: a reader inside it holds a reference of its
  // own (and Abort cancels it before the release).
  p.reader_.reset();
  p.releasedCV_.NotifyAll();
  if (!p.inRead_) p.idleCV_.NotifyAll();
}

Result<std::shared_ptr<StreamPart>> MultipartStream::AddPart(
    int id, std::shared_ptr<s3::PutReader> reader) {
  sync::MutexLock g(mu_);
  if (err_) return Unexpected(Error.Wrap(*err_));
  if (closed_ || finished_ || ended_) {
    return Unexpected(Error.Newf("part {} came after the upload was completed", id));
  }
  if (id < nextID_) {
    return Unexpected(Error.Newf("part {} already uploaded, next part ID is {}", id, nextID_));
  }
  for (auto& p : parts_) {
    if (p->ID == id) {
      p->reader_ = std::move(reader);
      lastPart_ = Clock::now();
      return p;
    }
  }
  lastPart_ = Clock::now();
  auto part = std::make_shared<StreamPart>(nextNumber_++, id, std::move(reader));
  auto at = std::upper_bound(parts_.begin(), parts_.end(), id,
                             [](int v, const std::shared_ptr<StreamPart>& p) { return v < p->ID; });
  parts_.insert(at, part);
  // The reader waits only for the next ID in order.
  if (id == nextID_) moreParts_.NotifyAll();
  return part;
}

Status MultipartStream::WaitReleased(const std::shared_ptr<StreamPart>& part, bool wait_idle) {
  sync::UniqueLock l(mu_);
  if (wait_idle) {
    part->idleCV_.Wait(l, [&] { return part->released_ && !part->inRead_; });
  } else {
    part->releasedCV_.Wait(l, [&] { return part->released_; });
  }
  if (part->err_) return Unexpected(*part->err_);
  return Ok();
}

s3::PartInfo MultipartStream::Info(const StreamPart& part) const {
  sync::MutexLock g(mu_);
  s3::PartInfo info;
  info.part_number = part.Number;
  info.last_modified = part.readAt_;
  info.etag = part.etag_;
  info.size = part.Size();
  return info;
}

std::shared_ptr<StreamPart> MultipartStream::Taken(int id) const {
  sync::MutexLock g(mu_);
  if (err_) return nullptr;
  auto it = taken_.find(id);
  return it == taken_.end() ? nullptr : it->second;
}

bool MultipartStream::waitForParts(sync::UniqueLock& l) {
  const Clock::time_point since = lastPart_;
  // Woken by a part, a close or a failure; only a full idle time without
  // any part added ends the wait as idle.
  if (moreParts_.WaitUntil(l, since + idle_) == std::cv_status::no_timeout) return true;
  return lastPart_ != since || Clock::now() < lastPart_ + idle_;
}

Result<size_t> MultipartStream::Read(io::ByteSpan buf) {
  sync::UniqueLock l(mu_);
  for (;;) {
    if (err_) return Unexpected(Error.Wrap(*err_));
    if (currentPart_) break;
    if (!parts_.empty() && parts_.front()->ID == nextID_) {
      currentPart_ = parts_.front();
      parts_.erase(parts_.begin());
      taken_[currentPart_->ID] = currentPart_;
      nextID_++;
      break;
    }
    if (closed_) {
      finished_ = true;
      return Unexpected(io::Eof());
    }
    if (!waitForParts(l)) {
      // Nobody sends parts any more: the upload gives up its task. Its ID is
      // gone from then on, as after an abort.
      removed_ = true;
      abortLocked(Error.Newf("the upload received no part for {} s",
                             std::chrono::duration_cast<std::chrono::seconds>(idle_).count()));
    }
  }
  // The part stays referenced here while its body is read without the lock.
  std::shared_ptr<StreamPart> part = currentPart_;
  std::shared_ptr<s3::PutReader> body = part->reader_;
  part->inRead_ = true;
  l.unlock();
  Result<size_t> n = body->Read(buf);
  if (n) part->md5_.Update(std::span<const std::byte>(buf.data(), *n));
  l.lock();
  part->inRead_ = false;
  // Released while the body was being read (an abort): a request keeping
  // its own body alive may go on now.
  if (part->released_) part->idleCV_.NotifyAll();
  if (n) {
    part->size_ += static_cast<int64_t>(*n);
    return *n;
  }
  if (io::IsEof(n.error()) && !err_) {
    part->etag_ = part->md5_.HexSum();
    part->readAt_ = Time::Now();
    // A part read in full is activity too: the idle time counts from here.
    lastPart_ = Clock::now();
    release(*part, std::nullopt);
    if (currentPart_ == part) currentPart_.reset();
    return size_t{0};
  }
  abortLocked(n.error());
  return Unexpected(Error.Wrap(*err_));
}

void MultipartStream::Close() {
  sync::MutexLock g(mu_);
  closed_ = true;
  moreParts_.NotifyAll();
}

void MultipartStream::Abort(const nyrda::Error& err) {
  sync::MutexLock g(mu_);
  if (!finished_ && !err_) removed_ = true;
  abortLocked(err);
}

bool MultipartStream::Removed() const {
  sync::MutexLock g(mu_);
  return removed_;
}

void MultipartStream::abortLocked(const nyrda::Error& err) {
  if (finished_) return;
  if (!err_) err_ = err;
  closed_ = true;
  finished_ = true;
  for (auto& p : parts_) release(*p, err_);
  parts_.clear();
  taken_.clear();
  if (currentPart_) {
    // The upload task may be inside this body's Read: stop the read and
    // leave the body to the task, which lets go of it when the read returns.
    if (currentPart_->inRead_ && currentPart_->reader_) currentPart_->reader_->Cancel(*err_);
    release(*currentPart_, err_);
    currentPart_.reset();
  }
  moreParts_.NotifyAll();
}

void MultipartStream::End(const std::optional<nyrda::Error>& task_err) {
  sync::MutexLock g(mu_);
  ended_ = true;
  closed_ = true;
  finished_ = true;
  std::optional<nyrda::Error> why = task_err;
  if (!why) why = err_;
  if (!why) why = Error.Newf("the upload ended without part {}", nextID_);
  for (auto& p : parts_) release(*p, why);
  parts_.clear();
  taken_.clear();
  if (currentPart_) {
    release(*currentPart_, why);
    currentPart_.reset();
  }
  moreParts_.NotifyAll();
}

std::optional<nyrda::Error> MultipartStream::Err() const {
  sync::MutexLock g(mu_);
  return err_;
}

}  // namespace nyrda::s3gw
