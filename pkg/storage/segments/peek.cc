/*
 * Answers whether a source exceeds a threshold by reading ahead into thresholdBuf_, and then
 * replays that buffer before passing reads on to the source. The look-ahead, Read and TakeBuffered
 * share thresholdBuf_ and offset_, where offset_ counts the buffered bytes already handed out, so
 * a caller may go on by either route without losing a byte. SizedReader adds only a running count.
 */
#include "pkg/storage/segments/peek.h"

#include <algorithm>
#include <limits>

#include "pkg/storage/segments/store.h"

namespace nyrda::segments {
namespace {

// The look-ahead grows as bytes arrive, so a small segment under a large
// threshold costs only its own size.
constexpr size_t kFirstChunk = 32 * 1024;

}  // namespace

Result<bool> PeekThresholdReader::IsLargerThan(int64_t thresholdSize) {
  if (isLargerCalled_)
    return std::unexpected(Error.New("IsLargerThan can't be called more than once"));
  if (readCalled_)
    return std::unexpected(Error.New("IsLargerThan can't be called after Read has been called"));
  isLargerCalled_ = true;

  // Everything is larger than a negative threshold.
  if (thresholdSize < 0) return true;
  // The extra byte tells larger from equal: for 4096, want is 4097, which a source of exactly 4096
  // bytes cannot fill.
  size_t want = thresholdSize >= std::numeric_limits<int64_t>::max()
                    ? std::numeric_limits<size_t>::max()
                    : size_t(thresholdSize) + 1;
  size_t got = 0;
  for (;;) {
    if (got == want) break;
    if (got == thresholdBuf_.size()) {
      size_t grown = std::max(kFirstChunk, thresholdBuf_.size() * 2);
      thresholdBuf_.resize(std::min(want, grown));
    }
    auto n = r_.Read(io::AsWritableBytes(thresholdBuf_).subspan(got));
    if (!n) {
      // Cut the unfilled tail, or Read would hand out bytes the source never gave.
      thresholdBuf_.resize(got);
      if (io::IsEof(n.error())) return false;
      return std::unexpected(n.error());
    }
    got += *n;
  }
  thresholdBuf_.resize(got);
  return true;
}

Result<size_t> PeekThresholdReader::Read(io::ByteSpan buf) {
  readCalled_ = true;
  if (offset_ < thresholdBuf_.size()) {
    size_t n = std::min(buf.size(), thresholdBuf_.size() - offset_);
    std::copy_n(reinterpret_cast<const std::byte*>(thresholdBuf_.data()) + offset_, n, buf.data());
    offset_ += n;
    // A drained buffer is freed, and its size of zero sends the next Read to the source.
    if (offset_ == thresholdBuf_.size()) {
      thresholdBuf_.clear();
      thresholdBuf_.shrink_to_fit();
      offset_ = 0;
    }
    return n;
  }
  return r_.Read(buf);
}

std::string PeekThresholdReader::TakeBuffered() {
  std::string out = std::move(thresholdBuf_);
  if (offset_ > 0) out.erase(0, offset_);
  thresholdBuf_.clear();
  offset_ = 0;
  return out;
}

Result<size_t> SizedReader::Read(io::ByteSpan buf) {
  auto n = r_.Read(buf);
  if (n) size_ += int64_t(*n);
  return n;
}

}  // namespace nyrda::segments
