#include "pkg/storage/segments/fallback.h"

#include <memory>
#include <utility>

#include "platform/log/log.h"

namespace nyrda::segments::detail {
namespace {

using EveryPiece = std::function<Result<ranger::RangerPtr>(const Context&)>;

// Opens the range over every piece, for a read that failed with failed.
Result<ranger::ReadCloserPtr> openEveryPiece(const EveryPiece& everyPiece, const Context& ctx,
                                             int64_t offset, int64_t length, const Error& failed) {
  log::L().Debug("segment read failed from the chosen pieces, trying every piece",
                 log::Err(failed));
  auto all = everyPiece(ctx);
  if (!all) return std::unexpected(all.error());
  return (*all)->Range(ctx, offset, length);
}

class fallbackReader final : public io::ReadCloser {
 public:
  // retried: r already reads over every piece.
  fallbackReader(ranger::ReadCloserPtr r, EveryPiece everyPiece, Context ctx, int64_t offset,
                 int64_t length, bool retried)
      : r_(std::move(r)),
        everyPiece_(std::move(everyPiece)),
        ctx_(std::move(ctx)),
        offset_(offset),
        length_(length),
        retried_(retried) {}

  Result<size_t> Read(io::ByteSpan buf) override {
    auto n = r_->Read(buf);
    if (n) {
      got_ += static_cast<int64_t>(*n);
      return n;
    }
    if (io::IsEof(n.error())) return n;
    if (retried_ || !everyPiece_ || ctx_.Done()) {
      failedAgain_ = retried_;
      return n;
    }
    retried_ = true;
    if (Status closed = r_->Close(); !closed) {
      log::L().Debug("closing the failed segment read", log::Err(closed.error()));
    }
    auto again = openEveryPiece(everyPiece_, ctx_, offset_ + got_, length_ - got_, n.error());
    if (!again) {
      // The first reader is closed; this one has nothing more to give.
      r_ = ranger::ReadCloserPtr(std::make_unique<failedReader>(again.error()));
      failedAgain_ = true;
      return std::unexpected(again.error());
    }
    r_ = std::move(*again);
    return Read(buf);  // once: retried_ is set
  }

  Status Close() override {
    Status closed = r_->Close();
    if (!closed && retried_ && !failedAgain_) {
      // The read over every piece counts the pieces that are gone or broke
      // off as close failures; what it handed out was decoded whole.
      log::L().Debug("segment read over every piece, closing its pieces failed",
                     log::Err(closed.error()));
      return Ok();
    }
    return closed;
  }

 private:
  // What stands for the reader after a failed second opening.
  class failedReader final : public io::ReadCloser {
   public:
    explicit failedReader(Error err) : err_(std::move(err)) {}
    Result<size_t> Read(io::ByteSpan) override { return std::unexpected(err_); }
    Status Close() override { return Ok(); }

   private:
    Error err_;
  };

  ranger::ReadCloserPtr r_;
  EveryPiece everyPiece_;
  Context ctx_;
  int64_t offset_, length_;
  int64_t got_ = 0;
  bool retried_;              // r_ reads over every piece
  bool failedAgain_ = false;  // and one of its reads failed
};

class fallbackRangerImpl final : public ranger::Ranger {
 public:
  fallbackRangerImpl(ranger::RangerPtr first, EveryPiece everyPiece)
      : first_(std::move(first)), everyPiece_(std::move(everyPiece)) {}

  Result<ranger::ReadCloserPtr> Range(const Context& ctx, int64_t offset, int64_t length) override {
    auto r = first_->Range(ctx, offset, length);
    if (!everyPiece_) return r;
    bool retried = false;
    if (!r) {
      if (ctx.Done()) return r;
      r = NY_TRY(openEveryPiece(everyPiece_, ctx, offset, length, r.error()));
      retried = true;
    }
    return ranger::ReadCloserPtr(
        std::make_unique<fallbackReader>(std::move(*r), everyPiece_, ctx, offset, length, retried));
  }
  int64_t Size() const override { return first_->Size(); }

 private:
  ranger::RangerPtr first_;
  EveryPiece everyPiece_;
};

}  // namespace

ranger::RangerPtr fallbackRanger(ranger::RangerPtr first, EveryPiece everyPiece) {
  return std::make_shared<fallbackRangerImpl>(std::move(first), std::move(everyPiece));
}

}  // namespace nyrda::segments::detail
