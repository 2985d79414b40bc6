/*
 * Tests the datagram format from both ends: encoded reports are decoded and compared, damaged or
 * random input is fed to the decoder, and one report travels over a real UDP socket. The
 * half-float conversions are checked on their own with values at the edges of the format.
 */
#include "platform/telemetry/packet.h"

#include <chrono>
#include <cmath>
#include <random>

#include <gtest/gtest.h>

#include "testing/support/loopback.h"

namespace nyrda::telemetry::packet {
namespace {

// Multiples of 1.5 this small are exact even in 16 bits (29 gives 43.5), so one equality check
// serves for the three widths.
std::vector<monitor::Value> SomeValues(int n) {
  std::vector<monitor::Value> v;
  for (int i = 0; i < n; i++) v.push_back({"pkg/a", "Func" + std::to_string(i), "calls", i * 1.5});
  return v;
}

TEST(Packet, RoundTripAndSplit) {
  for (int width : {0, 1, 2}) {
    Options o{"gateway-dev", "aa:bb", "", 200, nullptr, width};
    auto packets = Encode(o, 1234, SomeValues(30));
    ASSERT_TRUE(packets);
    ASSERT_GT(packets->size(), 1u);
    size_t total = 0;
    for (size_t i = 0; i < packets->size(); i++) {
      EXPECT_LE((*packets)[i].size(), 200u);
      auto d = Decode((*packets)[i]);
      ASSERT_TRUE(d);
      EXPECT_EQ(d->application, "gateway-dev");
      EXPECT_EQ(d->instance, "aa:bb");
      EXPECT_EQ(d->sent_at_ms, 1234u);
      EXPECT_EQ(d->index, i);
      EXPECT_EQ(d->float_encoding, width);
      for (const auto& e : d->entries) {
        // Skips "Func" to get the number the value was made from.
        int idx = std::stoi(e.name.substr(4));
        EXPECT_DOUBLE_EQ(e.value, idx * 1.5);
        total++;
      }
    }
    EXPECT_EQ(total, 30u);
  }
}

TEST(Packet, Errors) {
  // The header takes 11 bytes here: 4 for the magic, 2 for each text and 1 each for time, index
  // and width.
  Options o{"a", "b", "", 10, nullptr, 1};
  EXPECT_FALSE(Encode(o, 0, {}));  // header does not fit
  o.packet_size = 40;
  auto p = Encode(o, 0, {{std::string(100, 's'), "n", "f", 1}});
  ASSERT_TRUE(p);
  ASSERT_EQ(p->size(), 1u);
  EXPECT_TRUE(Decode((*p)[0])->entries.empty());  // too large for any datagram
  o.float_encoding = 7;
  EXPECT_FALSE(Encode(o, 0, {}));
  EXPECT_FALSE(Decode("XXXX"));
  // The application text claims five bytes but only two follow.
  EXPECT_FALSE(
      Decode(std::string("NYT1\x05"
                         "ab",
                         7)));
  auto good = Encode(Options{"a", "b", "", 100, nullptr, 1}, 0, SomeValues(1));
  // Leaves three bytes of a four-byte value.
  std::string trunc = (*good)[0].substr(0, (*good)[0].size() - 1);
  EXPECT_FALSE(Decode(trunc));
}

// Datagrams arrive from anyone: random and mutated ones decode or fail,
// never read out of bounds, and what decodes encodes no larger than it came.
TEST(Packet, DecodeRandomInput) {
  // A fixed seed gives the same inputs on each run, so a failure can be repeated.
  std::mt19937 rng(2105);
  auto good = Encode(Options{"app", "id", "", 300, nullptr, 1}, 99, SomeValues(20));
  ASSERT_TRUE(good);
  for (int i = 0; i < 20000; i++) {
    std::string d;
    if (i % 2) {
      // Odd rounds damage one to four bytes of a real packet, and some are also cut short.
      d = (*good)[rng() % good->size()];
      for (int k = 0, n = 1 + static_cast<int>(rng() % 4); k < n; k++)
        d[rng() % d.size()] = static_cast<char>(rng());
      if (rng() % 4 == 0) d.resize(rng() % (d.size() + 1));
    } else {
      d = "NYT1";
      d.resize(4 + rng() % 40);
      // About three in four bytes are below 8, so that many lengths are small enough for the
      // decoder to get past the first fields.
      for (size_t k = 4; k < d.size(); k++) d[k] = static_cast<char>(rng() % 4 ? rng() % 8 : rng());
    }
    auto got = Decode(d);
    if (!got) continue;
    size_t bytes = 0;
    for (const auto& e : got->entries) bytes += e.scope.size() + e.name.size() + e.field.size();
    EXPECT_LE(bytes + got->application.size() + got->instance.size(), d.size());
  }
}

TEST(Packet, Half) {
  // These are exact in binary16, including its largest finite value, 65504, and its smallest
  // normal one, 2^-14.
  for (float f : {0.0f, 1.0f, -2.5f, 65504.0f, 0.000061035156f, 3.140625f})
    EXPECT_FLOAT_EQ(HalfToFloat(FloatToHalf(f)), f) << f;
  EXPECT_TRUE(std::isinf(HalfToFloat(FloatToHalf(1e6f))));
  EXPECT_TRUE(std::isnan(HalfToFloat(FloatToHalf(NAN))));
}

TEST(Packet, SendsUDP) {
  testsupport::UdpSink sink;
  ASSERT_TRUE(sink.Ok());
  monitor::Registry reg;
  reg.Package("pkg/x").CounterNamed("hits").Inc(5);
  Options o{"app", "id", sink.Address(), 1000, &reg, 1};
  ASSERT_TRUE(Send(Context::Background(), o));
  auto datagram = sink.Receive(std::chrono::seconds(10));
  ASSERT_TRUE(datagram);
  auto d = Decode(*datagram);
  ASSERT_TRUE(d);
  ASSERT_EQ(d->entries.size(), 1u);
  EXPECT_EQ(d->entries[0].name, "hits");
  EXPECT_EQ(d->entries[0].value, 5);
  // Without a colon there is no port, so Send fails before any lookup.
  o.address = "nohost";
  EXPECT_FALSE(Send(Context::Background(), o));
}

}  // namespace
}  // namespace nyrda::telemetry::packet
