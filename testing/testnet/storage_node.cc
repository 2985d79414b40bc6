/*
 * Runs a storage node inside the test process: a gRPC service that keeps each piece as a file and
 * can be told to misbehave. Start prepares the directory and TLS, starts the server and records
 * its address; Close takes these steps back in an order that lets waiting calls end. A call takes
 * a copy of the current faults, checks the message and its order limit against the peer's TLS
 * identity, then works on the piece file. In uploads and downloads, signed orders bound how many
 * bytes may move. Handlers run concurrently on server threads, so counters are atomic and the
 * faults sit behind a mutex.
 */
#include "testing/testnet/storage_node.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <map>
#include <vector>

#include <grpcpp/grpcpp.h>
#include <openssl/evp.h>

#include "pkg/pb/codec.h"
#include "pkg/pb/ids.h"
#include "pkg/pb/piecestore2.grpc.pb.h"
#include "pkg/peertls/tlsopts/credentials.h"
#include "platform/digest/digest.h"
#include "platform/sync/mutex.h"
#include "testing/testnet/limits.h"
#include "testing/testnet/server.h"

namespace nyrda::testnet {
namespace {

namespace fs = std::filesystem;

// The addresses of this process's nodes from their start until their Close
// begins, each with the number of nodes that hold it.
struct ServingNodes {
  sync::Mutex mu;
  std::map<std::string, int> addresses NY_GUARDED_BY(mu);
};

// Allocated once and never freed, so the registry is still there when a node held by a static
// object closes during process exit.
ServingNodes& servingNodes() {
  static auto* nodes = new ServingNodes();
  return *nodes;
}

void addServing(const std::string& address) {
  auto& s = servingNodes();
  sync::MutexLock lock(s.mu);
  // A new address starts from a count of zero, so the first node brings it to one.
  s.addresses[address]++;
}

void removeServing(const std::string& address) {
  auto& s = servingNodes();
  sync::MutexLock lock(s.mu);
  auto it = s.addresses.find(address);
  // The entry goes away with its last holder, because NodeServesInProcess takes mere presence in
  // the map as the answer. An unknown address is ignored.
  if (it != s.addresses.end() && --it->second == 0) s.addresses.erase(it);
}
using grpc::ServerContext;
using grpc::StatusCode;

// The largest chunk of piece data in one download message.
constexpr int64_t kMaxDownloadChunk = int64_t{1} << 20;

grpc::Status Fail(StatusCode code, const std::string& msg) { return grpc::Status(code, msg); }
grpc::Status Fail(StatusCode code, const nyrda::Error& err) {
  return grpc::Status(code, err.Text());
}

// A file descriptor closed on destruction.
class File {
 public:
  File() = default;
  explicit File(int fd) : fd_(fd) {}
  ~File() { Close(); }
  // Not copyable: two owners would close the same descriptor, and the second close could hit an
  // unrelated file that got the number in between.
  File(const File&) = delete;
  File& operator=(const File&) = delete;
  int get() const { return fd_; }
  bool ok() const { return fd_ >= 0; }
  // Returns the result of close(), or 0 when nothing was open. The descriptor is forgotten even on
  // failure, so the destructor never closes it again after an explicit call.
  int Close() {
    int rc = 0;
    if (fd_ >= 0) rc = ::close(fd_);
    fd_ = -1;
    return rc;
  }

 private:
  int fd_ = -1;
};

// Loops because write() may take only part of the data, and starts over when a signal interrupts
// it. On failure errno is still that of the write, which the caller puts into its message.
bool WriteAll(int fd, const char* p, size_t n) {
  while (n > 0) {
    ssize_t w = ::write(fd, p, n);
    if (w < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    p += w;
    n -= size_t(w);
  }
  return true;
}

// Reads exactly n bytes at an absolute offset, or fails. pread() doesn't move the file position,
// so the caller has to advance the offset itself.
bool ReadAt(int fd, char* p, size_t n, off_t off) {
  while (n > 0) {
    ssize_t r = ::pread(fd, p, n, off);
    if (r < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    // The end of the file before n bytes is a failure; without this check the loop would never
    // end. errno is not set in this case.
    if (r == 0) return false;
    p += r;
    n -= size_t(r);
    off += r;
  }
  return true;
}

}  // namespace

// This object is the gRPC service itself, and the server holds a plain pointer to it, so it has to
// outlive the server. What handlers read without a lock is set before the server starts and not
// changed afterwards.
struct StorageNode::Impl final : public ::piecestore::Piecestore::Service {
  StorageNodeConfig cfg;
  signing::PrivateKey signer;
  signing::PublicKey satellite;
  std::string piecesDir;
  // Written, like server, only after the server is already taking calls. Handlers must not read
  // either of them.
  std::string address;
  std::shared_ptr<tlsopts::Options> tls;
  std::unique_ptr<grpc::Server> server;
  // Keeps the temporary names of simultaneous uploads of the same piece apart.
  std::atomic<uint64_t> tmpCounter{0};

  mutable sync::Mutex mu;
  // Each call copies these once at its start, so a change affects later calls and not those
  // already running.
  Faults faults NY_GUARDED_BY(mu);
  bool closed NY_GUARDED_BY(mu) = false;

  // Ends the waits that the delay and stall faults cause, so that they can't hold up Close.
  StopSignal stop;

  std::atomic<int64_t> uploadsStarted{0}, uploadsStored{0}, uploadsCancelled{0}, uploadsRefused{0};
  std::atomic<int64_t> downloadsStarted{0}, downloadsCompleted{0}, downloadsRefused{0};
  std::atomic<int64_t> deletes{0}, deletesRefused{0};
  // Added to with every chunk, so transfers that fail later are included.
  std::atomic<int64_t> bytesReceived{0}, bytesSent{0};
  // Counted by the TLS peer check, which may run after the node is gone.
  std::shared_ptr<std::atomic<int64_t>> handshakes = std::make_shared<std::atomic<int64_t>>(0);

  explicit Impl(const StorageNodeConfig& c)
      : cfg(c), signer(SignerOf(c.Identity)), satellite(SigneeOf(c.Satellite)) {}

  Faults currentFaults() const NY_EXCLUDES(mu) {
    sync::MutexLock lock(mu);
    return faults;
  }

  std::string piecePath(const PieceID& id) const { return piecesDir + "/" + id.String(); }

  // The checks every call runs on its limit.
  Result<identity::PeerIdentity> checkLimit(ServerContext* ctx, const ::orders::OrderLimit2& limit,
                                            std::initializer_list<::orders::PieceAction> actions,
                                            grpc::Status* status) {
    // The identity comes from the peer's TLS certificate. It is needed first, since the limit is
    // checked against the ID of whoever is calling. No identity gives UNAUTHENTICATED; a limit
    // that fails the check gives PERMISSION_DENIED.
    auto peer = identity::PeerIdentityFromContext(*ctx);
    if (!peer) {
      *status = Fail(StatusCode::UNAUTHENTICATED, peer.error());
      return std::unexpected(peer.error());
    }
    LimitCheck check{cfg.Identity.ID, &satellite, peer->ID, Time::Now()};
    if (auto ok = CheckOrderLimit(check, limit, actions); !ok) {
      *status = Fail(StatusCode::PERMISSION_DENIED, ok.error());
      return std::unexpected(ok.error());
    }
    // Handed back because the caller verifies the orders that follow with this peer's public key.
    return peer;
  }

  // The client sends the order limit alone, then orders and chunks, then its signed piece hash.
  // Data goes to a temporary file, which gets the piece's name only once hash and signature have
  // been verified. The node answers with its own signed hash.
  grpc::Status Upload(ServerContext* ctx,
                      grpc::ServerReader<::piecestore::PieceUploadRequest>* reader,
                      ::piecestore::PieceUploadResponse* response) override {
    uploadsStarted++;
    Faults f = currentFaults();
    // When the client goes away, the failure shows up as an ended read or some later error.
    // Looking at the call's state here counts it as cancelled and not as a refusal by the node.
    auto refuse = [&](grpc::Status st) {
      if (ctx->IsCancelled()) {
        uploadsCancelled++;
      } else {
        uploadsRefused++;
      }
      return st;
    };

    ::piecestore::PieceUploadRequest req;
    if (!reader->Read(&req))
      return refuse(Fail(StatusCode::INVALID_ARGUMENT, "expected an order limit"));
    // Checked after the first read but before the limit, so a refusing node gives the same answer
    // to good and bad limits.
    if (f.RefuseUploads)
      return refuse(Fail(StatusCode::UNAVAILABLE, "storage node refuses uploads"));
    if (auto ok = pb::Check(req); !ok)
      return refuse(Fail(StatusCode::INVALID_ARGUMENT, ok.error()));
    if (!req.has_limit() || req.has_order() || req.has_chunk() || req.has_done()) {
      return refuse(
          Fail(StatusCode::INVALID_ARGUMENT, "the first message must carry only the order limit"));
    }
    // A copy, because later reads overwrite req.
    const ::orders::OrderLimit2 limit = req.limit();
    grpc::Status st;
    auto peer = checkLimit(ctx, limit, {::orders::PUT, ::orders::PUT_REPAIR}, &st);
    if (!peer) return refuse(st);
    auto uplink = SigneeOf(*peer);
    auto pieceID = pb::ToPieceID(limit.piece_id());
    if (!pieceID) return refuse(Fail(StatusCode::INVALID_ARGUMENT, pieceID.error()));

    const std::string final = piecePath(*pieceID);
    // Turns a repeated upload away before any of its data is read.
    if (fs::exists(final)) return refuse(Fail(StatusCode::ALREADY_EXISTS, "piece already stored"));
    // Lies in the same directory, so the rename at the end stays within one file system. The dot
    // in a name such as "<piece>.partial.7" keeps PieceCount from counting it.
    const std::string tmp = fmt::format("{}.partial.{}", final, tmpCounter++);
    // O_EXCL makes the open fail on an existing file instead of writing into a leftover or another
    // upload's data.
    File file(::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
    if (!file.ok())
      return refuse(
          Fail(StatusCode::INTERNAL, fmt::format("create piece: {}", std::strerror(errno))));
    // Removes the temporary file on every early return below. It refers to tmp by reference, which
    // works because tmp is declared earlier and so is destroyed later.
    struct Cleanup {
      const std::string& path;
      bool keep = false;
      ~Cleanup() {
        if (!keep) ::unlink(path.c_str());
      }
    } cleanup{tmp};

    digest::Digest hash(EVP_sha256());
    // The amount of the latest order, which is a running total and not an increment: orders of
    // 1000 and then 3000 pay for 3000 bytes in all.
    int64_t paid = 0;
    // Also the only offset accepted for the next chunk.
    int64_t received = 0;
    bool done = false;
    std::string digest;
    bool stalled = false;
    while (!done) {
      // A negative value turns the fault off, and 0 drops the call before any data. The check runs
      // between messages, so whole chunks count: with a limit of 1000 and chunks of 600 bytes, the
      // drop comes at 1200.
      if (f.DropUploadAfter >= 0 && received >= f.DropUploadAfter) {
        ctx->TryCancel();
        uploadsCancelled++;
        return Fail(StatusCode::UNAVAILABLE, "storage node dropped the connection");
      }
      if (!stalled && f.UploadStallAfter >= 0 && received >= f.UploadStallAfter) {
        // Remembered because received stays above the threshold; otherwise the node would stall
        // again before every further message. While it waits it reads nothing, so flow control
        // eventually holds the client's sends back.
        stalled = true;
        if (!stop.Wait(ctx, f.UploadStallFor)) {
          uploadsCancelled++;
          return Fail(StatusCode::CANCELLED, "upload cancelled");
        }
      }
      // False when the client has finished sending or the call is dead. The code after the loop
      // tells the two apart.
      if (!reader->Read(&req)) break;
      if (auto ok = pb::Check(req); !ok)
        return refuse(Fail(StatusCode::INVALID_ARGUMENT, ok.error()));
      int fields =
          int(req.has_limit()) + int(req.has_order()) + int(req.has_chunk()) + int(req.has_done());
      // Exactly one field per message, and the limit can't be replaced once the upload is under
      // way.
      if (fields != 1 || req.has_limit()) {
        return refuse(Fail(StatusCode::INVALID_ARGUMENT,
                           "expected one order, chunk or piece hash per message"));
      }
      if (req.has_order()) {
        if (auto ok = CheckOrder(uplink, limit, req.order(), paid); !ok) {
          return refuse(Fail(StatusCode::PERMISSION_DENIED, ok.error()));
        }
        paid = req.order().amount();
      } else if (req.has_chunk()) {
        const auto& chunk = req.chunk();
        // Data must arrive in order, without gaps or overlaps, because it is appended to the file
        // and hashed as it comes.
        if (chunk.offset() != received) {
          return refuse(
              Fail(StatusCode::INVALID_ARGUMENT,
                   fmt::format("chunk at offset {}, expected {}", chunk.offset(), received)));
        }
        int64_t size = int64_t(chunk.data().size());
        // Data needs an order in advance. With 3000 bytes ordered and 2500 received, a chunk of
        // 500 passes and one of 501 is refused.
        if (size > paid - received) {
          return refuse(Fail(StatusCode::PERMISSION_DENIED,
                             fmt::format("chunk of {} bytes at {} goes beyond the {} bytes ordered",
                                         size, received, paid)));
        }
        if (!WriteAll(file.get(), chunk.data().data(), chunk.data().size())) {
          return refuse(
              Fail(StatusCode::INTERNAL, fmt::format("write piece: {}", std::strerror(errno))));
        }
        hash.Update(chunk.data());
        received += size;
        bytesReceived += size;
      } else {
        // The hash message ends the data, so the digest is final here. It is kept for the node's
        // own signed answer as well.
        digest = hash.Sum();
        const auto& theirs = req.done();
        if (theirs.piece_id() != limit.piece_id()) {
          return refuse(Fail(StatusCode::INVALID_ARGUMENT, "piece hash is for another piece"));
        }
        if (theirs.hash() != digest) {
          return refuse(
              Fail(StatusCode::INVALID_ARGUMENT, "piece hash does not match the data received"));
        }
        if (auto ok = signing::VerifyPieceHashSignature(uplink, theirs); !ok) {
          return refuse(Fail(StatusCode::PERMISSION_DENIED,
                             fmt::format("invalid piece hash signature: {}", ok.error())));
        }
        done = true;
      }
    }
    // The stream ended early. Without the client's hash the data can't be confirmed, so the
    // partial file is dropped.
    if (!done) {
      if (ctx->IsCancelled()) return refuse(Fail(StatusCode::CANCELLED, "upload cancelled"));
      return refuse(
          Fail(StatusCode::INVALID_ARGUMENT, "upload ended without the uplink's piece hash"));
    }
    // The delay falls after verification but before the piece gets its final name. A client that
    // gives up during it leaves no piece behind.
    if (f.UploadDelay.count() > 0 && !stop.Wait(ctx, f.UploadDelay)) {
      uploadsCancelled++;
      return Fail(StatusCode::CANCELLED, "upload cancelled");
    }
    // Closed by hand before the rename because close() can still report a failed write, which the
    // destructor would swallow.
    if (file.Close() != 0) return refuse(Fail(StatusCode::INTERNAL, "close piece file"));
    // The rename is atomic, so HasPiece and downloads see either the complete piece or none.
    if (::rename(tmp.c_str(), final.c_str()) != 0) {
      return refuse(
          Fail(StatusCode::INTERNAL, fmt::format("store piece: {}", std::strerror(errno))));
    }
    cleanup.keep = true;

    ::orders::PieceHash mine;
    mine.set_piece_id(limit.piece_id());
    mine.set_hash(digest);
    // These two faults change the hash before it is signed. The answer then has a valid signature
    // over a wrong value, which only a comparison of the contents can catch. The piece stays
    // stored in every case.
    switch (f.UploadHash) {
      case Faults::HashFault::WrongPieceID: {
        auto other = *pieceID;
        // Inverting a byte always changes it, so the ID is sure to differ.
        other.raw[0] ^= std::byte{0xff};
        mine.set_piece_id(pb::IdBytes(other));
        break;
      }
      case Faults::HashFault::WrongHash:
        mine.set_hash(std::string(digest.size(), '\x5a'));
        break;
      default:
        break;
    }
    // With NoHash the call still succeeds, but the response stays empty.
    if (f.UploadHash != Faults::HashFault::NoHash) {
      auto signedHash = signing::SignPieceHash(signer, mine);
      if (!signedHash) return Fail(StatusCode::INTERNAL, signedHash.error());
      if (f.UploadHash == Faults::HashFault::BadSignature) {
        std::string sig = signedHash->signature();
        // Changed after signing, so ID and hash are right and only the signature fails. One
        // flipped bit keeps its length.
        if (!sig.empty()) sig[sig.size() / 2] ^= '\x01';
        signedHash->set_signature(sig);
      }
      *response->mutable_done() = *signedHash;
    }
    uploadsStored++;
    return grpc::Status::OK;
  }

  // The first message carries the limit and the range, and each later one an order that releases
  // more of the range. The loop goes on until the client stops sending, even when all data is out.
  grpc::Status Download(
      ServerContext* ctx,
      grpc::ServerReaderWriter<::piecestore::PieceDownloadResponse,
                               ::piecestore::PieceDownloadRequest>* stream) override {
    downloadsStarted++;
    Faults f = currentFaults();
    auto refuse = [&](grpc::Status st) {
      downloadsRefused++;
      return st;
    };
    ::piecestore::PieceDownloadRequest req;
    if (!stream->Read(&req))
      return refuse(Fail(StatusCode::INVALID_ARGUMENT, "expected an order limit"));
    if (f.RefuseDownloads)
      return refuse(Fail(StatusCode::UNAVAILABLE, "storage node refuses downloads"));
    if (auto ok = pb::Check(req); !ok)
      return refuse(Fail(StatusCode::INVALID_ARGUMENT, ok.error()));
    if (!req.has_limit() || !req.has_chunk() || req.has_order()) {
      return refuse(Fail(StatusCode::INVALID_ARGUMENT,
                         "the first message must carry the order limit and the range"));
    }
    // Copied because req is reused for the orders.
    const ::orders::OrderLimit2 limit = req.limit();
    grpc::Status st;
    auto peer =
        checkLimit(ctx, limit, {::orders::GET, ::orders::GET_AUDIT, ::orders::GET_REPAIR}, &st);
    if (!peer) return refuse(st);
    auto uplink = SigneeOf(*peer);
    auto pieceID = pb::ToPieceID(limit.piece_id());
    if (!pieceID) return refuse(Fail(StatusCode::INVALID_ARGUMENT, pieceID.error()));

    // The open descriptor keeps the data readable even if the piece is deleted during the
    // download.
    File file(::open(piecePath(*pieceID).c_str(), O_RDONLY | O_CLOEXEC));
    if (!file.ok()) {
      if (errno == ENOENT) return refuse(Fail(StatusCode::NOT_FOUND, "piece not found"));
      return refuse(
          Fail(StatusCode::INTERNAL, fmt::format("open piece: {}", std::strerror(errno))));
    }
    struct stat sb {};
    if (::fstat(file.get(), &sb) != 0) return refuse(Fail(StatusCode::INTERNAL, "stat piece"));
    const int64_t pieceSize = sb.st_size;
    const int64_t offset = req.chunk().offset();
    const int64_t size = req.chunk().chunk_size();
    // Compares with a difference because offset + size could overflow. The earlier offset test
    // keeps that difference from going negative. For a piece of 1000 bytes, 900+100 passes and
    // 900+101 doesn't, while an empty range at 1000 is allowed.
    if (offset < 0 || size < 0 || offset > pieceSize || size > pieceSize - offset) {
      return refuse(
          Fail(StatusCode::OUT_OF_RANGE,
               fmt::format("range {}+{} outside the piece of {} bytes", offset, size, pieceSize)));
    }
    if (f.DownloadDelay.count() > 0 && !stop.Wait(ctx, f.DownloadDelay)) {
      return Fail(StatusCode::CANCELLED, "download cancelled");
    }

    int64_t paid = 0;
    int64_t sent = 0;
    std::string buf;
    // Orders may still arrive after the last byte, and each would count the download as completed
    // again.
    bool counted = false;
    while (stream->Read(&req)) {
      if (auto ok = pb::Check(req); !ok)
        return refuse(Fail(StatusCode::INVALID_ARGUMENT, ok.error()));
      if (!req.has_order() || req.has_limit() || req.has_chunk()) {
        return refuse(
            Fail(StatusCode::INVALID_ARGUMENT, "expected only orders after the first message"));
      }
      if (auto ok = CheckOrder(uplink, limit, req.order(), paid); !ok) {
        return refuse(Fail(StatusCode::PERMISSION_DENIED, ok.error()));
      }
      paid = req.order().amount();
      // Orders may pay for more than the range. For 3000 bytes, orders of 1000 and then 4096
      // release 1000 and then the remaining 2000.
      const int64_t allowed = std::min(paid, size);
      while (sent < allowed) {
        int64_t n = std::min(allowed - sent, kMaxDownloadChunk);
        // Shortens the chunk so that exactly the configured number of bytes goes out before the
        // drop. With 1500, the first chunk is cut to 1500 and the next comes out as 0, which ends
        // the call below.
        if (f.DropDownloadAfter >= 0)
          n = std::min(n, std::max<int64_t>(f.DropDownloadAfter - sent, 0));
        if (n == 0) {
          ctx->TryCancel();
          return Fail(StatusCode::UNAVAILABLE, "storage node dropped the connection");
        }
        buf.resize(size_t(n));
        if (!ReadAt(file.get(), buf.data(), buf.size(), off_t(offset + sent))) {
          return Fail(StatusCode::INTERNAL, "read piece");
        }
        // Inverting all bits makes every byte wrong while offsets and lengths stay right, so only
        // a check of the content notices.
        if (f.CorruptDownloads) {
          for (auto& c : buf) c = char(~static_cast<unsigned char>(c));
        }
        ::piecestore::PieceDownloadResponse resp;
        // Offsets in the answer count from the start of the piece, not of the requested range.
        resp.mutable_chunk()->set_offset(offset + sent);
        resp.mutable_chunk()->set_data(buf);
        if (!stream->Write(resp)) return Fail(StatusCode::CANCELLED, "download cancelled");
        sent += n;
        bytesSent += n;
      }
      if (sent == size && !counted) {
        counted = true;
        downloadsCompleted++;
      }
    }
    // An empty range needs no order, so the loop may have ended without counting it.
    if (size == 0 && !counted) downloadsCompleted++;
    if (ctx->IsCancelled()) return Fail(StatusCode::CANCELLED, "download cancelled");
    return grpc::Status::OK;
  }

  grpc::Status Delete(ServerContext* ctx, const ::piecestore::PieceDeleteRequest* req,
                      ::piecestore::PieceDeleteResponse*) override {
    Faults f = currentFaults();
    auto refuse = [&](grpc::Status st) {
      deletesRefused++;
      return st;
    };
    if (f.RefuseDeletes)
      return refuse(Fail(StatusCode::UNAVAILABLE, "storage node refuses deletes"));
    if (auto ok = pb::Check(*req); !ok)
      return refuse(Fail(StatusCode::INVALID_ARGUMENT, ok.error()));
    if (!req->has_limit())
      return refuse(Fail(StatusCode::INVALID_ARGUMENT, "expected an order limit"));
    grpc::Status st;
    auto peer = checkLimit(ctx, req->limit(), {::orders::DELETE}, &st);
    if (!peer) return refuse(st);
    auto pieceID = pb::ToPieceID(req->limit().piece_id());
    if (!pieceID) return refuse(Fail(StatusCode::INVALID_ARGUMENT, pieceID.error()));
    // unlink() doubles as the check for existence. Of two simultaneous deletes only one can
    // succeed; the other gets NOT_FOUND.
    if (::unlink(piecePath(*pieceID).c_str()) != 0) {
      if (errno == ENOENT) return refuse(Fail(StatusCode::NOT_FOUND, "piece not found"));
      return refuse(
          Fail(StatusCode::INTERNAL, fmt::format("delete piece: {}", std::strerror(errno))));
    }
    deletes++;
    return grpc::Status::OK;
  }
};

StorageNode::StorageNode(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

// The server's threads must be gone before impl_, the service they call into, is destroyed.
// Closing the node earlier by hand is fine, as Close then returns at once.
StorageNode::~StorageNode() { Close(); }

// Directory and TLS come first because the server may get calls the moment it listens. The address
// is registered last, so a failed start leaves no entry behind.
Result<std::unique_ptr<StorageNode>> StorageNode::Start(const StorageNodeConfig& cfg) {
  auto impl = std::make_unique<Impl>(cfg);
  impl->piecesDir = cfg.Directory + "/pieces";
  std::error_code ec;
  fs::create_directories(impl->piecesDir, ec);
  if (ec) return std::unexpected(ErrNode.Newf("create {}: {}", impl->piecesDir, ec.message()));
  auto tls = tlsopts::NewOptions(cfg.Identity, cfg.TLS);
  if (!tls) return std::unexpected(ErrNode.Wrap(tls.error()));
  impl->tls = *tls;
  // The node's own peer checks, counting the handshakes they run for.
  auto tlsCfg = impl->tls->ServerTLSConfig();
  // The lambda captures the original check before the field is replaced, so it calls that one and
  // not itself. It shares ownership of the counter instead of pointing into impl.
  tlsCfg.VerifyPeerCertificate = [verify = tlsCfg.VerifyPeerCertificate, count = impl->handshakes](
                                     const std::vector<peertls::Bytes>& raw) {
    // Counted before the check, so handshakes with a rejected certificate are included.
    ++*count;
    return verify(raw);
  };
  auto server = StartServer(cfg.ListenAddress, tlsopts::NewServerCredentials(tlsCfg, nullptr),
                            impl.get(), cfg.FixedFlowControlWindow);
  if (!server) return std::unexpected(ErrNode.Wrap(server.error()));
  impl->server = std::move(server->server);
  impl->address = server->address;
  addServing(impl->address);
  return std::unique_ptr<StorageNode>(new StorageNode(std::move(impl)));
}

// Turns false as soon as Close begins, even while calls are still finishing.
bool NodeServesInProcess(const std::string& address) {
  auto& s = servingNodes();
  sync::MutexLock lock(s.mu);
  return s.addresses.count(address) != 0;
}

void StorageNode::Close() {
  {
    // The flag lets only the first caller go on; a concurrent second one returns at once, perhaps
    // before the server is down. The lock is released before the shutdown because starting
    // handlers take it to copy the faults, and waiting for them while holding it would deadlock.
    sync::MutexLock lock(impl_->mu);
    if (impl_->closed) return;
    impl_->closed = true;
  }
  // Done while the port is still bound, so the entry is gone before another server can get the
  // same address.
  removeServing(impl_->address);
  // Has to come before StopServer, which waits for the handlers, including those sitting in a
  // delay or stall.
  impl_->stop.Stop();
  StopServer(impl_->server);
}

const NodeID& StorageNode::ID() const { return impl_->cfg.Identity.ID; }
const identity::FullIdentity& StorageNode::Identity() const { return impl_->cfg.Identity; }
const std::string& StorageNode::Address() const { return impl_->address; }
const std::string& StorageNode::Directory() const { return impl_->cfg.Directory; }

::node::Node StorageNode::NodeRecord() const {
  ::node::Node n;
  n.set_id(pb::IdBytes(ID()));
  n.mutable_address()->set_transport(::node::TCP_TLS_GRPC);
  n.mutable_address()->set_address(impl_->address);
  return n;
}

// Replaces the whole set; faults left at their defaults in f are switched off.
void StorageNode::SetFaults(const Faults& f) {
  sync::MutexLock lock(impl_->mu);
  impl_->faults = f;
}

Faults StorageNode::GetFaults() const { return impl_->currentFaults(); }

// The counters are read one after another without a lock, so they are no common snapshot. An
// upload that starts and ends in between can show up as stored but not as started; exact
// comparisons need a quiet node.
NodeStats StorageNode::Stats() const {
  const Impl& i = *impl_;
  NodeStats s;
  s.UploadsStarted = i.uploadsStarted;
  s.UploadsStored = i.uploadsStored;
  s.UploadsCancelled = i.uploadsCancelled;
  s.UploadsRefused = i.uploadsRefused;
  s.DownloadsStarted = i.downloadsStarted;
  s.DownloadsCompleted = i.downloadsCompleted;
  s.DownloadsRefused = i.downloadsRefused;
  s.Deletes = i.deletes;
  s.DeletesRefused = i.deletesRefused;
  s.BytesReceived = i.bytesReceived;
  s.BytesSent = i.bytesSent;
  s.Handshakes = *i.handshakes;
  return s;
}

std::string StorageNode::PiecePath(const PieceID& id) const { return impl_->piecePath(id); }

// Uploads in progress don't count, since the final name appears only with the rename.
bool StorageNode::HasPiece(const PieceID& id) const { return fs::exists(impl_->piecePath(id)); }

size_t StorageNode::PieceCount() const {
  size_t n = 0;
  std::error_code ec;
  // With the error code, a missing directory gives a count of 0 instead of an exception.
  for (const auto& e : fs::directory_iterator(impl_->piecesDir, ec)) {
    if (e.path().filename().string().find('.') == std::string::npos) n++;
  }
  return n;
}

}  // namespace nyrda::testnet
