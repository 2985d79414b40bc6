// The client side of one storage node's piece service.
//
// A Client uploads one piece, downloads a range of one piece, or deletes one
// piece, each under an order limit that the satellite signed. Bandwidth is
// paid for while it is used: before each run of data the client sends an
// order signed with the uplink's identity whose amount grows with the bytes
// moved, in steps that grow by half each time from InitialStep up to
// MaximumStep. An upload ends with both sides' signed SHA-256 hashes of the
// piece; the client checks the node's (piece ID, hash, signature).
//
// Every stream is bound to the context it was opened under: the context's end
// cancels it (TryCancel) and every stream is finished when its record goes.
// The upload and download records hold that context for as long as they
// live: an ancestor reaches a child context only while someone holds it, so
// the end of any ancestor still cancels the stream when the caller dropped a
// context made only for the call.
//
// Lifetime: an Upload or Download keeps a plain pointer to the Client that
// opened it, so the Client must outlive every upload and download it opened
// (destroy or close them first; Client::Close does not end them).
//
// Thread safety: a Client may open any number of uploads and downloads from
// several threads. The Uploader and Downloader that Upload and Download return
// serialise their calls with a mutex; the raw Upload and Download records
// belong to one thread at a time.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include "pkg/auth/signing/signing.h"
#include "pkg/identity/identity.h"
#include "pkg/pb/orders.pb.h"
#include "pkg/pb/piecestore_client.h"
#include "pkg/pkcrypto/pkcrypto.h"
#include "pkg/transport/transport.h"
#include "platform/context/context.h"
#include "platform/errs/errs.h"
#include "platform/io/io.h"
#include "platform/log/log.h"

namespace nyrda::piecestore {

inline constexpr ErrorClass Error{"piecestore"};
inline constexpr ErrorClass ErrProtocol{"protocol"};
inline constexpr ErrorClass ErrInternal{"internal"};
inline constexpr ErrorClass ErrVerifyUntrusted{"untrusted"};

struct Config {
  int64_t UploadBufferSize = 0;
  int64_t DownloadBufferSize = 0;
  int64_t InitialStep = 0;
  int64_t MaximumStep = 0;
};

// 256 KiB buffers, steps from 64 KiB up to 1 MiB.
inline constexpr Config DefaultConfig{262144, 262144, 65536, 1048576};

// The node's signed hash and the commit's outcome. The hash is present
// whenever the node sent one, also when its check failed (then status says
// why).
struct CommitResult {
  std::optional<::orders::PieceHash> hash;
  Status status;
};

class Uploader : public io::Writer {
 public:
  // Ends the upload without committing; the node keeps nothing.
  virtual Status Cancel() = 0;
  // Sends the uplink's signed hash and receives and checks the node's.
  virtual CommitResult Commit() = 0;
  // Sends the bytes (orders first); Eof once the upload has ended.
  Result<size_t> Write(io::ConstByteSpan b) override = 0;
};

class Downloader : public io::ReadCloser {};

// The signer of the uplink's identity: its node ID with its leaf key.
std::shared_ptr<const signing::Signer> SignerFromFullIdentity(const identity::FullIdentity& id);
// The signee of a peer: its node ID with the public key of its leaf.
std::shared_ptr<const signing::Signee> SigneeFromPeerIdentity(const identity::PeerIdentity& peer);

// How the node's identity is taken from a stream's RPC context.
using PeerFunc = std::function<Result<identity::PeerIdentity>(grpc::ClientContext&)>;

class Client {
 public:
  // A client over the connection to one node (the stub is made here).
  Client(log::Logger logger, std::shared_ptr<const signing::Signer> signer, transport::Conn conn,
         Config config);
  // A client over a given stub, for callers that bring their own; peerOf
  // defaults to the TLS peer of the stream.
  Client(log::Logger logger, std::shared_ptr<const signing::Signer> signer,
         std::unique_ptr<pb::PiecestoreClient> stub, Config config, PeerFunc peerOf = {});
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  Result<std::unique_ptr<Uploader>> Upload(const Context& ctx, const ::orders::OrderLimit2& limit);
  Result<std::unique_ptr<Downloader>> Download(const Context& ctx,
                                               const ::orders::OrderLimit2& limit, int64_t offset,
                                               int64_t size);
  Status Delete(const Context& ctx, const ::orders::OrderLimit2& limit);

  // Checks the node's piece hash against the limit, the expected hash bytes
  // and the node's identity.
  Status VerifyPieceHash(const Context& ctx, const identity::PeerIdentity* peer,
                         const ::orders::OrderLimit2* limit, const ::orders::PieceHash* hash,
                         io::ConstByteSpan expected) const;

  // Ends this client's use of the connection: drops its reference, so a
  // connection the transport keeps goes back to serve the next dial of the
  // node, and one it does not keep closes when its last user lets it go.
  Status Close();

  const Config& config() const { return config_; }
  const signing::Signer& signer() const { return *signer_; }
  const log::Logger& logger() const { return log_; }

 private:
  friend class Upload;
  friend class Download;
  log::Logger log_;
  std::shared_ptr<const signing::Signer> signer_;
  transport::Conn conn_;
  std::unique_ptr<pb::PiecestoreClient> client_;
  Config config_;
  PeerFunc peerOf_;
};

std::unique_ptr<Client> NewClient(log::Logger logger, std::shared_ptr<const signing::Signer> signer,
                                  transport::Conn conn, Config config);

// One piece upload. Use it through the Uploader that Client::Upload gives.
class Upload final : public Uploader {
 public:
  Upload(Client* client, ::orders::OrderLimit2 limit, identity::PeerIdentity peer,
         std::unique_ptr<pb::Piecestore_UploadClient> stream, Context ctx = Context::Background());
  Result<size_t> Write(io::ConstByteSpan b) override;
  CommitResult Commit() override;
  Status Cancel() override;

  int64_t offset() const { return offset_; }
  int64_t allocationStep() const { return allocationStep_; }

 private:
  Client* client_;
  ::orders::OrderLimit2 limit_;
  identity::PeerIdentity peer_;
  std::unique_ptr<pb::Piecestore_UploadClient> stream_;
  Context ctx_;  // held, so that its ancestors' end still reaches the stream
  pkcrypto::Hash hash_;
  int64_t offset_ = 0;
  int64_t allocationStep_ = 0;
  bool finished_ = false;
  std::optional<errs::Error> sendError_;
};

// Receives bytes not yet handed out, and the errors met.
class ReadBuffer {
 public:
  const std::optional<errs::Error>& Error() const { return err_; }
  bool Errored() const { return err_.has_value(); }
  bool Empty() const { return pos_ >= data_.size() && !err_; }
  bool HasData() const { return pos_ < data_.size(); }
  void IncludeError(const errs::Error& e);
  void Fill(std::string data);
  // Copies buffered data; with none, gives 0 and the stored error (if any).
  Result<size_t> Read(io::ByteSpan p);

 private:
  std::string data_;
  size_t pos_ = 0;
  std::optional<errs::Error> err_;
};

// One range download. Use it through the Downloader that Client::Download gives.
class Download final : public Downloader {
 public:
  Download(Client* client, ::orders::OrderLimit2 limit, identity::PeerIdentity peer,
           std::unique_ptr<pb::Piecestore_DownloadClient> stream, int64_t offset, int64_t size,
           Context ctx = Context::Background());
  Result<size_t> Read(io::ByteSpan p) override;
  Status Close() override;

 private:
  Client* client_;
  ::orders::OrderLimit2 limit_;
  identity::PeerIdentity peer_;
  std::unique_ptr<pb::Piecestore_DownloadClient> stream_;
  Context ctx_;  // held, so that its ancestors' end still reaches the stream
  int64_t offset_;
  int64_t read_ = 0;
  int64_t downloaded_ = 0;
  int64_t downloadSize_;
  int64_t allocationStep_;
  ReadBuffer unread_;
  bool sendEnded_ = false;  // a send found the call ended: no more orders
  bool closed_ = false;
};

}  // namespace nyrda::piecestore
