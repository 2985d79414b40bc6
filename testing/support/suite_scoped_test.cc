/*
 * Covers the holder in its three uses: shared by the binary through a global environment, shared
 * by a suite, and started by hand within a test. Thing counts its live instances, which shows when
 * the holder makes and destroys a value.
 */
#include "testing/support/suite_scoped.h"

#include <gtest/gtest-spi.h>

namespace nyrda::testsupport {
namespace {

struct Thing {
  explicit Thing(int v) : value(v) { alive++; }
  ~Thing() { alive--; }
  int value;
  static inline int alive = 0;
};

SuiteScoped<Thing> global;
// Globals of one source file are initialised in order of definition, so global must stay above
// this line. The registration happens before main runs the tests.
[[maybe_unused]] ::testing::Environment* const env =
    AddGlobalEnvironment(global, [] { return std::make_unique<Thing>(7); });

TEST(SuiteScoped, GlobalEnvironmentStartedBeforeTests) {
  ASSERT_TRUE(global.Ready());
  EXPECT_EQ(global->value, 7);
  EXPECT_EQ(Thing::alive, 1);
}

class SuiteTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // The declared return type selects the Result branch of Start; the global above takes the
    // plain unique_ptr branch.
    thing_.Start([]() -> Result<std::unique_ptr<Thing>> { return std::make_unique<Thing>(3); });
  }
  static void TearDownTestSuite() { thing_.Stop(); }
  void SetUp() override { ASSERT_TRUE(thing_.Ready()); }
  static inline SuiteScoped<Thing> thing_;
};

TEST_F(SuiteTest, OneValueForTheSuite) {
  EXPECT_EQ((*thing_).value, 3);
  // The next test expects this 4, so it depends on running after this one in the same process.
  thing_->value = 4;
}

TEST_F(SuiteTest, SeenByTheNextTest) { EXPECT_EQ(thing_.get()->value, 4); }

TEST(SuiteScoped, StopDestroys) {
  SuiteScoped<Thing> h;
  // Compared relatively, because the global Thing is still alive and the count does not start at
  // zero.
  int before = Thing::alive;
  h.Start([] { return std::make_unique<Thing>(1); });
  EXPECT_EQ(Thing::alive, before + 1);
  h.Stop();
  EXPECT_EQ(Thing::alive, before);
  EXPECT_FALSE(h.Ready());
}

TEST(SuiteScoped, FailureIsKeptAndReported) {
  SuiteScoped<Thing> h;
  EXPECT_NONFATAL_FAILURE(
      h.Start([]() -> Result<std::unique_ptr<Thing>> { return Unexpected(Error("no network")); }),
      "suite set-up: no network");
  auto ready = h.Ready();
  EXPECT_FALSE(ready);
  EXPECT_NE(std::string(ready.message()).find("no network"), std::string::npos);
}

}  // namespace
}  // namespace nyrda::testsupport
