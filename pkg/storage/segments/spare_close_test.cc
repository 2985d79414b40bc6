/*
 * Drives spareCloseRanger over a ranger whose readers fail each Close, so the wrapper alone
 * decides whether the caller sees that failure. Each case takes a range, reads a set number of
 * bytes, closes, and compares the close's outcome with whether the range arrived whole.
 */
#include "pkg/storage/segments/spare_close.h"

#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "pkg/storage/segments/test_util.h"

namespace nyrda::segments::detail {
namespace {

// A ranger over fixed bytes whose readers fail to close, and optionally fail
// a read once they have handed out failAt bytes.
class failingCloseRanger final : public ranger::Ranger {
 public:
  explicit failingCloseRanger(std::string data, std::optional<int64_t> failAt = std::nullopt)
      : data_(std::move(data)), failAt_(failAt) {}

  Result<ranger::ReadCloserPtr> Range(const Context&, int64_t offset, int64_t length) override {
    // Each reader gets its own copy of the range, so it does not depend on the ranger's lifetime.
    // failAt counts from the start of that range, not of the data.
    return ranger::ReadCloserPtr(
        std::make_unique<reader>(data_.substr(size_t(offset), size_t(length)), failAt_));
  }
  int64_t Size() const override { return int64_t(data_.size()); }

 private:
  class reader final : public io::ReadCloser {
   public:
    reader(std::string data, std::optional<int64_t> failAt)
        : data_(std::move(data)), failAt_(failAt) {}
    Result<size_t> Read(io::ByteSpan buf) override {
      // Tested before the end, so a failAt equal to the data's size gives the failure and not Eof.
      // It also keeps pos_ below failAt for the subtraction further down.
      if (failAt_ && pos_ >= size_t(*failAt_))
        return std::unexpected(errs::Error("piece broke off"));
      if (pos_ == data_.size()) return std::unexpected(io::Eof());
      size_t n = std::min(buf.size(), data_.size() - pos_);
      if (failAt_) n = std::min(n, size_t(*failAt_) - pos_);
      std::copy_n(reinterpret_cast<const std::byte*>(data_.data()) + pos_, n, buf.data());
      pos_ += n;
      return n;
    }
    Status Close() override { return std::unexpected(errs::Error("piece close failed")); }

   private:
    std::string data_;
    std::optional<int64_t> failAt_;
    size_t pos_ = 0;
  };

  std::string data_;
  std::optional<int64_t> failAt_;
};

TEST(SpareCloseRanger, CloseFailsOnlyWhenTheRangeDidNotArriveWhole) {
  const std::string data = testutil::RandomData(1000);
  struct Case {
    const char* name;
    std::optional<int64_t> failAt;
    int64_t off, len, read;  // read: bytes the caller takes before closing
    bool closeOK;
  };
  // With failAt 500 the first read is cut to 500 bytes and the next one fails. The early close
  // stops at 999 of 1000, one byte short. An empty range counts as whole with nothing read.
  for (const Case& c : std::vector<Case>{
           {"whole range read", std::nullopt, 0, 1000, 1000, true},
           {"inner range read", std::nullopt, 100, 300, 300, true},
           {"empty range", std::nullopt, 10, 0, 0, true},
           {"closed early", std::nullopt, 0, 1000, 999, false},
           {"read failed", 500, 0, 1000, 1000, false},
       }) {
    auto r = spareCloseRanger(std::make_shared<failingCloseRanger>(data, c.failAt));
    EXPECT_EQ(r->Size(), 1000) << c.name;
    auto rc = r->Range(Context::Background(), c.off, c.len);
    ASSERT_TRUE(rc) << c.name;
    std::string buf(size_t(c.read), '\0');
    auto st = io::ReadFull(**rc, io::AsWritableBytes(buf));
    if (c.read == c.len && !c.failAt) {
      ASSERT_TRUE(st || c.read == 0) << c.name;
      EXPECT_EQ(buf, data.substr(size_t(c.off), size_t(c.read))) << c.name;
    }
    auto closed = (*rc)->Close();
    EXPECT_EQ(closed.has_value(), c.closeOK) << c.name;
    if (!c.closeOK) {
      ASSERT_FALSE(closed) << c.name;
      // The inner error must come through with its text unchanged.
      EXPECT_EQ(closed.error().Text(), "piece close failed") << c.name;
    }
  }
}

}  // namespace
}  // namespace nyrda::segments::detail
