/*
 * A ring buffer between the task that writes a piece's bytes and the stripe reader that takes them
 * share by share. Bytes go in at wpos_ and out at rpos_ under mu_, and both sides wait on cond_.
 * newData_ is signalled with mu_ released, so a woken reader can enter HasShare at once. totalwr_
 * and lastwr_ change outside mu_, so Write needs a single writing task.
 */
#include <algorithm>
#include <cstring>

#include "pkg/eestream/decode.h"

namespace nyrda::eestream {

PieceBuffer::PieceBuffer(size_t ringBytes, int shareSize, std::shared_ptr<NewDataCond> newData)
    : buf_(new std::byte[ringBytes]),
      size_(ringBytes),
      shareSize_(shareSize),
      newData_(std::move(newData)) {}

size_t PieceBuffer::bufferedLocked() const {
  // Equal positions mean full or empty, and only full_ tells which. In a ring of 8, rpos_ 6 and
  // wpos_ 2 hold 8 - 4 = 4 bytes.
  if (full_) return size_;
  if (wpos_ >= rpos_) return wpos_ - rpos_;
  return size_ - (rpos_ - wpos_);
}

Result<size_t> PieceBuffer::Write(io::ConstByteSpan b) {
  size_t taken = 0;
  while (taken < b.size()) {
    size_t n = 0;
    {
      sync::UniqueLock lk(mu_);
      // Waits for a quarter of the ring, or for the rest of b if that is less, so the writer is
      // not woken for every few bytes freed.
      const size_t room = std::min(std::max<size_t>(size_ / 4, 1), b.size() - taken);
      while (size_ - bufferedLocked() < room) {
        if (err_) {
          writerWaits_ = 0;
          cond_.NotifyAll();
          return std::unexpected(*err_);
        }
        writerWaits_ = room;
        cond_.Wait(lk);
      }
      writerWaits_ = 0;
      // Copies one unbroken run; what wraps round goes in on the next pass.
      const size_t end = wpos_ < rpos_ ? rpos_ : size_;
      n = std::min(end - wpos_, b.size() - taken);
      std::memcpy(buf_.get() + wpos_, b.data() + taken, n);
      wpos_ = (wpos_ + n) % size_;
      if (wpos_ == rpos_) full_ = true;
      cond_.NotifyAll();
    }
    taken += n;
    // With shares of 256, going from 200 to 300 bytes completes one and signals; going on to 500
    // does not.
    totalwr_ += static_cast<int64_t>(n);
    // Wake the stripe reader only when at least one more whole share is in.
    if (totalwr_ / shareSize_ > lastwr_ / shareSize_) {
      lastwr_ = totalwr_;
      newData_->Broadcast();
    }
  }
  return taken;
}

Result<size_t> PieceBuffer::Read(io::ByteSpan p) {
  sync::UniqueLock lk(mu_);
  // An error is reported only once the ring is empty, so bytes already buffered come out first.
  while (!full_ && rpos_ == wpos_) {
    if (err_) return std::unexpected(*err_);
    cond_.Wait(lk);
  }
  size_t n = 0;
  if (wpos_ <= rpos_) {  // the data wraps (or fills the ring)
    const size_t c = std::min(p.size(), size_ - rpos_);
    std::memcpy(p.data(), buf_.get() + rpos_, c);
    n += c;
    rpos_ = (rpos_ + c) % size_;
  }
  if (rpos_ < wpos_ && n < p.size()) {
    const size_t c = std::min(p.size() - n, wpos_ - rpos_);
    std::memcpy(p.data() + n, buf_.get() + rpos_, c);
    n += c;
    rpos_ += c;
  }
  // An empty p must leave a full ring marked full, or it would count as empty.
  if (n > 0) full_ = false;
  notifyWriterLocked();
  return n;
}

void PieceBuffer::notifyWriterLocked() {
  if (writerWaits_ > 0 && size_ - bufferedLocked() >= writerWaits_) cond_.NotifyAll();
}

Status PieceBuffer::skipLocked(sync::UniqueLock& lk, int64_t n) {
  while (n > 0) {
    while (!full_ && rpos_ == wpos_) {
      if (err_) {
        cond_.NotifyAll();
        return std::unexpected(*err_);
      }
      cond_.Wait(lk);
    }
    const size_t contiguous = wpos_ > rpos_ ? wpos_ - rpos_ : size_ - rpos_;
    const size_t step = static_cast<size_t>(std::min<int64_t>(n, static_cast<int64_t>(contiguous)));
    rpos_ = (rpos_ + step) % size_;
    full_ = false;
    n -= static_cast<int64_t>(step);
    notifyWriterLocked();
  }
  return Ok();
}

Status PieceBuffer::Skip(int64_t n) {
  sync::UniqueLock lk(mu_);
  return skipLocked(lk, n);
}

// Drops shares before num as far as they are buffered. At share 2, asked for 5 with 4 buffered, it
// drops 3 and finds one left. An error answers true, so that the caller goes on to ReadShare and
// meets it there.
bool PieceBuffer::HasShare(int64_t num) {
  sync::UniqueLock lk(mu_);
  if (err_) return true;
  int64_t shares = static_cast<int64_t>(bufferedLocked()) / shareSize_;
  if (num > currentShare_) {
    const int64_t discard = std::min(num - currentShare_, shares);
    (void)skipLocked(lk, discard * shareSize_);  // only buffered bytes: never waits
    currentShare_ += discard;
    shares = static_cast<int64_t>(bufferedLocked()) / shareSize_;
  }
  return num - currentShare_ < shares;
}

Status PieceBuffer::ReadShare(int64_t num, io::ByteSpan data) {
  if (num < currentShare_) {
    return std::unexpected(
        Error.Newf("Trying to read erasure share {} while the current erasure share is already {}.",
                   num, currentShare_));
  }
  // Discard exactly up to share num, so that the share read is share num even
  // when the fill task adds bytes meanwhile.
  if (num > currentShare_) {
    sync::UniqueLock lk(mu_);
    NY_RETURN_IF_ERROR(skipLocked(lk, (num - currentShare_) * shareSize_));
    currentShare_ = num;
  }
  // mu_ must be free here, because ReadFull calls Read, which locks it.
  NY_RETURN_IF_ERROR(io::ReadFull(*this, data.first(static_cast<size_t>(shareSize_))));
  currentShare_++;
  return Ok();
}

void PieceBuffer::SetError(const errs::Error& err) {
  {
    sync::MutexLock lock(mu_);
    err_ = err;
    cond_.NotifyAll();
  }
  newData_->Broadcast();
}

Status PieceBuffer::Close() {
  SetError(io::ClosedPipe());
  return Ok();
}

}  // namespace nyrda::eestream
