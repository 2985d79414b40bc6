// The satellite's metainfo service: the six unary methods over the pointer
// store and the order-limit signer, and the storage nodes it may choose.
//
// Every call must carry exactly one "apikey" metadata entry naming one of the
// accepted keys (constant-time comparison); the uplink's node ID is taken
// from its TLS peer certificate. Download limits are handed out only for
// nodes online at that moment: a node of this process while it serves
// (NodeServesInProcess), any other when it answers a contact
// (satellite_contact.h). The
// operations behind the RPC methods are public as well, for in-process
// calls; their errors carry the RPC status code (Error::Code()). See satellite.h for what each one
// does.
//
// Thread safety: every method may be called from any thread. Lock order:
// the service's mutex is never held while the pointer store or the signer
// is called.
#pragma once

#include <atomic>
#include <map>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "pkg/pb/metainfo.grpc.pb.h"
#include "platform/sync/mutex.h"
#include "platform/time/time.h"
#include "testing/testnet/satellite.h"
#include "testing/testnet/satellite_orders.h"
#include "testing/testnet/satellite_pointers.h"

namespace nyrda::testnet {

class MetainfoService final : public ::metainfo::Metainfo::Service {
 public:
  // The store and the signer must outlive the service.
  MetainfoService(std::vector<std::string> apiKeys, PointerStore& pointers, OrderSigner& signer);

  void AddNode(const NodeInfo& node);
  void ExcludeNode(const NodeID& id, bool excluded);
  // The address of a known node ("" when unknown).
  std::string NodeAddress(const NodeID& id) const;
  // Listings answer each pointer without its metadata bytes while on.
  void ListWithoutMetadata(bool on) { listWithoutMetadata_ = on; }

  Result<::metainfo::SegmentWriteResponse> createSegment(
      const std::string& key, const NodeID& uplink, const ::metainfo::SegmentWriteRequest& req);
  Result<::metainfo::SegmentCommitResponse> commitSegment(
      const std::string& key, const NodeID& uplink, const ::metainfo::SegmentCommitRequest& req);
  Result<::metainfo::SegmentInfoResponse> segmentInfo(const std::string& key, const NodeID& uplink,
                                                      const ::metainfo::SegmentInfoRequest& req);
  Result<::metainfo::SegmentDownloadResponse> downloadSegment(
      const std::string& key, const NodeID& uplink, const ::metainfo::SegmentDownloadRequest& req);
  Result<::metainfo::SegmentDeleteResponse> deleteSegment(
      const std::string& key, const NodeID& uplink, const ::metainfo::SegmentDeleteRequest& req);
  Result<::metainfo::ListSegmentsResponse> listSegments(const std::string& key,
                                                        const NodeID& uplink,
                                                        const ::metainfo::ListSegmentsRequest& req);

  // The RPC methods.
  grpc::Status CreateSegment(grpc::ServerContext* ctx, const ::metainfo::SegmentWriteRequest* req,
                             ::metainfo::SegmentWriteResponse* resp) override;
  grpc::Status CommitSegment(grpc::ServerContext* ctx, const ::metainfo::SegmentCommitRequest* req,
                             ::metainfo::SegmentCommitResponse* resp) override;
  grpc::Status SegmentInfo(grpc::ServerContext* ctx, const ::metainfo::SegmentInfoRequest* req,
                           ::metainfo::SegmentInfoResponse* resp) override;
  grpc::Status DownloadSegment(grpc::ServerContext* ctx,
                               const ::metainfo::SegmentDownloadRequest* req,
                               ::metainfo::SegmentDownloadResponse* resp) override;
  grpc::Status DeleteSegment(grpc::ServerContext* ctx, const ::metainfo::SegmentDeleteRequest* req,
                             ::metainfo::SegmentDeleteResponse* resp) override;
  grpc::Status ListSegments(grpc::ServerContext* ctx, const ::metainfo::ListSegmentsRequest* req,
                            ::metainfo::ListSegmentsResponse* resp) override;

 private:
  // The limits of one CreateSegment, waiting for their commit.
  struct Pending {
    std::string keyHash;
    NodeID uplink;
    ::pointerdb::RedundancyScheme redundancy;
    int64_t maxSegmentSize = 0;
    std::vector<::orders::OrderLimit2> limits;  // by piece number
    Time expires;  // when the limits expire; the creation is forgotten then
  };

  bool validKey(const std::string& key) const;
  Status checkKey(const std::string& key) const;
  Result<std::string> apiKey(grpc::ServerContext* ctx) const;
  template <typename Resp, typename Req, typename Fn>
  grpc::Status serve(grpc::ServerContext* ctx, const Req* req, Resp* resp, Fn&& fn);
  const NodeInfo* findNode(const NodeID& id) const NY_REQUIRES(mu_);
  Result<std::vector<::metainfo::AddressedOrderLimit>> pieceLimits(const NodeID& uplink,
                                                                   const ::pointerdb::Pointer& p,
                                                                   ::orders::PieceAction action);
  Status checkRemote(const std::string& key, const NodeID& uplink, const ::pointerdb::Pointer& ptr);

  const std::vector<std::string> apiKeys_;
  PointerStore& pointers_;
  OrderSigner& signer_;

  mutable sync::Mutex mu_;
  std::vector<NodeInfo> nodes_ NY_GUARDED_BY(mu_);
  std::set<NodeID> excluded_ NY_GUARDED_BY(mu_);
  std::map<PieceID, Pending> pending_ NY_GUARDED_BY(mu_);  // by root piece ID
  std::mt19937_64 rng_ NY_GUARDED_BY(mu_){std::random_device{}()};
  std::atomic<bool> listWithoutMetadata_{false};
};

}  // namespace nyrda::testnet
