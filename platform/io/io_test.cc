/*
 * Checks the reader, writer and pipe helpers against input that arrives in awkward pieces. The
 * stream cases pull data through a source that hands out small chunks with empty reads between
 * them, so a helper that took a zero-byte read for the end would fail. The pipe cases put one end
 * on a second thread, because a write blocks until the other side takes the bytes or closes.
 */
#include "platform/io/io.h"

#include <algorithm>
#include <cstring>
#include <thread>

#include <gtest/gtest.h>

namespace nyrda::io {
namespace {

// Returns at most `chunk` bytes per read and sometimes zero bytes.
class TrickleReader : public Reader {
 public:
  TrickleReader(std::string data, size_t chunk) : data_(std::move(data)), chunk_(chunk) {}
  Result<size_t> Read(ByteSpan buf) override {
    // The flag flips before it is tested, so the first call and every second one after it return 0
    // bytes, even when the data is used up.
    if (zero_ = !zero_; zero_) return size_t{0};
    if (pos_ == data_.size()) return std::unexpected(Eof());
    size_t n = std::min({buf.size(), chunk_, data_.size() - pos_});
    std::memcpy(buf.data(), data_.data() + pos_, n);
    pos_ += n;
    return n;
  }

 private:
  std::string data_;
  size_t chunk_;
  size_t pos_ = 0;
  bool zero_ = false;
};

TEST(IO, ReadFullHandlesShortAndZeroReads) {
  TrickleReader r("hello world", 3);
  std::string buf(5, '\0');
  ASSERT_TRUE(ReadFull(r, AsWritableBytes(buf)));
  EXPECT_EQ(buf, "hello");
  std::string rest(10, '\0');
  size_t n = 0;
  // The six bytes of " world" are left for a buffer of ten, so the count must be 6 and the end
  // counts as premature.
  Status st = ReadFullCount(r, AsWritableBytes(rest), &n);
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().Is(UnexpectedEof()));
  EXPECT_EQ(n, 6u);
  Status end = ReadFull(r, AsWritableBytes(rest));
  ASSERT_FALSE(end);
  EXPECT_TRUE(end.error().Is(Eof()));
}

TEST(IO, CopyReadAllLimit) {
  TrickleReader r(std::string(100000, 'x'), 777);
  BytesWriter w;
  EXPECT_EQ(*Copy(w, r), 100000);
  EXPECT_EQ(w.Data().size(), 100000u);

  BytesReader br("abcdef");
  LimitedReader lr(br, 4);
  EXPECT_EQ(ToString(*ReadAll(lr)), "abcd");
  // The limited reader must take no more than its four bytes from br, so the other two are still
  // there.
  EXPECT_EQ(ToString(*ReadAll(br)), "ef");

  BytesReader src("abc");
  BytesWriter dst;
  auto cn = CopyN(dst, src, 5);
  ASSERT_FALSE(cn);
  EXPECT_TRUE(cn.error().Is(Eof()));
}

TEST(IO, BytesReaderAt) {
  BytesReader r("0123456789");
  std::string buf(4, '\0');
  EXPECT_EQ(*r.ReadAt(AsWritableBytes(buf), 3), 4u);
  EXPECT_EQ(buf, "3456");
  EXPECT_TRUE(IsEof(r.ReadAt(AsWritableBytes(buf), 8)));
  EXPECT_FALSE(r.ReadAt(AsWritableBytes(buf), -1));
}

TEST(Pipe, WriteReturnsOnceReaderTookEverything) {
  auto [pr, pw] = Pipe();
  std::string got;
  std::thread reader([&, r = pr] {
    std::string buf(3, '\0');
    for (;;) {
      auto n = r->Read(AsWritableBytes(buf));
      if (!n) {
        EXPECT_TRUE(n.error().Is(Eof()));
        return;
      }
      got.append(buf.data(), *n);
    }
  });
  EXPECT_EQ(*pw->Write(AsBytes("hello pipe")), 10u);
  EXPECT_EQ(*pw->Write(AsBytes("!")), 1u);
  ASSERT_TRUE(pw->Close());
  // The thread fills got without a lock, so it must not be read before the join.
  reader.join();
  EXPECT_EQ(got, "hello pipe!");
}

TEST(Pipe, CloseWithErrorReachesOtherSide) {
  {
    auto [pr, pw] = Pipe();
    const Error boom("boom");
    // The close may come before or during the read; both orders must deliver the error.
    std::thread t([w = pw, boom] { (void)w->CloseWithError(boom); });
    std::string buf(4, '\0');
    auto n = pr->Read(AsWritableBytes(buf));
    t.join();
    ASSERT_FALSE(n);
    EXPECT_TRUE(n.error().Is(boom));
  }
  {
    auto [pr, pw] = Pipe();
    const Error stop("reader gave up");
    std::thread t([r = pr, stop] { (void)r->CloseWithError(stop); });
    auto n = pw->Write(AsBytes("data that nobody reads"));
    t.join();
    ASSERT_FALSE(n);
    EXPECT_TRUE(n.error().Is(stop));
    // Writing after the writer closed is a closed-pipe error.
    (void)pw->Close();
    EXPECT_TRUE(pw->Write(AsBytes("x")).error().Is(ClosedPipe()));
  }
}

}  // namespace
}  // namespace nyrda::io
