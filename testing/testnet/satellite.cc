#include "testing/testnet/satellite.h"

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <map>
#include <mutex>
#include <random>
#include <set>

#include <grpcpp/grpcpp.h>
#include <openssl/crypto.h>
#include <openssl/rand.h>

#include "pkg/pb/codec.h"
#include "pkg/pb/ids.h"
#include "pkg/pb/metainfo.grpc.pb.h"
#include "pkg/pb/timestamp.h"
#include "pkg/pkcrypto/pkcrypto.h"
#include "platform/encoding/encoding.h"
#include "storage/boltdb/client.h"
#include "testing/testnet/limits.h"
#include "testing/testnet/server.h"

namespace nyrda::testnet {
namespace {

namespace fs = std::filesystem;
using grpc::StatusCode;

constexpr int kLookupLimit = 1000;

Error Coded(StatusCode code, std::string_view msg) { return ErrSatellite.New(msg).WithCode(int(code)); }

template <typename... Args>
Error Codedf(StatusCode code, fmt::format_string<Args...> f, Args&&... args) {
  return Coded(code, fmt::format(f, std::forward<Args>(args)...));
}

grpc::Status ToStatus(const Error& err) {
  auto code = err.Code().value_or(int(StatusCode::INTERNAL));
  return grpc::Status(StatusCode(code), err.Text());
}

std::string Random(size_t n) {
  std::string out(n, '\0');
  RAND_bytes(reinterpret_cast<unsigned char*>(out.data()), int(n));
  return out;
}

std::string KeyHash(const std::string& apiKey) {
  auto sum = pkcrypto::SHA256Hash(encoding::AsBytes(apiKey));
  static constexpr char hex[] = "0123456789abcdef";
  std::string out;
  for (auto b : sum) {
    out += hex[std::to_integer<int>(b) >> 4];
    out += hex[std::to_integer<int>(b) & 15];
  }
  return out;
}

Result<std::string> SegmentComponent(int64_t segment) {
  if (segment == -1) return std::string("l");
  if (segment < -1) return std::unexpected(Codedf(StatusCode::INVALID_ARGUMENT, "invalid segment index {}", segment));
  return fmt::format("s{}", segment);
}

Status CheckBucket(const std::string& bucket) {
  if (bucket.find('/') != std::string::npos) {
    return std::unexpected(Coded(StatusCode::INVALID_ARGUMENT, "invalid bucket name"));
  }
  return Ok();
}

// Bytes of one piece: the segment padded to whole stripes (with room for
// the padding trailer), divided among the required pieces.
int64_t PieceSize(int64_t segmentSize, const ::pointerdb::RedundancyScheme& rs) {
  const int64_t k = rs.min_req();
  const int64_t stripe = int64_t(rs.erasure_share_size()) * k;
  const int64_t want = segmentSize + 4;
  const int64_t padded = (want + stripe - 1) / stripe * stripe;
  return padded / k;
}

Status CheckRedundancy(const ::pointerdb::RedundancyScheme& rs) {
  if (rs.min_req() < 1 || rs.total() < rs.min_req() || rs.total() > 256 || rs.erasure_share_size() < 1 ||
      rs.repair_threshold() < rs.min_req() || rs.repair_threshold() > rs.total() ||
      rs.success_threshold() < rs.repair_threshold() || rs.success_threshold() > rs.total()) {
    return std::unexpected(Codedf(StatusCode::INVALID_ARGUMENT,
                                  "invalid redundancy scheme: required {}, repair {}, success {}, total {}, share size {}",
                                  rs.min_req(), rs.repair_threshold(), rs.success_threshold(), rs.total(),
                                  rs.erasure_share_size()));
  }
  return Ok();
}

// The limits of one CreateSegment, waiting for their commit.
struct Pending {
  std::string keyHash;
  NodeID uplink;
  ::pointerdb::RedundancyScheme redundancy;
  int64_t maxSegmentSize = 0;
  std::vector<::orders::OrderLimit2> limits;  // by piece number
  Time expires;  // when the limits expire; the creation is forgotten then
};

}  // namespace

struct Satellite::Impl final : public ::metainfo::Metainfo::Service {
  SatelliteConfig cfg;
  signing::PrivateKey signer;
  std::shared_ptr<tlsopts::Options> tls;
  std::unique_ptr<boltdb::Client> db;
  std::unique_ptr<grpc::Server> server;
  std::string address;

  mutable std::mutex mu;
  bool closed = false;
  std::vector<NodeInfo> nodes;
  std::set<NodeID> excluded;
  std::map<PieceID, Pending> pending;  // by root piece ID
  std::chrono::milliseconds orderExpiration;
  std::mt19937_64 rng{std::random_device{}()};

  explicit Impl(const SatelliteConfig& c)
      : cfg(c), signer(SignerOf(c.Identity)), orderExpiration(c.OrderExpiration) {}

  // The caller's API key, or the reason it is refused.
  Result<std::string> apiKey(grpc::ServerContext* ctx) const {
    auto range = ctx->client_metadata().equal_range("apikey");
    std::vector<std::string> keys;
    for (auto it = range.first; it != range.second; ++it) keys.emplace_back(it->second.data(), it->second.size());
    if (keys.size() != 1) return std::unexpected(Coded(StatusCode::UNAUTHENTICATED, "invalid API credentials"));
    if (!validKey(keys[0])) return std::unexpected(Coded(StatusCode::UNAUTHENTICATED, "invalid API credentials"));
    return keys[0];
  }

  bool validKey(const std::string& key) const {
    bool ok = false;
    for (const auto& k : cfg.APIKeys) {
      if (k.size() == key.size() && !k.empty() && CRYPTO_memcmp(k.data(), key.data(), k.size()) == 0) ok = true;
    }
    return ok;
  }

  Status checkKey(const std::string& key) const {
    if (!validKey(key)) return std::unexpected(Coded(StatusCode::UNAUTHENTICATED, "invalid API credentials"));
    return Ok();
  }

  template <typename Resp, typename Req, typename Fn>
  grpc::Status serve(grpc::ServerContext* ctx, const Req* req, Resp* resp, Fn&& fn) {
    auto key = apiKey(ctx);
    if (!key) return ToStatus(key.error());
    if (auto ok = pb::Check(*req); !ok) return grpc::Status(StatusCode::INVALID_ARGUMENT, ok.error().Text());
    auto peer = identity::PeerIdentityFromContext(*ctx);
    if (!peer) return grpc::Status(StatusCode::UNAUTHENTICATED, peer.error().Text());
    Result<Resp> out = fn(*key, peer->ID, *req);
    if (!out) return ToStatus(out.error());
    *resp = std::move(*out);
    pb::Complete(resp);
    return grpc::Status::OK;
  }

  Result<std::string> pointerKey(const std::string& apiKey, int64_t segment, const std::string& bucket,
                                 const std::string& path) const {
    NY_RETURN_IF_ERROR(CheckBucket(bucket));
    auto comp = NY_TRY(SegmentComponent(segment));
    return KeyHash(apiKey) + "/" + comp + "/" + bucket + "/" + path;
  }

  Result<::pointerdb::Pointer> load(const std::string& key) {
    auto v = db->Get(storage::Key(key));
    if (!v) {
      if (v.error().Has(storage::ErrKeyNotFound)) return std::unexpected(Coded(StatusCode::NOT_FOUND, "segment not found"));
      return std::unexpected(Coded(StatusCode::INTERNAL, v.error().Text()));
    }
    ::pointerdb::Pointer p;
    if (auto ok = pb::Unmarshal(v->String(), &p); !ok) {
      return std::unexpected(Coded(StatusCode::INTERNAL, ok.error().Text()));
    }
    return p;
  }

  const NodeInfo* findNode(const NodeID& id) const {
    for (const auto& n : nodes)
      if (n.ID == id) return &n;
    return nullptr;
  }

  Result<::orders::OrderLimit2> makeLimit(const NodeID& uplink, const NodeID& node, const PieceID& piece,
                                          ::orders::PieceAction action, int64_t amount,
                                          const google::protobuf::Timestamp* pieceExpiration) {
    std::chrono::milliseconds validity;
    {
      std::lock_guard<std::mutex> g(mu);
      validity = orderExpiration;
    }
    ::orders::OrderLimit2 limit;
    limit.set_serial_number(Random(SerialNumberSize));
    limit.set_satellite_id(pb::IdBytes(cfg.Identity.ID));
    limit.set_uplink_id(pb::IdBytes(uplink));
    limit.set_storage_node_id(pb::IdBytes(node));
    limit.set_piece_id(pb::IdBytes(piece));
    limit.set_limit(amount);
    limit.set_action(action);
    if (pieceExpiration != nullptr) *limit.mutable_piece_expiration() = *pieceExpiration;
    auto expires = pb::TimestampProto(Time::Now().Add(validity));
    if (!expires) return std::unexpected(Coded(StatusCode::INTERNAL, expires.error().Text()));
    *limit.mutable_order_expiration() = *expires;
    auto signedLimit = SignOrderLimit(signer, limit);
    if (!signedLimit) return std::unexpected(Coded(StatusCode::INTERNAL, signedLimit.error().Text()));
    return *signedLimit;
  }

  // Limits for every stored piece of a remote pointer, in piece order.
  Result<std::vector<::metainfo::AddressedOrderLimit>> pieceLimits(const NodeID& uplink,
                                                                   const ::pointerdb::Pointer& p,
                                                                   ::orders::PieceAction action) {
    std::vector<::metainfo::AddressedOrderLimit> out;
    if (p.type() != ::pointerdb::Pointer::REMOTE || !p.has_remote()) return out;
    const auto& remote = p.remote();
    auto root = pb::ToPieceID(remote.root_piece_id());
    if (!root) return std::unexpected(Coded(StatusCode::INTERNAL, root.error().Text()));
    int64_t amount = action == ::orders::DELETE ? 0 : PieceSize(p.segment_size(), remote.redundancy());
    for (const auto& piece : remote.remote_pieces()) {
      auto nodeID = pb::ToNodeID(piece.node_id());
      if (!nodeID) return std::unexpected(Coded(StatusCode::INTERNAL, nodeID.error().Text()));
      std::string addr;
      {
        std::lock_guard<std::mutex> g(mu);
        const NodeInfo* n = findNode(*nodeID);
        if (n == nullptr) continue;
        addr = n->Address;
      }
      auto limit = NY_TRY(makeLimit(uplink, *nodeID, root->Derive(*nodeID), action, amount, nullptr));
      ::metainfo::AddressedOrderLimit al;
      *al.mutable_limit() = std::move(limit);
      al.mutable_storage_node_address()->set_address(addr);
      out.push_back(std::move(al));
    }
    return out;
  }

  Result<::metainfo::SegmentWriteResponse> createSegment(const std::string& key, const NodeID& uplink,
                                                         const ::metainfo::SegmentWriteRequest& req) {
    NY_RETURN_IF_ERROR(checkKey(key));
    NY_RETURN_IF_ERROR(CheckBucket(req.bucket()));
    const auto& rs = req.redundancy();
    NY_RETURN_IF_ERROR(CheckRedundancy(rs));
    if (req.max_encrypted_segment_size() < 0 || req.max_encrypted_segment_size() > (int64_t{1} << 40)) {
      return std::unexpected(Coded(StatusCode::INVALID_ARGUMENT, "invalid max encrypted segment size"));
    }
    std::vector<NodeInfo> chosen;
    {
      std::lock_guard<std::mutex> g(mu);
      std::vector<NodeInfo> candidates;
      for (const auto& n : nodes)
        if (!excluded.count(n.ID)) candidates.push_back(n);
      if (int64_t(candidates.size()) < rs.total()) {
        return std::unexpected(Codedf(StatusCode::RESOURCE_EXHAUSTED, "not enough storage nodes: have {}, need {}",
                                      candidates.size(), rs.total()));
      }
      std::shuffle(candidates.begin(), candidates.end(), rng);
      chosen.assign(candidates.begin(), candidates.begin() + rs.total());
    }
    PieceID root;
    auto rnd = Random(PieceIDSize);
    std::memcpy(root.raw.data(), rnd.data(), PieceIDSize);
    const int64_t maxSize = req.max_encrypted_segment_size() > 0 ? req.max_encrypted_segment_size() : int64_t{1} << 30;
    const int64_t amount = PieceSize(maxSize, rs);

    Pending p;
    p.keyHash = KeyHash(key);
    p.uplink = uplink;
    p.redundancy = rs;
    p.maxSegmentSize = maxSize;
    {
      std::lock_guard<std::mutex> g(mu);
      p.expires = Time::Now().Add(orderExpiration);
    }
    ::metainfo::SegmentWriteResponse resp;
    for (const auto& n : chosen) {
      auto limit = NY_TRY(makeLimit(uplink, n.ID, root.Derive(n.ID), ::orders::PUT, amount,
                                    req.has_expiration() ? &req.expiration() : nullptr));
      p.limits.push_back(limit);
      auto* al = resp.add_addressed_limits();
      *al->mutable_limit() = std::move(limit);
      al->mutable_storage_node_address()->set_address(n.Address);
    }
    resp.set_root_piece_id(pb::IdBytes(root));
    std::lock_guard<std::mutex> g(mu);
    // Creations whose limits have expired can never be committed.
    const Time now = Time::Now();
    for (auto it = pending.begin(); it != pending.end();) {
      it = it->second.expires.Before(now) ? pending.erase(it) : std::next(it);
    }
    pending[root] = std::move(p);
    return resp;
  }

  Status checkRemote(const std::string& key, const NodeID& uplink, const ::pointerdb::Pointer& ptr) {
    const auto& remote = ptr.remote();
    auto root = pb::ToPieceID(remote.root_piece_id());
    if (!root) return std::unexpected(Coded(StatusCode::INVALID_ARGUMENT, root.error().Text()));
    Pending p;
    {
      std::lock_guard<std::mutex> g(mu);
      auto it = pending.find(*root);
      if (it == pending.end() || it->second.keyHash != KeyHash(key) || it->second.uplink != uplink ||
          it->second.expires.Before(Time::Now())) {
        return std::unexpected(Coded(StatusCode::INVALID_ARGUMENT, "no segment was created for this root piece ID"));
      }
      p = it->second;
    }
    const auto& rs = remote.redundancy();
    if (rs.min_req() != p.redundancy.min_req() || rs.total() != p.redundancy.total() ||
        rs.erasure_share_size() != p.redundancy.erasure_share_size()) {
      return std::unexpected(Coded(StatusCode::INVALID_ARGUMENT, "redundancy scheme changed since the segment was created"));
    }
    if (ptr.segment_size() < 0 || ptr.segment_size() > p.maxSegmentSize) {
      return std::unexpected(Codedf(StatusCode::INVALID_ARGUMENT, "segment size {} outside 0 to {}",
                                    ptr.segment_size(), p.maxSegmentSize));
    }
    if (remote.remote_pieces_size() < rs.min_req()) {
      return std::unexpected(Codedf(StatusCode::INVALID_ARGUMENT, "{} pieces, fewer than the {} required",
                                    remote.remote_pieces_size(), rs.min_req()));
    }
    std::set<int32_t> seen;
    for (const auto& piece : remote.remote_pieces()) {
      const int32_t num = piece.piece_num();
      if (num < 0 || num >= int32_t(p.limits.size()) || !seen.insert(num).second) {
        return std::unexpected(Codedf(StatusCode::INVALID_ARGUMENT, "invalid piece number {}", num));
      }
      const auto& limit = p.limits[size_t(num)];
      if (piece.node_id() != limit.storage_node_id()) {
        return std::unexpected(Codedf(StatusCode::INVALID_ARGUMENT, "piece {} is not on the node of its limit", num));
      }
      if (piece.hash().piece_id() != limit.piece_id()) {
        return std::unexpected(Codedf(StatusCode::INVALID_ARGUMENT, "piece {} has the hash of another piece", num));
      }
      auto nodeID = pb::ToNodeID(piece.node_id());
      if (!nodeID) return std::unexpected(Coded(StatusCode::INVALID_ARGUMENT, nodeID.error().Text()));
      identity::PeerIdentity nodeIdent;
      {
        std::lock_guard<std::mutex> g(mu);
        const NodeInfo* n = findNode(*nodeID);
        if (n == nullptr) return std::unexpected(Coded(StatusCode::INVALID_ARGUMENT, "unknown storage node"));
        nodeIdent = n->Identity;
      }
      if (auto ok = signing::VerifyPieceHashSignature(SigneeOf(nodeIdent), piece.hash()); !ok) {
        return std::unexpected(Codedf(StatusCode::INVALID_ARGUMENT, "piece {}: invalid node signature: {}", num, ok.error()));
      }
    }
    return Ok();
  }

  Result<::metainfo::SegmentCommitResponse> commitSegment(const std::string& key, const NodeID& uplink,
                                                          const ::metainfo::SegmentCommitRequest& req) {
    NY_RETURN_IF_ERROR(checkKey(key));
    auto dbKey = NY_TRY(pointerKey(key, req.segment(), req.bucket(), req.path()));
    ::pointerdb::Pointer ptr = req.pointer();
    switch (ptr.type()) {
      case ::pointerdb::Pointer::INLINE:
        if (ptr.has_remote()) return std::unexpected(Coded(StatusCode::INVALID_ARGUMENT, "inline pointer with remote pieces"));
        break;
      case ::pointerdb::Pointer::REMOTE:
        if (!ptr.has_remote()) return std::unexpected(Coded(StatusCode::INVALID_ARGUMENT, "remote pointer without pieces"));
        NY_RETURN_IF_ERROR(checkRemote(key, uplink, ptr));
        break;
      default:
        return std::unexpected(Codedf(StatusCode::INVALID_ARGUMENT, "invalid pointer type {}", int(ptr.type())));
    }
    auto now = pb::TimestampProto(Time::Now());
    if (!now) return std::unexpected(Coded(StatusCode::INTERNAL, now.error().Text()));
    *ptr.mutable_creation_date() = *now;
    auto bytes = pb::Marshal(ptr);
    if (!bytes) return std::unexpected(Coded(StatusCode::INVALID_ARGUMENT, bytes.error().Text()));
    if (auto ok = db->Put(storage::Key(dbKey), storage::Value(*bytes)); !ok) {
      return std::unexpected(Coded(StatusCode::INTERNAL, ok.error().Text()));
    }
    if (ptr.type() == ::pointerdb::Pointer::REMOTE) {
      auto root = pb::ToPieceID(ptr.remote().root_piece_id());
      std::lock_guard<std::mutex> g(mu);
      if (root) pending.erase(*root);
    }
    ::metainfo::SegmentCommitResponse resp;
    *resp.mutable_pointer() = std::move(ptr);
    return resp;
  }

  Result<::metainfo::SegmentInfoResponse> segmentInfo(const std::string& key, const NodeID&,
                                                      const ::metainfo::SegmentInfoRequest& req) {
    NY_RETURN_IF_ERROR(checkKey(key));
    auto dbKey = NY_TRY(pointerKey(key, req.segment(), req.bucket(), req.path()));
    ::metainfo::SegmentInfoResponse resp;
    *resp.mutable_pointer() = NY_TRY(load(dbKey));
    return resp;
  }

  Result<::metainfo::SegmentDownloadResponse> downloadSegment(const std::string& key, const NodeID& uplink,
                                                              const ::metainfo::SegmentDownloadRequest& req) {
    NY_RETURN_IF_ERROR(checkKey(key));
    auto dbKey = NY_TRY(pointerKey(key, req.segment(), req.bucket(), req.path()));
    auto ptr = NY_TRY(load(dbKey));
    auto limits = NY_TRY(pieceLimits(uplink, ptr, ::orders::GET));
    ::metainfo::SegmentDownloadResponse resp;
    for (auto& l : limits) *resp.add_addressed_limits() = std::move(l);
    *resp.mutable_pointer() = std::move(ptr);
    return resp;
  }

  Result<::metainfo::SegmentDeleteResponse> deleteSegment(const std::string& key, const NodeID& uplink,
                                                          const ::metainfo::SegmentDeleteRequest& req) {
    NY_RETURN_IF_ERROR(checkKey(key));
    auto dbKey = NY_TRY(pointerKey(key, req.segment(), req.bucket(), req.path()));
    auto ptr = NY_TRY(load(dbKey));
    auto limits = NY_TRY(pieceLimits(uplink, ptr, ::orders::DELETE));
    if (auto ok = db->Delete(storage::Key(dbKey)); !ok) {
      return std::unexpected(Coded(StatusCode::INTERNAL, ok.error().Text()));
    }
    ::metainfo::SegmentDeleteResponse resp;
    for (auto& l : limits) *resp.add_addressed_limits() = std::move(l);
    return resp;
  }

  Result<::metainfo::ListSegmentsResponse> listSegments(const std::string& key, const NodeID&,
                                                        const ::metainfo::ListSegmentsRequest& req) {
    NY_RETURN_IF_ERROR(checkKey(key));
    NY_RETURN_IF_ERROR(CheckBucket(req.bucket()));
    const bool buckets = req.bucket().empty();
    const std::string base = KeyHash(key) + "/l/" + (buckets ? std::string() : req.bucket() + "/");
    const std::string prefix = req.prefix().empty() ? std::string() : req.prefix() + "/";
    int limit = req.limit();
    if (limit <= 0 || limit > kLookupLimit) limit = kLookupLimit;

    ::metainfo::ListSegmentsResponse resp;
    std::string last;  // the last collapsed prefix given
    Status walk = db->Iterate(
        storage::IterateOptions{storage::Key(base + prefix), storage::Key(), true, false},
        [&](storage::Iterator& it) -> Status {
          storage::ListItem item;
          while (it.Next(item)) {
            std::string rest = item.Key.String().substr(base.size());
            std::string path;
            if (buckets) {
              // Bucket records only: "<name>/" with an empty object path.
              if (rest.size() < 2 || rest.back() != '/' || rest.find('/') != rest.size() - 1) continue;
              path = rest.substr(0, rest.size() - 1);
              if (path.compare(0, prefix.size(), prefix) != 0) continue;
            } else {
              path = rest;
            }
            path = path.substr(prefix.size());
            if (path.empty()) continue;  // the bucket's own record
            bool isPrefix = false;
            if (!req.recursive()) {
              auto slash = path.find('/');
              if (slash != std::string::npos) {
                path = path.substr(0, slash + 1);
                isPrefix = true;
              }
            }
            if (isPrefix && path == last) continue;
            if (!req.start_after().empty() && path <= req.start_after()) continue;
            if (!req.end_before().empty() && path >= req.end_before()) break;
            if (resp.items_size() >= limit) {
              resp.set_more(true);
              break;
            }
            auto* out = resp.add_items();
            out->set_path(path);
            out->set_is_prefix(isPrefix);
            if (isPrefix) {
              last = path;
            } else {
              ::pointerdb::Pointer p;
              if (auto ok = pb::Unmarshal(item.Value.String(), &p); !ok) {
                return std::unexpected(Coded(StatusCode::INTERNAL, ok.error().Text()));
              }
              *out->mutable_pointer() = std::move(p);
            }
          }
          return Ok();
        });
    if (!walk) {
      if (walk.error().Code()) return std::unexpected(walk.error());
      return std::unexpected(Coded(StatusCode::INTERNAL, walk.error().Text()));
    }
    return resp;
  }

  // The RPC methods.
  grpc::Status CreateSegment(grpc::ServerContext* ctx, const ::metainfo::SegmentWriteRequest* req,
                             ::metainfo::SegmentWriteResponse* resp) override {
    return serve(ctx, req, resp, [&](auto& k, auto& u, auto& r) { return createSegment(k, u, r); });
  }
  grpc::Status CommitSegment(grpc::ServerContext* ctx, const ::metainfo::SegmentCommitRequest* req,
                             ::metainfo::SegmentCommitResponse* resp) override {
    return serve(ctx, req, resp, [&](auto& k, auto& u, auto& r) { return commitSegment(k, u, r); });
  }
  grpc::Status SegmentInfo(grpc::ServerContext* ctx, const ::metainfo::SegmentInfoRequest* req,
                           ::metainfo::SegmentInfoResponse* resp) override {
    return serve(ctx, req, resp, [&](auto& k, auto& u, auto& r) { return segmentInfo(k, u, r); });
  }
  grpc::Status DownloadSegment(grpc::ServerContext* ctx, const ::metainfo::SegmentDownloadRequest* req,
                               ::metainfo::SegmentDownloadResponse* resp) override {
    return serve(ctx, req, resp, [&](auto& k, auto& u, auto& r) { return downloadSegment(k, u, r); });
  }
  grpc::Status DeleteSegment(grpc::ServerContext* ctx, const ::metainfo::SegmentDeleteRequest* req,
                             ::metainfo::SegmentDeleteResponse* resp) override {
    return serve(ctx, req, resp, [&](auto& k, auto& u, auto& r) { return deleteSegment(k, u, r); });
  }
  grpc::Status ListSegments(grpc::ServerContext* ctx, const ::metainfo::ListSegmentsRequest* req,
                            ::metainfo::ListSegmentsResponse* resp) override {
    return serve(ctx, req, resp, [&](auto& k, auto& u, auto& r) { return listSegments(k, u, r); });
  }
};

Satellite::Satellite(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

Satellite::~Satellite() { Close(); }

Result<std::unique_ptr<Satellite>> Satellite::Start(const SatelliteConfig& cfg) {
  auto impl = std::make_unique<Impl>(cfg);
  std::error_code ec;
  fs::create_directories(cfg.Directory, ec);
  if (ec) return std::unexpected(ErrSatellite.Newf("create {}: {}", cfg.Directory, ec.message()));
  auto db = boltdb::Client::New(cfg.Directory + "/pointers.db", "pointers");
  if (!db) return std::unexpected(ErrSatellite.Wrap(db.error()));
  impl->db = std::move(*db);
  auto tls = tlsopts::NewOptions(cfg.Identity, cfg.TLS);
  if (!tls) return std::unexpected(ErrSatellite.Wrap(tls.error()));
  impl->tls = *tls;
  auto server = StartServer(cfg.ListenAddress, impl->tls->ServerOption().Credentials, impl.get());
  if (!server) return std::unexpected(ErrSatellite.Wrap(server.error()));
  impl->server = std::move(server->server);
  impl->address = server->address;
  return std::unique_ptr<Satellite>(new Satellite(std::move(impl)));
}

void Satellite::Close() {
  {
    std::lock_guard<std::mutex> g(impl_->mu);
    if (impl_->closed) return;
    impl_->closed = true;
  }
  StopServer(impl_->server);
  if (impl_->db) {
    (void)impl_->db->Close();
    impl_->db.reset();
  }
}

const NodeID& Satellite::ID() const { return impl_->cfg.Identity.ID; }
const identity::FullIdentity& Satellite::Identity() const { return impl_->cfg.Identity; }
const std::string& Satellite::Address() const { return impl_->address; }

void Satellite::AddNode(const NodeInfo& node) {
  std::lock_guard<std::mutex> g(impl_->mu);
  impl_->nodes.push_back(node);
}

void Satellite::ExcludeNode(const NodeID& id, bool excluded) {
  std::lock_guard<std::mutex> g(impl_->mu);
  if (excluded) {
    impl_->excluded.insert(id);
  } else {
    impl_->excluded.erase(id);
  }
}

void Satellite::SetOrderExpiration(std::chrono::milliseconds d) {
  std::lock_guard<std::mutex> g(impl_->mu);
  impl_->orderExpiration = d;
}

Result<::metainfo::SegmentWriteResponse> Satellite::CreateSegment(const std::string& apiKey, const NodeID& uplink,
                                                                  const ::metainfo::SegmentWriteRequest& req) {
  return impl_->createSegment(apiKey, uplink, req);
}
Result<::metainfo::SegmentCommitResponse> Satellite::CommitSegment(const std::string& apiKey, const NodeID& uplink,
                                                                   const ::metainfo::SegmentCommitRequest& req) {
  return impl_->commitSegment(apiKey, uplink, req);
}
Result<::metainfo::SegmentInfoResponse> Satellite::SegmentInfo(const std::string& apiKey, const NodeID& uplink,
                                                               const ::metainfo::SegmentInfoRequest& req) {
  return impl_->segmentInfo(apiKey, uplink, req);
}
Result<::metainfo::SegmentDownloadResponse> Satellite::DownloadSegment(
    const std::string& apiKey, const NodeID& uplink, const ::metainfo::SegmentDownloadRequest& req) {
  return impl_->downloadSegment(apiKey, uplink, req);
}
Result<::metainfo::SegmentDeleteResponse> Satellite::DeleteSegment(const std::string& apiKey, const NodeID& uplink,
                                                                   const ::metainfo::SegmentDeleteRequest& req) {
  return impl_->deleteSegment(apiKey, uplink, req);
}
Result<::metainfo::ListSegmentsResponse> Satellite::ListSegments(const std::string& apiKey, const NodeID& uplink,
                                                                 const ::metainfo::ListSegmentsRequest& req) {
  return impl_->listSegments(apiKey, uplink, req);
}

Result<::metainfo::AddressedOrderLimit> Satellite::NewAddressedLimit(const NodeID& uplink, const NodeID& node,
                                                                     const PieceID& piece,
                                                                     ::orders::PieceAction action, int64_t limit) {
  std::string addr;
  {
    std::lock_guard<std::mutex> g(impl_->mu);
    if (const NodeInfo* n = impl_->findNode(node)) addr = n->Address;
  }
  auto signedLimit = NY_TRY(impl_->makeLimit(uplink, node, piece, action, limit, nullptr));
  ::metainfo::AddressedOrderLimit al;
  *al.mutable_limit() = std::move(signedLimit);
  al.mutable_storage_node_address()->set_address(addr);
  return al;
}

Result<::orders::OrderLimit2> Satellite::Sign(const ::orders::OrderLimit2& limit) const {
  return SignOrderLimit(impl_->signer, limit);
}

}  // namespace nyrda::testnet
