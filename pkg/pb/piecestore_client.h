// The client stub of the storage nodes' piecestore service, with its two
// stream records.
//
// Upload ("/piecestore.Piecestore/Upload") is client streaming, Download
// ("/piecestore.Piecestore/Download") bidirectional, Delete
// ("/piecestore.Piecestore/Delete") unary. Messages go out through the codec
// of this module and received ones are checked by it (see codec.h). A
// failure is the RPC framework's status as an Error (see rpc.h).
//
// A stream lives as long as its record and is bound to the context given
// when it was opened: the context's end cancels it. Destroying a stream
// that was not finished cancels it.
//
// Thread safety: the client may be used from any number of threads. A
// stream may have one thread sending and one receiving at the same time;
// no two threads may send (or receive) on one stream at once.
#pragma once

#include <memory>

#include <grpcpp/channel.h>
#include <grpcpp/client_context.h>

#include "pkg/pb/piecestore2.pb.h"
#include "pkg/pb/rpc.h"
#include "platform/context/context.h"
#include "platform/errs/errs.h"

namespace nyrda::pb {

class Piecestore_UploadClient {
 public:
  virtual ~Piecestore_UploadClient() = default;
  // Sends one request. When the stream has ended (the node gave up), the
  // result is io::Eof() and CloseAndRecv gives the node's status.
  virtual Status Send(const piecestore::PieceUploadRequest& msg) = 0;
  // Closes the sending side, then receives the node's one response; the
  // first failure of the two is returned.
  virtual Result<piecestore::PieceUploadResponse> CloseAndRecv() = 0;
  // Closes the sending side only.
  virtual Status CloseSend() = 0;
  // The call's RPC context: the peer's identity (auth_context()), the
  // header and trailer metadata the node sent.
  virtual grpc::ClientContext& RPCContext() = 0;
};

class Piecestore_DownloadClient {
 public:
  virtual ~Piecestore_DownloadClient() = default;
  // Sends one request; io::Eof() once the stream has ended (Recv then gives
  // its status).
  virtual Status Send(const piecestore::PieceDownloadRequest& msg) = 0;
  // The next response; io::Eof() when the node ended the stream cleanly,
  // else the stream's error. Once ended, every further Recv gives the same.
  virtual Result<piecestore::PieceDownloadResponse> Recv() = 0;
  virtual Status CloseSend() = 0;
  virtual grpc::ClientContext& RPCContext() = 0;
};

class PiecestoreClient {
 public:
  virtual ~PiecestoreClient() = default;
  virtual Result<std::unique_ptr<Piecestore_UploadClient>> Upload(const Context& ctx,
                                                                  const CallOptions& opts = {}) = 0;
  virtual Result<std::unique_ptr<Piecestore_DownloadClient>> Download(
      const Context& ctx, const CallOptions& opts = {}) = 0;
  virtual Result<piecestore::PieceDeleteResponse> Delete(const Context& ctx,
                                                         const piecestore::PieceDeleteRequest& in,
                                                         const CallOptions& opts = {}) = 0;
};

// Wraps a connection to one storage node; makes no call.
std::unique_ptr<PiecestoreClient> NewPiecestoreClient(std::shared_ptr<grpc::ChannelInterface> conn);

}  // namespace nyrda::pb
