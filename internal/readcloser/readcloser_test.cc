/*
 * Tests the four read-closers for what they return and for when they close their sources. Most
 * sources are ProbeReaders, which count calls in a Probe owned by the test, so the counts can
 * still be read after a source has been closed or destroyed. The tests of joined sources step
 * through single reads where the moment of a close or an error matters, and read everything at
 * once where only the text does.
 */
#include "internal/readcloser/readcloser.h"

#include <string>

#include <gtest/gtest.h>

#include "testing/support/status_matchers.h"

namespace nyrda::readcloser {
namespace {

// A reader over a text that records its closes; it can fail its close.
struct Probe {
  int closes = 0;
  int reads = 0;
};

// Serves the text from memory and reports to a Probe it does not own, so the Probe must outlive
// the reader. In the tests it is declared before the reader for that reason.
class ProbeReader : public io::ReadCloser {
 public:
  ProbeReader(std::string data, Probe* probe, std::optional<errs::Error> closeErr = std::nullopt)
      : r_(data), probe_(probe), closeErr_(std::move(closeErr)) {}
  Result<size_t> Read(io::ByteSpan buf) override {
    probe_->reads++;
    return r_.Read(buf);
  }
  Status Close() override {
    probe_->closes++;
    // The error is copied, not moved out, so a second close would fail the same way and still be
    // counted.
    if (closeErr_) return std::unexpected(*closeErr_);
    return Ok();
  }

 private:
  io::BytesReader r_;
  Probe* probe_;
  std::optional<errs::Error> closeErr_;
};

// Reads to the end. A failure is recorded by EXPECT_OK and gives an empty text, so the caller's
// comparison can still run. With joined sources this also covers reads that return no bytes and no
// error, which must not be taken for the end.
std::string ReadAllText(io::Reader& r) {
  auto all = io::ReadAll(r);
  EXPECT_OK(all);
  return all ? io::ToString(*all) : std::string();
}

TEST(FatalReadCloser, EveryReadFailsCloseSucceeds) {
  errs::Error boom("boom");
  auto r = FatalReadCloser(boom);
  std::byte buf[4];
  // The second round shows that the error is not used up by the first read.
  for (int i = 0; i < 2; i++) {
    auto n = r->Read(buf);
    ASSERT_FALSE(n);
    EXPECT_TRUE(n.error().Is(boom));
  }
  EXPECT_TRUE(r->Close());
}

TEST(LazyReadCloser, CloseWithoutReadNeverOpens) {
  int opened = 0;
  auto r = LazyReadCloser([&]() -> Result<ReadCloserPtr> {
    opened++;
    return std::make_unique<io::BytesReader>("x");
  });
  // A close before any read must succeed without calling the opener, since there is nothing to
  // close yet.
  EXPECT_TRUE(r->Close());
  EXPECT_EQ(opened, 0);
}

TEST(LazyReadCloser, OpenerFailureIsRetriedThenReadsAndCloses) {
  int attempts = 0;
  Probe probe;
  errs::Error notYet("not yet");
  auto r = LazyReadCloser([&]() -> Result<ReadCloserPtr> {
    // Only the first attempt fails; the second hands out a working source.
    if (++attempts == 1) return std::unexpected(notYet);
    return std::make_unique<ProbeReader>("hello", &probe);
  });
  std::byte buf[16];
  auto first = r->Read(buf);
  ASSERT_FALSE(first);
  EXPECT_TRUE(first.error().Is(notYet));
  EXPECT_EQ(ReadAllText(*r), "hello");
  // One failed and one successful opening: once the source is open, further reads do not call the
  // opener again.
  EXPECT_EQ(attempts, 2);
  EXPECT_TRUE(r->Close());
  // The close is passed on to the source that was opened.
  EXPECT_EQ(probe.closes, 1);
}

TEST(LimitReadCloser, StopsAfterNBytesAndClosesSource) {
  struct Case {
    std::string data;
    int64_t n;
    std::string want;
  };
  // The cases cover a limit inside the data, one beyond its end, zero, and a negative limit, which
  // also reads as empty.
  for (const Case& c : {Case{"hello world", 5, "hello"}, Case{"hi", 10, "hi"}, Case{"abc", 0, ""},
                        Case{"abc", -1, ""}}) {
    Probe probe;
    auto r = LimitReadCloser(std::make_unique<ProbeReader>(c.data, &probe), c.n);
    EXPECT_EQ(ReadAllText(*r), c.want) << c.data << " " << c.n;
    EXPECT_TRUE(r->Close());
    // The source is closed once by Close, even where the limit stopped the reading before the
    // source ended.
    EXPECT_EQ(probe.closes, 1);
  }
}

TEST(MultiReadCloser, ReadsPartsInTurnAndClosesEachAtItsEnd) {
  Probe p1, p2;
  std::vector<ReadCloserPtr> parts;
  parts.push_back(std::make_unique<ProbeReader>("abc", &p1));
  parts.push_back(std::make_unique<ProbeReader>("de", &p2));
  auto r = MultiReadCloser(std::move(parts));

  std::byte buf[16];
  auto n = r->Read(buf);
  ASSERT_TRUE(n);
  EXPECT_EQ(io::AsString(io::ConstByteSpan(buf, *n)), "abc");
  // All of "abc" has been delivered, but the source has not yet reported its end, so it must still
  // be open.
  EXPECT_EQ(p1.closes, 0);
  // The seam: the first part ends, is closed, and the read gives no bytes
  // and no error.
  n = r->Read(buf);
  ASSERT_TRUE(n);
  EXPECT_EQ(*n, 0u);
  EXPECT_EQ(p1.closes, 1);
  n = r->Read(buf);
  ASSERT_TRUE(n);
  EXPECT_EQ(io::AsString(io::ConstByteSpan(buf, *n)), "de");
  n = r->Read(buf);  // finishes the second part
  ASSERT_TRUE(n);
  EXPECT_EQ(*n, 0u);
  EXPECT_EQ(p2.closes, 1);
  // Only now, with both parts finished, does the whole report Eof.
  n = r->Read(buf);
  ASSERT_FALSE(n);
  EXPECT_TRUE(io::IsEof(n.error()));
  // Finished parts are not closed again.
  EXPECT_TRUE(r->Close());
  EXPECT_EQ(p1.closes, 1);
  EXPECT_EQ(p2.closes, 1);
}

// The close error belongs to the read that met the end of "ab", not to the read that returned its
// bytes.
TEST(MultiReadCloser, FailingCloseSurfacesOnTheReadThatEndedThePart) {
  Probe p1, p2;
  errs::Error closeErr("close failed");
  std::vector<ReadCloserPtr> parts;
  parts.push_back(std::make_unique<ProbeReader>("ab", &p1, closeErr));
  parts.push_back(std::make_unique<ProbeReader>("cd", &p2));
  auto r = MultiReadCloser(std::move(parts));
  std::byte buf[16];
  // This read delivers "ab"; the next one finds the end of that part and runs into the failing
  // close.
  ASSERT_TRUE(r->Read(buf));
  auto n = r->Read(buf);
  ASSERT_FALSE(n);
  EXPECT_TRUE(n.error().Is(closeErr));
  // The reading can go on with the next part.
  EXPECT_EQ(ReadAllText(*r), "cd");
  EXPECT_TRUE(r->Close());
}

TEST(MultiReadCloser, ReadErrorPassesThroughAndCloseCombinesRemainingParts) {
  Probe p2, p3;
  errs::Error readErr("read failed");
  std::vector<ReadCloserPtr> parts;
  // The failing part comes first, so the two after it have not been read when Close is called.
  parts.push_back(FatalReadCloser(readErr));
  parts.push_back(std::make_unique<ProbeReader>("x", &p2, errs::Error("c2")));
  parts.push_back(std::make_unique<ProbeReader>("y", &p3, errs::Error("c3")));
  auto r = MultiReadCloser(std::move(parts));
  std::byte buf[4];
  auto n = r->Read(buf);
  ASSERT_FALSE(n);
  EXPECT_TRUE(n.error().Is(readErr));
  Status st = r->Close();
  ASSERT_FALSE(st);
  // A failing close does not stop the others: both errors are joined in the order of the list. The
  // first part adds nothing, as its close succeeds.
  EXPECT_EQ(st.error().Text(), "c2; c3");
  EXPECT_EQ(p2.closes, 1);
  EXPECT_EQ(p3.closes, 1);
}

// A joined reader may itself be a part of another. The text runs through both levels, and the
// inner parts are each closed once by reading alone, before Close is called.
TEST(MultiReadCloser, NestedListFlattens) {
  Probe p1, p2;
  std::vector<ReadCloserPtr> inner;
  inner.push_back(std::make_unique<ProbeReader>("in", &p1));
  inner.push_back(std::make_unique<ProbeReader>("ner", &p2));
  std::vector<ReadCloserPtr> outer;
  outer.push_back(MultiReadCloser(std::move(inner)));
  auto r = MultiReadCloser(std::move(outer));
  EXPECT_EQ(ReadAllText(*r), "inner");
  EXPECT_EQ(p1.closes, 1);
  EXPECT_EQ(p2.closes, 1);
  EXPECT_TRUE(r->Close());
}

TEST(MultiReadCloser, EmptyListIsAtEnd) {
  // With no parts the first read gives Eof at once, and closing has nothing that could fail.
  auto r = MultiReadCloser({});
  std::byte buf[4];
  auto n = r->Read(buf);
  ASSERT_FALSE(n);
  EXPECT_TRUE(io::IsEof(n.error()));
  EXPECT_TRUE(r->Close());
}

}  // namespace
}  // namespace nyrda::readcloser
