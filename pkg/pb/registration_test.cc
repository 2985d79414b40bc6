// Every schema file, message, nested message, map entry and enum of the
// protocol is in the process-wide pool from start-up, without the test
// naming any generated type.
#include <string>
#include <vector>

#include <google/protobuf/descriptor.h>
#include <google/protobuf/descriptor.pb.h>
#include <gtest/gtest.h>

namespace {

using google::protobuf::DescriptorPool;

// One row of expectations for a schema file. Imports, messages and services are compared by
// position, so they must stand in declaration order; nested messages and enums are looked up by
// full name, so their order is free. The method count is the sum over the file's services.
struct FileCase {
  std::string file;
  std::string package;
  std::vector<std::string> imports;
  std::vector<std::string> messages;  // top-level, in declaration order
  std::vector<std::string> nested;    // full names of nested messages
  std::vector<std::string> enums;     // full names of enums
  std::vector<std::string> services;  // full names
  int methods = 0;
};

// The table is a function-local static, built on the first call, so it is ready when the suite
// instantiation below reads it during static initialization. Rows hold plain strings and name no
// generated type, so a schema file that did not register shows up as a failed lookup at run time.
const std::vector<FileCase>& Files() {
  static const std::vector<FileCase> files = {
      {"bandwidth.proto",
       "bandwidth",
       {"piecestore.proto"},
       {"AgreementsSummary", "BandwidthSettlementRequest", "BandwidthSettlementResponse"},
       {},
       {"bandwidth.AgreementsSummary.Status"},
       {"bandwidth.Bandwidth"},
       2},
      {"certificate.proto",
       "node",
       {"options.proto"},
       {"SigningRequest", "SigningResponse"},
       {},
       {},
       {"node.Certificates"},
       1},
      {"datarepair.proto", "repair", {}, {"InjuredSegment"}, {}, {}, {}, 0},
      {"inspector.proto",
       "inspector",
       {"options.proto", "node.proto", "pointerdb.proto", "google/protobuf/duration.proto",
        "google/protobuf/timestamp.proto"},
       {"ListIrreparableSegmentsRequest",
        "IrreparableSegment",
        "ListIrreparableSegmentsResponse",
        "GetStatsRequest",
        "GetStatsResponse",
        "CreateStatsRequest",
        "CreateStatsResponse",
        "CountNodesResponse",
        "CountNodesRequest",
        "GetBucketListRequest",
        "GetBucketListResponse",
        "GetBucketsRequest",
        "GetBucketsResponse",
        "GetBucketRequest",
        "GetBucketResponse",
        "Bucket",
        "BucketList",
        "PingNodeRequest",
        "PingNodeResponse",
        "LookupNodeRequest",
        "LookupNodeResponse",
        "NodeInfoRequest",
        "NodeInfoResponse",
        "FindNearRequest",
        "FindNearResponse",
        "DumpNodesRequest",
        "DumpNodesResponse",
        "StatsRequest",
        "StatSummaryResponse",
        "DashboardRequest",
        "DashboardResponse",
        "SegmentHealthRequest",
        "SegmentHealth",
        "SegmentHealthResponse",
        "ObjectHealthRequest",
        "ObjectHealthResponse"},
       {"inspector.GetBucketListResponse.Bucket"},
       {},
       {"inspector.KadInspector", "inspector.OverlayInspector", "inspector.PieceStoreInspector",
        "inspector.IrreparableInspector", "inspector.HealthInspector"},
       16},
      {"meta.proto",
       "objects",
       {},
       {"SerializableMeta"},
       {"objects.SerializableMeta.UserDefinedEntry"},
       {},
       {},
       0},
      {"metainfo.proto",
       "metainfo",
       {"options.proto", "google/protobuf/timestamp.proto", "node.proto", "pointerdb.proto",
        "orders.proto"},
       {"AddressedOrderLimit", "SegmentWriteRequest", "SegmentWriteResponse",
        "SegmentCommitRequest", "SegmentCommitResponse", "SegmentDownloadRequest",
        "SegmentDownloadResponse", "SegmentInfoRequest", "SegmentInfoResponse",
        "SegmentDeleteRequest", "SegmentDeleteResponse", "ListSegmentsRequest",
        "ListSegmentsResponse"},
       {"metainfo.ListSegmentsResponse.Item"},
       {},
       {"metainfo.Metainfo"},
       6},
      {"node.proto",
       "node",
       {"options.proto", "google/protobuf/timestamp.proto"},
       {"Node", "NodeAddress", "NodeStats", "NodeOperator", "NodeCapacity", "NodeMetadata",
        "NodeRestrictions", "NodeVersion"},
       {},
       {"node.NodeType", "node.NodeTransport"},
       {},
       0},
      {"orders.proto",
       "orders",
       {"options.proto", "google/protobuf/timestamp.proto"},
       {"OrderLimit2", "Order2", "PieceHash", "SettlementRequest", "SettlementResponse"},
       {},
       {"orders.PieceAction", "orders.SettlementResponse.Status"},
       {"orders.Orders"},
       1},
      {"overlay.proto",
       "overlay",
       {"options.proto", "node.proto"},
       {"QueryRequest", "QueryResponse", "PingRequest", "PingResponse", "InfoRequest",
        "InfoResponse", "GraphRequest", "GraphResponse", "Restriction"},
       {},
       {"overlay.Restriction.Operator", "overlay.Restriction.Operand"},
       {"overlay.Nodes"},
       3},
      {"piecestore.proto",
       "piecestoreroutes",
       {"options.proto", "google/protobuf/duration.proto"},
       {"PayerBandwidthAllocation", "RenterBandwidthAllocation", "SignedMessage", "SignedHash"},
       {},
       {"piecestoreroutes.BandwidthAction"},
       {},
       0},
      {"piecestore2.proto",
       "piecestore",
       {"options.proto", "orders.proto"},
       {"PieceUploadRequest", "PieceUploadResponse", "PieceDownloadRequest",
        "PieceDownloadResponse", "PieceDeleteRequest", "PieceDeleteResponse"},
       {"piecestore.PieceUploadRequest.Chunk", "piecestore.PieceDownloadRequest.Chunk",
        "piecestore.PieceDownloadResponse.Chunk"},
       {},
       {"piecestore.Piecestore"},
       3},
      {"pointerdb.proto",
       "pointerdb",
       {"google/protobuf/timestamp.proto", "options.proto", "node.proto", "piecestore.proto",
        "orders.proto"},
       {"RedundancyScheme", "RemotePiece", "RemoteSegment", "Pointer", "ListResponse"},
       {"pointerdb.ListResponse.Item"},
       {"pointerdb.RedundancyScheme.SchemeType", "pointerdb.Pointer.DataType"},
       {},
       0},
      {"streams.proto", "streams", {}, {"SegmentMeta", "StreamInfo", "StreamMeta"}, {}, {}, {}, 0},
  };
  return files;
}

// Hands one table row to each run of the parameterized test. The plain TEST cases further down
// share the suite name but take no parameter.
class Registration : public ::testing::TestWithParam<FileCase> {};

// Finds the file by name in the generated pool and reaches the rest from its descriptor. The
// package is checked apart from the file name because the two differ: certificate.proto and
// node.proto both declare package node, and piecestore2.proto declares piecestore.
TEST_P(Registration, FileIsInThePool) {
  const FileCase& c = GetParam();
  const auto* pool = DescriptorPool::generated_pool();
  const auto* file = pool->FindFileByName(c.file);
  ASSERT_NE(file, nullptr) << c.file;
  EXPECT_EQ(file->package(), c.package);
  EXPECT_EQ(file->syntax(), google::protobuf::FileDescriptor::SYNTAX_PROTO3);

  // The count is asserted, not just expected, because the loop indexes the descriptor by the
  // table's size; a shorter import list would be read past its end. The same holds for messages
  // and services below.
  ASSERT_EQ(file->dependency_count(), static_cast<int>(c.imports.size()));
  for (size_t i = 0; i < c.imports.size(); i++) {
    EXPECT_EQ(file->dependency(static_cast<int>(i))->name(), c.imports[i]);
  }

  ASSERT_EQ(file->message_type_count(), static_cast<int>(c.messages.size()));
  for (size_t i = 0; i < c.messages.size(); i++) {
    const auto* m = file->message_type(static_cast<int>(i));
    EXPECT_EQ(m->name(), c.messages[i]) << "declaration position " << i;
    // Descriptors are unique within a pool, so comparing pointers shows that the full name, such
    // as "orders.Order2", leads to the very message found at this position in the file.
    EXPECT_EQ(pool->FindMessageTypeByName(c.package + "." + c.messages[i]), m);
  }
  // This only shows that the listed nested messages exist and belong to this file. One that the
  // row leaves out goes unnoticed here and is caught by the sum in Totals.
  for (const auto& n : c.nested) {
    const auto* m = pool->FindMessageTypeByName(n);
    ASSERT_NE(m, nullptr) << n;
    EXPECT_EQ(m->file(), file);
  }
  // Enums stand either at file level or inside a message, and a row lists both kinds together, so
  // both are added up. For orders.proto that is one at file level (PieceAction) plus one inside
  // SettlementResponse, giving 2.
  int enums = 0;
  for (int i = 0; i < file->enum_type_count(); i++) enums++;
  for (int i = 0; i < file->message_type_count(); i++) {
    enums += file->message_type(i)->enum_type_count();
  }
  // With the counts equal and each listed name found in this file, the row's distinct names cover
  // all the enums counted above. No index depends on the count, so a mismatch need not stop the
  // test.
  EXPECT_EQ(enums, static_cast<int>(c.enums.size()));
  for (const auto& e : c.enums) {
    const auto* d = pool->FindEnumTypeByName(e);
    ASSERT_NE(d, nullptr) << e;
    EXPECT_EQ(d->file(), file);
  }
  // Services are matched by position and full name. Their methods are only summed, as with the 16
  // that inspector.proto spreads over five services; names and streaming kinds are checked in
  // MethodNamesAndStreams for two services.
  ASSERT_EQ(file->service_count(), static_cast<int>(c.services.size()));
  int methods = 0;
  for (int i = 0; i < file->service_count(); i++) {
    EXPECT_EQ(file->service(i)->full_name(), c.services[i]);
    methods += file->service(i)->method_count();
  }
  EXPECT_EQ(methods, c.methods);
}

// ValuesIn copies the rows, and each one becomes a test of its own, so one broken schema file does
// not hide the state of the others. The last argument turns the row's file name into the test's
// name.
INSTANTIATE_TEST_SUITE_P(AllFiles, Registration, ::testing::ValuesIn(Files()),
                         [](const auto& info) {
                           std::string n = info.param.file;
                           for (auto& ch : n) {
                             // GoogleTest accepts only letters, digits and underscores in a
                             // parameter name, so "piecestore2.proto" becomes "piecestore2_proto".
                             // The names must also stay distinct after this step. The cast matters
                             // because isalnum is undefined for negative char values.
                             if (!isalnum(static_cast<unsigned char>(ch))) ch = '_';
                           }
                           return n;
                         });

// Adds up what the descriptors hold, not what the table claims, for the files the table lists. A
// row dropped from the table, or a nested message added to a schema without a row entry, changes a
// sum here even when every single row still passes.
TEST(Registration, Totals) {
  int top = 0, nested = 0, enums = 0, services = 0, methods = 0;
  for (const auto& c : Files()) {
    const auto* file = DescriptorPool::generated_pool()->FindFileByName(c.file);
    ASSERT_NE(file, nullptr);
    top += file->message_type_count();
    enums += file->enum_type_count();
    for (int i = 0; i < file->message_type_count(); i++) {
      // Looks one level deep. The entry message that a map field generates counts as a nested
      // type, so objects.SerializableMeta adds 1 through UserDefinedEntry.
      nested += file->message_type(i)->nested_type_count();
      enums += file->message_type(i)->enum_type_count();
    }
    services += file->service_count();
    for (int i = 0; i < file->service_count(); i++) methods += file->service(i)->method_count();
  }
  // The largest shares of the 96 are 36 from inspector.proto and 13 from metainfo.proto. A schema
  // change that adds or removes a declaration must update both its row and these sums.
  EXPECT_EQ(top, 96);
  // One each from inspector, meta, metainfo and pointerdb, and three Chunk messages from
  // piecestore2.proto: 4 + 3 = 7.
  EXPECT_EQ(nested, 7);
  EXPECT_EQ(enums, 10);
  EXPECT_EQ(services, 11);
  EXPECT_EQ(methods, 32);
}

// A gRPC call is addressed by service and method name, and both sides must agree on which
// directions stream, so a change in either breaks peers that still use the old schema. Upload
// streams from the client only, Download both ways.
TEST(Registration, MethodNamesAndStreams) {
  const auto* pool = DescriptorPool::generated_pool();
  const auto* ps = pool->FindServiceByName("piecestore.Piecestore");
  ASSERT_NE(ps, nullptr);
  ASSERT_EQ(ps->method_count(), 3);
  EXPECT_EQ(ps->method(0)->name(), "Upload");
  EXPECT_TRUE(ps->method(0)->client_streaming());
  EXPECT_FALSE(ps->method(0)->server_streaming());
  EXPECT_EQ(ps->method(1)->name(), "Download");
  EXPECT_TRUE(ps->method(1)->client_streaming());
  EXPECT_TRUE(ps->method(1)->server_streaming());
  EXPECT_EQ(ps->method(2)->name(), "Delete");
  EXPECT_FALSE(ps->method(2)->client_streaming());

  const auto* mi = pool->FindServiceByName("metainfo.Metainfo");
  ASSERT_NE(mi, nullptr);
  // Declaration order, not alphabetical: the loop compares by position, and the asserted count of
  // 6 keeps both the array and the descriptor in range. All six are unary, so neither side may
  // stream.
  const char* names[] = {"CreateSegment",   "CommitSegment", "SegmentInfo",
                         "DownloadSegment", "DeleteSegment", "ListSegments"};
  ASSERT_EQ(mi->method_count(), 6);
  for (int i = 0; i < 6; i++) {
    EXPECT_EQ(mi->method(i)->name(), names[i]);
    EXPECT_FALSE(mi->method(i)->client_streaming());
    EXPECT_FALSE(mi->method(i)->server_streaming());
  }
}

// The schema compiler refuses a field that takes a reserved number or name, which keeps these from
// being given a new meaning on the wire. The range is 3 to 13 inclusive, and 14 is tested as the
// first number past it.
TEST(Registration, ReservedNodeFields) {
  const auto* node = DescriptorPool::generated_pool()->FindMessageTypeByName("node.Node");
  ASSERT_NE(node, nullptr);
  for (int n = 3; n <= 13; n++) EXPECT_TRUE(node->IsReservedNumber(n)) << n;
  EXPECT_FALSE(node->IsReservedNumber(14));
  for (const char* name :
       {"type", "restrictions", "reputation", "metadata", "latency_list", "audit_success", "is_up",
        "update_latency", "update_audit_success", "update_uptime", "version"}) {
    EXPECT_TRUE(node->IsReservedName(name)) << name;
  }
  // The loop shows that the 11 names are reserved; the count shows that there is no twelfth.
  EXPECT_EQ(node->reserved_name_count(), 11);
}

// Index paths: a nested message or enum sits at its outer message's position
// and its own position inside it.
TEST(Registration, IndexPaths) {
  const auto* pool = DescriptorPool::generated_pool();
  // Both positions count from zero: outer is the enclosing message's place among the file's
  // top-level messages, inner the place inside that message among its own kind.
  struct Nested {
    std::string name;
    int outer;
    int inner;
    bool is_enum;
  };
  // For example, Restriction is the ninth message of overlay.proto, so its outer position is 8,
  // and its enums Operator and Operand sit at 0 and 1. Inserting or reordering messages in a
  // schema file shifts these numbers.
  const Nested cases[] = {
      {"metainfo.ListSegmentsResponse.Item", 12, 0, false},
      {"pointerdb.ListResponse.Item", 4, 0, false},
      {"objects.SerializableMeta.UserDefinedEntry", 0, 0, false},
      {"piecestore.PieceUploadRequest.Chunk", 0, 0, false},
      {"piecestore.PieceDownloadRequest.Chunk", 2, 0, false},
      {"piecestore.PieceDownloadResponse.Chunk", 3, 0, false},
      {"inspector.GetBucketListResponse.Bucket", 10, 0, false},
      {"orders.SettlementResponse.Status", 4, 0, true},
      {"pointerdb.RedundancyScheme.SchemeType", 0, 0, true},
      {"pointerdb.Pointer.DataType", 3, 0, true},
      {"overlay.Restriction.Operator", 8, 0, true},
      {"overlay.Restriction.Operand", 8, 1, true},
      {"bandwidth.AgreementsSummary.Status", 0, 0, true},
  };
  for (const auto& c : cases) {
    // Messages and enums are numbered separately within their parent, and the pool has a separate
    // lookup for each, so the flag picks which one to use.
    if (c.is_enum) {
      const auto* e = pool->FindEnumTypeByName(c.name);
      ASSERT_NE(e, nullptr) << c.name;
      // A file-level enum has no containing type, so this stops the test before the null pointer
      // would be used.
      ASSERT_NE(e->containing_type(), nullptr) << c.name;
      EXPECT_EQ(e->containing_type()->index(), c.outer) << c.name;
      EXPECT_EQ(e->index(), c.inner) << c.name;
    } else {
      const auto* m = pool->FindMessageTypeByName(c.name);
      ASSERT_NE(m, nullptr) << c.name;
      EXPECT_EQ(m->containing_type()->index(), c.outer) << c.name;
      EXPECT_EQ(m->index(), c.inner) << c.name;
    }
  }
  // For an enum at file level the index is its position among the file's own enums, so
  // NodeTransport, declared after NodeType, gives 1.
  EXPECT_EQ(pool->FindEnumTypeByName("orders.PieceAction")->index(), 0);
  EXPECT_EQ(pool->FindEnumTypeByName("node.NodeType")->index(), 0);
  EXPECT_EQ(pool->FindEnumTypeByName("node.NodeTransport")->index(), 1);
  EXPECT_EQ(pool->FindEnumTypeByName("piecestoreroutes.BandwidthAction")->index(), 0);
  // A map field is encoded as a repeated nested message with a key and a value. The map_entry
  // option marks that generated message, which is how reflection tells it from a declared one.
  EXPECT_TRUE(pool->FindMessageTypeByName("objects.SerializableMeta.UserDefinedEntry")
                  ->options()
                  .map_entry());

  // With no explicit json_name, the JSON name is derived from the field name by dropping each
  // underscore and raising the letter after it: segment_detail gives segmentDetail.
  const auto* seg = pool->FindMessageTypeByName("inspector.IrreparableSegment");
  EXPECT_EQ(seg->FindFieldByName("segment_detail")->json_name(), "segmentDetail");
  const auto* sign = pool->FindMessageTypeByName("node.SigningRequest");
  EXPECT_EQ(sign->FindFieldByName("auth_token")->json_name(), "authToken");
}

// The field options of identifier and not-nullable fields are in the
// descriptors.
TEST(Registration, FieldOptions) {
  const auto* pool = DescriptorPool::generated_pool();
  const auto* opts = pool->FindFileByName("options.proto");
  ASSERT_NE(opts, nullptr);
  // Extensions are found by their full name, package included. Both must be registered before
  // options set through them can be read as known fields.
  const auto* customtype = pool->FindExtensionByName("options.customtype");
  const auto* nullable = pool->FindExtensionByName("options.nullable");
  ASSERT_NE(customtype, nullptr);
  ASSERT_NE(nullable, nullptr);
  EXPECT_EQ(customtype->containing_type()->full_name(), "google.protobuf.FieldOptions");
  const auto* limit = pool->FindMessageTypeByName("orders.OrderLimit2");
  for (const char* f :
       {"serial_number", "satellite_id", "uplink_id", "storage_node_id", "piece_id"}) {
    const auto* fd = limit->FindFieldByName(f);
    ASSERT_NE(fd, nullptr) << f;
    // A plain bytes field in proto3 has no presence, so unset and empty look the same. These
    // fields do track it, which lets code tell an identifier that was never set from one set to
    // empty bytes.
    EXPECT_TRUE(fd->has_presence()) << f;
    EXPECT_EQ(fd->type(), google::protobuf::FieldDescriptor::TYPE_BYTES) << f;
  }
}

}  // namespace
