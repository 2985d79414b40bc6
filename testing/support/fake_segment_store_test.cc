/*
 * Checks the fake store itself: what it keeps, how often it asks for segment info, what it logs
 * and how injected failures surface. A helper supplies the info callback and counts its calls,
 * which is how inline and remote puts are told apart.
 */
#include "testing/support/fake_segment_store.h"

#include <gtest/gtest.h>

#include "testing/support/status_matchers.h"

namespace nyrda::testsupport {
namespace {

Context Bg() { return Context::Background(); }

// The counter is reached through a pointer, so it must outlive the returned function.
segments::SegmentInfoFunc At(std::string path, int* calls) {
  return [path = std::move(path), calls]() -> Result<segments::SegmentInfo> {
    (*calls)++;
    return segments::SegmentInfo{path, "meta"};
  };
}

TEST(FakeSegmentStore, KeepsSegmentsByPathAndLogsCalls) {
  // With a threshold of 4, the 3-byte body is inline and the 8-byte body remote.
  FakeSegmentStore store(4);
  int inlineCalls = 0, remoteCalls = 0;
  io::BytesReader small("abc");
  ASSERT_OK(store.Put(Bg(), small, Time(), At("b/s0/o", &inlineCalls)));
  io::BytesReader large("abcdefgh");
  ASSERT_OK(store.Put(Bg(), large, Time(), At("b/l/o", &remoteCalls)));
  EXPECT_EQ(inlineCalls, 1);
  EXPECT_EQ(remoteCalls, 2);  // a remote segment asks before and after

  auto meta = store.Meta(Bg(), "b/s0/o");
  ASSERT_OK(meta);
  EXPECT_EQ(meta->Size, 3);
  EXPECT_EQ(meta->Data, "meta");
  auto got = store.Get(Bg(), "b/l/o");
  ASSERT_OK(got);
  EXPECT_EQ(got->Ranger->Size(), 8);
  EXPECT_OK(got->Ranger->Range(Bg(), 2, 3));
  EXPECT_EQ(store.Ranges(), std::vector<std::string>{"b/l/o 2 3"});

  auto missing = store.Get(Bg(), "b/none");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().Has(storage::ErrKeyNotFound));
  ASSERT_OK(store.Delete(Bg(), "b/s0/o"));
  // The get of a missing path is logged too, while opening a range is not.
  EXPECT_EQ(store.Log(), (std::vector<std::string>{"put b/s0/o", "put b/l/o", "meta b/s0/o",
                                                   "get b/l/o", "get b/none", "delete b/s0/o"}));
}

TEST(FakeSegmentStore, FailsTheCallsItIsTold) {
  FakeSegmentStore store;
  store.SetFail([](const std::string& op, const std::string& path) -> std::optional<Error> {
    if (op == "put" && path == "#0") return Error("disk full");
    return std::nullopt;
  });
  int calls = 0;
  io::BytesReader data("x");
  EXPECT_THAT(store.Put(Bg(), data, Time(), At("b/s0/o", &calls)), IsErrorWithText("disk full"));
  io::BytesReader again("x");
  // This put has ordinal 1, so the hook lets it pass.
  EXPECT_OK(store.Put(Bg(), again, Time(), At("b/s0/o", &calls)));
}

}  // namespace
}  // namespace nyrda::testsupport
