/*
 * Implements the piecestore client: streaming uploads and downloads, and a unary delete. Each
 * stream object owns its call context and gRPC stream, sends through the codec and checks what it
 * receives. Flags record when the sending side was closed and when the final status was taken, so
 * that WritesDone and Finish each run once. A stream dropped early is cancelled in its destructor.
 */
#include "pkg/pb/piecestore_client.h"

#include <optional>

#include "pkg/pb/codec.h"
#include "pkg/pb/log_hook.h"
#include "pkg/pb/piecestore2.grpc.pb.h"
#include "pkg/pb/unary.h"
#include "platform/io/io.h"

namespace nyrda::pb {
namespace {

// Failures on this side get code INTERNAL, so callers handle them like any other RPC status.
Error MarshalError(const Error& e) {
  return RPCError(grpc::StatusCode::INTERNAL, "grpc: error while marshaling: " + e.Text());
}

Error UnmarshalError(const Error& e) {
  return RPCError(grpc::StatusCode::INTERNAL,
                  "grpc: failed to unmarshal the received message " + e.Text());
}

// Sends msg on a writer through the codec; io::Eof() when the stream ended.
template <typename Writer, typename Req>
Status SendOn(Writer& w, const Req& msg) {
  // The holder lives until Write has returned, because the message to send may be one the codec
  // placed in it.
  std::unique_ptr<Message> holder;
  auto wire = MessageToWire(msg, &holder);
  if (!wire) return std::unexpected(MarshalError(wire.error()));
  // A false Write means that the stream is broken but not why. The caller learns the reason from
  // the final status, through CloseAndRecv or Recv.
  if (!w.Write(static_cast<const Req&>(**wire))) return std::unexpected(io::Eof());
  return Ok();
}

class piecestoreUploadClient final : public Piecestore_UploadClient {
 public:
  // Opening the stream needs the context and the address of response_, so both members are
  // declared before writer_. gRPC fills response_ by the time Finish returns.
  piecestoreUploadClient(piecestore::Piecestore::Stub* stub, const Context& ctx,
                         const CallOptions& opts)
      : call_(std::make_unique<RPCCall>(ctx, opts)),
        writer_(stub->Upload(call_->get(), &response_)) {}

  ~piecestoreUploadClient() override {
    if (!finished_) {
      // Cancelling first keeps Finish from waiting for a peer that may never answer.
      call_->get()->TryCancel();
      (void)writer_->Finish();
    }
    // The writer goes before call_, whose context it uses.
    writer_.reset();
  }

  Status Send(const piecestore::PieceUploadRequest& msg) override {
    if (closed_) return std::unexpected(Error("send on a closed upload stream"));
    return SendOn(*writer_, msg);
  }

  // Finish may run only once, so the outcome is kept: later calls return the same response or the
  // same error.
  Result<piecestore::PieceUploadResponse> CloseAndRecv() override {
    if (finished_) {
      if (!result_) return std::unexpected(result_.error());
      return response_;
    }
    (void)CloseSend();
    grpc::Status st = writer_->Finish();
    finished_ = true;
    // The status comes first, as the response means something only after success. A response that
    // then fails the check turns into an INTERNAL error.
    if (!st.ok()) {
      result_ = std::unexpected(RPCError(st));
    } else if (auto ok = Check(response_); !ok) {
      result_ = std::unexpected(UnmarshalError(ok.error()));
    }
    if (!result_) return std::unexpected(result_.error());
    return response_;
  }

  Status CloseSend() override {
    if (!closed_) {
      // The flag is set first, so a second close is a no-op and a later Send is refused. The
      // result of WritesDone is ignored; a broken stream shows in the status from Finish.
      closed_ = true;
      writer_->WritesDone();
    }
    return Ok();
  }

  // The reference is valid only as long as this stream object.
  grpc::ClientContext& RPCContext() override { return **call_; }

 private:
  std::unique_ptr<RPCCall> call_;
  piecestore::PieceUploadResponse response_;
  std::unique_ptr<grpc::ClientWriter<piecestore::PieceUploadRequest>> writer_;
  bool closed_ = false;
  bool finished_ = false;
  Status result_;
};

class piecestoreDownloadClient final : public Piecestore_DownloadClient {
 public:
  piecestoreDownloadClient(piecestore::Piecestore::Stub* stub, const Context& ctx,
                           const CallOptions& opts)
      : call_(std::make_unique<RPCCall>(ctx, opts)), stream_(stub->Download(call_->get())) {}

  ~piecestoreDownloadClient() override {
    if (!finished_) {
      call_->get()->TryCancel();
      (void)stream_->Finish();
    }
    stream_.reset();
  }

  Status Send(const piecestore::PieceDownloadRequest& msg) override {
    if (closed_) return std::unexpected(Error("send on a closed download stream"));
    return SendOn(*stream_, msg);
  }

  // Returns one message per call until the stream ends. A normal end gives io::Eof(), a failed one
  // the RPC status, and each later call repeats that same error without touching the stream.
  Result<piecestore::PieceDownloadResponse> Recv() override {
    if (finished_) return std::unexpected(end_.value());
    piecestore::PieceDownloadResponse msg;
    if (stream_->Read(&msg)) {
      // One bad message ends the whole download, even if more data is waiting.
      if (auto ok = Check(msg); !ok) {
        // The stream is broken for this side: end it with the decode error.
        call_->get()->TryCancel();
        (void)stream_->Finish();
        finished_ = true;
        end_ = UnmarshalError(ok.error());
        return std::unexpected(*end_);
      }
      return msg;
    }
    grpc::Status st = stream_->Finish();
    finished_ = true;
    end_ = st.ok() ? io::Eof() : RPCError(st);
    return std::unexpected(*end_);
  }

  // Only the sending side closes; Recv can still read what the node sends.
  Status CloseSend() override {
    if (!closed_) {
      closed_ = true;
      stream_->WritesDone();
    }
    return Ok();
  }

  grpc::ClientContext& RPCContext() override { return **call_; }

 private:
  std::unique_ptr<RPCCall> call_;
  std::unique_ptr<
      grpc::ClientReaderWriter<piecestore::PieceDownloadRequest, piecestore::PieceDownloadResponse>>
      stream_;
  bool closed_ = false;
  bool finished_ = false;
  // Set wherever finished_ becomes true, which is why Recv may call value() on it.
  std::optional<Error> end_;
};

class piecestoreClient final : public PiecestoreClient {
 public:
  explicit piecestoreClient(std::shared_ptr<grpc::ChannelInterface> conn)
      : stub_(piecestore::Piecestore::NewStub(std::move(conn))) {}

  Result<std::unique_ptr<Piecestore_UploadClient>> Upload(const Context& ctx,
                                                          const CallOptions& opts) override {
    // Returns a stream even when the node can't be reached; that failure appears on the stream's
    // later calls.
    return std::make_unique<piecestoreUploadClient>(stub_.get(), ctx, opts);
  }

  Result<std::unique_ptr<Piecestore_DownloadClient>> Download(const Context& ctx,
                                                              const CallOptions& opts) override {
    return std::make_unique<piecestoreDownloadClient>(stub_.get(), ctx, opts);
  }

  Result<piecestore::PieceDeleteResponse> Delete(const Context& ctx,
                                                 const piecestore::PieceDeleteRequest& in,
                                                 const CallOptions& opts) override {
    return detail::Unary<piecestore::PieceDeleteResponse>(
        ctx, in, opts, [&](auto* c, auto& r, auto* o) { return stub_->Delete(c, r, o); });
  }

 private:
  std::unique_ptr<piecestore::Piecestore::Stub> stub_;
};

}  // namespace

std::unique_ptr<PiecestoreClient> NewPiecestoreClient(
    std::shared_ptr<grpc::ChannelInterface> conn) {
  RouteLibraryLog();
  return std::make_unique<piecestoreClient>(std::move(conn));
}

}  // namespace nyrda::pb
