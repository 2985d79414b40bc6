// The byte vectors of the protocol: what every record encodes to, and what
// decodes from given bytes.
#include <string>

#include <gtest/gtest.h>

#include "pkg/pb/bandwidth.pb.h"
#include "pkg/pb/certificate.pb.h"
#include "pkg/pb/codec.h"
#include "pkg/pb/datarepair.pb.h"
#include "pkg/pb/enums.h"
#include "pkg/pb/ids.h"
#include "pkg/pb/inspector.pb.h"
#include "pkg/pb/meta.pb.h"
#include "pkg/pb/metainfo.pb.h"
#include "pkg/pb/names.h"
#include "pkg/pb/node.pb.h"
#include "pkg/pb/orders.pb.h"
#include "pkg/pb/overlay.pb.h"
#include "pkg/pb/piecestore.pb.h"
#include "pkg/pb/piecestore2.pb.h"
#include "pkg/pb/pointerdb.pb.h"
#include "pkg/pb/streams.pb.h"
#include "pkg/pb/test_util.h"

namespace nyrda::pb {
namespace {

using testutil::Bytes;
using testutil::Enc;
using testutil::Hex;
using testutil::Zeros;

// Gives n consecutive byte values beginning at start, so a shifted, truncated or swapped field
// shows up in a comparison, which a run of zeros would hide.
std::string Pattern(size_t n, int start) {
  std::string s;
  for (size_t i = 0; i < n; i++) s.push_back(static_cast<char>(start + i));
  return s;
}

// Identifier fields are written even when unset, as zeros of their full length, unlike ordinary
// proto3 fields, which are left out at their default.
TEST(Vectors, ZeroRecordsWriteTheirIdentifiers) {
  // The key byte is the field number times 8 plus the wire type: 0x0A is field 1,
  // length-delimited. The next byte is the length, here 16.
  EXPECT_EQ(Hex(Enc(orders::Order2())), Hex(Bytes({0x0A, 0x10}) + Zeros(16)));
  EXPECT_EQ(Enc(orders::Order2()).size(), 18u);
  EXPECT_EQ(Hex(Enc(orders::PieceHash())), Hex(Bytes({0x0A, 0x20}) + Zeros(32)));
  EXPECT_EQ(Hex(Enc(node::Node())), Hex(Bytes({0x0A, 0x20}) + Zeros(32)));

  std::string limit = Bytes({0x0A, 0x10}) + Zeros(16);
  // Fields 2 to 5 are 32-byte identifiers, so the total is 18 + 4 * 34 = 154 bytes. Later tests
  // use 154 as the size of an otherwise empty limit.
  for (int tag : {0x12, 0x1A, 0x22, 0x2A}) limit += Bytes({tag, 0x20}) + Zeros(32);
  EXPECT_EQ(limit.size(), 154u);
  EXPECT_EQ(Hex(Enc(orders::OrderLimit2())), Hex(limit));

  // Encoding leaves the caller's record as it was.
  orders::OrderLimit2 l;
  (void)Enc(l);
  // The zero identifiers in the output must not appear as set fields in the record that was passed
  // in.
  EXPECT_FALSE(l.has_serial_number());
}

TEST(Vectors, OrderAndPieceHash) {
  std::string serial = Pattern(16, 1);
  orders::Order2 o;
  o.set_serial_number(serial);
  o.set_amount(1024);
  // 1024 has its low seven bits clear, giving 0x80 with the continuation bit, and 1024 >> 7 = 8
  // gives the second varint byte.
  EXPECT_EQ(Hex(Enc(o)), Hex(Bytes({0x0A, 0x10}) + serial + Bytes({0x10, 0x80, 0x08})));
  EXPECT_EQ(Enc(o).size(), 21u);

  std::string id = Pattern(32, 0x40), hash = Pattern(32, 0x80);
  orders::PieceHash h;
  h.set_piece_id(id);
  h.set_hash(hash);
  EXPECT_EQ(Hex(Enc(h)), Hex(Bytes({0x0A, 0x20}) + id + Bytes({0x12, 0x20}) + hash));
  EXPECT_EQ(Enc(h).size(), 68u);

  orders::OrderLimit2 l;
  // Setting a plain field to its zero value adds no bytes, so the size equals that of an untouched
  // limit.
  l.set_action(orders::PieceAction_INVALID);
  l.set_limit(0);
  EXPECT_EQ(Enc(l).size(), 154u);
}

TEST(Vectors, DecodingEmptyGivesZeroIdentifiers) {
  orders::OrderLimit2 l;
  // A value set beforehand shows that Unmarshal replaces the record's content and does not merge
  // into it.
  l.set_limit(5);
  ASSERT_TRUE(Unmarshal("", &l));
  EXPECT_EQ(l.limit(), 0);
  // Identifiers missing from the input read as zero through the To functions. A field that is
  // present with length 0 is different: the "node 0" case below expects it to fail.
  auto sn = ToSerialNumber(l.serial_number());
  ASSERT_TRUE(sn);
  EXPECT_TRUE(sn->IsZero());
  auto sat = ToNodeID(l.satellite_id());
  ASSERT_TRUE(sat);
  EXPECT_TRUE(sat->IsZero());
}

// One malformed input and its expected error. The prototype points to a default instance, which
// protobuf owns, and serves only to create an empty message of the right type.
struct BadId {
  std::string name;
  const Message* prototype;
  // The whole key byte, not the field number: 0x22 stands for field 4 with wire type 2.
  int tag;
  // Written as a single length byte, so it must stay below 128; a larger value would need a longer
  // varint.
  size_t length;
  std::string want;
};

// Identifiers that are too long must fail as well as those that are too short, and the check has
// to reach singular and repeated fields in several packages.
TEST(Vectors, WrongIdentifierLengthFailsDecoding) {
  const std::vector<BadId> cases = {
      {"node 31", &node::Node::default_instance(), 0x0A, 31,
       "node ID error: not enough bytes to make a node id; have 31, need 32"},
      {"node 0", &node::Node::default_instance(), 0x0A, 0,
       "node ID error: not enough bytes to make a node id; have 0, need 32"},
      {"node 33", &node::Node::default_instance(), 0x0A, 33,
       "node ID error: not enough bytes to make a node id; have 33, need 32"},
      {"piece hash", &orders::PieceHash::default_instance(), 0x0A, 31,
       "piece ID error: not enough bytes to make a piece ID; have 31, need 32"},
      {"order serial", &orders::Order2::default_instance(), 0x0A, 32,
       "serial number error: not enough bytes to make a serial number; have 32, need 16"},
      {"limit storage node", &orders::OrderLimit2::default_instance(), 0x22, 5,
       "node ID error: not enough bytes to make a node id; have 5, need 32"},
      {"root piece", &metainfo::SegmentWriteResponse::default_instance(), 0x12, 1,
       "piece ID error: not enough bytes to make a piece ID; have 1, need 32"},
      {"stats", &inspector::GetStatsRequest::default_instance(), 0x0A, 31,
       "node ID error: not enough bytes to make a node id; have 31, need 32"},
      {"find near start", &inspector::FindNearRequest::default_instance(), 0x12, 16,
       "node ID error: not enough bytes to make a node id; have 16, need 32"},
      {"bucket ids", &inspector::GetBucketsResponse::default_instance(), 0x12, 31,
       "node ID error: not enough bytes to make a node id; have 31, need 32"},
      {"renter", &piecestoreroutes::RenterBandwidthAllocation::default_instance(), 0x1A, 2,
       "node ID error: not enough bytes to make a node id; have 2, need 32"},
  };
  for (const auto& c : cases) {
    // New() on the prototype creates a message of its dynamic type, so one loop serves every
    // record type; the caller owns the result.
    std::unique_ptr<Message> m(c.prototype->New());
    // The bytes are well-formed protobuf, for example 0x0A 0x1F and 31 zeros, so only the
    // identifier length can make decoding fail.
    std::string data = Bytes({c.tag, static_cast<int>(c.length)}) + Zeros(c.length);
    auto st = Unmarshal(data, m.get());
    ASSERT_FALSE(st) << c.name;
    EXPECT_EQ(st.error().Text(), c.want) << c.name;
  }

  // Inside a sub-record and inside a repeated element.
  metainfo::SegmentWriteResponse resp;
  auto* limit = resp.add_addressed_limits()->mutable_limit();
  limit->set_piece_id(Zeros(31));
  // This half goes through encoding: Marshal has to descend through the repeated element into its
  // limit to find the 31-byte piece id.
  auto st = Marshal(resp);
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().Has(ErrPieceID));

  // A wire-type mismatch is not an error: the bytes go with the unknown
  // fields and the identifier stays zero.
  node::Node n;
  // 0x08 is field 1 as a varint, whereas the id in field 1 is length-delimited.
  ASSERT_TRUE(Unmarshal(Bytes({0x08, 0x05}), &n));
  EXPECT_FALSE(n.has_id());
  // Known fields are written first, then the unknown bytes, so the zero id comes ahead of the 0x08
  // 0x05 that was read.
  EXPECT_EQ(Hex(Enc(n)), Hex(Bytes({0x0A, 0x20}) + Zeros(32) + Bytes({0x08, 0x05})));
}

TEST(Vectors, NegativeIndexAndFixed32) {
  metainfo::SegmentWriteRequest req;
  req.set_bucket("b");
  // A negative varint is sign-extended to 64 bits, so -1 takes ten bytes after its key 0x18: nine
  // 0xFF and a final 0x01.
  req.set_segment(-1);
  req.mutable_redundancy()->set_min_req(1);
  req.set_max_encrypted_segment_size(2);
  EXPECT_EQ(Hex(Enc(req)),
            Hex(Bytes({0x0A, 0x01, 'b',  0x18, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF,
                       0xFF, 0xFF, 0xFF, 0x01, 0x22, 0x02, 0x10, 0x01, 0x28, 0x02})));

  metainfo::ListSegmentsRequest list;
  list.set_meta_flags(0xFFFFFFFFu);
  // 0x3D is field 7 with wire type 5, a fixed four-byte value. A varint of the same number would
  // take five bytes.
  EXPECT_EQ(Hex(Enc(list)), Hex(Bytes({0x3D, 0xFF, 0xFF, 0xFF, 0xFF})));

  metainfo::SegmentWriteResponse wr;
  // The empty repeated field writes nothing; only the 32-byte identifier in field 2 remains.
  EXPECT_EQ(Hex(Enc(wr)), Hex(Bytes({0x12, 0x20}) + Zeros(32)));
}

TEST(Vectors, Timestamps) {
  orders::OrderLimit2 l;
  // Calling the mutable accessor is enough to make the sub-record present, even though both of its
  // fields stay 0.
  l.mutable_order_expiration();  // seconds and nanos 0
  std::string enc = Enc(l);
  EXPECT_EQ(enc.size(), 156u);
  // A present but empty sub-record costs two bytes after the 154 of the bare limit: 0x4A for field
  // 9 and a length of 0.
  EXPECT_EQ(Hex(enc.substr(154)), Hex(Bytes({0x4A, 0x00})));
  l.clear_order_expiration();
  EXPECT_EQ(Enc(l).size(), 154u);
}

TEST(Vectors, SegmentInfoResponseField2) {
  metainfo::SegmentInfoResponse r;
  r.mutable_pointer()->set_segment_size(1);
  // The pointer sits in field 2 (0x12) and holds two bytes, field 5 with value 1.
  EXPECT_EQ(Hex(Enc(r)), Hex(Bytes({0x12, 0x02, 0x28, 0x01})));

  metainfo::SegmentInfoResponse d;
  // The same payload under field 1 must not be taken for the pointer.
  ASSERT_TRUE(Unmarshal(Bytes({0x0A, 0x02, 0x28, 0x01}), &d));
  EXPECT_FALSE(d.has_pointer());
  EXPECT_EQ(Hex(Enc(d)), Hex(Bytes({0x0A, 0x02, 0x28, 0x01})));  // kept as unknown
}

TEST(Vectors, Maps) {
  objects::SerializableMeta m;
  (*m.mutable_user_defined())["k"] = "";
  // A map entry is a sub-record with the key in field 1 and the value in field 2. The empty value
  // is still written as 0x12 0x00, which makes the entry five bytes long.
  EXPECT_EQ(Hex(Enc(m)), Hex(Bytes({0x12, 0x05, 0x0A, 0x01, 'k', 0x12, 0x00})));

  objects::SerializableMeta empty;
  EXPECT_EQ(Enc(empty), "");
  ASSERT_TRUE(Unmarshal("", &empty));
  EXPECT_EQ(empty.content_type(), "");
  EXPECT_TRUE(empty.user_defined().empty());

  objects::SerializableMeta several;
  several.set_content_type("text/plain");
  // Protobuf does not fix the order in which map entries are written, so this part compares the
  // decoded maps by key and not the encoded bytes.
  for (int i = 0; i < 20; i++) {
    (*several.mutable_user_defined())["key" + std::to_string(i)] = "value" + std::to_string(i);
  }
  objects::SerializableMeta back;
  ASSERT_TRUE(Unmarshal(Enc(several), &back));
  EXPECT_EQ(back.content_type(), "text/plain");
  // Together with the lookups below, equal sizes prove the maps equal; the lookups alone would
  // miss extra entries.
  ASSERT_EQ(back.user_defined().size(), 20u);
  for (const auto& [k, v] : several.user_defined()) EXPECT_EQ(back.user_defined().at(k), v);

  // A key met twice keeps the later value.
  objects::SerializableMeta dup;
  std::string e1 = Bytes({0x12, 0x06, 0x0A, 0x01, 'k', 0x12, 0x01, '1'});
  std::string e2 = Bytes({0x12, 0x06, 0x0A, 0x01, 'k', 0x12, 0x01, '2'});
  // Two encodings joined end to end are themselves a valid encoding, which puts the same key into
  // one input twice.
  ASSERT_TRUE(Unmarshal(e1 + e2, &dup));
  EXPECT_EQ(dup.user_defined().at("k"), "2");
}

TEST(Vectors, Pointers) {
  pointerdb::Pointer inline_ptr;
  inline_ptr.set_type(pointerdb::Pointer_INLINE);
  inline_ptr.set_inline_segment("DDDDD");
  inline_ptr.set_segment_size(5);
  // INLINE is the zero value of the type, so no type field appears and the output starts at field
  // 3.
  EXPECT_EQ(Hex(Enc(inline_ptr)), Hex(Bytes({0x1A, 0x05, 'D', 'D', 'D', 'D', 'D', 0x28, 0x05})));

  pointerdb::Pointer remote;
  remote.set_type(pointerdb::Pointer_REMOTE);
  auto* rs = remote.mutable_remote()->mutable_redundancy();
  rs->set_type(pointerdb::RedundancyScheme_RS);
  rs->set_min_req(2);
  std::string enc = Enc(remote);
  EXPECT_EQ(Hex(enc.substr(0, 2)), Hex(Bytes({0x08, 0x01})));
  // remote: 0x22 len, redundancy 0x0A 0x02 0x10 0x02, root piece 0x12 0x20 ...
  EXPECT_EQ(Hex(enc.substr(2, 6)), Hex(Bytes({0x22, 0x26, 0x0A, 0x02, 0x10, 0x02})));

  pointerdb::RemotePiece piece;
  EXPECT_EQ(Hex(Enc(piece)), Hex(Bytes({0x12, 0x20}) + Zeros(32)));

  // Unknown field 2 survives.
  pointerdb::Pointer unknown;
  std::string with2 = Bytes({0x10, 0x07, 0x28, 0x01});
  ASSERT_TRUE(Unmarshal(with2, &unknown));
  EXPECT_EQ(unknown.segment_size(), 1);
  // Re-encoding does not keep the input order: field 2 came first in the input but follows the
  // known field 5 in the output.
  EXPECT_EQ(Hex(Enc(unknown)), Hex(Bytes({0x28, 0x01, 0x10, 0x07})));

  // An unknown type number stays a number.
  pointerdb::Pointer t2;
  ASSERT_TRUE(Unmarshal(Bytes({0x08, 0x02}), &t2));
  // Proto3 enums are open, so a number without a name is stored in the field itself and not among
  // the unknown fields. It must survive both text output and re-encoding.
  EXPECT_EQ(static_cast<int>(t2.type()), 2);
  EXPECT_EQ(EnumString(t2.type()), "2");
  EXPECT_EQ(String(t2), "type: 2");
  EXPECT_EQ(Hex(Enc(t2)), Hex(Bytes({0x08, 0x02})));
}

TEST(Vectors, Streams) {
  streams::StreamInfo info;
  info.set_number_of_segments(1);
  info.set_segments_size(64 << 20);
  info.set_last_segment_size(10);
  // 64 << 20 is 2^26. Three groups of seven zero bits give 0x80 three times, and the remaining 2^5
  // gives 0x20.
  EXPECT_EQ(Hex(Enc(info)), Hex(Bytes({0x08, 0x01, 0x10, 0x80, 0x80, 0x80, 0x20, 0x18, 0x0A})));

  streams::StreamMeta meta;
  meta.set_encrypted_stream_info("x");
  meta.set_encryption_type(0);
  meta.set_encryption_block_size(16);
  // The encryption type of 0 leaves no bytes between the stream info and the block size.
  EXPECT_EQ(Hex(Enc(meta)), Hex(Bytes({0x0A, 0x01, 'x', 0x18, 0x10})));
}

TEST(Vectors, Nodes) {
  std::string id = Pattern(32, 7);
  node::Node n;
  n.set_id(id);
  n.mutable_address()->set_transport(node::NodeTransport_TCP_TLS_GRPC);
  n.mutable_address()->set_address("a:1");
  std::string enc = Enc(n);
  // The TCP_TLS_GRPC transport is a zero value and is omitted, so the address record holds only
  // its five-byte text field. The total is 34 + 7 = 41 bytes.
  EXPECT_EQ(Hex(enc),
            Hex(Bytes({0x0A, 0x20}) + id + Bytes({0x12, 0x05, 0x12, 0x03, 'a', ':', '1'})));
  EXPECT_EQ(enc.size(), 41u);

  // A reserved field number is read and kept as unknown.
  node::Node r;
  std::string with5 = Bytes({0x0A, 0x20}) + id + Bytes({0x28, 0x03});
  ASSERT_TRUE(Unmarshal(with5, &r));
  // The bytes match the input exactly only because the unknown field 5 already stood after the
  // known ones.
  EXPECT_EQ(Hex(Enc(r)), Hex(with5));

  EXPECT_EQ(EnumString(node::NodeType_BOOTSTRAP), "BOOTSTRAP");
  EXPECT_EQ(EnumString(static_cast<node::NodeType>(5)), "5");
}

TEST(Vectors, PiecestoreMessages) {
  piecestore::PieceUploadRequest first;
  first.mutable_limit()->set_limit(1);
  std::string limit = Enc(first.limit());
  // The bare 154 bytes plus two for the limit value. Lengths from 128 up need two varint bytes:
  // 156 is 0x9C 0x01, since 28 + 1 * 128 = 156.
  ASSERT_EQ(limit.size(), 156u);  // a two-byte length varint
  EXPECT_EQ(Hex(Enc(first)), Hex(Bytes({0x0A, 0x9C, 0x01}) + limit));

  piecestore::PieceUploadRequest chunk;
  chunk.mutable_chunk()->set_data("abc");
  EXPECT_EQ(Hex(Enc(chunk)), Hex(Bytes({0x1A, 0x05, 0x12, 0x03, 'a', 'b', 'c'})));
  chunk.mutable_chunk()->set_offset(8);
  // Fields are written by number, not in the order they were set, so the offset in field 1 goes
  // ahead of the data and the length grows from 5 to 7.
  EXPECT_EQ(Hex(Enc(chunk)), Hex(Bytes({0x1A, 0x07, 0x08, 0x08, 0x12, 0x03, 'a', 'b', 'c'})));

  EXPECT_EQ(Enc(piecestore::PieceDeleteResponse()), "");
  piecestore::PieceDeleteResponse del;
  EXPECT_TRUE(Unmarshal("", &del));

  piecestore::PieceDownloadRequest dl;
  dl.mutable_chunk()->set_offset(0);
  dl.mutable_chunk()->set_chunk_size(300);
  // The offset of 0 is omitted, and 300 = 2 * 128 + 44 becomes 0xAC 0x02.
  EXPECT_EQ(Hex(Enc(dl)), Hex(Bytes({0x1A, 0x03, 0x10, 0xAC, 0x02})));
}

TEST(Vectors, Inspector) {
  EXPECT_EQ(Hex(Enc(inspector::GetStatsRequest())), Hex(Bytes({0x0A, 0x20}) + Zeros(32)));

  inspector::GetBucketsResponse b;
  // A repeated identifier field has no zero filler: an empty list writes nothing, in contrast to
  // the single identifier above.
  EXPECT_EQ(Enc(b), "");
  std::string ids[3] = {Pattern(32, 1), Pattern(32, 2), Pattern(32, 3)};
  for (const auto& id : ids) b.add_ids(id);
  std::string want;
  // Each element carries its own key and length, and the order of insertion is kept.
  for (const auto& id : ids) want += Bytes({0x12, 0x20}) + id;
  EXPECT_EQ(Hex(Enc(b)), Hex(want));

  const auto& seg = inspector::IrreparableSegment::default_instance();
  EXPECT_FALSE(seg.has_segment_detail());
  EXPECT_EQ(seg.lost_pieces(), 0);

  inspector::FindNearResponse near;
  // Field 1 arrives as an empty sub-record. It counts as present, so encoding writes the two bytes
  // again, while the node list stays empty.
  ASSERT_TRUE(Unmarshal(Bytes({0x0A, 0x00}), &near));
  EXPECT_EQ(near.nodes_size(), 0);
  EXPECT_EQ(Hex(Enc(near)), Hex(Bytes({0x0A, 0x00})));
}

TEST(Vectors, Overlay) {
  overlay::Restriction r;
  r.set_operator_(overlay::Restriction_LT);
  r.set_operand(overlay::Restriction_FREE_BANDWIDTH);
  // LT and FREE_BANDWIDTH are both zero values, so this restriction cannot be told from an unset
  // one on the wire.
  EXPECT_EQ(Enc(r), "");
  overlay::Restriction back;
  ASSERT_TRUE(Unmarshal("", &back));
  EXPECT_EQ(back.operator_(), overlay::Restriction_LT);
  EXPECT_EQ(back.value(), 0);

  overlay::InfoResponse info;
  EXPECT_EQ(Enc(info), "");
  info.set_type(node::NodeType_STORAGE);
  EXPECT_EQ(Hex(Enc(info)), Hex(Bytes({0x10, 0x02})));

  overlay::Restriction seven;
  ASSERT_TRUE(Unmarshal(Bytes({0x08, 0x07}), &seven));
  EXPECT_EQ(static_cast<int>(seven.operator_()), 7);
  EXPECT_EQ(EnumString(seven.operator_()), "7");
  // The accessor ends in an underscore because operator is a C++ keyword; the text form uses the
  // plain field name.
  EXPECT_EQ(String(seven), "operator: 7");

  EXPECT_FALSE(overlay::QueryRequest::default_instance().has_sender());
  EXPECT_EQ(overlay::QueryRequest::default_instance().limit(), 0);
}

TEST(Vectors, BandwidthAllocations) {
  std::string payer = Bytes({0x0A, 0x20}) + Zeros(32) + Bytes({0x12, 0x20}) + Zeros(32);
  EXPECT_EQ(Hex(Enc(piecestoreroutes::PayerBandwidthAllocation())), Hex(payer));
  EXPECT_EQ(payer.size(), 68u);

  // The payer record is written although it was never set, with its zero identifiers inside: 0x44
  // is its 68 bytes, and 2 + 68 + 34 makes 104.
  std::string renter = Bytes({0x0A, 0x44}) + payer + Bytes({0x1A, 0x20}) + Zeros(32);
  EXPECT_EQ(Hex(Enc(piecestoreroutes::RenterBandwidthAllocation())), Hex(renter));
  EXPECT_EQ(renter.size(), 104u);

  bandwidth::AgreementsSummary s;
  EXPECT_EQ(Enc(s), "");
  ASSERT_TRUE(Unmarshal("", &s));
  // An empty input decodes to the enum's zero value, which here is FAIL, so a missing status never
  // reads as success.
  EXPECT_EQ(s.status(), bandwidth::AgreementsSummary_FAIL);
  EXPECT_EQ(EnumString(bandwidth::AgreementsSummary_REJECTED), "REJECTED");
  EXPECT_EQ(EnumString(static_cast<bandwidth::AgreementsSummary_Status>(9)), "9");

  const auto& absent = piecestoreroutes::RenterBandwidthAllocation::default_instance();
  // Reading through an unset sub-record yields its default instance, so no presence check is
  // needed before the nested getters.
  EXPECT_EQ(absent.payer_allocation().max_size(), 0);
  EXPECT_EQ(absent.payer_allocation().certs_size(), 0);
}

TEST(Vectors, RepairAndCertificates) {
  repair::InjuredSegment seg;
  seg.set_path("a");
  seg.add_lost_pieces(3);
  seg.add_lost_pieces(300);
  // Repeated numbers are packed into one field: 0x12, a length of 3, then 3 as one byte and 300 as
  // 0xAC 0x02.
  EXPECT_EQ(Hex(Enc(seg)), Hex(Bytes({0x0a, 0x01, 0x61, 0x12, 0x03, 0x03, 0xac, 0x02})));

  repair::InjuredSegment unpacked;
  // The unpacked form, one key 0x10 per element, has to be accepted as well, although encoding
  // writes the packed form.
  ASSERT_TRUE(Unmarshal(Bytes({0x10, 0x03, 0x10, 0x05}), &unpacked));
  ASSERT_EQ(unpacked.lost_pieces_size(), 2);
  EXPECT_EQ(unpacked.lost_pieces(0), 3);
  EXPECT_EQ(unpacked.lost_pieces(1), 5);

  EXPECT_EQ(Enc(repair::InjuredSegment()), "");
  EXPECT_EQ(repair::InjuredSegment::default_instance().lost_pieces_size(), 0);

  node::SigningRequest req;
  EXPECT_EQ(Enc(req), "");
  req.set_auth_token("t");
  EXPECT_EQ(Hex(Enc(req)), Hex(Bytes({0x0A, 0x01, 't'})));
}

TEST(Vectors, EnumText) {
  EXPECT_EQ(EnumString(orders::PieceAction_DELETE), "DELETE");
  EXPECT_EQ(EnumString(static_cast<orders::PieceAction>(7)), "7");
  // Numbers without a name print as decimal digits, and the negative case below keeps its sign.
  EXPECT_EQ(EnumString(static_cast<orders::PieceAction>(9)), "9");
  EXPECT_EQ(EnumString(orders::SettlementResponse_ACCEPTED), "ACCEPTED");
  EXPECT_EQ(EnumString(piecestoreroutes::BandwidthAction_PUT), "PUT");
  EXPECT_EQ(EnumString(overlay::Restriction_FREE_DISK), "FREE_DISK");
  EXPECT_EQ(EnumString(pointerdb::RedundancyScheme_RS), "RS");
  EXPECT_EQ(EnumString(static_cast<orders::PieceAction>(-1)), "-1");
  EXPECT_EQ(EnumValue(orders::PieceAction_descriptor(), "GET_AUDIT"), 3);
  // An unknown name gives nullopt, which stays distinct from the valid number 0.
  EXPECT_EQ(EnumValue(orders::PieceAction_descriptor(), "NOPE"), std::nullopt);
}

}  // namespace
}  // namespace nyrda::pb
