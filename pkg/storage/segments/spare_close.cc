/*
 * Puts a counting reader around each range opened from the inner ranger. The length asked of Range
 * goes into that reader as the mark its reads must reach. Reads only add to the count or note a
 * failure; Close then weighs both and either passes the inner result on or turns a close failure
 * into success.
 */
#include "pkg/storage/segments/spare_close.h"

#include <utility>

#include "platform/log/log.h"

namespace nyrda::segments::detail {
namespace {

class spareCloseReader final : public io::ReadCloser {
 public:
  spareCloseReader(ranger::ReadCloserPtr r, int64_t length) : r_(std::move(r)), length_(length) {}

  Result<size_t> Read(io::ByteSpan buf) override {
    auto n = r_->Read(buf);
    if (n) {
      got_ += static_cast<int64_t>(*n);
    } else if (!io::IsEof(n.error())) {
      // End of stream does not count as a failure. Other errors stick, so Close reports its own
      // failure even if the count was reached.
      failed_ = true;
    }
    return n;
  }

  Status Close() override {
    Status closed = r_->Close();
    // A range of length 0 meets the mark without a single Read; 999 of 1000 bytes do not.
    if (!closed && !failed_ && got_ >= length_) {
      log::L().Debug("segment read whole, closing its pieces failed", log::Err(closed.error()));
      return Ok();
    }
    return closed;
  }

 private:
  ranger::ReadCloserPtr r_;
  int64_t length_;
  int64_t got_ = 0;
  bool failed_ = false;
};

class spareCloseRangerImpl final : public ranger::Ranger {
 public:
  explicit spareCloseRangerImpl(ranger::RangerPtr inner) : inner_(std::move(inner)) {}

  Result<ranger::ReadCloserPtr> Range(const Context& ctx, int64_t offset, int64_t length) override {
    auto r = NY_TRY(inner_->Range(ctx, offset, length));
    return ranger::ReadCloserPtr(std::make_unique<spareCloseReader>(std::move(r), length));
  }
  int64_t Size() const override { return inner_->Size(); }

 private:
  ranger::RangerPtr inner_;
};

}  // namespace

ranger::RangerPtr spareCloseRanger(ranger::RangerPtr inner) {
  return std::make_shared<spareCloseRangerImpl>(std::move(inner));
}

}  // namespace nyrda::segments::detail
