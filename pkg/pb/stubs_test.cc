// The two service stubs against an in-process server on a loopback port.
#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>

#include <grpcpp/create_channel.h>
#include <grpcpp/security/credentials.h>
#include <grpcpp/security/server_credentials.h>
#include <grpcpp/server.h>
#include <grpcpp/server_builder.h>
#include <gtest/gtest.h>

#include "pkg/pb/metainfo.grpc.pb.h"
#include "pkg/pb/metainfo_client.h"
#include "pkg/pb/names.h"
#include "pkg/pb/piecestore2.grpc.pb.h"
#include "pkg/pb/piecestore_client.h"
#include "pkg/pb/test_util.h"
#include "platform/io/io.h"
#include "testing/support/status_matchers.h"

namespace nyrda::pb {
namespace {

using testutil::Zeros;

// Keeps no state: replies are fixed or derived from the request, so a test can tell that its
// fields crossed the wire in both directions.
class FakeSatellite final : public metainfo::Metainfo::Service {
 public:
  grpc::Status CreateSegment(grpc::ServerContext*, const metainfo::SegmentWriteRequest* req,
                             metainfo::SegmentWriteResponse* resp) override {
    auto* l = resp->add_addressed_limits();
    // The requested size comes back as the order limit, so the 4096 sent by MetainfoCalls
    // reappears in its reply.
    l->mutable_limit()->set_limit(req->max_encrypted_segment_size());
    l->mutable_limit()->set_action(orders::PieceAction_PUT);
    l->mutable_storage_node_address()->set_address("node:1");
    // A full 32 bytes, as the client's check of received identifiers expects; DownloadSegment
    // below sends a node ID one byte short to make that check fail.
    resp->set_root_piece_id(std::string(32, 'r'));
    return grpc::Status::OK;
  }
  grpc::Status CommitSegment(grpc::ServerContext*, const metainfo::SegmentCommitRequest* req,
                             metainfo::SegmentCommitResponse* resp) override {
    // The client must have completed the identifiers of the pointer.
    if (!req->pointer().remote().has_root_piece_id() ||
        req->pointer().remote().root_piece_id() != Zeros(32)) {
      return grpc::Status(grpc::StatusCode::INVALID_ARGUMENT, "root piece id missing");
    }
    *resp->mutable_pointer() = req->pointer();
    return grpc::Status::OK;
  }
  grpc::Status SegmentInfo(grpc::ServerContext*, const metainfo::SegmentInfoRequest*,
                           metainfo::SegmentInfoResponse*) override {
    return grpc::Status(grpc::StatusCode::NOT_FOUND, "not found");
  }
  grpc::Status DownloadSegment(grpc::ServerContext*, const metainfo::SegmentDownloadRequest*,
                               metainfo::SegmentDownloadResponse* resp) override {
    // A broken peer: a node ID of 31 bytes.
    resp->add_addressed_limits()->mutable_limit()->set_storage_node_id(std::string(31, 'n'));
    return grpc::Status::OK;
  }
  grpc::Status DeleteSegment(grpc::ServerContext*, const metainfo::SegmentDeleteRequest*,
                             metainfo::SegmentDeleteResponse*) override {
    return grpc::Status::OK;
  }
  grpc::Status ListSegments(grpc::ServerContext*, const metainfo::ListSegmentsRequest* req,
                            metainfo::ListSegmentsResponse* resp) override {
    auto* item = resp->add_items();
    item->set_path(req->prefix() + "/x");
    item->set_is_prefix(true);
    // True only for a limit of 1, so the flag shows that the limit arrived.
    resp->set_more(req->limit() == 1);
    return grpc::Status::OK;
  }
};

// Plays the node's side of the order protocol: data moves only as far as the latest order amount
// covers. All progress lives in the handlers' local variables, so calls do not affect each other.
class FakeNode final : public piecestore::Piecestore::Service {
 public:
  // One message may carry several parts. They are handled in the order limit, order, chunk, done,
  // so an order would already count for a chunk in the same message. The loop ends when the client
  // closes its sending side or the call breaks.
  grpc::Status Upload(grpc::ServerContext*,
                      grpc::ServerReader<piecestore::PieceUploadRequest>* stream,
                      piecestore::PieceUploadResponse* resp) override {
    piecestore::PieceUploadRequest msg;
    std::string data;
    std::string piece_id;
    int64_t ordered = 0;
    while (stream->Read(&msg)) {
      if (msg.has_limit()) {
        // The upload test never sets a serial number, so passing this check shows that the client
        // wrote the 16-byte zero value itself.
        if (msg.limit().serial_number() != Zeros(16)) {
          return grpc::Status(grpc::StatusCode::INVALID_ARGUMENT, "serial number not written");
        }
        piece_id = msg.limit().piece_id();
      }
      // Amounts are running totals: a new order replaces the old one and is not added to it. Until
      // the first order the total is 0, so any data is refused.
      if (msg.has_order()) ordered = msg.order().amount();
      if (msg.has_chunk()) {
        // Chunks must follow each other without gap or overlap: after 100 bytes the next offset
        // has to be 100.
        if (msg.chunk().offset() != static_cast<int64_t>(data.size())) {
          return grpc::Status(grpc::StatusCode::INVALID_ARGUMENT, "bad offset");
        }
        data += msg.chunk().data();
        if (static_cast<int64_t>(data.size()) > ordered) {
          return grpc::Status(grpc::StatusCode::INVALID_ARGUMENT, "not paid for");
        }
      }
      // The collected bytes are returned in place of a hash, so the test can compare the whole
      // upload. Without a done message the response stays empty.
      if (msg.has_done()) {
        resp->mutable_done()->set_piece_id(piece_id);
        resp->mutable_done()->set_hash(data);
        resp->mutable_done()->set_signature("node");
      }
    }
    return grpc::Status::OK;
  }

  // The first message names the range, and each later one is an order that releases more of it.
  // Reaching the end of the range returns OK, which the client sees as io::Eof().
  grpc::Status Download(
      grpc::ServerContext* ctx,
      grpc::ServerReaderWriter<piecestore::PieceDownloadResponse, piecestore::PieceDownloadRequest>*
          stream) override {
    piecestore::PieceDownloadRequest first;
    if (!stream->Read(&first)) return grpc::Status(grpc::StatusCode::INVALID_ARGUMENT, "no limit");
    if (first.limit().limit() == -1) {  // hang until the client gives up
      while (!ctx->IsCancelled()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
      return grpc::Status::CANCELLED;
    }
    int64_t offset = first.chunk().offset();
    int64_t end = offset + first.chunk().chunk_size();
    piecestore::PieceDownloadRequest order;
    // The offset is tested first, so once the range is sent the handler returns without waiting
    // for another order. If the client closes early, Read fails and the call also ends with OK.
    while (offset < end && stream->Read(&order)) {
      // The amount is a running total counted from the start of the range. For offset 3 and size
      // 6, end is 9, and amounts 2, 4 and 6 give until 5, 7 and 9.
      int64_t until = std::min(end, first.chunk().offset() + order.order().amount());
      while (offset < until) {
        piecestore::PieceDownloadResponse out;
        out.mutable_chunk()->set_offset(offset);
        // Sends one byte per message, its letter fixed by the offset (3 gives 'd'), so a misplaced
        // byte shows in the result.
        out.mutable_chunk()->set_data(std::string(1, static_cast<char>('a' + offset % 26)));
        if (!stream->Write(out)) return grpc::Status::CANCELLED;
        offset++;
      }
    }
    return grpc::Status::OK;
  }

  grpc::Status Delete(grpc::ServerContext*, const piecestore::PieceDeleteRequest* req,
                      piecestore::PieceDeleteResponse*) override {
    if (req->limit().action() != orders::PieceAction_DELETE) {
      return grpc::Status(grpc::StatusCode::PERMISSION_DENIED, "wrong action");
    }
    return grpc::Status::OK;
  }
};

// Starts a fresh server with both fakes for each test and a plaintext channel to it, over which
// the stubs make real calls.
class Stubs : public ::testing::Test {
 protected:
  void SetUp() override {
    grpc::ServerBuilder b;
    // Port 0 lets the system choose a free port, so parallel runs do not collide. The chosen
    // number reaches port_ only in BuildAndStart, which is why the channel is made after it.
    b.AddListeningPort("127.0.0.1:0", grpc::InsecureServerCredentials(), &port_);
    b.RegisterService(&satellite_);
    b.RegisterService(&node_);
    server_ = b.BuildAndStart();
    ASSERT_NE(server_, nullptr);
    ASSERT_GT(port_, 0);
    conn_ = grpc::CreateChannel("127.0.0.1:" + std::to_string(port_),
                                grpc::InsecureChannelCredentials());
  }
  // Drops the fixture's channel reference, then stops the server. Calls still running after five
  // seconds are cancelled, so a hanging handler cannot block Wait for good if it watches for
  // cancellation.
  void TearDown() override {
    conn_.reset();
    server_->Shutdown(std::chrono::system_clock::now() + std::chrono::seconds(5));
    server_->Wait();
  }

  // The server keeps plain pointers to the services. They are declared before server_, so they are
  // destroyed after it.
  FakeSatellite satellite_;
  FakeNode node_;
  std::unique_ptr<grpc::Server> server_;
  int port_ = 0;
  std::shared_ptr<grpc::Channel> conn_;
};

TEST_F(Stubs, MetainfoCalls) {
  auto client = NewMetainfoClient(conn_);
  auto ctx = Context::Background();

  metainfo::SegmentWriteRequest w;
  w.set_bucket("b");
  w.set_segment(-1);
  w.set_max_encrypted_segment_size(4096);
  auto created = client->CreateSegment(ctx, w);
  ASSERT_OK(created);
  ASSERT_EQ(created->addressed_limits_size(), 1);
  EXPECT_EQ(created->addressed_limits(0).limit().limit(), 4096);
  EXPECT_EQ(created->addressed_limits(0).storage_node_address().address(), "node:1");
  EXPECT_EQ(created->root_piece_id(), std::string(32, 'r'));

  metainfo::SegmentCommitRequest c;
  c.mutable_pointer()->set_type(pointerdb::Pointer_REMOTE);
  // Creates a remote segment but leaves its root piece id unset. The fake accepts the commit only
  // if the identifier arrives as Zeros(32), so success shows that the stub filled it in.
  c.mutable_pointer()->mutable_remote();
  auto committed = client->CommitSegment(ctx, c);
  ASSERT_OK(committed);
  EXPECT_EQ(committed->pointer().type(), pointerdb::Pointer_REMOTE);

  auto info = client->SegmentInfo(ctx, metainfo::SegmentInfoRequest());
  ASSERT_FALSE(info);
  EXPECT_EQ(info.error().Code(), static_cast<int>(grpc::StatusCode::NOT_FOUND));
  EXPECT_EQ(info.error().Text(), "rpc error: code = NotFound desc = not found");

  auto dl = client->DownloadSegment(ctx, metainfo::SegmentDownloadRequest());
  ASSERT_FALSE(dl);
  // The server answered OK; the failure arises on the client while checking the received message,
  // hence INTERNAL and not a code from the handler.
  EXPECT_EQ(dl.error().Code(), static_cast<int>(grpc::StatusCode::INTERNAL));
  EXPECT_NE(dl.error().Text().find("not enough bytes to make a node id; have 31, need 32"),
            std::string::npos);

  EXPECT_TRUE(client->DeleteSegment(ctx, metainfo::SegmentDeleteRequest()));

  metainfo::ListSegmentsRequest l;
  l.set_prefix("p");
  l.set_limit(1);
  auto listed = client->ListSegments(ctx, l);
  ASSERT_TRUE(listed);
  ASSERT_EQ(listed->items_size(), 1);
  EXPECT_EQ(listed->items(0).path(), "p/x");
  EXPECT_TRUE(listed->items(0).is_prefix());
  EXPECT_TRUE(listed->more());

  // A request that cannot be encoded never leaves.
  metainfo::SegmentCommitRequest bad;
  bad.add_original_limits()->set_piece_id("short");
  auto refused = client->CommitSegment(ctx, bad);
  ASSERT_FALSE(refused);
  // INTERNAL marks the client's own refusal, since the fake would have answered INVALID_ARGUMENT
  // for a missing root piece id.
  EXPECT_EQ(refused.error().Code(), static_cast<int>(grpc::StatusCode::INTERNAL));
}

// The context has ended before the call is made. The result must be CANCELLED and not the
// NOT_FOUND that this handler gives to every request it serves.
TEST_F(Stubs, MetainfoCallEndsWithItsContext) {
  auto client = NewMetainfoClient(conn_);
  auto [ctx, cancel] = context::WithCancel(Context::Background());
  cancel();
  auto r = client->SegmentInfo(ctx, metainfo::SegmentInfoRequest());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Code(), static_cast<int>(grpc::StatusCode::CANCELLED));
}

TEST_F(Stubs, PiecestoreUpload) {
  auto client = NewPiecestoreClient(conn_);
  auto up = client->Upload(Context::Background());
  ASSERT_TRUE(up);
  auto& stream = **up;

  piecestore::PieceUploadRequest first;
  first.mutable_limit()->set_piece_id(std::string(32, 'p'));
  ASSERT_TRUE(stream.Send(first));
  std::string sent;
  // Each round raises the order before sending the data it covers: amounts 100, 200, 300 with
  // chunks at offsets 0, 100, 200. Sending the chunk first would be refused as not paid for.
  for (int i = 0; i < 3; i++) {
    std::string chunk(100, static_cast<char>('0' + i));
    piecestore::PieceUploadRequest order;
    order.mutable_order()->set_amount(static_cast<int64_t>(sent.size() + chunk.size()));
    ASSERT_TRUE(stream.Send(order));
    piecestore::PieceUploadRequest data;
    data.mutable_chunk()->set_offset(static_cast<int64_t>(sent.size()));
    data.mutable_chunk()->set_data(chunk);
    ASSERT_TRUE(stream.Send(data));
    sent += chunk;
  }
  piecestore::PieceUploadRequest done;
  done.mutable_done()->set_hash("mine");
  ASSERT_TRUE(stream.Send(done));
  auto resp = stream.CloseAndRecv();
  ASSERT_OK(resp);
  EXPECT_EQ(resp->done().piece_id(), std::string(32, 'p'));
  // The fake ignores the client's hash "mine" and returns the data it collected, so this compares
  // all 300 bytes.
  EXPECT_EQ(resp->done().hash(), sent);
  EXPECT_EQ(resp->done().signature(), "node");
  EXPECT_FALSE(stream.Send(done));  // closed
}

TEST_F(Stubs, PiecestoreUploadRefused) {
  auto client = NewPiecestoreClient(conn_);
  auto up = client->Upload(Context::Background());
  ASSERT_TRUE(up);
  piecestore::PieceUploadRequest data;  // data without an order
  // The unset offset reads as 0 and passes the offset check; then 1 byte against an ordered total
  // of 0 is refused. Send's result is ignored because it depends on whether the refusal has
  // already arrived, while CloseAndRecv gives the status.
  data.mutable_chunk()->set_data("x");
  (void)(*up)->Send(data);
  auto resp = (*up)->CloseAndRecv();
  ASSERT_FALSE(resp);
  EXPECT_EQ(resp.error().Code(), static_cast<int>(grpc::StatusCode::INVALID_ARGUMENT));
  EXPECT_EQ(resp.error().Text(), "rpc error: code = InvalidArgument desc = not paid for");
}

TEST_F(Stubs, PiecestoreDownload) {
  auto client = NewPiecestoreClient(conn_);
  auto dl = client->Download(Context::Background());
  ASSERT_TRUE(dl);
  auto& stream = **dl;

  piecestore::PieceDownloadRequest first;
  first.mutable_limit()->set_limit(10);
  first.mutable_chunk()->set_offset(3);
  first.mutable_chunk()->set_chunk_size(6);
  ASSERT_TRUE(stream.Send(first));
  std::string got;
  int64_t allowed = 0;
  // Three rounds raise the allowance to 2, 4 and 6, each paying for two more bytes.
  while (got.size() < 6) {
    allowed += 2;
    piecestore::PieceDownloadRequest order;
    order.mutable_order()->set_amount(allowed);
    ASSERT_TRUE(stream.Send(order));
    // Receives just what has been paid for. One Recv more would wait for the node while the node
    // waits for the next order, and neither would go on.
    while (static_cast<int64_t>(got.size()) < std::min<int64_t>(allowed, 6)) {
      auto msg = stream.Recv();
      ASSERT_OK(msg);
      EXPECT_EQ(msg->chunk().offset(), 3 + static_cast<int64_t>(got.size()));
      got += msg->chunk().data();
    }
  }
  // Offsets 3 to 8 map to the letters d to i.
  EXPECT_EQ(got, "defghi");
  ASSERT_TRUE(stream.CloseSend());
  auto end = stream.Recv();
  ASSERT_FALSE(end);
  EXPECT_TRUE(end.error().Is(io::Eof()));
  // Asks again to check that the clean end is remembered and not a one-time result.
  auto again = stream.Recv();
  ASSERT_FALSE(again);
  EXPECT_TRUE(again.error().Is(io::Eof()));
}

TEST_F(Stubs, PiecestoreDownloadEndsWithItsContext) {
  auto client = NewPiecestoreClient(conn_);
  auto [ctx, cancel] = context::WithCancel(Context::Background());
  auto dl = client->Download(ctx);
  ASSERT_TRUE(dl);
  piecestore::PieceDownloadRequest first;
  // A limit of -1 makes the fake wait without answering, so only cancellation can end the Recv
  // below.
  first.mutable_limit()->set_limit(-1);
  ASSERT_TRUE((*dl)->Send(first));
  // The delay gives Recv time to block first, so the cancellation normally meets a waiting call.
  // The jthread joins when the test returns, before the stream and client declared above it are
  // destroyed.
  std::jthread canceller([cancel = cancel] {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    cancel();
  });
  auto msg = (*dl)->Recv();
  ASSERT_FALSE(msg);
  EXPECT_EQ(msg.error().Code(), static_cast<int>(grpc::StatusCode::CANCELLED));
}

// Passes if dropping the stream neither hangs nor crashes. The fake's handler loops until it sees
// the cancellation, and TearDown then has to bring the server down.
TEST_F(Stubs, PiecestoreDownloadDroppedUnfinished) {
  auto client = NewPiecestoreClient(conn_);
  auto dl = client->Download(Context::Background());
  ASSERT_TRUE(dl);
  piecestore::PieceDownloadRequest first;
  first.mutable_limit()->set_limit(-1);
  ASSERT_TRUE((*dl)->Send(first));
  dl->reset();  // cancels the stream; the server's handler returns
}

TEST_F(Stubs, PiecestoreDelete) {
  auto client = NewPiecestoreClient(conn_);
  piecestore::PieceDeleteRequest req;
  req.mutable_limit()->set_action(orders::PieceAction_DELETE);
  EXPECT_TRUE(client->Delete(Context::Background(), req));
  // Only the action changes between the two calls, so the refusal can come from nothing else in
  // the request.
  req.mutable_limit()->set_action(orders::PieceAction_GET);
  auto r = client->Delete(Context::Background(), req);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Code(), static_cast<int>(grpc::StatusCode::PERMISSION_DENIED));
}

}  // namespace
}  // namespace nyrda::pb
