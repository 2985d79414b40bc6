/*
 * Carries out the metainfo operations and the RPC methods in front of them. An RPC enters through
 * serve, which settles the API key, the request and the peer's identity and then runs the matching
 * lower-case operation; that operation checks the key again because it can also be called
 * directly. createSegment leaves a record in pending_ under the new root piece ID, and
 * commitSegment takes a remote pointer only against such a record. Download and delete work from
 * the stored pointer alone. mu_ is taken for short stretches around nodes_, excluded_, pending_
 * and rng_, and is not held while signing, contacting nodes or using the store.
 */
#include "testing/testnet/satellite_metainfo.h"

#include <algorithm>
#include <cstring>

#include <grpcpp/grpcpp.h>
#include <openssl/crypto.h>

#include "pkg/pb/codec.h"
#include "pkg/pb/ids.h"
#include "pkg/pb/timestamp.h"
#include "testing/testnet/limits.h"
#include "testing/testnet/satellite_contact.h"
#include "testing/testnet/satellite_errors.h"
#include "testing/testnet/storage_node.h"

namespace nyrda::testnet {
namespace {

using grpc::StatusCode;
using namespace satellite_internal;

// Spent per silent node, one after another, in pieceLimits: four such nodes delay a download by
// about a second.
constexpr std::chrono::milliseconds kContactTimeout{250};

// Accepts 1 <= required <= repair <= success <= total <= 256 with a share size of at least 1.
// Required 2, repair 3, success 4, total 5 passes; lowering repair to 1 fails because it is below
// required. createSegment relies on total being positive when it cuts the candidate list.
Status CheckRedundancy(const ::pointerdb::RedundancyScheme& rs) {
  if (rs.min_req() < 1 || rs.total() < rs.min_req() || rs.total() > 256 ||
      rs.erasure_share_size() < 1 || rs.repair_threshold() < rs.min_req() ||
      rs.repair_threshold() > rs.total() || rs.success_threshold() < rs.repair_threshold() ||
      rs.success_threshold() > rs.total()) {
    return std::unexpected(Codedf(
        StatusCode::INVALID_ARGUMENT,
        "invalid redundancy scheme: required {}, repair {}, success {}, total {}, share size {}",
        rs.min_req(), rs.repair_threshold(), rs.success_threshold(), rs.total(),
        rs.erasure_share_size()));
  }
  return Ok();
}

}  // namespace

MetainfoService::MetainfoService(std::vector<std::string> apiKeys, PointerStore& pointers,
                                 OrderSigner& signer)
    : apiKeys_(std::move(apiKeys)), pointers_(pointers), signer_(signer) {}

// Add each node ID once: entries are not merged, and findNode returns the first match.
void MetainfoService::AddNode(const NodeInfo& node) {
  sync::MutexLock lock(mu_);
  nodes_.push_back(node);
}

// Works by ID alone, so a node can be excluded before it is added, and repeating a call changes
// nothing.
void MetainfoService::ExcludeNode(const NodeID& id, bool excluded) {
  sync::MutexLock lock(mu_);
  if (excluded) {
    excluded_.insert(id);
  } else {
    excluded_.erase(id);
  }
}

// Returns a copy, since the entry may only be read under mu_. An empty string means the node is
// unknown, which pieceLimits takes as a reason to skip the piece.
std::string MetainfoService::NodeAddress(const NodeID& id) const {
  sync::MutexLock lock(mu_);
  const NodeInfo* n = findNode(id);
  return n ? n->Address : std::string();
}

// The loop does not stop at a match, and the time CRYPTO_memcmp takes depends on the length and
// not on where the bytes differ. The size test must come first because the comparison reads
// k.size() bytes of both strings. An empty configured key matches nothing, so an empty key is
// refused.
bool MetainfoService::validKey(const std::string& key) const {
  bool ok = false;
  for (const auto& k : apiKeys_) {
    if (k.size() == key.size() && !k.empty() && CRYPTO_memcmp(k.data(), key.data(), k.size()) == 0)
      ok = true;
  }
  return ok;
}

Status MetainfoService::checkKey(const std::string& key) const {
  if (!validKey(key))
    return std::unexpected(Coded(StatusCode::UNAUTHENTICATED, "invalid API credentials"));
  return Ok();
}

Result<std::string> MetainfoService::apiKey(grpc::ServerContext* ctx) const {
  auto range = ctx->client_metadata().equal_range("apikey");
  std::vector<std::string> keys;
  // Metadata values are not null-terminated, so each is copied by pointer and length.
  for (auto it = range.first; it != range.second; ++it)
    keys.emplace_back(it->second.data(), it->second.size());
  // Metadata is a multimap and may repeat a name. No entry or two entries get the same answer as a
  // wrong key.
  if (keys.size() != 1)
    return std::unexpected(Coded(StatusCode::UNAUTHENTICATED, "invalid API credentials"));
  NY_RETURN_IF_ERROR(checkKey(keys[0]));
  return keys[0];
}

// Runs the common steps of an RPC around fn. The key is checked first, so a caller without a valid
// one gets UNAUTHENTICATED even if its request is malformed too. resp is written only when fn
// succeeds.
template <typename Resp, typename Req, typename Fn>
grpc::Status MetainfoService::serve(grpc::ServerContext* ctx, const Req* req, Resp* resp, Fn&& fn) {
  auto key = apiKey(ctx);
  if (!key) return ToStatus(key.error());
  if (auto ok = pb::Check(*req); !ok)
    return grpc::Status(StatusCode::INVALID_ARGUMENT, ok.error().Text());
  auto peer = identity::PeerIdentityFromContext(*ctx);
  if (!peer) return grpc::Status(StatusCode::UNAUTHENTICATED, peer.error().Text());
  // The uplink ID handed on comes from the connection's peer identity, not from a field the
  // request could set.
  Result<Resp> out = fn(*key, peer->ID, *req);
  if (!out) return ToStatus(out.error());
  *resp = std::move(*out);
  pb::Complete(resp);
  return grpc::Status::OK;
}

// The caller must hold mu_, and must copy what it needs before releasing it, because the pointer
// leads into nodes_.
const NodeInfo* MetainfoService::findNode(const NodeID& id) const {
  for (const auto& n : nodes_)
    if (n.ID == id) return &n;
  return nullptr;
}

// Signs one limit per stored piece, in the pointer's order, leaving out pieces whose node is
// unknown or, for GET, offline. The result can therefore be shorter than the piece list. An inline
// pointer gives an empty list, not an error.
Result<std::vector<::metainfo::AddressedOrderLimit>> MetainfoService::pieceLimits(
    const NodeID& uplink, const ::pointerdb::Pointer& p, ::orders::PieceAction action) {
  std::vector<::metainfo::AddressedOrderLimit> out;
  if (p.type() != ::pointerdb::Pointer::REMOTE || !p.has_remote()) return out;
  const auto& remote = p.remote();
  auto root = pb::ToPieceID(remote.root_piece_id());
  if (!root) return std::unexpected(Internal(root.error()));
  // A delete moves no piece data, so its limit allows 0 bytes; other actions may move one whole
  // piece.
  int64_t amount =
      action == ::orders::DELETE ? 0 : PieceSize(p.segment_size(), remote.redundancy());
  for (const auto& piece : remote.remote_pieces()) {
    auto nodeID = pb::ToNodeID(piece.node_id());
    if (!nodeID) return std::unexpected(Internal(nodeID.error()));
    std::string addr = NodeAddress(*nodeID);
    if (addr.empty()) continue;
    // As a real satellite, hand out downloads only from nodes seen online. A
    // node of this process is online while it serves (a contact would only
    // cost it an accepted and dropped connection); others are contacted.
    if (action == ::orders::GET && !NodeServesInProcess(addr) &&
        !NodeReachable(addr, kContactTimeout))
      continue;
    // Deriving from the same root and node gives the piece ID that createSegment signed for the
    // upload, which is why the pointer needs to keep only the root.
    auto limit =
        NY_TRY(signer_.NewLimit(uplink, *nodeID, root->Derive(*nodeID), action, amount, nullptr));
    ::metainfo::AddressedOrderLimit al;
    *al.mutable_limit() = std::move(limit);
    al.mutable_storage_node_address()->set_address(addr);
    out.push_back(std::move(al));
  }
  return out;
}

Result<::metainfo::SegmentWriteResponse> MetainfoService::createSegment(
    const std::string& key, const NodeID& uplink, const ::metainfo::SegmentWriteRequest& req) {
  NY_RETURN_IF_ERROR(checkKey(key));
  NY_RETURN_IF_ERROR(CheckBucketName(req.bucket()));
  const auto& rs = req.redundancy();
  NY_RETURN_IF_ERROR(CheckRedundancy(rs));
  if (req.max_encrypted_segment_size() < 0 ||
      req.max_encrypted_segment_size() > (int64_t{1} << 40)) {
    return std::unexpected(
        Coded(StatusCode::INVALID_ARGUMENT, "invalid max encrypted segment size"));
  }
  // Holds copies, so the signing below can run without mu_ while nodes are added or excluded.
  std::vector<NodeInfo> chosen;
  {
    sync::MutexLock lock(mu_);
    std::vector<NodeInfo> candidates;
    for (const auto& n : nodes_)
      if (!excluded_.count(n.ID)) candidates.push_back(n);
    // Also keeps begin() + rs.total() below within the list.
    if (int64_t(candidates.size()) < rs.total()) {
      return std::unexpected(Codedf(StatusCode::RESOURCE_EXHAUSTED,
                                    "not enough storage nodes: have {}, need {}", candidates.size(),
                                    rs.total()));
    }
    // Shuffling the whole list and taking its front picks at random without taking an entry twice:
    // with 6 candidates and a total of 4, the last 2 are left out. rng_ changes state here, so
    // this stays under mu_.
    std::shuffle(candidates.begin(), candidates.end(), rng_);
    chosen.assign(candidates.begin(), candidates.begin() + rs.total());
  }
  PieceID root;
  auto rnd = RandomBytes(PieceIDSize);
  std::memcpy(root.raw.data(), rnd.data(), PieceIDSize);
  // A size of 0 counts as not stated and becomes 2^30 bytes. The result sizes the PUT limits and
  // is also the largest segment checkRemote will accept.
  const int64_t maxSize =
      req.max_encrypted_segment_size() > 0 ? req.max_encrypted_segment_size() : int64_t{1} << 30;
  const int64_t amount = PieceSize(maxSize, rs);

  Pending p;
  p.keyHash = APIKeyHash(key);
  p.uplink = uplink;
  p.redundancy = rs;
  p.maxSegmentSize = maxSize;
  // Fixed at creation: a later change of the signer's validity does not move the deadline of this
  // record.
  p.expires = Time::Now().Add(signer_.Validity());
  ::metainfo::SegmentWriteResponse resp;
  // The position in this loop becomes the piece number: the limit at index 2 is the one
  // checkRemote looks up for piece 2. The response and p.limits must keep the same order.
  for (const auto& n : chosen) {
    auto limit = NY_TRY(signer_.NewLimit(uplink, n.ID, root.Derive(n.ID), ::orders::PUT, amount,
                                         req.has_expiration() ? &req.expiration() : nullptr));
    // The record takes its copy first because the next step moves the limit into the response.
    p.limits.push_back(limit);
    auto* al = resp.add_addressed_limits();
    *al->mutable_limit() = std::move(limit);
    al->mutable_storage_node_address()->set_address(n.Address);
  }
  resp.set_root_piece_id(pb::IdBytes(root));
  // The record is stored only after all limits are signed, so a creation that fails halfway leaves
  // nothing in pending_.
  sync::MutexLock lock(mu_);
  // Creations whose limits have expired can never be committed.
  const Time now = Time::Now();
  // The sweep runs only when a segment is created. A lapsed record can stay until then, which is
  // why checkRemote tests the expiry itself.
  for (auto it = pending_.begin(); it != pending_.end();) {
    it = it->second.expires.Before(now) ? pending_.erase(it) : std::next(it);
  }
  pending_[root] = std::move(p);
  return resp;
}

// Checks a remote pointer against the record of its creation. It leaves the record in place, so a
// refused commit can be corrected and sent again until the record expires.
Status MetainfoService::checkRemote(const std::string& key, const NodeID& uplink,
                                    const ::pointerdb::Pointer& ptr) {
  const auto& remote = ptr.remote();
  auto root = pb::ToPieceID(remote.root_piece_id());
  if (!root) return std::unexpected(Coded(StatusCode::INVALID_ARGUMENT, root.error().Text()));
  Pending p;
  {
    sync::MutexLock lock(mu_);
    auto it = pending_.find(*root);
    // An unknown root, another key, another uplink and an expired record all give the same error,
    // so the answer does not tell them apart.
    if (it == pending_.end() || it->second.keyHash != APIKeyHash(key) ||
        it->second.uplink != uplink || it->second.expires.Before(Time::Now())) {
      return std::unexpected(
          Coded(StatusCode::INVALID_ARGUMENT, "no segment was created for this root piece ID"));
    }
    p = it->second;
  }
  const auto& rs = remote.redundancy();
  // Only the numbers that shape the pieces must match; the repair and success thresholds are not
  // compared.
  if (rs.min_req() != p.redundancy.min_req() || rs.total() != p.redundancy.total() ||
      rs.erasure_share_size() != p.redundancy.erasure_share_size()) {
    return std::unexpected(Coded(StatusCode::INVALID_ARGUMENT,
                                 "redundancy scheme changed since the segment was created"));
  }
  if (ptr.segment_size() < 0 || ptr.segment_size() > p.maxSegmentSize) {
    return std::unexpected(Codedf(StatusCode::INVALID_ARGUMENT, "segment size {} outside 0 to {}",
                                  ptr.segment_size(), p.maxSegmentSize));
  }
  // Not all pieces have to arrive: with 2 required of 5, a pointer with 3 pieces passes and one
  // with a single piece is refused.
  if (remote.remote_pieces_size() < rs.min_req()) {
    return std::unexpected(Codedf(StatusCode::INVALID_ARGUMENT,
                                  "{} pieces, fewer than the {} required",
                                  remote.remote_pieces_size(), rs.min_req()));
  }
  std::set<int32_t> seen;
  for (const auto& piece : remote.remote_pieces()) {
    const int32_t num = piece.piece_num();
    // With 5 limits the valid numbers are 0 to 4. The range test also guards the index into
    // p.limits below, and insert reports false for a number already seen, so one piece cannot be
    // counted twice towards the minimum.
    if (num < 0 || num >= int32_t(p.limits.size()) || !seen.insert(num).second) {
      return std::unexpected(Codedf(StatusCode::INVALID_ARGUMENT, "invalid piece number {}", num));
    }
    const auto& limit = p.limits[size_t(num)];
    if (piece.node_id() != limit.storage_node_id()) {
      return std::unexpected(
          Codedf(StatusCode::INVALID_ARGUMENT, "piece {} is not on the node of its limit", num));
    }
    // The signature below covers the hash as sent, so without this test a node's signed hash for
    // some other piece would pass for this one.
    if (piece.hash().piece_id() != limit.piece_id()) {
      return std::unexpected(
          Codedf(StatusCode::INVALID_ARGUMENT, "piece {} has the hash of another piece", num));
    }
    auto nodeID = pb::ToNodeID(piece.node_id());
    if (!nodeID) return std::unexpected(Coded(StatusCode::INVALID_ARGUMENT, nodeID.error().Text()));
    // The identity is copied out under the lock so that verifying the signature does not hold up
    // other calls.
    identity::PeerIdentity nodeIdent;
    {
      sync::MutexLock lock(mu_);
      const NodeInfo* n = findNode(*nodeID);
      if (n == nullptr)
        return std::unexpected(Coded(StatusCode::INVALID_ARGUMENT, "unknown storage node"));
      nodeIdent = n->Identity;
    }
    if (auto ok = signing::VerifyPieceHashSignature(SigneeOf(nodeIdent), piece.hash()); !ok) {
      return std::unexpected(Codedf(StatusCode::INVALID_ARGUMENT,
                                    "piece {}: invalid node signature: {}", num, ok.error()));
    }
  }
  return Ok();
}

Result<::metainfo::SegmentCommitResponse> MetainfoService::commitSegment(
    const std::string& key, const NodeID& uplink, const ::metainfo::SegmentCommitRequest& req) {
  NY_RETURN_IF_ERROR(checkKey(key));
  auto dbKey = NY_TRY(PointerStore::Key(key, req.segment(), req.bucket(), req.path()));
  ::pointerdb::Pointer ptr = req.pointer();
  switch (ptr.type()) {
    case ::pointerdb::Pointer::INLINE:
      // An inline pointer needs no earlier createSegment, so there is no record to compare it with
      // or to erase.
      if (ptr.has_remote())
        return std::unexpected(
            Coded(StatusCode::INVALID_ARGUMENT, "inline pointer with remote pieces"));
      break;
    case ::pointerdb::Pointer::REMOTE:
      if (!ptr.has_remote())
        return std::unexpected(
            Coded(StatusCode::INVALID_ARGUMENT, "remote pointer without pieces"));
      NY_RETURN_IF_ERROR(checkRemote(key, uplink, ptr));
      break;
    default:
      return std::unexpected(
          Codedf(StatusCode::INVALID_ARGUMENT, "invalid pointer type {}", int(ptr.type())));
  }
  // The satellite's clock sets the creation date, replacing whatever the uplink sent. The response
  // returns the pointer with this date, as it was stored.
  auto now = pb::TimestampProto(Time::Now());
  if (!now) return std::unexpected(Internal(now.error()));
  *ptr.mutable_creation_date() = *now;
  NY_RETURN_IF_ERROR(pointers_.Put(dbKey, ptr));
  // The record goes only after Put has succeeded, so a commit that fails in the store can be tried
  // again. Once it is gone, a second commit with the same root piece ID is refused.
  if (ptr.type() == ::pointerdb::Pointer::REMOTE) {
    auto root = pb::ToPieceID(ptr.remote().root_piece_id());
    sync::MutexLock lock(mu_);
    if (root) pending_.erase(*root);
  }
  ::metainfo::SegmentCommitResponse resp;
  *resp.mutable_pointer() = std::move(ptr);
  return resp;
}

// The uplink ID is unused: what is found depends on the API key and the location, not on who asks.
// A missing segment comes back as the error from Load.
Result<::metainfo::SegmentInfoResponse> MetainfoService::segmentInfo(
    const std::string& key, const NodeID&, const ::metainfo::SegmentInfoRequest& req) {
  NY_RETURN_IF_ERROR(checkKey(key));
  auto dbKey = NY_TRY(PointerStore::Key(key, req.segment(), req.bucket(), req.path()));
  ::metainfo::SegmentInfoResponse resp;
  *resp.mutable_pointer() = NY_TRY(pointers_.Load(dbKey));
  return resp;
}

Result<::metainfo::SegmentDownloadResponse> MetainfoService::downloadSegment(
    const std::string& key, const NodeID& uplink, const ::metainfo::SegmentDownloadRequest& req) {
  NY_RETURN_IF_ERROR(checkKey(key));
  auto dbKey = NY_TRY(PointerStore::Key(key, req.segment(), req.bucket(), req.path()));
  auto ptr = NY_TRY(pointers_.Load(dbKey));
  // Signed while ptr is still whole, since it is moved into the response further down.
  auto limits = NY_TRY(pieceLimits(uplink, ptr, ::orders::GET));
  ::metainfo::SegmentDownloadResponse resp;
  for (auto& l : limits) *resp.add_addressed_limits() = std::move(l);
  *resp.mutable_pointer() = std::move(ptr);
  return resp;
}

Result<::metainfo::SegmentDeleteResponse> MetainfoService::deleteSegment(
    const std::string& key, const NodeID& uplink, const ::metainfo::SegmentDeleteRequest& req) {
  NY_RETURN_IF_ERROR(checkKey(key));
  auto dbKey = NY_TRY(PointerStore::Key(key, req.segment(), req.bucket(), req.path()));
  auto ptr = NY_TRY(pointers_.Load(dbKey));
  // The pointer is the only source of the root piece ID and the nodes, so the limits are made
  // before it is deleted. If signing fails, the function returns here and the segment remains.
  auto limits = NY_TRY(pieceLimits(uplink, ptr, ::orders::DELETE));
  NY_RETURN_IF_ERROR(pointers_.Delete(dbKey));
  ::metainfo::SegmentDeleteResponse resp;
  for (auto& l : limits) *resp.add_addressed_limits() = std::move(l);
  return resp;
}

Result<::metainfo::ListSegmentsResponse> MetainfoService::listSegments(
    const std::string& key, const NodeID&, const ::metainfo::ListSegmentsRequest& req) {
  NY_RETURN_IF_ERROR(checkKey(key));
  auto listed = NY_TRY(pointers_.List(key, req));
  // What a satellite returns of each pointer is its own matter.
  if (listWithoutMetadata_) {
    // Changes only the answer; the stored pointers keep their metadata. The has_pointer test
    // matters because mutable_pointer would add an empty pointer to an item that has none.
    for (auto& item : *listed.mutable_items()) {
      if (item.has_pointer()) item.mutable_pointer()->clear_metadata();
    }
  }
  return listed;
}

grpc::Status MetainfoService::CreateSegment(grpc::ServerContext* ctx,
                                            const ::metainfo::SegmentWriteRequest* req,
                                            ::metainfo::SegmentWriteResponse* resp) {
  // serve calls the lambda before it returns, so capturing by reference is enough. The response
  // type is deduced from resp and must be the one the operation returns.
  return serve(ctx, req, resp, [&](auto& k, auto& u, auto& r) { return createSegment(k, u, r); });
}
grpc::Status MetainfoService::CommitSegment(grpc::ServerContext* ctx,
                                            const ::metainfo::SegmentCommitRequest* req,
                                            ::metainfo::SegmentCommitResponse* resp) {
  return serve(ctx, req, resp, [&](auto& k, auto& u, auto& r) { return commitSegment(k, u, r); });
}
grpc::Status MetainfoService::SegmentInfo(grpc::ServerContext* ctx,
                                          const ::metainfo::SegmentInfoRequest* req,
                                          ::metainfo::SegmentInfoResponse* resp) {
  return serve(ctx, req, resp, [&](auto& k, auto& u, auto& r) { return segmentInfo(k, u, r); });
}
grpc::Status MetainfoService::DownloadSegment(grpc::ServerContext* ctx,
                                              const ::metainfo::SegmentDownloadRequest* req,
                                              ::metainfo::SegmentDownloadResponse* resp) {
  return serve(ctx, req, resp, [&](auto& k, auto& u, auto& r) { return downloadSegment(k, u, r); });
}
grpc::Status MetainfoService::DeleteSegment(grpc::ServerContext* ctx,
                                            const ::metainfo::SegmentDeleteRequest* req,
                                            ::metainfo::SegmentDeleteResponse* resp) {
  return serve(ctx, req, resp, [&](auto& k, auto& u, auto& r) { return deleteSegment(k, u, r); });
}
grpc::Status MetainfoService::ListSegments(grpc::ServerContext* ctx,
                                           const ::metainfo::ListSegmentsRequest* req,
                                           ::metainfo::ListSegmentsResponse* resp) {
  // listSegments ignores the uplink ID, but going through serve means a listing still needs a
  // readable peer identity.
  return serve(ctx, req, resp, [&](auto& k, auto& u, auto& r) { return listSegments(k, u, r); });
}

}  // namespace nyrda::testnet
