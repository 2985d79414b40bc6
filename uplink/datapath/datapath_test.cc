/*
 * Tests the data path builder without a network: the strategy's thresholds, the step and text
 * reported for each kind of bad setting, and the order in which steps fail. The tests start from
 * settings that build and spoil one or two of them, so a failure can be tied to its step.
 */
#include "uplink/datapath/datapath.h"

#include <climits>

#include <gtest/gtest.h>

#include "pkg/encryption/encryption.h"

namespace nyrda::datapath {
namespace {

// Settings that pass each step: one stripe is 4 x 256 = 1024 bytes, the same as the block size.
Settings Good() {
  Settings s;
  s.RS = {4, 6, 8, 10, 256};
  s.Encryption = {AESGCM, 1024};
  s.SegmentSize = 64 << 10;
  s.MaxInlineSize = 4096;
  return s;
}

// A default-made key is enough, since the tests encrypt nothing; what matters to Build is that the
// pointer is not null.
std::shared_ptr<const Key> AKey() { return std::make_shared<const Key>(); }

TEST(NewStrategy, Thresholds) {
  auto rs = NewStrategy({4, 6, 8, 10, 256});
  ASSERT_TRUE(rs);
  EXPECT_EQ(rs->RequiredCount(), 4);
  EXPECT_EQ(rs->RepairThreshold(), 6);
  EXPECT_EQ(rs->OptimalThreshold(), 8);
  EXPECT_EQ(rs->TotalCount(), 10);
  EXPECT_EQ(rs->ErasureShareSize(), 256);
}

// Rows follow the order of the steps. For 4 required shares the limit is 2147483647 / 4 =
// 536870911, so 536870912 is the first size refused. In the last row the repair count 9 exceeds
// the optimal count 8, which only the strategy step notices.
TEST(NewStrategy, EachStepNamesItsFailure) {
  struct Case {
    Redundancy rs;
    Step step;
    std::string text;
  } cases[] = {
      {{0, 0, 0, 0, 256}, Step::ErasureCode, "requires 1 <= k <= n <= 256"},
      {{4, 6, 8, 3, 256}, Step::ErasureCode, "requires 1 <= k <= n <= 256"},
      {{4, 6, 8, 10, 0}, Step::ShareSize, "invalid erasure share size 0"},
      {{4, 6, 8, 10, -1024}, Step::ShareSize, "invalid erasure share size -1024"},
      // One stripe must fit an int, and the check itself must not overflow.
      {{4, 6, 8, 10, INT_MAX / 4 + 1}, Step::ShareSize, "invalid erasure share size 536870912"},
      {{29, 35, 80, 95, int64_t{1} << 62},
       Step::ShareSize,
       "invalid erasure share size 4611686018427387904"},
      {{4, 9, 8, 10, 256}, Step::Strategy, ""},
  };
  for (const auto& c : cases) {
    auto rs = NewStrategy(c.rs);
    ASSERT_FALSE(rs) << c.rs.ShareSize;
    EXPECT_EQ(rs.error().step, c.step) << c.rs.ShareSize;
    // An empty text means that only the step is compared.
    if (!c.text.empty()) {
      EXPECT_EQ(rs.error().error.Text(), c.text);
    }
  }
  // The largest stripe that fits.
  EXPECT_TRUE(NewStrategy({1, 1, 1, 1, INT_MAX}));
  // 4 x 536870911 = 2147483644, still within an int.
  EXPECT_TRUE(NewStrategy({4, 6, 8, 10, INT_MAX / 4}));
}

TEST(Build, WholePath) {
  // Null clients will do here, as the test only builds the stores and sends nothing through them.
  auto path = Build(nullptr, nullptr, Good(), AKey());
  ASSERT_TRUE(path) << path.error().error.Text();
  EXPECT_EQ(path->Strategy.RequiredCount(), 4);
  EXPECT_NE(path->Segments, nullptr);
  EXPECT_NE(path->Streams, nullptr);
}

TEST(Build, StepsInOrder) {
  auto s = Good();
  s.RS.ShareSize = 0;
  s.SegmentSize = 0;  // would fail later too: the first failure wins
  auto path = Build(nullptr, nullptr, s, AKey());
  ASSERT_FALSE(path);
  EXPECT_EQ(path.error().step, Step::ShareSize);

  s = Good();
  s.Encryption.BlockSize = 0;
  // The expectation follows what the size calculation itself does with a block size of 0: if it
  // refuses, Build must stop there with the same text; if not, the stream store must refuse.
  auto enc = encryption::CalcEncryptedSize(s.SegmentSize, s.Encryption);
  path = Build(nullptr, nullptr, s, AKey());
  ASSERT_FALSE(path);
  if (!enc) {
    EXPECT_EQ(path.error().step, Step::EncryptedSize);
    EXPECT_EQ(path.error().error.Text(), enc.error().Text());
  } else {
    EXPECT_EQ(path.error().step, Step::StreamStore);
  }

  // A given encrypted size skips the calculation.
  s.MaxEncryptedSegmentSize = 1 << 20;
  // The block size is still 0, so with the calculation skipped the failure moves on to the stream
  // store.
  path = Build(nullptr, nullptr, s, AKey());
  ASSERT_FALSE(path);
  EXPECT_EQ(path.error().step, Step::StreamStore);
  EXPECT_EQ(path.error().error.Text(), "encryption block size must be larger than 0");

  s = Good();
  // All settings are good again, leaving the null key as the sole cause.
  path = Build(nullptr, nullptr, s, nullptr);
  ASSERT_FALSE(path);
  EXPECT_EQ(path.error().step, Step::StreamStore);
  EXPECT_EQ(path.error().error.Text(), "encryption key must not be empty");
}

}  // namespace
}  // namespace nyrda::datapath
