/*
 * Checks that data cut into erasure-coded pieces comes back intact, or fails with the right error,
 * when pieces are missing, late, wrong or broken. Most tests encode random bytes, wrap the pieces
 * in rangers or scripted readers, read through Decode or DecodeReaders, and compare the bytes or
 * the error text. Pieces have to be damaged before the readers are made, since each reader is
 * given its own copy. The last tests drive a PieceBuffer directly: a thread plays the fill task
 * while the test body waits on the shared condition as the stripe reader would.
 */
#include "pkg/eestream/decode.h"

#include <unistd.h>

#include <fstream>
#include <random>
#include <thread>

#include <gtest/gtest.h>

#include "internal/errs2/thread.h"
#include "internal/sync2/no_workers.h"
#include "pkg/eestream/test_util.h"
#include "platform/log/log.h"
#include "testing/support/status_matchers.h"

namespace nyrda::eestream {
namespace {

using testutil::EncodePieces;
using testutil::MustScheme;
using testutil::RandomBytes;
using testutil::ScriptedReader;

// A ranger over a piece whose readers are scripted.
class PieceRanger : public ranger::Ranger {
 public:
  explicit PieceRanger(io::Bytes data) : data_(std::move(data)) {}
  Result<readcloser::ReadCloserPtr> Range(const Context&, int64_t off, int64_t len) override {
    opens_++;
    if (openErr_) return std::unexpected(*openErr_);
    if (off < 0 || len < 0 || off + len > static_cast<int64_t>(data_.size())) {
      return std::unexpected(Error.New("piece range out of bounds"));
    }
    // The reader gets its own copy of the requested bytes, so it does not point into data_.
    return std::make_unique<io::BytesReader>(
        io::Bytes(data_.begin() + off, data_.begin() + off + len));
  }
  int64_t Size() const override { return static_cast<int64_t>(data_.size()); }
  // Looked at on each Range call, so a test can set it after Decode has taken the ranger and make
  // the next range read fail to open this piece.
  std::optional<errs::Error> openErr_;
  std::atomic<int> opens_{0};

 private:
  io::Bytes data_;
};

// The index in the vector becomes the piece number, so pieces must be passed in encoding order,
// starting with piece 0.
std::map<int, ranger::RangerPtr> Rangers(const std::vector<io::Bytes>& pieces) {
  std::map<int, ranger::RangerPtr> m;
  for (size_t i = 0; i < pieces.size(); i++)
    m[static_cast<int>(i)] = std::make_shared<PieceRanger>(pieces[i]);
  return m;
}

// Reads the range to its end and closes it in either case. A read error takes precedence over a
// close error, and a range that cannot be opened returns its error at once.
Result<io::Bytes> ReadRange(const ranger::RangerPtr& rr, int64_t off, int64_t len) {
  auto rc = NY_TRY(rr->Range(Context::Background(), off, len));
  auto all = io::ReadAll(*rc);
  auto cl = rc->Close();
  if (!all) return all;
  if (!cl) return std::unexpected(cl.error());
  return all;
}

TEST(Decode, RangesOfTheStripes) {
  // Three shares of 16 bytes make a stripe of 48, so the 480 bytes are 10 stripes and each of the
  // 7 pieces is 160 bytes long.
  auto es = MustScheme(3, 7, 16);
  auto data = RandomBytes(48 * 10, 1);
  auto rr = Decode(Rangers(EncodePieces(*es, data)), es, 0);  // memory 0: one share per ring
  ASSERT_TRUE(rr.has_value());
  EXPECT_EQ((*rr)->Size(), 480);
  // The ranges cover empty reads at the start, at the end and inside a stripe, as well as reads
  // that ignore stripe borders. 47+2 takes one byte from each of stripes 0 and 1; 100+300 starts 4
  // bytes into stripe 2 and ends 16 bytes into stripe 8.
  struct Case {
    int64_t off, len;
  } cases[] = {{0, 480}, {0, 0},     {480, 0}, {5, 0},  {5, 10},
               {47, 2},  {100, 300}, {479, 1}, {48, 48}};
  for (const auto& c : cases) {
    auto got = ReadRange(*rr, c.off, c.len);
    ASSERT_OK(got) << c.off << "+" << c.len;
    EXPECT_EQ(*got, io::Bytes(data.begin() + c.off, data.begin() + c.off + c.len));
  }
  EXPECT_FALSE((*rr)->Range(Context::Background(), -1, 2).has_value());
  EXPECT_FALSE((*rr)->Range(Context::Background(), 0, -2).has_value());
  // 470 + 11 is 481, one byte past the end.
  EXPECT_FALSE((*rr)->Range(Context::Background(), 470, 11).has_value());
  // 1 + INT64_MAX does not fit in an int64_t, so this range has to be refused without relying on
  // that sum.
  EXPECT_FALSE((*rr)->Range(Context::Background(), 1, INT64_MAX).has_value());
}

TEST(Decode, RefusedArguments) {
  auto es = MustScheme(2, 4, 8);
  // 32 bytes are two stripes of 16, which gives pieces of 16 bytes.
  auto pieces = EncodePieces(*es, RandomBytes(32, 2));
  struct Case {
    std::map<int, ranger::RangerPtr> rrs;
    int64_t mbm;
    std::string text;
  };
  auto odd = Rangers(pieces);
  // Piece 1 is 12 bytes long while the others have 16, so the sizes disagree.
  odd[1] = std::make_shared<PieceRanger>(io::Bytes(12));
  // Three pieces of equal size pass the count check (two are required) and the size comparison.
  // Only the last check can refuse them: 12 is not a multiple of the share size 8.
  auto uneven = Rangers({io::Bytes(12), io::Bytes(12), io::Bytes(12)});
  std::vector<Case> cases;
  cases.push_back({Rangers(pieces), -1, "eestream error: negative max buffer memory"});
  cases.push_back(
      {Rangers({pieces[0]}), 0, "eestream error: not enough readers to reconstruct data!"});
  cases.push_back({odd, 0, "eestream error: decode failure: range reader sizes don't all match"});
  cases.push_back(
      {uneven, 0,
       "eestream error: invalid erasure decoder and range reader combo. range reader size "
       "(12) must be a multiple of erasure encoder block size (8)"});
  for (auto& c : cases) {
    auto rr = Decode(c.rrs, es, c.mbm);
    ASSERT_FALSE(rr.has_value()) << c.text;
    EXPECT_EQ(rr.error().Text(), c.text);
  }
}

// DecodeReaders returns a reader and not a Result, so a refusal can only show at the first Read.
// The map of readers is empty in each case, yet the error has to name the bad argument. A stripe
// is 2 * 8 = 16 bytes, which is why 15 is refused.
TEST(DecodeReaders, RefusedArgumentsFailOnRead) {
  auto es = MustScheme(2, 4, 8);
  struct Case {
    int64_t size, mbm;
    std::string text;
  } cases[] = {
      {-1, 0, "eestream error: negative expected size"},
      {15, 0, "eestream error: expected size (15) not a factor decoded block size (16)"},
      {16, -1, "eestream error: negative max buffer memory"},
  };
  for (const auto& c : cases) {
    auto r = DecodeReaders(Context::Background(), {}, es, c.size, c.mbm);
    io::Bytes buf(4);
    auto n = r->Read(buf);
    ASSERT_FALSE(n.has_value());
    EXPECT_EQ(n.error().Text(), c.text);
  }
}

// Holds one encoded data set and builds the piece readers for it. The data is always a whole
// number of stripes (s * k * stripes bytes), so it needs no padding, and each piece is s * stripes
// bytes long. The fixed seed gives the same data for the same parameters on every run.
struct Fixture {
  ErasureSchemePtr es;
  io::Bytes data;
  std::vector<io::Bytes> pieces;
  // Borrowed pointers to the readers made last, for tests that steer a reader after handing it
  // over. The decoder owns the readers by then, so a pointer must not be used once the decoder is
  // gone.
  std::map<int, ScriptedReader*> raw;

  Fixture(int k, int n, int s, int stripes) : es(MustScheme(k, n, s)) {
    data = RandomBytes(static_cast<size_t>(s) * k * stripes, 7);
    pieces = EncodePieces(*es, data);
  }
  std::map<int, readcloser::ReadCloserPtr> Readers(
      const std::function<std::unique_ptr<ScriptedReader>(int, io::Bytes)>& make) {
    std::map<int, readcloser::ReadCloserPtr> m;
    for (size_t i = 0; i < pieces.size(); i++) {
      auto r = make(static_cast<int>(i), pieces[i]);
      // A null reader leaves its piece out of the result, as if it had not been offered.
      if (!r) continue;
      raw[static_cast<int>(i)] = r.get();
      m[static_cast<int>(i)] = std::move(r);
    }
    return m;
  }
};

TEST(DecodeReaders, StragglerThatNeverDelivers) {
  Fixture f(2, 4, 32, 20);
  // Piece 1 is gated and nothing opens it. The other three pieces are one more than the required
  // two, so every stripe can be decoded without waiting for it.
  auto readers = f.Readers([](int i, io::Bytes b) {
    return std::make_unique<ScriptedReader>(std::move(b), std::nullopt, /*gated=*/i == 1);
  });
  auto r = DecodeReaders(Context::Background(), std::move(readers), f.es,
                         static_cast<int64_t>(f.data.size()), 1024);
  auto all = io::ReadAll(*r);
  ASSERT_OK(all);
  EXPECT_EQ(*all, f.data);
  EXPECT_TRUE(r->Close().has_value());  // closing releases the straggler
}

TEST(DecodeReaders, TwoLivePiecesSuffice) {
  Fixture f(2, 4, 32, 5);
  // Pieces 0 and 3 fail before their first byte, which leaves exactly the required two. The usual
  // extra share can no longer arrive, so the decoder has to settle for two instead of waiting for
  // a third.
  auto readers = f.Readers([](int i, io::Bytes b) {
    if (i == 0 || i == 3)
      return std::make_unique<ScriptedReader>(io::Bytes{}, Error.New("node gone"));
    return std::make_unique<ScriptedReader>(std::move(b));
  });
  auto r = DecodeReaders(Context::Background(), std::move(readers), f.es,
                         static_cast<int64_t>(f.data.size()), 1 << 20);
  auto all = io::ReadAll(*r);
  ASSERT_OK(all);
  EXPECT_EQ(*all, f.data);
}

TEST(DecodeReaders, NoTasksIsAnErrorOnRead) {
  Fixture f(2, 4, 32, 5);
  // Carries the result out of the lambda, so that the checks run when tasks can be started again.
  std::optional<Result<io::Bytes>> all;
  ASSERT_TRUE(sync2::RunWithoutWorkers([&] {
    auto r = DecodeReaders(Context::Background(), f.Readers([](int, io::Bytes b) {
      return std::make_unique<ScriptedReader>(std::move(b));
    }),
                           f.es, static_cast<int64_t>(f.data.size()), 1 << 20);
    all = io::ReadAll(*r);
    (void)r->Close();
  }));
  // The star unwraps the optional, so this tests the Result inside it and not whether the optional
  // was filled.
  ASSERT_FALSE(*all);
  EXPECT_TRUE(all->error().Has(errs2::ErrThreadStart)) << all->error().Text();
}

// With two shares required, three shares reveal one wrong share but cannot tell which it is;
// correcting it takes 2 + 2 = 4. Stripe 0 therefore has to wait for the gated piece 3, and if that
// piece fails, the read must fail rather than return doubtful data.
TEST(DecodeReaders, WaitsForTheFourthPieceToCorrect) {
  for (bool fourthFails : {false, true}) {
    Fixture f(2, 4, 16, 3);
    // Shares are 16 bytes, so byte 3 of piece 1 lies in its share of stripe 0; stripes 1 and 2
    // stay correct.
    f.pieces[1][3] ^= std::byte{0x55};  // a wrong byte in stripe 0
    auto readers = f.Readers([&](int i, io::Bytes b) {
      if (i == 3) {
        return std::make_unique<ScriptedReader>(
            fourthFails ? io::Bytes{} : std::move(b),
            fourthFails ? std::optional(Error.New("late node failed")) : std::nullopt,
            /*gated=*/true);
      }
      return std::make_unique<ScriptedReader>(std::move(b));
    });
    ScriptedReader* fourth = f.raw[3];
    auto r = DecodeReaders(Context::Background(), std::move(readers), f.es,
                           static_cast<int64_t>(f.data.size()), 1 << 20);
    // Declared after r, so an early return from a failed ASSERT joins this thread before r, and
    // the reader that fourth points to, are destroyed. The delay lets the read reach its wait
    // first, but the expected result does not depend on it.
    std::jthread opener([fourth] {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
      fourth->Open();
    });
    auto all = io::ReadAll(*r);
    if (!fourthFails) {
      ASSERT_OK(all);
      EXPECT_EQ(*all, f.data);
    } else {
      ASSERT_FALSE(all.has_value());
      EXPECT_TRUE(all.error().Is(fec::NotEnoughShares())) << all.error().Text();
    }
    opener.join();
  }
}

// Piece i delivers i shares and breaks, while piece 3 is complete. Stripe 0 still has pieces 1, 2
// and 3, and stripe 1 has pieces 2 and 3, which is just enough. Stripe 2 has only piece 3, so the
// read fails there, and the error must also list the pieces lost in earlier stripes, in order of
// piece number.
TEST(DecodeReaders, FailuresInDifferentStripesReportedTogether) {
  Fixture f(2, 4, 8, 4);
  auto readers = f.Readers([](int i, io::Bytes b) {
    if (i == 3) return std::make_unique<ScriptedReader>(std::move(b));
    // piece i delivers i shares and then fails
    io::Bytes part(b.begin(), b.begin() + 8 * i);
    return std::make_unique<ScriptedReader>(std::move(part), Error.Newf("piece {} broke", i));
  });
  auto r = DecodeReaders(Context::Background(), std::move(readers), f.es,
                         static_cast<int64_t>(f.data.size()), 1 << 20);
  auto all = io::ReadAll(*r);
  ASSERT_FALSE(all.has_value());
  EXPECT_EQ(all.error().Text(),
            "eestream error: failed to download stripe 2: "
            "\nerror retrieving piece 00: eestream error: piece 0 broke"
            "\nerror retrieving piece 01: eestream error: piece 1 broke"
            "\nerror retrieving piece 02: eestream error: piece 2 broke");
  // The error sticks.
  io::Bytes buf(1);
  auto again = r->Read(buf);
  ASSERT_FALSE(again.has_value());
  EXPECT_EQ(again.error().Text(), all.error().Text());
}

TEST(DecodeReaders, CorrectsWrongSharesOnTheWay) {
  Fixture f(4, 10, 64, 8);
  for (auto& b : f.pieces[2]) b ^= std::byte{0x01};  // a node that corrupts everything
  // Byte 100 lies in share 1 (bytes 64 to 127), so pieces 2 and 7 are both wrong in stripe 1.
  // Correcting two wrong shares takes 4 + 2 * 2 = 8 of the 10 pieces; the other stripes have one
  // wrong share.
  f.pieces[7][100] ^= std::byte{0x80};
  auto readers =
      f.Readers([](int, io::Bytes b) { return std::make_unique<ScriptedReader>(std::move(b)); });
  auto r = DecodeReaders(Context::Background(), std::move(readers), f.es,
                         static_cast<int64_t>(f.data.size()), 1 << 20);
  auto all = io::ReadAll(*r);
  ASSERT_OK(all);
  EXPECT_EQ(*all, f.data);
}

TEST(DecodeReaders, CloseTwiceAndCloseErrorThreshold) {
  {
    Fixture f(2, 4, 8, 2);
    auto readers = f.Readers([](int i, io::Bytes b) {
      auto r = std::make_unique<ScriptedReader>(std::move(b));
      if (i == 0) r->SetCloseError(Error.New("close failed"));
      return r;
    });
    auto r = DecodeReaders(Context::Background(), std::move(readers), f.es, 32, 1024);
    auto sink = std::make_shared<log::MemorySink>();
    log::Config cfg;
    // The message checked below is logged at debug level, so a higher level would drop it. The
    // JSON encoding gives fixed field text to search for.
    cfg.level = log::Level::Debug;
    cfg.encoding = "json";
    auto restore = log::ReplaceGlobals(log::New(sink, cfg));
    // One close error with a threshold of two: logged at debug level, not returned.
    EXPECT_TRUE(r->Close().has_value());
    EXPECT_TRUE(r->Close().has_value());
    // The checks since the logger was replaced are EXPECTs, which do not return from the test, so
    // the global logger is put back even when one of them fails.
    restore();
    const std::string text = sink->Text();
    EXPECT_NE(text.find("\"L\":\"DEBUG\""), std::string::npos) << text;
    EXPECT_NE(text.find("decode close non fatal error: "), std::string::npos) << text;
    EXPECT_NE(text.find("\"error\":\"eestream error: close failed\""), std::string::npos) << text;
  }
  {
    Fixture f(2, 4, 8, 2);
    auto readers = f.Readers([](int i, io::Bytes b) {
      auto r = std::make_unique<ScriptedReader>(std::move(b));
      // Two failing closes reach the threshold of two, so here the error is returned, with one
      // part for each failed piece.
      if (i < 2) r->SetCloseError(Error.Newf("close {} failed", i));
      return r;
    });
    auto r = DecodeReaders(Context::Background(), std::move(readers), f.es, 32, 1024);
    auto st = r->Close();
    ASSERT_FALSE(st.has_value());
    EXPECT_NE(st.error().Text().find("failed"), std::string::npos);
    EXPECT_EQ(st.error().Parts().size(), 2u);
    EXPECT_TRUE(r->Close().has_value());  // a later close starts from the full threshold
  }
}

// The decoder's watcher closes every piece when the context ends; the
// caller's Close afterwards still reports the close failures.
TEST(DecodeReaders, CloseAfterTheContextEndedReportsTheCloseFailures) {
  struct Seen {
    std::mutex mu;
    std::condition_variable cv;
    int closes = 0;
  };
  // Tells the test when a piece was closed.
  class Counting final : public io::ReadCloser {
   public:
    Counting(readcloser::ReadCloserPtr r, std::shared_ptr<Seen> seen)
        : r_(std::move(r)), seen_(std::move(seen)) {}
    Result<size_t> Read(io::ByteSpan p) override { return r_->Read(p); }
    Status Close() override {
      // The wrapped piece is closed before the count goes up, so a count of 4 means that four
      // closes have finished, not merely begun.
      Status st = r_->Close();
      {
        std::lock_guard<std::mutex> g(seen_->mu);
        seen_->closes++;
      }
      // The test may wake and go on as soon as the count is visible; the shared pointer keeps the
      // condition alive for this call.
      seen_->cv.notify_all();
      return st;
    }

   private:
    readcloser::ReadCloserPtr r_;
    std::shared_ptr<Seen> seen_;
  };
  Fixture f(2, 4, 8, 2);
  auto seen = std::make_shared<Seen>();
  auto readers = f.Readers([](int i, io::Bytes b) {
    auto r = std::make_unique<ScriptedReader>(std::move(b));
    if (i < 2) r->SetCloseError(Error.Newf("close {} failed", i));
    return r;
  });
  // Each wrapper takes over the scripted reader, and the decoder sees only the wrappers.
  for (auto& [i, r] : readers) r = std::make_unique<Counting>(std::move(r), seen);
  auto [ctx, cancel] = context::WithCancel(Context::Background());
  auto r = DecodeReaders(ctx, std::move(readers), f.es, 32, 1024);
  cancel();
  {
    std::unique_lock<std::mutex> lk(seen->mu);
    // r->Close() has not been called yet, so the closes counted here come from the ended context.
    // The failures of pieces 0 and 1 have thus already occurred when the caller asks for them
    // below.
    seen->cv.wait(lk, [&] { return seen->closes == 4; });
  }
  auto st = r->Close();
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().Parts().size(), 2u);
  EXPECT_TRUE(r->Close().has_value());
}

TEST(DecodeReaders, CancelEndsAReadThatWaits) {
  Fixture f(2, 4, 8, 4);
  auto readers = f.Readers([](int, io::Bytes b) {
    return std::make_unique<ScriptedReader>(std::move(b), std::nullopt, /*gated=*/true);
  });
  auto [ctx, cancel] = context::WithCancel(Context::Background());
  auto r = DecodeReaders(ctx, std::move(readers), f.es, static_cast<int64_t>(f.data.size()), 1024);
  // Declared after r, so it is joined before r is destroyed.
  std::jthread canceller([cancel = cancel] {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    cancel();
  });
  io::Bytes buf(16);
  auto n = r->Read(buf);  // nothing ever arrives; the cancel closes everything
  ASSERT_FALSE(n.has_value());
  // No share arrived before the cancel, so the failure is reported for the first stripe.
  EXPECT_NE(n.error().Text().find("failed to download stripe 0"), std::string::npos);
  EXPECT_TRUE(r->Close().has_value());
}

TEST(DecodeReaders, DestroyedWithoutCloseJoinsEverything) {
  // Each piece is 800 bytes long and the decoder may buffer only 64 bytes in all, so after a read
  // of at most 30 bytes nearly everything is still undelivered.
  Fixture f(3, 6, 8, 100);
  auto readers = f.Readers([](int i, io::Bytes b) {
    return std::make_unique<ScriptedReader>(std::move(b), std::nullopt, /*gated=*/i == 5);
  });
  auto r = DecodeReaders(Context::Background(), std::move(readers), f.es,
                         static_cast<int64_t>(f.data.size()), 64);
  io::Bytes buf(30);
  ASSERT_TRUE(r->Read(buf).has_value());
  // Fill tasks may now be waiting for room in a full ring, and the one for piece 5 for its gate.
  // Destroying the reader has to end both kinds of wait before it can join the tasks; otherwise
  // the test hangs here.
  r.reset();
}

TEST(Decode, OpenFailureCountsAsFailedPiece) {
  auto es = MustScheme(2, 4, 8);
  auto data = RandomBytes(64, 9);
  auto rrs = Rangers(EncodePieces(*es, data));
  static_cast<PieceRanger*>(rrs[0].get())->openErr_ = Error.New("dial failed");
  static_cast<PieceRanger*>(rrs[2].get())->openErr_ = Error.New("dial failed");
  auto rr = Decode(rrs, es, 1024);
  ASSERT_TRUE(rr.has_value());
  // Bytes 10 to 49 touch all four stripes of 16 bytes, and pieces 1 and 3 alone are the required
  // two.
  auto got = ReadRange(*rr, 10, 40);
  ASSERT_OK(got);
  EXPECT_EQ(*got, io::Bytes(data.begin() + 10, data.begin() + 50));
  // The decoded ranger shares these piece rangers, so its next range read meets the new failure.
  // Only piece 3 is left, one too few.
  static_cast<PieceRanger*>(rrs[1].get())->openErr_ = Error.New("dial failed");
  auto bad = ReadRange(*rr, 0, 8);
  ASSERT_FALSE(bad.has_value());
  EXPECT_NE(bad.error().Text().find("error retrieving piece 01: eestream error: dial failed"),
            std::string::npos);
}

// Random piece sets as a download meets them: pieces cut short or failing at
// any byte, pieces that never open, small rings, and at most one node that
// corrupts its whole piece while two spare pieces are complete. The read must
// give exactly the data when every stripe has k pieces that deliver it (and
// the corruption can be corrected), and otherwise fail at the first stripe
// that lacks them.
TEST(DecodeReaders, RandomPieceFailures) {
  // The fixed seed and plain remainders make the same cases on every run, so the parameters in a
  // failure message can be reproduced.
  std::mt19937 rng(4242);
  for (int iter = 0; iter < 80; iter++) {
    const int k = 1 + static_cast<int>(rng() % 4);
    const int n = k + static_cast<int>(rng() % 5);
    const int s = 1 + static_cast<int>(rng() % 16);
    const int stripes = 1 + static_cast<int>(rng() % 6);
    Fixture f(k, n, s, stripes);
    const int64_t pieceLen = static_cast<int64_t>(s) * stripes;
    // Correcting a wrong share takes two shares beyond k, so a piece is corrupted only when at
    // least two spare pieces exist.
    const bool corrupt = n - k >= 2 && rng() % 3 == 0;
    std::vector<int64_t> delivered(static_cast<size_t>(n), pieceLen);
    // The mask is between 1 and 255, never 0, so every byte of the chosen piece really changes.
    if (corrupt) {
      // One whole piece wrong; the rest complete, so it can be corrected.
      for (auto& b : f.pieces[rng() % n]) b ^= static_cast<std::byte>(1 + rng() % 255);
    } else {
      for (int i = 0; i < n; i++) {
        // About half of the pieces get a new length from 0 to pieceLen inclusive. It may fall
        // inside a share, and a piece may still come out complete.
        if (rng() % 2) delivered[i] = static_cast<int64_t>(rng() % (pieceLen + 1));
      }
    }
    std::vector<int> kind(static_cast<size_t>(n));  // 0 ends cleanly, 1 fails, 2 never opens
    // Only a piece that is cut short gets an ending other than a clean one. Kind 2 delivers
    // nothing, whatever its entry in delivered says.
    for (int i = 0; i < n; i++) kind[i] = delivered[i] < pieceLen ? static_cast<int>(rng() % 3) : 0;
    // Works out the expected outcome independently of the decoder: the first stripe with fewer
    // than k usable shares, or -1 when there is none.
    int failedStripe = -1;
    for (int t = 0; t < stripes && failedStripe < 0; t++) {
      // A piece counts for stripe t only if it delivers its share in full. With s = 4 and 7 bytes
      // delivered it counts for stripe 0, which needs 4 bytes, but not for stripe 1, which needs
      // 8.
      int have = 0;
      for (int i = 0; i < n; i++)
        have += kind[i] != 2 && delivered[i] >= static_cast<int64_t>(s) * (t + 1);
      if (have < k) failedStripe = t;
    }
    auto readers = f.Readers([&](int i, io::Bytes b) -> std::unique_ptr<ScriptedReader> {
      // A piece that cannot be opened is played by a reader without data whose error comes at
      // once.
      if (kind[i] == 2)
        return std::make_unique<ScriptedReader>(io::Bytes{}, Error.New("dial failed"));
      b.resize(static_cast<size_t>(delivered[i]));
      return std::make_unique<ScriptedReader>(
          std::move(b), kind[i] == 1 ? std::optional(Error.New("node broke")) : std::nullopt);
    });
    // The buffer memory is drawn from 0 to 255 bytes, so that full rings and waiting writers occur
    // often.
    auto r = DecodeReaders(Context::Background(), std::move(readers), f.es,
                           static_cast<int64_t>(f.data.size()), static_cast<int64_t>(rng() % 256));
    auto all = io::ReadAll(*r);
    const std::string what =
        fmt::format("iter {} k={} n={} s={} stripes={}", iter, k, n, s, stripes);
    if (failedStripe < 0) {
      ASSERT_OK(all) << what;
      EXPECT_EQ(*all, f.data) << what;
    } else {
      ASSERT_FALSE(all.has_value()) << what;
      EXPECT_NE(all.error().Text().find(fmt::format("failed to download stripe {}:", failedStripe)),
                std::string::npos)
          << what << ": " << all.error().Text();
    }
    (void)r->Close();
  }
}

// Resident memory of this process in bytes.
int64_t ResidentBytes() {
  std::ifstream statm("/proc/self/statm");
  int64_t size = 0, resident = 0;
  // The first two fields are the total and the resident size, both counted in pages.
  statm >> size >> resident;
  return resident * ::sysconf(_SC_PAGESIZE);
}

// The share size of a stored pointer sizes the decoder's buffers; they are
// only touched as shares arrive, so a large declared size costs no memory
// while nothing comes.
TEST(DecodeReaders, LargeShareSizeTouchesNoMemoryUpFront) {
  // A share is 128 MiB, so one share buffer for each of the 8 pieces already makes 1 GiB, before
  // the rings are counted.
  constexpr int s = 128 << 20;
  auto es = MustScheme(1, 8, s);
  std::map<int, readcloser::ReadCloserPtr> readers;
  for (int i = 0; i < 8; i++) readers[i] = std::make_unique<ScriptedReader>(io::Bytes{});
  const int64_t before = ResidentBytes();
  auto r = DecodeReaders(Context::Background(), std::move(readers), es, 0, 0);
  io::Bytes buf(1);
  auto n = r->Read(buf);
  ASSERT_FALSE(n.has_value());
  // The expected size is 0, so the stream ends at once without a single stripe being decoded.
  EXPECT_TRUE(n.error().Is(io::Eof()));
  // The bound is the size of one share: filling even one of the share buffers would exceed it.
  EXPECT_LT(ResidentBytes() - before, int64_t{s}) << "share buffers were filled up front";
  EXPECT_TRUE(r->Close().has_value());
}

// Buffers that cannot be allocated give a reader that fails, not an ended
// process. (The sanitizers' allocators end the process instead of throwing.)
TEST(DecodeReaders, UnobtainableBuffersAreRefused) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "the sanitizer allocators do not throw";
#endif
  Fixture f(2, 4, 8, 1);
  auto readers =
      f.Readers([](int, io::Bytes b) { return std::make_unique<ScriptedReader>(std::move(b)); });
  // The memory limit sets the ring sizes, and INT64_MAX asks for more than any allocation can
  // give. The expected size of 16 is one valid stripe, so only the allocation can be refused.
  auto r = DecodeReaders(Context::Background(), std::move(readers), f.es, 16, INT64_MAX);
  io::Bytes buf(4);
  auto n = r->Read(buf);
  ASSERT_FALSE(n.has_value());
  EXPECT_EQ(n.error().Text(), "eestream error: not enough memory for erasure share size 8");
}

TEST(PieceBuffer, RingWrapsAndSkips) {
  auto cond = std::make_shared<NewDataCond>();
  // The ring holds two shares of 4 bytes while the input has six, so Write cannot finish until
  // shares are read or skipped. That is why it runs in a thread of its own.
  PieceBuffer pb(8, 4, cond);
  io::Bytes in = RandomBytes(24, 3);
  std::jthread writer([&] {
    auto n = pb.Write(in);
    EXPECT_TRUE(n.has_value());
    // Stored once all the bytes are written; the reader meets it only after taking the last
    // buffered share.
    pb.SetError(io::Eof());
  });
  io::Bytes share(4);
  {
    std::unique_lock<std::mutex> lk(cond->mu);
    cond->cv.wait(lk, [&] { return pb.HasShare(0); });
  }
  ASSERT_TRUE(pb.ReadShare(0, share).has_value());
  EXPECT_EQ(share, io::Bytes(in.begin(), in.begin() + 4));
  // Share 3 (bytes 12..16) after skipping 1 and 2.
  {
    std::unique_lock<std::mutex> lk(cond->mu);
    // Asking for share 3 discards shares 1 and 2, which frees the room the writer needs to deliver
    // it.
    cond->cv.wait(lk, [&] { return pb.HasShare(3); });
  }
  ASSERT_TRUE(pb.ReadShare(3, share).has_value());
  EXPECT_EQ(share, io::Bytes(in.begin() + 12, in.begin() + 16));
  // Reading share 3 moved the position on to share 4, and a discarded share cannot be read again.
  auto old = pb.ReadShare(1, share);
  ASSERT_FALSE(old.has_value());
  EXPECT_EQ(old.error().Text(),
            "eestream error: Trying to read erasure share 1 while the current erasure share is "
            "already 4.");
  // Called without waiting for HasShare: it skips share 4 and blocks until share 5 has arrived.
  ASSERT_TRUE(pb.ReadShare(5, share).has_value());
  EXPECT_EQ(share, io::Bytes(in.begin() + 20, in.begin() + 24));
  auto end = pb.ReadShare(6, share);
  ASSERT_FALSE(end.has_value());
  EXPECT_TRUE(end.error().Is(io::Eof()));
}

// A writer that finds the ring full waits for a quarter of it to be free:
// whatever the size of its writes, every share comes through in order and
// neither side waits for the other for ever.
TEST(PieceBuffer, AFullRingResumesItsWriterAsSharesAreRead) {
  // Single bytes; 7 bytes, which line up with neither the share of 4 nor the ring of 16; and the
  // whole input in one Write, 25 times the size of the ring.
  for (size_t writeSize : {size_t(1), size_t(7), size_t(400)}) {
    auto cond = std::make_shared<NewDataCond>();
    PieceBuffer pb(16, 4, cond);
    io::Bytes in = RandomBytes(400, 9);
    std::jthread writer([&] {
      for (size_t at = 0; at < in.size(); at += writeSize) {
        // The last write is cut to what is left: 400 is 57 * 7 + 1, so with writes of 7 it is a
        // single byte.
        auto n = pb.Write(io::ConstByteSpan(in).subspan(at, std::min(writeSize, in.size() - at)));
        EXPECT_TRUE(n.has_value());
      }
      pb.SetError(io::Eof());
    });
    io::Bytes share(4), got;
    // 400 bytes are exactly 100 shares of 4, so the loop takes everything the writer sends and the
    // writer can finish.
    for (int64_t num = 0; num < 100; num++) {
      {
        std::unique_lock<std::mutex> lk(cond->mu);
        cond->cv.wait(lk, [&] { return pb.HasShare(num); });
      }
      ASSERT_TRUE(pb.ReadShare(num, share).has_value()) << num;
      got.insert(got.end(), share.begin(), share.end());
    }
    EXPECT_EQ(got, in) << "writes of " << writeSize;
  }
}

}  // namespace
}  // namespace nyrda::eestream
