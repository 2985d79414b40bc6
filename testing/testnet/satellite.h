// The satellite of the local test network: the metainfo service (six unary
// methods) over gRPC with mutual TLS on a loopback port.
//
// Every call must carry exactly one "apikey" metadata entry naming one of
// the keys the satellite was given; pointers are kept per API key in the
// embedded key-value store, under the segment ("l" or "s<i>"), the bucket and
// the path (the key itself is stored only as its SHA-256). The uplink's node
// ID is taken from its TLS peer certificate.
//
// CreateSegment chooses distinct storage nodes at random and hands out PUT
// limits signed with the satellite's identity, one per piece, whose piece IDs
// derive from a fresh random root piece ID and the node ID; CommitSegment
// checks a remote pointer against the limits it was issued under (same API
// key and uplink, each piece on the node of its limit, hashes for the
// derived piece IDs signed by those nodes). DownloadSegment and DeleteSegment
// answer signed GET and DELETE limits for the stored pieces (GET limits only
// for nodes that answer a contact: a real satellite hands out online nodes
// only); DeleteSegment removes the pointer. SegmentInfo, DownloadSegment and DeleteSegment answer
// NOT_FOUND for a missing segment. ListSegments lists last segments below a
// prefix (paths relative to it), after start_after and before end_before,
// recursive or collapsed at "/" into prefixes, at most limit items (1000
// when 0 or more), with a more flag; without a bucket it lists the bucket
// records, and the bucket's own record never shows in its listing.
//
// The operations behind the methods are public so that tests can call them
// in-process; their errors carry the RPC status code (Error::Code()).
//
// Thread safety: every method may be called from any thread.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "pkg/identity/identity.h"
#include "pkg/nyrda/node_id.h"
#include "pkg/nyrda/piece_id.h"
#include "pkg/pb/metainfo.pb.h"
#include "pkg/peertls/tlsopts/options.h"
#include "platform/errs/errs.h"

namespace nyrda::testnet {

inline constexpr ErrorClass ErrSatellite{"satellite error"};

struct SatelliteConfig {
  identity::FullIdentity Identity;
  // The API keys accepted; each has its own pointers.
  std::vector<std::string> APIKeys;
  // Where the pointer database goes; created when missing.
  std::string Directory;
  tlsopts::Config TLS;
  std::string ListenAddress = "127.0.0.1:0";
  // How long the order limits handed out stay valid.
  std::chrono::milliseconds OrderExpiration = std::chrono::hours(1);
};

// A storage node the satellite may choose.
struct NodeInfo {
  NodeID ID;
  std::string Address;
  identity::PeerIdentity Identity;
};

class Satellite {
 public:
  static Result<std::unique_ptr<Satellite>> Start(const SatelliteConfig& cfg);
  ~Satellite();
  Satellite(const Satellite&) = delete;
  Satellite& operator=(const Satellite&) = delete;

  // Stops serving and closes the database. Further calls are harmless.
  void Close();

  const NodeID& ID() const;
  const identity::FullIdentity& Identity() const;
  const std::string& Address() const;

  void AddNode(const NodeInfo& node);
  // An excluded node is not chosen for new segments (its stored pieces are
  // still handed out for download and delete).
  void ExcludeNode(const NodeID& id, bool excluded);
  // Changes the validity of limits handed out from now on; a negative value
  // makes them expire before they are used.
  void SetOrderExpiration(std::chrono::milliseconds d);
  // While on, ListSegments answers every pointer without its metadata bytes
  // (a satellite decides what of a pointer a listing carries).
  void ListWithoutMetadata(bool on);

  // The six operations, as the RPC methods run them for the caller's API key
  // and uplink node ID.
  Result<::metainfo::SegmentWriteResponse> CreateSegment(
      const std::string& apiKey, const NodeID& uplink, const ::metainfo::SegmentWriteRequest& req);
  Result<::metainfo::SegmentCommitResponse> CommitSegment(
      const std::string& apiKey, const NodeID& uplink, const ::metainfo::SegmentCommitRequest& req);
  Result<::metainfo::SegmentInfoResponse> SegmentInfo(const std::string& apiKey,
                                                      const NodeID& uplink,
                                                      const ::metainfo::SegmentInfoRequest& req);
  Result<::metainfo::SegmentDownloadResponse> DownloadSegment(
      const std::string& apiKey, const NodeID& uplink,
      const ::metainfo::SegmentDownloadRequest& req);
  Result<::metainfo::SegmentDeleteResponse> DeleteSegment(
      const std::string& apiKey, const NodeID& uplink, const ::metainfo::SegmentDeleteRequest& req);
  Result<::metainfo::ListSegmentsResponse> ListSegments(const std::string& apiKey,
                                                        const NodeID& uplink,
                                                        const ::metainfo::ListSegmentsRequest& req);

  // A limit for one piece on one node, signed by this satellite, for tests
  // that move pieces without a segment (limit: the most bytes allowed).
  Result<::metainfo::AddressedOrderLimit> NewAddressedLimit(const NodeID& uplink,
                                                            const NodeID& node,
                                                            const PieceID& piece,
                                                            ::orders::PieceAction action,
                                                            int64_t limit);
  // Signs a limit with the satellite's identity (the limit is not changed).
  Result<::orders::OrderLimit2> Sign(const ::orders::OrderLimit2& limit) const;

  struct Impl;

 private:
  explicit Satellite(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace nyrda::testnet
