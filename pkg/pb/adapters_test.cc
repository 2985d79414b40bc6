// The hand-written operations: bandwidth-allocation helpers, database
// column conversions, the invalid node type report and the library log hook.
#include <string>
#include <vector>

#include <grpc/support/log.h>
#include <gtest/gtest.h>

#include "pkg/pb/bandwidth_utils.h"
#include "pkg/pb/log_hook.h"
#include "pkg/pb/meta.pb.h"
#include "pkg/pb/names.h"
#include "pkg/pb/scanner_valuer.h"
#include "pkg/pb/test_util.h"
#include "pkg/pb/utils.h"
#include "platform/log/log.h"

namespace nyrda::pb {
namespace {

using testutil::Bytes;
using testutil::Hex;

// Copies the string's bytes into the vector type that a DBValue holds for binary columns.
std::vector<std::byte> Raw(const std::string& s) {
  const auto* p = reinterpret_cast<const std::byte*>(s.data());
  return {p, p + s.size()};
}

// std::get throws when the value holds another alternative, so a Value that returned text instead
// of bytes would fail the test here.
std::string Str(const DBValue& v) {
  const auto& b = std::get<std::vector<std::byte>>(v);
  return std::string(reinterpret_cast<const char*>(b.data()), b.size());
}

TEST(BandwidthUtils, CloneIsIndependent) {
  piecestoreroutes::PayerBandwidthAllocation a;
  a.set_satellite_id(std::string(32, 's'));
  a.set_uplink_id(std::string(32, 'u'));
  a.set_max_size(10);
  a.set_expiration_unix_sec(20);
  a.set_serial_number("serial");
  a.set_action(piecestoreroutes::BandwidthAction_GET_REPAIR);
  a.set_created_unix_sec(30);
  SetCerts(&a, {"cert1", "cert2"});
  SetSignature(&a, std::string(64, 'x'));
  // Unknown bytes are not copied.
  piecestoreroutes::PayerBandwidthAllocation src;
  // The appended bytes form one extra field: 0x50 is 80 = 10 * 8 + 0, so field number 10 with a
  // varint, and 0x01 is its value. The parser keeps it as an unknown field, which the last two
  // checks on c and src rely on.
  ASSERT_TRUE(Unmarshal(*Marshal(a) + Bytes({0x50, 0x01}), &src));

  auto c = Clone(src);
  EXPECT_EQ(c.satellite_id(), src.satellite_id());
  EXPECT_EQ(c.uplink_id(), src.uplink_id());
  EXPECT_EQ(c.max_size(), 10);
  EXPECT_EQ(c.expiration_unix_sec(), 20);
  EXPECT_EQ(c.serial_number(), "serial");
  EXPECT_EQ(c.action(), piecestoreroutes::BandwidthAction_GET_REPAIR);
  EXPECT_EQ(c.created_unix_sec(), 30);
  ASSERT_EQ(c.certs_size(), 2);
  EXPECT_EQ(c.certs(1), "cert2");
  EXPECT_EQ(c.signature().size(), 64u);
  EXPECT_TRUE(c.GetReflection()->GetUnknownFields(c).empty());
  EXPECT_FALSE(src.GetReflection()->GetUnknownFields(src).empty());

  (*c.mutable_signature())[0] = 'y';
  // Both the signature and a certificate are changed in the copy, since a clone that shared either
  // with its source would show the change there.
  c.mutable_certs(0)->assign("changed");
  EXPECT_EQ(src.signature(), std::string(64, 'x'));
  EXPECT_EQ(src.certs(0), "cert1");

  // Cloning must keep absence: an identifier that was never set stays unset in the copy and is not
  // turned into a present empty one.
  auto empty = Clone(piecestoreroutes::PayerBandwidthAllocation());
  EXPECT_TRUE(empty.signature().empty());
  EXPECT_FALSE(empty.has_satellite_id());
}

// The payer allocation is filled first and the renter's own fields afterwards, so a setter that
// reached into the embedded record would overwrite "payer" and be noticed.
TEST(BandwidthUtils, SetCertsAndSignatureLeaveThePayerAllocation) {
  piecestoreroutes::RenterBandwidthAllocation r;
  SetCerts(r.mutable_payer_allocation(), {"payer"});
  SetSignature(r.mutable_payer_allocation(), "payer-sig");
  SetCerts(&r, {"a", "b"});
  SetSignature(&r, "renter-sig");
  ASSERT_EQ(r.payer_allocation().certs_size(), 1);
  EXPECT_EQ(r.payer_allocation().certs(0), "payer");
  EXPECT_EQ(r.payer_allocation().signature(), "payer-sig");
  ASSERT_EQ(r.certs_size(), 2);
  EXPECT_EQ(r.signature(), "renter-sig");
  // Setting replaces the list and does not append to it, so an empty list removes the two earlier
  // certificates.
  SetCerts(&r, {});
  EXPECT_EQ(r.certs_size(), 0);

  piecestoreroutes::SignedHash h;
  SetCerts(&h, {"c"});
  SetSignature(&h, "s");
  EXPECT_EQ(h.certs(0), "c");
  EXPECT_EQ(h.signature(), "s");
}

TEST(ScannerValuer, Value) {
  repair::InjuredSegment seg;
  seg.set_path("a");
  seg.add_lost_pieces(3);
  seg.add_lost_pieces(300);
  auto v = Value(seg);
  ASSERT_TRUE(v);
  // 0a opens field 1 with length 01 and the byte 61, "a". 12 opens field 2 as a packed list of 03
  // bytes: 03 is 3, and ac 02 is 44 + 2 * 128 = 300.
  EXPECT_EQ(Hex(Str(*v)), Hex(Bytes({0x0a, 0x01, 0x61, 0x12, 0x03, 0x03, 0xac, 0x02})));
  EXPECT_EQ(seg.lost_pieces_size(), 2);

  auto r = Value(piecestoreroutes::RenterBandwidthAllocation());
  ASSERT_TRUE(r);
  // An untouched record still encodes to 104 bytes, because absent identifiers are written as
  // zeros and not-nullable sub-messages are written too. Plain proto3 encoding would give no bytes
  // at all.
  EXPECT_EQ(Str(*r).size(), 104u);

  repair::InjuredSegment bad;
  // The byte FF never occurs in valid UTF-8, so the encoding check rejects the path. The expected
  // text starts with the Valuer prefix followed by the codec's own message; rfind with position 0
  // tests for a prefix.
  bad.set_path("\xFF");
  auto failed = Value(bad);
  ASSERT_FALSE(failed);
  EXPECT_TRUE(failed.error().Has(ErrValue));
  EXPECT_EQ(
      failed.error().Text().rfind("Protobuf Valuer: proto: field repair.InjuredSegment.path", 0),
      0u);
}

TEST(ScannerValuer, Scan) {
  repair::InjuredSegment seg;
  seg.set_path("old");
  seg.add_lost_pieces(9);
  // The record already holds a path and a lost piece, so the checks also show that Scan replaces
  // old contents: a merge would leave three pieces, starting with 9.
  ASSERT_TRUE(Scan(&seg, DBValue(Raw(Bytes({0x0a, 0x01, 0x61, 0x12, 0x03, 0x03, 0xac, 0x02})))));
  EXPECT_EQ(seg.path(), "a");
  ASSERT_EQ(seg.lost_pieces_size(), 2);
  EXPECT_EQ(seg.lost_pieces(1), 300);

  // Zero bytes are a valid encoding of an empty record, so this succeeds and clears every field;
  // it is not treated like a missing value.
  ASSERT_TRUE(Scan(&seg, DBValue(std::vector<std::byte>())));
  EXPECT_EQ(seg.path(), "");
  EXPECT_EQ(seg.lost_pieces_size(), 0);

  piecestoreroutes::RenterBandwidthAllocation renter;
  renter.set_total(5);
  ASSERT_TRUE(Scan(&renter, *Value(piecestoreroutes::RenterBandwidthAllocation())));
  EXPECT_EQ(renter.total(), 0);
  // The payer allocation was never set by hand. It is present because encoding the default record
  // writes it.
  EXPECT_TRUE(renter.has_payer_allocation());

  seg.set_path("keep");
  // A value that is not a byte vector must be refused before the record is touched, which is why
  // the path is still "keep" after each round.
  const DBValue others[] = {DBValue(std::string("text")), DBValue(int64_t{1}), DBValue()};
  for (const auto& other : others) {
    auto st = Scan(&seg, other);
    ASSERT_FALSE(st);
    EXPECT_TRUE(st.error().Has(ErrScan));
    const std::string& t = st.error().Text();
    EXPECT_EQ(t.rfind("Protobuf Scanner: *repair.InjuredSegment was ", 0), 0u) << t;
    EXPECT_TRUE(t.ends_with(", expected []bytes")) << t;
    EXPECT_EQ(seg.path(), "keep");
  }

  // 0a announces a length-delimited field but no length follows, so the parse fails, and the
  // failure has to arrive under ErrScan.
  auto trunc = Scan(&seg, DBValue(Raw(Bytes({0x0a}))));
  ASSERT_FALSE(trunc);
  EXPECT_TRUE(trunc.error().Has(ErrScan));
}

TEST(Utils, DPanicOnInvalid) {
  auto [logger, logs] = log::NewObserver(log::Level::Debug);
  // The global logger is replaced for the whole process, so restore() has to run before the test
  // ends or later tests would log into this observer.
  auto restore = log::ReplaceGlobals(logger);
  DPanicOnInvalid(node::NodeType_INVALID, "x");
  DPanicOnInvalid(node::NodeType_STORAGE, "y");
  // Only NodeType_INVALID itself is reported. The undeclared number 9 passes silently, so exactly
  // one entry is expected.
  DPanicOnInvalid(static_cast<node::NodeType>(9), "z");
  restore();
  auto all = logs->All();
  ASSERT_EQ(all.size(), 1u);
  EXPECT_EQ(all[0].level, log::Level::DPanic);
  EXPECT_EQ(all[0].message, "INVALID NODE TYPE: x");
  EXPECT_TRUE(all[0].fields.empty());
}

TEST(LogHook, LibraryMessagesReachTheProcessLogger) {
  auto [logger, logs] = log::NewObserver(log::Level::Debug);
  auto restore = log::ReplaceGlobals(logger);
  RouteLibraryLog();
  // The library complains itself about invalid UTF-8 while parsing.
  objects::SerializableMeta m;
  // The bytes are field 1, length 1 and the lone byte FF, which is not valid UTF-8.
  EXPECT_FALSE(Unmarshal(Bytes({0x0A, 0x01, 0xFF}), &m));
  restore();
  bool found = false;
  for (const auto& e : logs->All()) {
    // The entries are searched instead of counted, because the library may log other lines as
    // well.
    if (e.logger_name == "protobuf" && e.level == log::Level::Error &&
        e.message.find("UTF-8") != std::string::npos) {
      found = true;
    }
  }
  EXPECT_TRUE(found);
}

TEST(LogHook, GrpcLinesReachTheProcessLoggerQuietly) {
  auto [logger, logs] = log::NewObserver(log::Level::Debug);
  auto restore = log::ReplaceGlobals(logger);
  RouteLibraryLog();
  gpr_log_verbosity_init();  // what gRPC's own start-up does
  // The line is sent as an error but must arrive at Info level under the logger name "grpc", with
  // its format arguments already filled in.
  gpr_log(GPR_ERROR, "No match found for server name: %s", "127.0.0.1");
  restore();
  bool found = false;
  for (const auto& e : logs->All()) {
    if (e.logger_name == "grpc" && e.message == "No match found for server name: 127.0.0.1") {
      EXPECT_EQ(e.level, log::Level::Info);
      found = true;
    }
  }
  EXPECT_TRUE(found);
}

}  // namespace
}  // namespace nyrda::pb
