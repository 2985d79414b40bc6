/*
 * Exercises the signing and checking of order limits and orders without starting a server. The
 * fixture makes one identity each for a satellite, a node and an uplink, and one limit that names
 * all three. Tests copy or reuse that limit, sign it with the satellite's key and check it as the
 * node would. Orders are signed with the uplink's key and checked against the same limit.
 * Rejection cases start from valid input and change one thing, so a failure points at one rule.
 */
#include "testing/testnet/limits.h"

#include <functional>

#include <gtest/gtest.h>

#include "pkg/pb/ids.h"
#include "pkg/pb/timestamp.h"
#include "testing/testnet/network.h"

namespace nyrda::testnet {
namespace {

class LimitsTest : public ::testing::Test {
 protected:
  // Runs before each test, so every test has new keys and an unchanged limit of 1000 for PUT that
  // expires in one hour. The piece expiration is left unset.
  void SetUp() override {
    satellite_ = *NewTestIdentity();
    node_ = *NewTestIdentity();
    uplink_ = *NewTestIdentity();
    limit_.set_serial_number(std::string(16, '\x07'));
    limit_.set_satellite_id(pb::IdBytes(satellite_.ID));
    limit_.set_uplink_id(pb::IdBytes(uplink_.ID));
    limit_.set_storage_node_id(pb::IdBytes(node_.ID));
    limit_.set_piece_id(std::string(32, '\x09'));
    limit_.set_limit(1000);
    limit_.set_action(::orders::PUT);
    *limit_.mutable_order_expiration() =
        *pb::TimestampProto(Time::Now().Add(std::chrono::hours(1)));
  }
  ::orders::OrderLimit2 Signed(const ::orders::OrderLimit2& l) {
    return *SignOrderLimit(SignerOf(satellite_), l);
  }
  // Checks l from the side of node_: satellite_'s key verifies the signature, uplink_ is the
  // expected uplink and the time is read at the call. Only PUT is allowed unless the caller passes
  // other actions.
  Status Check(const ::orders::OrderLimit2& l,
               std::initializer_list<::orders::PieceAction> actions = {::orders::PUT}) {
    auto signee = SigneeOf(satellite_.PeerIdentity());
    return CheckOrderLimit({node_.ID, &signee, uplink_.ID, Time::Now()}, l, actions);
  }

  identity::FullIdentity satellite_, node_, uplink_;
  ::orders::OrderLimit2 limit_;
};

TEST_F(LimitsTest, SignatureCoversEveryFieldButItself) {
  auto s = Signed(limit_);
  EXPECT_TRUE(limit_.satellite_signature().empty());  // the given limit is not changed
  EXPECT_FALSE(s.satellite_signature().empty());
  auto signee = SigneeOf(satellite_.PeerIdentity());
  EXPECT_TRUE(VerifyOrderLimitSignature(signee, s));
  // Signing again over a signed limit gives the same signed bytes.
  EXPECT_EQ(*EncodeOrderLimit(s), *EncodeOrderLimit(limit_));
  // The uplink's key is a valid one, just not the signer's, so this fails on the key and not on a
  // malformed signature.
  auto wrongKey = SigneeOf(uplink_.PeerIdentity());
  EXPECT_FALSE(VerifyOrderLimitSignature(wrongKey, s));
  // The last entry sets a field that the signed limit does not have, so adding a field must break
  // the signature just as changing one does.
  std::vector<std::function<void(::orders::OrderLimit2&)>> changes = {
      [](auto& l) { l.set_limit(1001); },
      [](auto& l) { l.set_action(::orders::GET); },
      [](auto& l) { l.set_piece_id(std::string(32, '\x0a')); },
      [](auto& l) { l.set_serial_number(std::string(16, '\x08')); },
      [](auto& l) {
        l.mutable_order_expiration()->set_seconds(l.order_expiration().seconds() + 1);
      },
      [](auto& l) { l.mutable_piece_expiration()->set_seconds(1); },
  };
  // Each round starts from a new copy of the signed limit, so changes do not add up; the index is
  // printed to tell which one failed.
  for (size_t i = 0; i < changes.size(); i++) {
    auto t = s;
    changes[i](t);
    EXPECT_FALSE(VerifyOrderLimitSignature(signee, t)) << i;
  }
}

TEST_F(LimitsTest, CheckOrderLimit) {
  EXPECT_TRUE(Check(Signed(limit_)));
  struct Case {
    std::string name;
    std::function<void(::orders::OrderLimit2&)> change;
    ::orders::PieceAction action;
  };
  // The "wrong action" case leaves the limit alone and instead allows only GET, while the limit
  // says PUT.
  std::vector<Case> cases = {
      {"wrong action", [](auto&) {}, ::orders::GET},
      {"expired",
       [](auto& l) {
         *l.mutable_order_expiration() =
             *pb::TimestampProto(Time::Now().Add(-std::chrono::seconds(1)));
       },
       ::orders::PUT},
      {"no expiration", [](auto& l) { l.clear_order_expiration(); }, ::orders::PUT},
      {"piece expired",
       [](auto& l) {
         *l.mutable_piece_expiration() =
             *pb::TimestampProto(Time::Now().Add(-std::chrono::seconds(1)));
       },
       ::orders::PUT},
      {"another node", [&](auto& l) { l.set_storage_node_id(pb::IdBytes(uplink_.ID)); },
       ::orders::PUT},
      {"another uplink", [&](auto& l) { l.set_uplink_id(pb::IdBytes(node_.ID)); }, ::orders::PUT},
      {"another satellite", [&](auto& l) { l.set_satellite_id(pb::IdBytes(node_.ID)); },
       ::orders::PUT},
      {"short identifier", [](auto& l) { l.set_piece_id("short"); }, ::orders::PUT},
      {"negative limit", [](auto& l) { l.set_limit(-1); }, ::orders::PUT},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto l = limit_;
    c.change(l);
    // The changed limit is signed again so that the changed field, not a stale signature, causes
    // the refusal. The short piece ID goes in unsigned, because Signed dereferences the signing
    // result without looking at it.
    auto st = Check(c.name == "short identifier" ? l : Signed(l), {c.action});
    ASSERT_FALSE(st);
    EXPECT_TRUE(st.error().Has(ErrVerify)) << st.error().Text();
  }
  // A change after signing.
  auto s = Signed(limit_);
  // 5000 would be acceptable in a newly signed limit, so the message is compared to make sure the
  // signature is what fails.
  s.set_limit(5000);
  auto st = Check(s);
  ASSERT_FALSE(st);
  EXPECT_NE(st.error().Text().find("invalid order limit signature"), std::string::npos)
      << st.error().Text();
}

// The last argument of CheckOrder is the amount of the order accepted before; 0 stands for no
// earlier order.
TEST_F(LimitsTest, CheckOrder) {
  auto uplinkSigner = SignerOf(uplink_);
  auto uplinkSignee = SigneeOf(uplink_.PeerIdentity());
  auto order = [&](int64_t amount, const std::string& serial) {
    ::orders::Order2 o;
    o.set_serial_number(serial);
    o.set_amount(amount);
    return *signing::SignOrder(uplinkSigner, o);
  };
  const std::string serial = limit_.serial_number();
  // With a limit of 1000, amounts may reach 1000 exactly and may repeat the earlier amount (500
  // after 500). They may not exceed the limit (1001) or go back (400 after 500), and the serial
  // number must be the limit's.
  EXPECT_TRUE(CheckOrder(uplinkSignee, limit_, order(500, serial), 0));
  EXPECT_TRUE(CheckOrder(uplinkSignee, limit_, order(1000, serial), 500));
  EXPECT_TRUE(CheckOrder(uplinkSignee, limit_, order(500, serial), 500));
  EXPECT_FALSE(CheckOrder(uplinkSignee, limit_, order(1001, serial), 0));
  EXPECT_FALSE(CheckOrder(uplinkSignee, limit_, order(400, serial), 500));
  EXPECT_FALSE(CheckOrder(uplinkSignee, limit_, order(500, std::string(16, '\x01')), 0));
  // 600 is within the limit and above the earlier amount, so only the signature made over 500 can
  // be the reason for refusal.
  auto bad = order(500, serial);
  bad.set_amount(600);
  EXPECT_FALSE(CheckOrder(uplinkSignee, limit_, bad, 0));
  // Signed by somebody else.
  ::orders::Order2 o;
  o.set_serial_number(serial);
  o.set_amount(10);
  EXPECT_FALSE(CheckOrder(uplinkSignee, limit_, *signing::SignOrder(SignerOf(node_), o), 0));
}

}  // namespace
}  // namespace nyrda::testnet
