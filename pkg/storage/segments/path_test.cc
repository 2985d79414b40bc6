/*
 * Checks how segment paths are split, with one table of paths that parse and further ones that
 * must fail. The failures fall into two groups with different messages, depending on whether the
 * first component starts with "s".
 */
#include "pkg/storage/segments/path.h"

#include <gtest/gtest.h>

#include "pkg/storage/segments/store.h"
#include "testing/support/status_matchers.h"

namespace nyrda::segments {
namespace {

TEST(SegmentPath, Splits) {
  struct Case {
    std::string path, bucket, object;
    int64_t index;
  };
  // Only the first two slashes separate: "s0/b//x//" gives bucket "b" and leaves "/x//" whole as
  // the object path.
  for (const auto& c : std::vector<Case>{
           {"l/photos/a/b", "photos", "a/b", -1},
           {"s12/photos/x", "photos", "x", 12},
           {"s-1/photos/x", "photos", "x", -1},
           {"s+3/photos/x", "photos", "x", 3},
           {"l/photos", "photos", "", -1},
           {"l/photos/", "photos", "", -1},
           {"l", "", "", -1},
           {"s0/b//x//", "b", "/x//", 0},
           {"l//x", "", "x", -1},
       }) {
    auto got = splitPathFragments(c.path);
    ASSERT_OK(got) << c.path;
    EXPECT_EQ(got->Bucket, c.bucket) << c.path;
    EXPECT_EQ(got->Path, c.object) << c.path;
    EXPECT_EQ(got->Index, c.index) << c.path;
  }
}

TEST(SegmentPath, RefusesBadSegmentComponents) {
  auto bad = splitPathFragments("photos/x");
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().Has(Error));
  EXPECT_EQ(bad.error().Text(), "segment error: invalid segment component: photos");

  // The leading "s" is accepted, so the number parser reports these: no digits, letters, trailing
  // text, and a value too large for int64_t.
  for (std::string p : {"s/photos/x", "sx/photos/x", "s1x/photos", "s99999999999999999999/b/x"}) {
    auto r = splitPathFragments(p);
    ASSERT_FALSE(r) << p;
    EXPECT_TRUE(r.error().Has(Error)) << p;
    EXPECT_TRUE(r.error().Text().starts_with("segment error: strconv.ParseInt: parsing"))
        << r.error().Text();
  }
  for (std::string p : {"", "L/b/x", "last/b/x", "/b/x"}) {
    auto r = splitPathFragments(p);
    ASSERT_FALSE(r) << p;
    // The message quotes the text before the first slash, which is empty for both "" and "/b/x".
    EXPECT_EQ(r.error().Text(),
              "segment error: invalid segment component: " + p.substr(0, p.find('/')));
  }
}

}  // namespace
}  // namespace nyrda::segments
