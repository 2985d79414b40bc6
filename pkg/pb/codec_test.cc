// The codec's own rules: UTF-8, timestamp ranges, unknown fields of signed
// records, completion, malformed input, text form.
#include "pkg/pb/codec.h"

#include <random>
#include <string>

#include <gtest/gtest.h>

#include "pkg/pb/ids.h"
#include "pkg/pb/meta.pb.h"
#include "pkg/pb/metainfo.pb.h"
#include "pkg/pb/node.pb.h"
#include "pkg/pb/orders.pb.h"
#include "pkg/pb/piecestore.pb.h"
#include "pkg/pb/pointerdb.pb.h"
#include "pkg/pb/test_util.h"
#include "pkg/pb/timestamp.h"
#include "testing/support/status_matchers.h"

namespace nyrda::pb {
namespace {

using testutil::Bytes;
using testutil::Enc;
using testutil::Hex;
using testutil::Zeros;

// Overlong forms are refused although their bits decode: C0 AF and E0 80 AF both spell U+002F,
// whose only permitted form is the single byte 2F. ED A0 80 would be U+D800, and F4 90 80 80 would
// be U+110000, one past the last code point.
TEST(UTF8, Validator) {
  struct Case {
    std::string text;
    bool valid;
  };
  const Case cases[] = {
      {"", true},
      {"plain", true},
      {"\xC3\xA9", true},          // é
      {"\xE2\x82\xAC", true},      // €
      {"\xF0\x9F\x98\x80", true},  // emoji
      {"\xFF", false},
      {"\xC3", false},              // truncated
      {"\xC0\xAF", false},          // overlong
      {"\xE0\x80\xAF", false},      // overlong
      {"\xED\xA0\x80", false},      // surrogate
      {"\xF4\x90\x80\x80", false},  // beyond U+10FFFF
      {"a\x80"
       "b",
       false},  // lone continuation
  };
  for (const auto& c : cases) EXPECT_EQ(ValidUTF8(c.text), c.valid) << Hex(c.text);
}

TEST(UTF8, EncodingFailsOnInvalidText) {
  objects::SerializableMeta m;
  m.set_content_type("\xFF");
  auto r = Marshal(m);
  // ASSERT rather than EXPECT, because error() may be read only from a failed result.
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Has(ErrProto));
  EXPECT_EQ(r.error().Text(),
            "proto: field objects.SerializableMeta.content_type contains invalid UTF-8");

  // A map entry has two strings, and each is checked: first a bad key with a good value, then the
  // reverse.
  objects::SerializableMeta key;
  (*key.mutable_user_defined())["\xC3"] = "v";
  EXPECT_FALSE(Marshal(key));
  objects::SerializableMeta value;
  (*value.mutable_user_defined())["k"] = "\xED\xA0\x80";
  EXPECT_FALSE(Marshal(value));

  // Deep inside a record.
  metainfo::SegmentWriteResponse resp;
  resp.add_addressed_limits()->mutable_storage_node_address()->set_address("\xFF");
  auto deep = Marshal(resp);
  ASSERT_FALSE(deep);
  // The error names the innermost message type and its field, not the path from
  // SegmentWriteResponse down to it.
  EXPECT_EQ(deep.error().Text(), "proto: field node.NodeAddress.address contains invalid UTF-8");
}

TEST(UTF8, DecodingFailsOnInvalidText) {
  objects::SerializableMeta m;
  EXPECT_FALSE(Unmarshal(Bytes({0x0A, 0x01, 0xFF}), &m));
  // Field 2 (tag 12) holds a five-byte map entry: key 0A 01 FF, then an empty value 12 00. The
  // lengths are all consistent, so only the text of the key can make this fail.
  EXPECT_FALSE(Unmarshal(Bytes({0x12, 0x05, 0x0A, 0x01, 0xFF, 0x12, 0x00}), &m));
  ASSERT_TRUE(Unmarshal(Bytes({0x0A, 0x02, 0xC3, 0xA9}), &m));
  EXPECT_EQ(m.content_type(), "\xC3\xA9");
}

// Both ends of the seconds range are inclusive, and nanos run from 0 to 999999999. A negative
// nanos value is refused even when the seconds are in range.
TEST(Timestamps, RangeCheckedOnEncodeAndDecode) {
  struct Case {
    int64_t seconds;
    int32_t nanos;
    bool ok;
  };
  const Case cases[] = {
      {0, 0, true},
      {kMinTimestampSeconds, 0, true},
      {kMaxTimestampSeconds, 999999999, true},
      {kMinTimestampSeconds - 1, 0, false},
      {kMaxTimestampSeconds + 1, 0, false},
      {0, -1, false},
      {0, 1000000000, false},
  };
  for (const auto& c : cases) {
    orders::OrderLimit2 l;
    l.mutable_order_expiration()->set_seconds(c.seconds);
    l.mutable_order_expiration()->set_nanos(c.nanos);
    auto enc = Marshal(l);
    EXPECT_EQ(enc.has_value(), c.ok) << c.seconds << " " << c.nanos;

    // The same bytes, made without the check, on decoding.
    std::string raw = l.SerializeAsString();
    orders::OrderLimit2 back;
    auto st = Unmarshal(raw, &back);
    EXPECT_EQ(st.has_value(), c.ok) << c.seconds << " " << c.nanos;
    if (!c.ok) {
      EXPECT_TRUE(st.error().Has(ErrProto));
      // Only the field name and the "timestamp: " part are matched, which leaves the rest of the
      // wording free to change.
      EXPECT_NE(st.error().Text().find("orders.OrderLimit2.order_expiration"), std::string::npos);
      EXPECT_NE(st.error().Text().find("timestamp: "), std::string::npos);
    }
  }
  // Inside a repeated sub-record too.
  metainfo::SegmentCommitRequest req;
  req.add_original_limits()->mutable_piece_expiration()->set_seconds(kMaxTimestampSeconds + 1);
  EXPECT_FALSE(Marshal(req));
}

// The comparison is on bytes, not on fields: a signature made over an encoding no longer matches
// if a reader drops or alters fields it doesn't know. Tags 58 and 62 are 11 * 8 + 0 and 12 * 8 +
// 2, that is number and wire type.
TEST(SignedRecords, UnknownFieldsSurviveReencoding) {
  orders::OrderLimit2 l;
  l.set_serial_number(std::string(16, 's'));
  l.set_limit(100);
  l.set_satellite_signature("sig");
  std::string enc = Enc(l);
  // A newer satellite's extra field 11 (varint 5) and 12 (bytes "x").
  std::string with_unknown = enc + Bytes({0x58, 0x05, 0x62, 0x01, 'x'});

  orders::OrderLimit2 back;
  ASSERT_TRUE(Unmarshal(with_unknown, &back));
  EXPECT_EQ(Hex(Enc(back)), Hex(with_unknown));

  // Inside the order of a commit, the limit's bytes stay the same.
  metainfo::SegmentCommitRequest commit;
  *commit.add_original_limits() = back;
  metainfo::SegmentCommitRequest commit_back;
  ASSERT_TRUE(Unmarshal(Enc(commit), &commit_back));
  EXPECT_EQ(Hex(Enc(commit_back.original_limits(0))), Hex(with_unknown));
}

TEST(Completion, IdentifiersAndNotNullableMessages) {
  piecestoreroutes::RenterBandwidthAllocation r;
  EXPECT_TRUE(NeedsCompletion(r));
  // Completion creates the missing payer_allocation and then goes into it, so the identifiers of
  // the new sub-record are filled as well.
  Complete(&r);
  EXPECT_FALSE(NeedsCompletion(r));
  EXPECT_TRUE(r.has_payer_allocation());
  EXPECT_EQ(r.storage_node_id(), Zeros(32));
  EXPECT_EQ(r.payer_allocation().satellite_id(), Zeros(32));

  metainfo::SegmentCommitRequest c;
  EXPECT_FALSE(NeedsCompletion(c));  // nothing with identifiers present
  // The mutable_ calls create pointer, remote, one piece and its hash on the way. Their
  // identifiers are still unset, which turns the answer of NeedsCompletion from false to true.
  c.mutable_pointer()->mutable_remote()->add_remote_pieces()->mutable_hash();
  EXPECT_TRUE(NeedsCompletion(c));
  Complete(&c);
  const auto& piece = c.pointer().remote().remote_pieces(0);
  EXPECT_EQ(piece.node_id(), Zeros(32));
  EXPECT_EQ(piece.hash().piece_id(), Zeros(32));
  EXPECT_EQ(c.pointer().remote().root_piece_id(), Zeros(32));
  // An ordinary field that was never set stays empty; only identifiers get zero bytes.
  EXPECT_TRUE(c.bucket().empty());
}

TEST(Decoding, MalformedInputFails) {
  // In the second case the length says 5 but one byte follows. In the third the varint of field 2
  // runs on past ten bytes, the longest a 64-bit value can take.
  const std::string cases[] = {
      Bytes({0x0A}),              // a tag without its length
      Bytes({0x0A, 0x05, 0x01}),  // length beyond the end
      Bytes({0x10, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x01}),  // varint
      Bytes({0x00}),  // field number 0
  };
  for (const auto& c : cases) {
    orders::Order2 o;
    auto st = Unmarshal(c, &o);
    ASSERT_FALSE(st) << Hex(c);
    EXPECT_TRUE(st.error().Has(ErrProto));
  }
}

// Bytes from peers: any damage to an encoded record gives a record or an
// error, and a record that decodes always encodes again, to bytes that decode.
TEST(Decoding, DamagedRecordsNeverCrash) {
  // Three records of different shape serve as seeds: nested messages with identifiers, a signed
  // record with a timestamp, and text with a map.
  pointerdb::Pointer p;
  p.set_type(pointerdb::Pointer::REMOTE);
  p.set_segment_size(1 << 20);
  *p.mutable_creation_date() = TimestampProto(Time::Unix(1700000000)).value();
  auto* remote = p.mutable_remote();
  remote->mutable_redundancy()->set_total(4);
  remote->set_root_piece_id(Zeros(32));
  for (int i = 0; i < 3; i++) {
    auto* piece = remote->add_remote_pieces();
    piece->set_piece_num(i);
    // Each node gets a full 32-byte identifier (all 01, all 02, all 03), since any other nonzero
    // length would be refused when encoding.
    piece->set_node_id(std::string(32, static_cast<char>(i + 1)));
    piece->mutable_hash()->set_hash("h");
  }
  p.set_metadata("meta");
  orders::OrderLimit2 limit;
  limit.set_limit(-1);
  *limit.mutable_order_expiration() = TimestampProto(Time::Unix(1)).value();
  objects::SerializableMeta meta;
  meta.set_content_type("text/plain");
  (*meta.mutable_user_defined())["k"] = "v";
  const std::string encoded[] = {Enc(p), Enc(limit), Enc(meta)};

  // The fixed seed gives the same damage on each run, so a failing input comes back when the test
  // is repeated.
  std::mt19937 rng(5);
  for (int i = 0; i < 3000; i++) {
    std::string b = encoded[i % 3];
    // One to four bytes are overwritten, possibly with the value they had. About a quarter of the
    // inputs are then cut to a shorter length, which can be 0.
    int flips = 1 + static_cast<int>(rng() % 4);
    for (int f = 0; f < flips; f++) b[rng() % b.size()] = static_cast<char>(rng() & 0xFF);
    if (rng() % 4 == 0) b.resize(rng() % b.size());
    // The type follows the same i % 3 as the seed, so the bytes are decoded as the record they
    // came from.
    std::unique_ptr<Message> m;
    switch (i % 3) {
      case 0:
        m = std::make_unique<pointerdb::Pointer>();
        break;
      case 1:
        m = std::make_unique<orders::OrderLimit2>();
        break;
      default:
        m = std::make_unique<objects::SerializableMeta>();
        break;
    }
    // Refusal is a good outcome here. Only input that decodes goes on to the round trip, where
    // Marshal must accept whatever Unmarshal let through.
    if (!Unmarshal(b, m.get())) continue;
    auto again = Marshal(*m);
    ASSERT_OK(again) << Hex(b);
    // New() makes an empty record of the same concrete type as m, so one path serves all three.
    std::unique_ptr<Message> back(m->New());
    EXPECT_TRUE(Unmarshal(*again, back.get())) << Hex(b);
  }
}

TEST(Decoding, ClearsFirstAndMergesRepeatedOccurrences) {
  pointerdb::Pointer p;
  p.set_metadata("old");
  // segment_size 1 then 2; remote given twice: redundancy min_req, then total.
  std::string data = Bytes({0x28, 0x01, 0x28, 0x02, 0x22, 0x04, 0x0A, 0x02, 0x10, 0x03, 0x22, 0x04,
                            0x0A, 0x02, 0x18, 0x05});
  // Tag 28 is field 5 and tag 22 is field 4. For the scalar the later 2 replaces 1, while the two
  // remote messages are merged: the first carries 10 03 (min_req 3), the second 18 05 (total 5),
  // and both survive.
  ASSERT_TRUE(Unmarshal(data, &p));
  // The old metadata is gone although the input never mentions that field, so the record was
  // cleared before parsing.
  EXPECT_EQ(p.metadata(), "");
  EXPECT_EQ(p.segment_size(), 2);
  EXPECT_EQ(p.remote().redundancy().min_req(), 3);
  EXPECT_EQ(p.remote().redundancy().total(), 5);
}

TEST(Text, CompactForm) {
  node::Node n;
  n.mutable_address()->set_address("host:1");
  EXPECT_EQ(String(n), "address { address: \"host:1\" }");
  orders::PieceHash h;
  // Unprintable bytes come out as three-digit octal escapes and a newline as \n, which keeps the
  // text on one line.
  h.set_piece_id(std::string("\x01\x02", 2));
  h.set_hash("\n");
  EXPECT_EQ(String(h), "piece_id: \"\\001\\002\" hash: \"\\n\"");
}

TEST(Ids, Conversions) {
  NodeID id;
  // With 1 in the first byte and 0 in the last, a copy that reversed the bytes would not compare
  // equal.
  id.raw[0] = std::byte{1};
  id.raw[31] = std::byte{0};
  auto back = ToNodeID(IdBytes(id));
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, id);
  // Empty means absent and gives the zero identifier, whereas five bytes are a wrong length and
  // give the piece ID error class.
  EXPECT_TRUE(ToNodeID("")->IsZero());
  auto bad = ToPieceID(Zeros(5));
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().Has(ErrPieceID));
  EXPECT_EQ(IdBytes(SerialNumber{}).size(), 16u);
  EXPECT_EQ(IdKindFromName("SerialNumber"), IdKind::SerialNumber);
  EXPECT_EQ(IdKindFromName("Other"), IdKind::None);
}

}  // namespace
}  // namespace nyrda::pb
