#include "pkg/storage/segments/fallback.h"

#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "pkg/storage/segments/test_util.h"
#include "testing/support/status_matchers.h"

namespace nyrda::segments::detail {
namespace {

Context Bg() { return Context::Background(); }

// A ranger over fixed bytes that records the ranges opened, refuses to open
// them when refuse is set, and whose readers fail once they have handed out
// failAt bytes of their range (the decoder's "failed to download stripe").
class scriptedRanger final : public ranger::Ranger {
 public:
  scriptedRanger(std::string data, std::optional<int64_t> failAt, bool refuse = false)
      : data_(std::move(data)), failAt_(failAt), refuse_(refuse) {}

  Result<ranger::ReadCloserPtr> Range(const Context&, int64_t offset, int64_t length) override {
    opened.push_back({offset, length});
    if (refuse_) return std::unexpected(errs::Error("cannot open"));
    return ranger::ReadCloserPtr(
        std::make_unique<reader>(data_.substr(size_t(offset), size_t(length)), failAt_, this));
  }
  int64_t Size() const override { return int64_t(data_.size()); }

  std::vector<std::pair<int64_t, int64_t>> opened;
  int closed = 0;
  bool closeFails = false;  // as the decoder's close does with many pieces gone

 private:
  class reader final : public io::ReadCloser {
   public:
    reader(std::string data, std::optional<int64_t> failAt, scriptedRanger* owner)
        : data_(std::move(data)), failAt_(failAt), owner_(owner) {}
    Result<size_t> Read(io::ByteSpan buf) override {
      if (failAt_ && pos_ >= size_t(*failAt_))
        return std::unexpected(errs::Error("failed to download stripe"));
      if (pos_ == data_.size()) return std::unexpected(io::Eof());
      size_t n = std::min({buf.size(), data_.size() - pos_, size_t(100)});
      if (failAt_) n = std::min(n, size_t(*failAt_) - pos_);
      std::copy_n(reinterpret_cast<const std::byte*>(data_.data()) + pos_, n, buf.data());
      pos_ += n;
      return n;
    }
    Status Close() override {
      owner_->closed++;
      if (owner_->closeFails) return std::unexpected(errs::Error("piecestore: piece not found"));
      return Ok();
    }

   private:
    std::string data_;
    std::optional<int64_t> failAt_;
    size_t pos_ = 0;
    scriptedRanger* owner_;
  };

  std::string data_;
  std::optional<int64_t> failAt_;
  bool refuse_;
};

Result<std::string> ReadRange(ranger::Ranger& r, const Context& ctx, int64_t off, int64_t len) {
  auto rc = NY_TRY(r.Range(ctx, off, len));
  auto data = testutil::ReadAll(*rc);
  auto closed = rc->Close();
  if (!data) return data;
  if (!closed) return std::unexpected(closed.error());
  return data;
}

// A read that the chosen pieces cannot give goes on over every piece from
// where it stopped; each of the two readers is closed once.
TEST(FallbackRanger, AFailedReadGoesOnOverEveryPiece) {
  const std::string data = testutil::RandomData(5000, 3);
  struct Case {
    std::string name;
    std::optional<int64_t> firstFailsAt;  // none: the first reader gives everything
    bool firstRefuses;
    int64_t off, len;
    bool retried;
  };
  const Case cases[] = {
      {"first gives all", std::nullopt, false, 0, 5000, false},
      {"fails at once", 0, false, 0, 5000, true},
      {"fails after some stripes", 1200, false, 0, 5000, true},
      {"fails within a range", 300, false, 1000, 2500, true},
      {"cannot open the range", std::nullopt, true, 700, 1000, true},
      {"fails just before the end", 4999, false, 0, 5000, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto first = std::make_shared<scriptedRanger>(data, c.firstFailsAt, c.firstRefuses);
    auto every = std::make_shared<scriptedRanger>(data, std::nullopt);
    int made = 0;
    auto r = fallbackRanger(first, [&](const Context&) -> Result<ranger::RangerPtr> {
      made++;
      return ranger::RangerPtr(every);
    });
    EXPECT_EQ(r->Size(), 5000);
    auto got = ReadRange(*r, Bg(), c.off, c.len);
    ASSERT_OK(got);
    EXPECT_EQ(*got, data.substr(size_t(c.off), size_t(c.len)));
    EXPECT_EQ(made, c.retried ? 1 : 0);
    if (c.retried) {
      const int64_t done = c.firstRefuses ? 0 : *c.firstFailsAt;
      ASSERT_EQ(every->opened.size(), 1u);
      EXPECT_EQ(every->opened[0], std::make_pair(c.off + done, c.len - done));
      EXPECT_EQ(every->closed, 1);
    }
    EXPECT_EQ(first->closed, c.firstRefuses ? 0 : 1);
  }
}

// No second try without other pieces, after the caller's context ended, or
// after the second try failed as well: the read fails with the last error.
TEST(FallbackRanger, FailuresThatAreNotTriedAgain) {
  const std::string data = testutil::RandomData(3000, 4);
  {
    SCOPED_TRACE("every piece was chosen already");
    auto r = fallbackRanger(std::make_shared<scriptedRanger>(data, 1000), nullptr);
    auto got = ReadRange(*r, Bg(), 0, 3000);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().Text(), "failed to download stripe");
  }
  {
    SCOPED_TRACE("context ended");
    auto [ctx, cancel] = context::WithCancel(Bg());
    cancel();
    int made = 0;
    auto r = fallbackRanger(
        std::make_shared<scriptedRanger>(data, 1000),
        [&](const Context&) -> Result<ranger::RangerPtr> {
          made++;
          return ranger::RangerPtr(std::make_shared<scriptedRanger>(data, std::nullopt));
        });
    EXPECT_FALSE(ReadRange(*r, ctx, 0, 3000));
    EXPECT_EQ(made, 0);
  }
  {
    SCOPED_TRACE("every piece fails as well");
    int made = 0;
    auto every = std::make_shared<scriptedRanger>(data, 500);
    auto r = fallbackRanger(std::make_shared<scriptedRanger>(data, 1000),
                            [&](const Context&) -> Result<ranger::RangerPtr> {
                              made++;
                              return ranger::RangerPtr(every);
                            });
    auto rc = r->Range(Bg(), 0, 3000);
    ASSERT_TRUE(rc);
    auto got = testutil::ReadAll(**rc);
    ASSERT_FALSE(got);
    EXPECT_EQ(made, 1);
    // The failure stays; no third reader is opened.
    std::byte b[10];
    EXPECT_FALSE((*rc)->Read(io::ByteSpan(b, sizeof b)));
    EXPECT_EQ(every->opened.size(), 1u);
    EXPECT_TRUE((*rc)->Close());
  }
  {
    SCOPED_TRACE("every piece cannot be had");
    auto r = fallbackRanger(std::make_shared<scriptedRanger>(data, 1000),
                            [](const Context&) -> Result<ranger::RangerPtr> {
                              return std::unexpected(errs::Error(
                                  "number of non-nil limits (3) is less than required count (4)"));
                            });
    auto got = ReadRange(*r, Bg(), 0, 3000);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().Text(), "number of non-nil limits (3) is less than required count (4)");
  }
}

// The read over every piece counts the pieces that are gone as close
// failures; once it has handed out its bytes, even when the reader is closed
// before its end, that is no failure of the read. After one of its reads
// failed, the close's failure comes back.
TEST(FallbackRanger, CloseFailuresOfTheReadOverEveryPiece) {
  const std::string data = testutil::RandomData(3000, 5);
  for (bool whole : {true, false}) {
    SCOPED_TRACE(whole ? "read to the end" : "closed before the end");
    auto every = std::make_shared<scriptedRanger>(data, std::nullopt);
    every->closeFails = true;
    auto r = fallbackRanger(
        std::make_shared<scriptedRanger>(data, 200),
        [&](const Context&) -> Result<ranger::RangerPtr> { return ranger::RangerPtr(every); });
    auto rc = r->Range(Bg(), 0, 3000);
    ASSERT_TRUE(rc);
    std::string got(whole ? 3000 : 1000, '\0');
    ASSERT_TRUE(
        io::ReadFull(**rc, io::ByteSpan(reinterpret_cast<std::byte*>(got.data()), got.size())));
    EXPECT_EQ(got, data.substr(0, got.size()));
    EXPECT_TRUE((*rc)->Close());
  }
  {
    SCOPED_TRACE("a read over every piece failed");
    auto every = std::make_shared<scriptedRanger>(data, 500);
    every->closeFails = true;
    auto r = fallbackRanger(
        std::make_shared<scriptedRanger>(data, 200),
        [&](const Context&) -> Result<ranger::RangerPtr> { return ranger::RangerPtr(every); });
    auto rc = r->Range(Bg(), 0, 3000);
    ASSERT_TRUE(rc);
    EXPECT_FALSE(testutil::ReadAll(**rc));
    EXPECT_FALSE((*rc)->Close());
  }
  {
    SCOPED_TRACE("a range opened over every piece at once");
    auto first = std::make_shared<scriptedRanger>(data, std::nullopt, true);
    auto every = std::make_shared<scriptedRanger>(data, std::nullopt);
    every->closeFails = true;
    auto r = fallbackRanger(first, [&](const Context&) -> Result<ranger::RangerPtr> {
      return ranger::RangerPtr(every);
    });
    auto got = ReadRange(*r, Bg(), 100, 2000);
    ASSERT_OK(got);
    EXPECT_EQ(*got, data.substr(100, 2000));
  }
}

}  // namespace
}  // namespace nyrda::segments::detail
