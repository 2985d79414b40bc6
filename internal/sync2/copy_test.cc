#include "internal/sync2/copy.h"

#include <gtest/gtest.h>

namespace nyrda::sync2 {
namespace {

// A reader that cancels a context after its n-th read.
class CancelAfter : public io::Reader {
 public:
  CancelAfter(io::Reader& r, int n, context::CancelFunc cancel) : r_(r), n_(n), cancel_(cancel) {}
  Result<size_t> Read(io::ByteSpan buf) override {
    auto res = r_.Read(buf.first(std::min<size_t>(buf.size(), 100)));
    if (--n_ == 0) cancel_();
    return res;
  }

 private:
  io::Reader& r_;
  int n_;
  context::CancelFunc cancel_;
};

TEST(Copy, CopiesEverything) {
  io::BytesReader src(std::string(100000, 'x'));
  io::BytesWriter dst;
  auto n = Copy(Context::Background(), dst, src);
  ASSERT_TRUE(n.has_value());
  EXPECT_EQ(*n, 100000);
  EXPECT_EQ(dst.Data().size(), 100000u);
}

TEST(Copy, StopsWhenTheContextEnds) {
  auto [ctx, cancel] = context::WithCancel(Context::Background());
  io::BytesReader inner(std::string(1000, 'y'));
  CancelAfter src(inner, 3, cancel);
  io::BytesWriter dst;
  auto n = Copy(ctx, dst, src);
  ASSERT_FALSE(n.has_value());
  EXPECT_TRUE(n.error().Is(context::Canceled()));
  EXPECT_EQ(dst.Data().size(), 300u);  // what was copied stays copied
}

TEST(Copy, EndedContextCopiesNothing) {
  auto [ctx, cancel] = context::WithCancel(Context::Background());
  cancel();
  io::BytesReader src(std::string(10, 'z'));
  io::BytesWriter dst;
  auto n = Copy(ctx, dst, src);
  ASSERT_FALSE(n.has_value());
  EXPECT_TRUE(n.error().Is(context::Canceled()));
  EXPECT_TRUE(dst.Data().empty());
}

}  // namespace
}  // namespace nyrda::sync2
