#include "pkg/storage/segments/checked_scheme.h"

#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/fec/fec.h"
#include "testing/support/status_matchers.h"

namespace nyrda::segments::detail {
namespace {

// Exactly the required shares are refused as "not enough shares"; one more
// decodes (and checks) as the wrapped scheme does. The rest is passed on.
TEST(CheckedScheme, DecodesOnlyFromMoreThanTheRequiredShares) {
  auto fc = fec::FEC::New(2, 4);
  ASSERT_TRUE(fc);
  auto plain = eestream::NewRSScheme(*fc, 4);
  auto checked = checkedScheme(plain);
  EXPECT_EQ(checked->RequiredCount(), 2);
  EXPECT_EQ(checked->TotalCount(), 4);
  EXPECT_EQ(checked->StripeSize(), 8);
  EXPECT_EQ(checked->ErasureShareSize(), 4);

  const std::string stripe = "abcdefgh";
  std::vector<std::string> shares(4);
  ASSERT_TRUE(checked->Encode(io::AsBytes(stripe), [&](int i, io::ConstByteSpan b) {
    shares[size_t(i)].assign(reinterpret_cast<const char*>(b.data()), b.size());
  }));
  auto decode = [&](const eestream::ErasureSchemePtr& es, std::vector<int> nums) {
    std::vector<std::string> copies;
    for (int n : nums) copies.push_back(shares[size_t(n)]);
    std::map<int, io::ByteSpan> in;
    for (size_t i = 0; i < nums.size(); i++) {
      in[nums[i]] = io::ByteSpan(reinterpret_cast<std::byte*>(copies[i].data()), copies[i].size());
    }
    return es->Decode(io::Bytes(), in);
  };
  auto two = decode(checked, {1, 3});
  ASSERT_FALSE(two);
  EXPECT_TRUE(two.error().Is(fec::NotEnoughShares()));
  EXPECT_TRUE(decode(plain, {1, 3}));  // the wrapped scheme would, unchecked
  auto three = decode(checked, {0, 1, 3});
  ASSERT_OK(three);
  EXPECT_EQ(std::string(io::AsString(*three)), stripe);
}

}  // namespace
}  // namespace nyrda::segments::detail
