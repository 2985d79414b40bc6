/*
 * Runs EncodeReader over in-memory sources and compares each piece with testutil::EncodePieces or
 * with the error it should end in. Several tests keep the tee file in a TempDir of their own,
 * clear the pieces and then count the files left. That order matters: destroying the last piece
 * joins the fill task, so the count is steady only after the clear. Scripted and endless sources
 * hold the copy at a known point while pieces close or the context is cancelled.
 */
#include "pkg/eestream/encode.h"

#include <filesystem>

#include <gtest/gtest.h>

#include "internal/errs2/thread.h"
#include "internal/sync2/no_workers.h"
#include "pkg/eestream/decode.h"
#include "pkg/eestream/test_util.h"
#include "platform/log/log.h"
#include "testing/support/status_matchers.h"
#include "testing/support/strategy.h"
#include "testing/support/temp_dir.h"

namespace nyrda::eestream {
namespace {

using testsupport::TempDir;
using testutil::RandomBytes;

// k of n shares of s bytes, both thresholds at their default (n).
RedundancyStrategy Strategy(int k, int n, int s) { return testsupport::Strategy(k, 0, 0, n, s); }

// With k = 3 and s = 4 the 12 bytes are exactly one stripe, so each of the 7 pieces is a single
// share of 4 bytes.
TEST(EncodeReader, OneStripeGivesOneSharePerPiece) {
  TempDir dir;
  auto rs = Strategy(3, 7, 4);
  auto data = RandomBytes(12, 1);
  auto pieces = EncodeReader(Context::Background(), std::make_shared<io::BytesReader>(data), rs,
                             dir.String());
  ASSERT_TRUE(pieces.has_value());
  ASSERT_EQ(pieces->size(), 7u);
  auto want = testutil::EncodePieces(rs, data);
  for (int i = 0; i < 7; i++) {
    auto got = io::ReadAll(*(*pieces)[i]);
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(*got, want[i]) << i;
    // The first k shares are the stripe's own bytes, so piece 1 must equal bytes 4 to 7 of the
    // data; pieces 3 to 6 are computed shares.
    if (i < 3) {
      EXPECT_EQ(*got, io::Bytes(data.begin() + 4 * i, data.begin() + 4 * i + 4));
    }
    EXPECT_TRUE((*pieces)[i]->Close().has_value());
  }
  pieces->clear();
  EXPECT_EQ(dir.Count(), 0u);
}

TEST(EncodeReader, NoFillTaskIsAnErrorAndLeavesNoFile) {
  TempDir dir;
  auto rs = Strategy(3, 7, 4);
  // Declared outside the lambda because the result has to be examined after RunWithoutWorkers has
  // returned.
  std::optional<Result<std::vector<readcloser::ReadCloserPtr>>> pieces;
  ASSERT_TRUE(sync2::RunWithoutWorkers([&] {
    pieces = EncodeReader(Context::Background(),
                          std::make_shared<io::BytesReader>(RandomBytes(12, 1)), rs, dir.String());
  }));
  // The dereference reaches the Result, so this asks whether EncodeReader failed; testing the
  // optional itself would only tell that the lambda had run.
  ASSERT_FALSE(*pieces);
  EXPECT_TRUE(pieces->error().Has(errs2::ErrThreadStart)) << pieces->error().Text();
  pieces.reset();
  EXPECT_EQ(dir.Count(), 0u);
}

TEST(EncodeReader, EmptySourceEndsAtOnceAndRemovesTheFile) {
  TempDir dir;
  auto rs = Strategy(2, 4, 8);
  auto pieces = EncodeReader(Context::Background(), std::make_shared<io::BytesReader>(io::Bytes{}),
                             rs, dir.String());
  ASSERT_TRUE(pieces.has_value());
  for (auto& p : *pieces) {
    io::Bytes buf(8);
    auto n = p->Read(buf);
    ASSERT_FALSE(n.has_value());
    // No bytes at all still counts as whole stripes, namely zero of them, so the end is a plain
    // Eof and not the unexpected one.
    EXPECT_TRUE(n.error().Is(io::Eof()));
    EXPECT_TRUE(p->Close().has_value());
  }
  pieces->clear();  // joins the fill task
  EXPECT_EQ(dir.Count(), 0u);
}

TEST(EncodeReader, PiecesReadInParallelRoundTrip) {
  TempDir dir;
  auto rs = Strategy(4, 10, 512);
  // 50 stripes of 4 x 512 = 2048 bytes, which gives each piece 50 x 512 = 25600 bytes.
  auto data = RandomBytes(512 * 4 * 50, 2);
  auto pieces = EncodeReader(Context::Background(), std::make_shared<io::BytesReader>(data), rs,
                             dir.String());
  ASSERT_TRUE(pieces.has_value());
  // Sized before the tasks start, so that each one assigns only its own element and needs no lock.
  std::vector<io::Bytes> got(10);
  {
    // The jthreads join when this inner scope ends; without it the comparison below would race
    // with tasks still writing to got.
    std::vector<std::jthread> tasks;
    for (int i = 0; i < 10; i++) {
      tasks.emplace_back([&, i] {
        auto all = io::ReadAll(*(*pieces)[i]);
        ASSERT_TRUE(all.has_value());
        got[i] = *all;
        EXPECT_TRUE((*pieces)[i]->Close().has_value());
      });
    }
  }
  EXPECT_EQ(got, testutil::EncodePieces(rs, data));
  // Decode back from pieces 3..9.
  std::map<int, readcloser::ReadCloserPtr> readers;
  // Shares 0 to 3 hold the data itself, so leaving out pieces 0 to 2 forces the decoder to rebuild
  // three quarters of every stripe from computed shares.
  for (int i = 3; i < 10; i++) readers[i] = std::make_unique<io::BytesReader>(got[i]);
  auto dec = DecodeReaders(Context::Background(), std::move(readers), rs.Scheme(),
                           static_cast<int64_t>(data.size()), 1 << 16);
  auto back = io::ReadAll(*dec);
  ASSERT_OK(back);
  EXPECT_EQ(*back, data);
  EXPECT_TRUE(dec->Close().has_value());
}

TEST(EncodeReader, ClosingEveryPieceStopsTheFillTask) {
  TempDir dir;
  auto rs = Strategy(2, 3, 1024);
  // A source that never ends.
  class Endless : public io::Reader {
   public:
    // Each read succeeds and fills the whole buffer, so the source never gives the fill task a
    // reason to stop.
    Result<size_t> Read(io::ByteSpan b) override {
      std::fill(b.begin(), b.end(), std::byte{1});
      return b.size();
    }
  };
  auto pieces = EncodeReader(Context::Background(), std::make_shared<Endless>(), rs, dir.String());
  ASSERT_TRUE(pieces.has_value());
  // Less than one share of 1024 bytes, so piece 0 is closed in the middle of a share.
  io::Bytes buf(100);
  ASSERT_TRUE((*pieces)[0]->Read(buf).has_value());
  for (auto& p : *pieces) EXPECT_TRUE(p->Close().has_value());
  pieces->clear();  // the fill task's next write fails and it ends
  EXPECT_EQ(dir.Count(), 0u);
}

TEST(EncodeReader, CancelledContextFailsEveryPiece) {
  TempDir dir;
  auto rs = Strategy(2, 3, 16);
  auto [ctx, cancel] = context::WithCancel(Context::Background());
  // A source that blocks until released, so the copy is in progress.
  auto gate =
      std::make_shared<testutil::ScriptedReader>(RandomBytes(32 * 10, 3), std::nullopt, true);
  auto pieces = EncodeReader(ctx, gate, rs, dir.String());
  ASSERT_TRUE(pieces.has_value());
  // Cancelled before the gate opens, so the context has already ended when the source hands over
  // its first byte.
  cancel();
  gate->Open();
  for (auto& p : *pieces) {
    io::Bytes buf(16);
    Status st = Ok();
    // Reads that still succeed are passed over and the first error is kept. A piece that got its
    // full 160 bytes would end in Eof instead, and the check after the loop would fail.
    for (;;) {
      auto n = p->Read(buf);
      if (!n) {
        st = std::unexpected(n.error());
        break;
      }
    }
    EXPECT_TRUE(st.error().Is(context::Canceled())) << st.error().Text();
  }
  pieces->clear();
  EXPECT_EQ(dir.Count(), 0u);
}

TEST(EncodeReader, CancelWakesAWriterWaitingForReaders) {
  TempDir dir;
  auto rs = Strategy(1, 2, 1024);
  auto [ctx, cancel] = context::WithCancel(Context::Background());
  // 1024 stripes of 1024 bytes, of which the test reads just one, so the copy cannot finish on
  // that demand.
  auto data = RandomBytes(1 << 20, 4);
  auto pieces = EncodeReader(ctx, std::make_shared<io::BytesReader>(data), rs, dir.String());
  ASSERT_TRUE(pieces.has_value());
  io::Bytes buf(1024);
  ASSERT_TRUE((*pieces)[0]->Read(buf).has_value());  // the writer then waits for more demand
  cancel();
  // Destroying the pieces joins the fill task, which the cancel has released.
  pieces->clear();
  EXPECT_EQ(dir.Count(), 0u);
}

TEST(EncodeReader, PartialStripeIsUnexpectedEof) {
  TempDir dir;
  auto rs = Strategy(2, 4, 8);
  // One whole stripe of 16 bytes and 5 bytes of a second. ReadAll reports the error in place of
  // the first share, so only the error is checked here.
  auto data = RandomBytes(16 + 5, 5);
  auto pieces = EncodeReader(Context::Background(), std::make_shared<io::BytesReader>(data), rs,
                             dir.String());
  ASSERT_TRUE(pieces.has_value());
  for (auto& p : *pieces) {
    auto all = io::ReadAll(*p);
    ASSERT_FALSE(all.has_value());
    EXPECT_TRUE(all.error().Is(io::UnexpectedEof()));
  }
}

// Reads of any size, across shares and batches of stripes, give the same
// bytes as whole-share reads.
TEST(EncodeReader, ReadsOfAnySizeGiveTheSameShares) {
  TempDir dir;
  auto rs = Strategy(3, 5, 64);
  auto data = RandomBytes(3 * 64 * 700, 6);  // more stripes than one batch
  auto want = testutil::EncodePieces(rs, data);
  // 63 and 65 drift across the 64-byte share boundaries, 327 is five shares and 7 bytes, and 1 MiB
  // exceeds a whole piece, which is 700 x 64 = 44800 bytes.
  for (size_t step : {size_t(1), size_t(63), size_t(65), size_t(64 * 5 + 7), size_t(1) << 20}) {
    // Pieces can be read only once, so every step size needs a fresh set.
    auto pieces = EncodeReader(Context::Background(), std::make_shared<io::BytesReader>(data), rs,
                               dir.String());
    ASSERT_TRUE(pieces.has_value());
    // The pieces are read one after another, so piece 0 runs to its end while the others have read
    // nothing; the tee file must keep all bytes for them.
    for (int i = 0; i < 5; i++) {
      io::Bytes got, buf(step);
      for (;;) {
        auto n = (*pieces)[i]->Read(buf);
        if (!n) {
          EXPECT_TRUE(n.error().Is(io::Eof())) << n.error().Text();
          break;
        }
        // A read may return fewer bytes than step, so only the first n of buf belong to the piece.
        got.insert(got.end(), buf.begin(), buf.begin() + long(*n));
      }
      EXPECT_EQ(got, want[i]) << "piece " << i << ", reads of " << step;
    }
  }
}

// The shares of the whole stripes before a partial one are handed out before
// the unexpected end of the stream.
TEST(EncodeReader, SharesBeforeAPartialStripeComeFirst) {
  TempDir dir;
  auto rs = Strategy(2, 4, 8);
  // Three whole stripes, 48 bytes, and 5 bytes more; want is built from the 48 alone, so each
  // piece expects 24 bytes.
  auto data = RandomBytes(16 * 3 + 5, 7);
  auto whole = io::Bytes(data.begin(), data.begin() + 48);
  auto want = testutil::EncodePieces(rs, whole);
  auto pieces = EncodeReader(Context::Background(), std::make_shared<io::BytesReader>(data), rs,
                             dir.String());
  ASSERT_TRUE(pieces.has_value());
  for (int i = 0; i < 4; i++) {
    io::Bytes buf(1024);
    // One call has to return all 24 bytes although the buffer has room for more; the error must
    // wait for the next call and not swallow them.
    auto n = (*pieces)[i]->Read(buf);
    ASSERT_OK(n);
    EXPECT_EQ(io::Bytes(buf.begin(), buf.begin() + long(*n)), want[i]);
    auto end = (*pieces)[i]->Read(buf);
    ASSERT_FALSE(end.has_value());
    EXPECT_TRUE(end.error().Is(io::UnexpectedEof()));
  }
}

TEST(EncodeReader, TempFileFailureIsReturned) {
  auto rs = Strategy(2, 4, 8);
  // The parent directory does not exist. The file is made before any reading, so even an empty
  // source gets the failure from EncodeReader itself and not from a later Read.
  auto pieces = EncodeReader(Context::Background(), std::make_shared<io::BytesReader>(io::Bytes{}),
                             rs, "/nonexistent-eestream-dir");
  EXPECT_FALSE(pieces.has_value());
}

TEST(EncodeReader, FailedFinalCloseIsLogged) {
  TempDir dir;
  auto sink = std::make_shared<log::MemorySink>();
  log::Config cfg;
  cfg.level = log::Level::Debug;
  cfg.encoding = "json";
  auto restore = log::ReplaceGlobals(log::New(sink, cfg));
  auto rs = Strategy(2, 3, 16);
  // The closed gate holds the fill task in the source, so the pieces can all close before the
  // writer does.
  auto gate = std::make_shared<testutil::ScriptedReader>(RandomBytes(3200, 6), std::nullopt, true);
  auto pieces = EncodeReader(Context::Background(), gate, rs, dir.String());
  ASSERT_TRUE(pieces.has_value());
  // The file vanishes behind our back; the writer closes last and cannot remove it.
  for (auto& e : std::filesystem::directory_iterator(dir.String()))
    std::filesystem::remove(e.path());
  for (auto& p : *pieces) EXPECT_TRUE(p->Close().has_value());
  gate->Open();
  pieces->clear();  // joins the fill task
  // The global logger is put back only after the join, so that what the fill task logs on its way
  // out still reaches the sink.
  restore();
  const std::string text = sink->Text();
  EXPECT_NE(text.find("\"L\":\"ERROR\""), std::string::npos) << text;
  EXPECT_NE(text.find("No such file or directory"), std::string::npos) << text;
}

}  // namespace
}  // namespace nyrda::eestream
