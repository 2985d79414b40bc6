/*
 * Exercises the Reed-Solomon code from three sides: fixed coefficient and share bytes, an
 * independent Lagrange evaluation of the defining polynomial, and round trips through encode,
 * corrupt and decode. Suites written with TEST_P run once on ISA-L and once on the scalar loop,
 * while the plain TEST cases pick their backend themselves. Random data comes from generators with
 * fixed seeds, so a failure repeats on the next run. A Share only views bytes owned by the test,
 * so each test keeps those buffers alive during the decode and can look in them afterwards for
 * corrections made in place.
 */
#include "platform/fec/fec.h"

#include <random>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "testing/support/status_matchers.h"

namespace nyrda::fec {
namespace {

using io::Bytes;

// Takes the generator by reference, so each call moves it on and later stripes differ; adding or
// removing a call changes all the random data that follows in that test.
Bytes RandomBytes(std::mt19937& rng, size_t n) {
  Bytes b(n);
  for (auto& x : b) x = static_cast<std::byte>(rng() & 0xff);
  return b;
}

// Gives two lowercase digits per byte with single spaces between, so bytes 3 and 2 become "03 02";
// an empty span gives an empty string.
std::string Hex(io::ConstByteSpan b) {
  std::string s;
  for (size_t i = 0; i < b.size(); i++) {
    if (i) s += ' ';
    s += fmt::format("{:02x}", static_cast<unsigned>(b[i]));
  }
  return s;
}

// Views the coefficients as bytes instead of copying them, so that rows from FEC::Row go through
// the same formatting as shares.
std::string Hex(std::span<const uint8_t> b) {
  return Hex(io::ConstByteSpan(reinterpret_cast<const std::byte*>(b.data()), b.size()));
}

// The points as the code is defined: 0, then 2^i for share i >= 1. They are
// FEC::Point scaled by 2, which leaves the code unchanged.
uint8_t DefinedPoint(int num) { return num == 0 ? 0 : gf::Exp(num); }

// The definition of the code: share i at byte j is the polynomial through the
// chunks' bytes, evaluated at share i's point (Lagrange interpolation).
Bytes ReferenceShare(io::ConstByteSpan stripe, int k, int num,
                     uint8_t (*point)(int) = &FEC::Point) {
  const size_t s = stripe.size() / k;
  Bytes out(s);
  uint8_t x = point(num);
  for (size_t j = 0; j < s; j++) {
    // The term for chunk c is its byte times a basis value that is 1 at c's own point and 0 at the
    // other chunks' points. For k = 2 and share 2 the points are 0 and 1 and x is 2: chunk 0 gets
    // (2^1)/(0^1) = 3 and chunk 1 gets (2^0)/(1^0) = 2, with ^ as XOR. That is the row "03 02"
    // expected in CrossCheckRows.
    uint8_t acc = 0;
    for (int c = 0; c < k; c++) {
      uint8_t num_ = 1, den = 1;
      for (int d = 0; d < k; d++) {
        if (d == c) continue;
        // Subtraction in GF(2^8) is XOR, hence x ^ point(d). The denominator cannot become zero,
        // because the points of different chunks differ.
        num_ = gf::Mul(num_, x ^ point(d));
        den = gf::Mul(den, point(c) ^ point(d));
      }
      uint8_t y = static_cast<uint8_t>(stripe[c * s + j]);
      acc ^= gf::Mul(y, gf::Div(num_, den));
    }
    out[j] = static_cast<std::byte>(acc);
  }
  return out;
}

std::vector<Bytes> EncodeAll(const FEC& f, io::ConstByteSpan stripe) {
  std::vector<Bytes> shares;
  auto st = f.Encode(stripe, [&](int num, io::ConstByteSpan b) {
    // The number of shares collected so far is the number expected next, which proves ascending
    // order without gaps or repeats.
    EXPECT_EQ(num, static_cast<int>(shares.size()));
    // The bytes must be copied here: parity spans point into a per-thread scratch buffer that the
    // next Encode on this thread overwrites.
    shares.emplace_back(b.begin(), b.end());
  });
  // EXPECT rather than ASSERT, since a fatal assertion can only be used in a function that returns
  // void.
  EXPECT_TRUE(st.has_value());
  return shares;
}

// Carries just the backend as its parameter; the instantiation further down supplies the values.
class FecBackend : public ::testing::TestWithParam<Backend> {};

// The limit of 256 comes from the field: each share needs its own evaluation point, and GF(2^8)
// has 256 elements. The table therefore tests both sides of that limit as well as zero, negative
// counts and k > n.
TEST(FecNew, RefusesBadCounts) {
  struct Case {
    int k, n;
    bool ok;
  } cases[] = {{1, 1, true},      {1, 256, true}, {256, 256, true}, {29, 130, true},
               {0, 1, false},     {1, 0, false},  {2, 1, false},    {1, 257, false},
               {257, 257, false}, {-1, 3, false}, {3, -1, false}};
  for (const auto& c : cases) {
    auto f = FEC::New(c.k, c.n);
    EXPECT_EQ(f.has_value(), c.ok) << c.k << "," << c.n;
    if (!c.ok) {
      ASSERT_FALSE(f.has_value());
      EXPECT_EQ(f.error().Text(), "requires 1 <= k <= n <= 256");
    } else {
      EXPECT_EQ((*f)->Required(), c.k);
      EXPECT_EQ((*f)->Total(), c.n);
    }
  }
}

// Pins the matrix to literal values. A round trip alone would not notice a changed matrix, because
// encoder and decoder both work from the same one and would change together.
TEST_P(FecBackend, CrossCheckRows) {
  struct Case {
    int k, n;
    std::vector<std::string> rows;  // parity rows k .. n-1
  } cases[] = {
      {2, 4, {"03 02", "05 04"}},
      {3, 7, {"0f 08 06", "2d 30 1c", "99 e0 78", "0b e7 ed"}},
      {4, 6, {"77 40 38 0e", "c7 a7 0d 6c"}},
  };
  for (const auto& c : cases) {
    auto f = FEC::New(c.k, c.n, GetParam());
    ASSERT_TRUE(f.has_value());
    for (int i = 0; i < c.k; i++) {
      auto row = (*f)->Row(i);
      for (int j = 0; j < c.k; j++) EXPECT_EQ(row[j], i == j ? 1 : 0);
    }
    for (size_t r = 0; r < c.rows.size(); r++) {
      // Entry r of the table belongs to share k + r, so in the (3, 7) code "99 e0 78" is the row
      // of share 5.
      EXPECT_EQ(Hex((*f)->Row(c.k + static_cast<int>(r))), c.rows[r]) << c.k << "," << c.n;
    }
  }
}

// Chunks are one byte long, so each share is a single byte that can be worked out by hand. For the
// stripe 01 02 the rows "03 02" and "05 04" give 3*1 ^ 2*2 = 07 and 5*1 ^ 4*2 = 0d, after the two
// data bytes themselves.
TEST_P(FecBackend, CrossCheckShares) {
  struct Case {
    int k, n;
    Bytes stripe;
    std::string shares;
  } cases[] = {
      {2, 4, Bytes{std::byte{1}, std::byte{2}}, "01 02 07 0d"},
      {3, 7, io::ToBytes("abc"), "61 62 63 75 09 ac 92"},
  };
  for (const auto& c : cases) {
    auto f = FEC::New(c.k, c.n, GetParam());
    ASSERT_TRUE(f.has_value());
    Bytes all;
    for (const auto& s : EncodeAll(**f, c.stripe)) all.insert(all.end(), s.begin(), s.end());
    EXPECT_EQ(Hex(all), c.shares);
    Bytes single;
    for (int i = 0; i < c.n; i++) {
      // EncodeSingle insists on an output of exactly the share size, which is one byte here.
      Bytes out(1);
      ASSERT_TRUE((*f)->EncodeSingle(c.stripe, out, i).has_value());
      single.push_back(out[0]);
    }
    EXPECT_EQ(Hex(single), c.shares);
  }
}

TEST_P(FecBackend, MatchesPolynomialDefinition) {
  std::mt19937 rng(7);
  struct Case {
    int k, n;
    size_t s;
  } cases[] = {{1, 1, 5}, {1, 5, 3},    {2, 4, 33},   {4, 10, 64},
               {5, 5, 7}, {29, 40, 17}, {100, 256, 3}};
  for (const auto& c : cases) {
    auto f = FEC::New(c.k, c.n, GetParam());
    ASSERT_TRUE(f.has_value());
    Bytes stripe = RandomBytes(rng, c.s * c.k);
    auto shares = EncodeAll(**f, stripe);
    ASSERT_EQ(shares.size(), static_cast<size_t>(c.n));
    for (int i = 0; i < c.n; i++) {
      EXPECT_EQ(shares[i], ReferenceShare(stripe, c.k, i)) << c.k << "," << c.n << " share " << i;
      // Doubling every point leaves the shares alone: numerator and denominator of each basis
      // value have k - 1 factors each, so the common factor cancels.
      EXPECT_EQ(shares[i], ReferenceShare(stripe, c.k, i, &DefinedPoint)) << c.k << "," << c.n;
      Bytes one(c.s);
      ASSERT_TRUE((*f)->EncodeSingle(stripe, one, i).has_value());
      EXPECT_EQ(one, shares[i]);
    }
  }
}

// Compares the two backends byte for byte, on encoding and on rebuilding. The sizes sit just
// below, on and above 16 and 32 bytes, and 4099 leaves a tail of 3 after 4096, so that vector code
// has to handle its leftovers.
TEST(Fec, IsalMatchesScalar) {
  std::mt19937 rng(11);
  struct Case {
    int k, n;
    size_t maxSize;  // the widest codes only with short shares, to keep the test quick
  } codes[] = {{1, 3, 5000},    {2, 4, 5000},    {4, 10, 5000},  {29, 130, 5000},
               {16, 256, 5000}, {255, 256, 100}, {128, 256, 100}};
  size_t sizes[] = {1, 15, 16, 31, 32, 33, 100, 1024, 4099};
  for (const auto& c : codes) {
    auto fi = FEC::New(c.k, c.n, Backend::kIsal);
    auto fs = FEC::New(c.k, c.n, Backend::kScalar);
    ASSERT_TRUE(fi && fs);
    for (size_t s : sizes) {
      if (s > c.maxSize) continue;
      Bytes stripe = RandomBytes(rng, s * c.k);
      auto a = EncodeAll(**fi, stripe);
      auto b = EncodeAll(**fs, stripe);
      ASSERT_EQ(a, b) << c.k << "," << c.n << " s=" << s;
      // Decode from the last k shares (all parity when possible) on both.
      std::vector<Bytes> copy_a(a.end() - c.k, a.end()), copy_b(b.end() - c.k, b.end());
      std::vector<Share> sa, sb;
      // Slot i holds share n - k + i. For (4, 10) these are shares 6 to 9, all parity, so all four
      // chunks are rebuilt; for (255, 256) they are shares 1 to 255, and only chunk 0 is missing.
      for (int i = 0; i < c.k; i++) {
        sa.push_back({c.n - c.k + i, copy_a[i]});
        sb.push_back({c.n - c.k + i, copy_b[i]});
      }
      Bytes da, db;
      ASSERT_TRUE((*fi)->Decode(da, sa).has_value());
      ASSERT_TRUE((*fs)->Decode(db, sb).has_value());
      EXPECT_EQ(da, stripe);
      EXPECT_EQ(db, stripe);
    }
  }
}

TEST_P(FecBackend, DecodesFromAnyKShares) {
  std::mt19937 rng(3);
  struct Case {
    int k, n;
  } codes[] = {{1, 1}, {1, 4}, {2, 4}, {3, 7}, {4, 10}, {29, 130}};
  for (const auto& c : codes) {
    auto f = FEC::New(c.k, c.n, GetParam());
    ASSERT_TRUE(f.has_value());
    for (int trial = 0; trial < 20; trial++) {
      Bytes stripe = RandomBytes(rng, 8 * c.k);
      auto shares = EncodeAll(**f, stripe);
      std::vector<int> order(c.n);
      for (int i = 0; i < c.n; i++) order[i] = i;
      std::shuffle(order.begin(), order.end(), rng);
      // Picks m from k to n inclusive. When k equals n the modulus is 1, which leaves m = k.
      int m = c.k + static_cast<int>(rng() % (c.n - c.k + 1));
      std::vector<Share> given;
      // The shares go in shuffled, so the decoder's own sorting is tested too. With m > k the
      // surplus shares are intact and take the consistency check through its no-mismatch path.
      for (int i = 0; i < m; i++) given.push_back({order[i], shares[order[i]]});
      Bytes out(3);  // a buffer of the wrong size is resized
      ASSERT_TRUE((*f)->Decode(out, given).has_value());
      EXPECT_EQ(out, stripe);
    }
  }
}

TEST_P(FecBackend, SmallCodeEdgeCases) {
  auto f = FEC::New(2, 4, GetParam());
  ASSERT_TRUE(f.has_value());
  Bytes stripe{std::byte{0xa1}, std::byte{0x5b}};
  auto shares = EncodeAll(**f, stripe);
  // Any two shares rebuild (a, b).
  for (int i = 0; i < 4; i++) {
    for (int j = i + 1; j < 4; j++) {
      auto a = shares[i], b = shares[j];
      // The higher number comes first on purpose, to show that the caller need not sort.
      std::vector<Share> given{{j, b}, {i, a}};
      Bytes out;
      ASSERT_TRUE((*f)->Decode(out, given).has_value());
      EXPECT_EQ(out, stripe) << i << "," << j;
    }
  }
  // Three shares, one wrong: nothing can be corrected.
  {
    auto s0 = shares[0], s1 = shares[1], s2 = shares[2];
    s1[0] ^= std::byte{0x40};
    std::vector<Share> given{{0, s0}, {1, s1}, {2, s2}};
    Bytes out;
    auto st = (*f)->Decode(out, given);
    ASSERT_FALSE(st.has_value());
    // With k = 2 and m = 3 the single spare share reveals a mismatch but cannot tell which share
    // is wrong; correction starts at k + 2 = 4 shares.
    EXPECT_TRUE(st.error().Is(NotEnoughShares()));
    EXPECT_EQ(st.error().Text(), "not enough shares");
  }
  // All four shares, any one wrong: corrected, in place.
  for (int bad = 0; bad < 4; bad++) {
    auto cp = shares;
    cp[bad][0] ^= std::byte{0x17};
    std::vector<Share> given;
    for (int i = 3; i >= 0; i--) given.push_back({i, cp[i]});
    Bytes out;
    ASSERT_TRUE((*f)->Decode(out, given).has_value()) << bad;
    EXPECT_EQ(out, stripe);
    // The decoder sorts copies of the Share records, but their spans still point at cp, so the
    // corrected byte must show up here.
    EXPECT_EQ(cp[bad], shares[bad]);
  }
  // Exactly k shares: nothing is checked.
  {
    auto s0 = shares[0], s3 = shares[3];
    s0[0] ^= std::byte{1};
    std::vector<Share> given{{0, s0}, {3, s3}};
    Bytes out;
    EXPECT_TRUE((*f)->Decode(out, given).has_value());
    // Share 0 is chunk 0, and the decoder copies it straight into the output, so the flipped bit
    // is certain to appear there.
    EXPECT_NE(out, stripe);
  }
}

TEST_P(FecBackend, RefusesBadShareSets) {
  auto f = FEC::New(3, 6, GetParam());
  ASSERT_TRUE(f.has_value());
  Bytes a(4), b(4), c(4), d(5);
  struct Case {
    std::vector<Share> shares;
    std::string text;
  } cases[] = {
      {{{0, a}, {1, b}}, "must specify at least the number of required shares"},
      {{{0, a}, {1, b}, {2, d}}, "shares must all have the same length"},
      {{{0, a}, {1, b}, {1, c}}, "duplicate share number 1"},
      {{{0, a}, {1, b}, {6, c}}, "invalid share number 6"},
      {{{0, a}, {-1, b}, {2, c}}, "invalid share number -1"},
  };
  for (auto& cs : cases) {
    Bytes out;
    auto st = (*f)->Decode(out, cs.shares);
    ASSERT_FALSE(st.has_value()) << cs.text;
    EXPECT_EQ(st.error().Text(), cs.text);
    // Malformed input must stay distinguishable from corrupt data, so none of these errors may
    // match a sentinel of the decoder.
    EXPECT_FALSE(st.error().Is(NotEnoughShares()));
    EXPECT_FALSE(st.error().Is(TooManyErrors()));
  }
  // Nine bytes with k = 3 make shares of three bytes, so a one-byte output is refused, as are the
  // numbers 6 and -1 outside 0 to 5. The ten-byte stripe below fails because it is not a multiple
  // of k.
  Bytes out1(1), stripe(9);
  EXPECT_FALSE((*f)->EncodeSingle(stripe, out1, 0).has_value());  // wrong output size
  Bytes out3(3);
  EXPECT_FALSE((*f)->EncodeSingle(stripe, out3, 6).has_value());
  EXPECT_FALSE((*f)->EncodeSingle(stripe, out3, -1).has_value());
  Bytes odd(10);
  EXPECT_FALSE((*f)->EncodeSingle(odd, out3, 0).has_value());
  EXPECT_FALSE((*f)->Encode(odd, [](int, io::ConstByteSpan) {}).has_value());
}

// Corruption patterns for a code with m shares given: e = (m - k) / 2 wrong
// shares per byte position can be corrected.
TEST_P(FecBackend, CorrectsUpToHalfTheRedundancy) {
  std::mt19937 rng(5);
  struct Case {
    int k, n, m;
    size_t s;
    const char* pattern;
  } cases[] = {
      {4, 10, 10, 300, "whole"},     // e shares wrong everywhere
      {4, 10, 8, 300, "whole"},      // a subset of the shares given
      {29, 130, 33, 1024, "whole"},  // two whole shares wrong
      {4, 12, 12, 400, "rotating"},  // a different share wrong in every column
      {4, 12, 12, 400, "random"},    // up to e random shares per column
      {29, 130, 130, 64, "random"}, {1, 5, 5, 50, "random"},
  };
  for (const auto& c : cases) {
    auto f = FEC::New(c.k, c.n, GetParam());
    ASSERT_TRUE(f.has_value());
    const int e = (c.m - c.k) / 2;
    Bytes stripe = RandomBytes(rng, c.s * c.k);
    auto shares = EncodeAll(**f, stripe);
    std::vector<int> order(c.n);
    for (int i = 0; i < c.n; i++) order[i] = i;
    std::shuffle(order.begin(), order.end(), rng);
    order.resize(c.m);
    auto cp = shares;
    std::string p = c.pattern;
    for (size_t j = 0; j < c.s; j++) {
      std::vector<int> wrong;
      if (p == "whole") {
        // The same e shares are wrong in every column, so the set found by the first solve stays
        // valid as erasures for the others.
        for (int t = 0; t < e; t++) wrong.push_back(order[t]);
      } else if (p == "rotating") {
        // One wrong share per column, but a different one each time. With m = 12 and k = 4, e is
        // 4, so the union of wrong shares soon outgrows e and the decoder has to replace its
        // erasure set instead of extending it.
        wrong.push_back(order[j % c.m]);
      } else {
        std::vector<int> o = order;
        std::shuffle(o.begin(), o.end(), rng);
        // The count runs from 0 to e, so some columns may stay intact among the damaged ones.
        int cnt = static_cast<int>(rng() % (e + 1));
        for (int t = 0; t < cnt; t++) wrong.push_back(o[t]);
      }
      // The mask lies between 1 and 255 and is never zero, so each chosen byte really changes.
      for (int w : wrong) cp[w][j] ^= static_cast<std::byte>(1 + rng() % 255);
    }
    std::vector<Share> given;
    for (int i : order) given.push_back({i, cp[i]});
    Bytes out;
    auto st = (*f)->Decode(out, given);
    ASSERT_OK(st) << c.k << "," << c.n << "," << c.m << " " << p;
    EXPECT_EQ(out, stripe) << c.pattern;
    for (int i : order) EXPECT_EQ(cp[i], shares[i]) << "share " << i << " not corrected";
  }
}

// The code is linear, so the outcome depends on the error pattern alone and not on the random
// stripe. Take care when changing the positions or the mask: codewords of this code can differ in
// as few as 10 - 4 + 1 = 7 shares, so another pattern of four errors might lie within three of a
// different codeword and be "corrected" to it.
TEST_P(FecBackend, TooManyErrors) {
  auto f = FEC::New(4, 10, GetParam());
  ASSERT_TRUE(f.has_value());
  std::mt19937 rng(9);
  Bytes stripe = RandomBytes(rng, 4 * 16);
  auto shares = EncodeAll(**f, stripe);
  // e = 3 with all ten shares; four wrong shares at one position.
  for (int w : {0, 3, 5, 8}) shares[w][2] ^= std::byte{0x5a};
  std::vector<Share> given;
  for (int i = 0; i < 10; i++) given.push_back({i, shares[i]});
  Bytes out;
  auto st = (*f)->Decode(out, given);
  ASSERT_FALSE(st.has_value());
  EXPECT_TRUE(st.error().Is(TooManyErrors()));
  EXPECT_EQ(st.error().Text(), "too many errors");
}

// Each decode gets 10 of the 20 shares with one wrong byte, so e = 1 is enough. The changing
// subsets make the threads look up, insert and evict kernels in the shared cache, which holds 16
// entries, at the same time.
TEST(Fec, SharedBetweenThreads) {
  auto f = FEC::New(8, 20);
  ASSERT_TRUE(f.has_value());
  std::vector<std::jthread> threads;
  std::atomic<int> failures{0};
  for (int t = 0; t < 4; t++) {
    threads.emplace_back([&, t] {
      // Each thread has its own generator, because std::mt19937 may not be used from several
      // threads without locking.
      std::mt19937 rng(100 + t);
      for (int round = 0; round < 30; round++) {
        Bytes stripe = RandomBytes(rng, 8 * 64);
        auto shares = EncodeAll(**f, stripe);
        std::vector<int> order(20);
        for (int i = 0; i < 20; i++) order[i] = i;
        std::shuffle(order.begin(), order.end(), rng);
        std::vector<Share> given;
        for (int i = 0; i < 10; i++) given.push_back({order[i], shares[order[i]]});
        // Corrupting the buffer after the list is built still reaches the decoder, as the Share
        // entries view these same bytes.
        shares[order[0]][5] ^= std::byte{1};
        Bytes out;
        if (!(*f)->Decode(out, given) || out != stripe) failures++;
      }
    });
  }
  // Destroying the jthreads joins them. This must come before the counter is read, and before
  // failures goes out of scope, since it is declared after threads and would be destroyed first.
  threads.clear();
  EXPECT_EQ(failures.load(), 0);
}

INSTANTIATE_TEST_SUITE_P(Backends, FecBackend, ::testing::Values(Backend::kIsal, Backend::kScalar),
                         [](const auto& info) {
                           // The suffix becomes part of each test's name, so it must be unique and
                           // made of letters, digits or underscores.
                           return std::string(info.param == Backend::kIsal ? "Isal" : "Scalar");
                         });

}  // namespace
}  // namespace nyrda::fec

namespace nyrda::fec {
namespace {

// A node that corrupts its whole share costs one solve, not one per byte.
TEST(Fec, WholeShareCorruptionSolvesOnce) {
  struct Case {
    int k, n, wrong;
  } cases[] = {{4, 10, 1}, {4, 10, 3}, {29, 130, 2}, {29, 130, 50}};
  std::mt19937 rng(21);
  for (const auto& c : cases) {
    auto f = FEC::New(c.k, c.n);
    ASSERT_TRUE(f.has_value());
    Bytes stripe = RandomBytes(rng, 2048 * c.k);
    auto shares = EncodeAll(**f, stripe);
    auto cp = shares;
    for (int w = 0; w < c.wrong; w++) {
      // Counts down in steps of two: three wrong shares of ten are 9, 7 and 5. The cases with 3
      // and 50 wrong shares sit exactly at the limit e, (10 - 4) / 2 and (130 - 29) / 2.
      for (auto& b : cp[c.n - 1 - 2 * w]) b ^= static_cast<std::byte>(1 + rng() % 255);
    }
    std::vector<Share> given;
    for (int i = 0; i < c.n; i++) given.push_back({i, cp[i]});
    FEC::CorrectStats stats;
    ASSERT_TRUE((*f)->Correct(given, &stats).has_value());
    // Every byte of a wrong share was changed, so all 2048 positions are off the codeword.
    EXPECT_EQ(stats.bad_positions, 2048u);
    // The first solve finds every wrong share (each wrong byte is nonzero), so
    // one pass of erasures settles the rest.
    EXPECT_EQ(stats.solves, 1u) << c.k << "," << c.n << " wrong " << c.wrong;
    EXPECT_EQ(cp, shares);
  }
}

}  // namespace
}  // namespace nyrda::fec

namespace nyrda::fec {
namespace {

// Random share sets as a faulty or hostile set of nodes might send them: any
// number of wrong bytes anywhere. The decoder must refuse them with one of
// its two errors or give a stripe whose shares differ from what was given in
// at most e shares at every byte position.
TEST(Fec, RandomCorruptionNeverMisleads) {
  std::mt19937 rng(1234);
  for (int iter = 0; iter < 400; iter++) {
    const int n = 1 + static_cast<int>(rng() % 12);
    const int k = 1 + static_cast<int>(rng() % n);
    const int m = k + static_cast<int>(rng() % (n - k + 1));
    // May be zero, so empty shares are covered as well.
    const size_t s = rng() % 40;
    auto f = FEC::New(k, n, (iter & 1) ? Backend::kScalar : Backend::kIsal);
    ASSERT_TRUE(f.has_value());
    Bytes stripe = RandomBytes(rng, s * k);
    auto shares = EncodeAll(**f, stripe);
    std::vector<int> order(n);
    for (int i = 0; i < n; i++) order[i] = i;
    std::shuffle(order.begin(), order.end(), rng);
    order.resize(m);
    // With s = 0 this is rng() % 1 = 0, so the loop makes no flips. Several flips may hit one byte
    // and even cancel out, so this is an upper bound on the wrong bytes.
    const int flips = static_cast<int>(rng() % (s * m + 1));
    for (int t = 0; t < flips && s > 0; t++) {
      shares[order[rng() % m]][rng() % s] ^= static_cast<std::byte>(1 + rng() % 255);
    }
    // A snapshot is needed because Decode corrects the shares in place, and the comparison below
    // is with what was received.
    auto received = shares;
    std::vector<Share> given;
    for (int i : order) given.push_back({i, shares[i]});
    Bytes out;
    auto st = (*f)->Decode(out, given);
    if (!st) {
      EXPECT_TRUE(st.error().Is(NotEnoughShares()) || st.error().Is(TooManyErrors()))
          << st.error().Text();
      continue;
    }
    ASSERT_EQ(out.size(), s * k);
    // The result is judged against the received shares, not the original stripe: with more than e
    // wrong shares in a column, a different codeword can rightly be the nearest one.
    auto again = EncodeAll(**f, out);
    const int e = m == k ? 0 : (m - k) / 2;
    for (size_t j = 0; j < s; j++) {
      int diff = 0;
      for (int i : order) diff += again[i][j] != received[i][j];
      if (m == k) {
        // Any k shares fit some codeword, so with m = k the output must reproduce them exactly,
        // damaged or not. With m = k + 1, e is also 0, and there a mismatch has to be refused.
        EXPECT_EQ(diff, 0);
      } else {
        EXPECT_LE(diff, e) << "k=" << k << " n=" << n << " m=" << m << " column " << j;
      }
    }
  }
}

}  // namespace
}  // namespace nyrda::fec
