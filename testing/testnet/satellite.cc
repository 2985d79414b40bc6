/*
 * Starts and stops the in-process satellite and passes its public calls on. Start builds the parts
 * in the order they depend on each other: pointer store, signer, the service that uses both by
 * reference, and last the gRPC server in front of that service. The in-process operations reach
 * the same service object the server uses, so they and the RPCs share nodes, open creations and
 * stored pointers. Close runs its work once, server first and store second.
 */
#include "testing/testnet/satellite.h"

#include <filesystem>

#include <grpcpp/grpcpp.h>

#include "platform/sync/mutex.h"
#include "testing/testnet/satellite_metainfo.h"
#include "testing/testnet/satellite_orders.h"
#include "testing/testnet/satellite_pointers.h"
#include "testing/testnet/server.h"

namespace nyrda::testnet {

namespace fs = std::filesystem;

// Members are declared so that the server stops before the service, the
// service before the store and the signer it uses.
struct Satellite::Impl {
  // ID() and Identity() return references into this copy, so they stay valid only as long as the
  // Satellite.
  SatelliteConfig cfg;
  std::shared_ptr<tlsopts::Options> tls;
  std::unique_ptr<PointerStore> pointers;
  std::unique_ptr<OrderSigner> signer;
  std::unique_ptr<MetainfoService> service;
  std::unique_ptr<grpc::Server> server;
  std::string address;

  // Guards only closed. Start fills in the other members before anyone else can see the object.
  sync::Mutex mu;
  bool closed NY_GUARDED_BY(mu) = false;
};

Satellite::Satellite(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

Satellite::~Satellite() { Close(); }

// A failed step returns before any Satellite exists, so Close does not run; the member destructors
// of Impl release what was already built.
Result<std::unique_ptr<Satellite>> Satellite::Start(const SatelliteConfig& cfg) {
  auto impl = std::make_unique<Impl>();
  impl->cfg = cfg;
  std::error_code ec;
  // With an error_code this overload does not throw, and a directory that already exists is not an
  // error.
  fs::create_directories(cfg.Directory, ec);
  if (ec) return std::unexpected(ErrSatellite.Newf("create {}: {}", cfg.Directory, ec.message()));
  impl->pointers = NY_TRY(PointerStore::Open(cfg.Directory));
  impl->signer = std::make_unique<OrderSigner>(cfg.Identity, cfg.OrderExpiration);
  // The store and the signer live on the heap behind unique_ptrs, so the references taken here
  // stay good when impl is moved into the Satellite.
  impl->service = std::make_unique<MetainfoService>(cfg.APIKeys, *impl->pointers, *impl->signer);
  auto tls = tlsopts::NewOptions(cfg.Identity, cfg.TLS);
  if (!tls) return std::unexpected(ErrSatellite.Wrap(tls.error()));
  impl->tls = *tls;
  // The server comes last because requests can arrive as soon as it listens, and they need a
  // complete service.
  auto server =
      StartServer(cfg.ListenAddress, impl->tls->ServerOption().Credentials, impl->service.get());
  if (!server) return std::unexpected(ErrSatellite.Wrap(server.error()));
  impl->server = std::move(server->server);
  // Taken from the started server and not from cfg, whose default port 0 asks the system for a
  // free port.
  impl->address = server->address;
  return std::unique_ptr<Satellite>(new Satellite(std::move(impl)));
}

void Satellite::Close() {
  {
    // The flag is set under the lock but the shutdown runs outside it, so a second caller returns
    // at once without waiting for the first to finish.
    sync::MutexLock lock(impl_->mu);
    if (impl_->closed) return;
    impl_->closed = true;
  }
  // RPC handlers use the store, so it is closed only after StopServer has returned.
  StopServer(impl_->server);
  impl_->pointers->Close();
}

const NodeID& Satellite::ID() const { return impl_->cfg.Identity.ID; }
const identity::FullIdentity& Satellite::Identity() const { return impl_->cfg.Identity; }
const std::string& Satellite::Address() const { return impl_->address; }

void Satellite::AddNode(const NodeInfo& node) { impl_->service->AddNode(node); }

void Satellite::ExcludeNode(const NodeID& id, bool excluded) {
  impl_->service->ExcludeNode(id, excluded);
}

// This also sets how long segments created from now on can be committed, because createSegment
// reads the same validity for its pending record.
void Satellite::SetOrderExpiration(std::chrono::milliseconds d) { impl_->signer->SetValidity(d); }
void Satellite::ListWithoutMetadata(bool on) { impl_->service->ListWithoutMetadata(on); }

// The in-process calls do not pass through serve: the caller names the uplink itself, and a
// failure comes back as an Error instead of a grpc::Status.
Result<::metainfo::SegmentWriteResponse> Satellite::CreateSegment(
    const std::string& apiKey, const NodeID& uplink, const ::metainfo::SegmentWriteRequest& req) {
  return impl_->service->createSegment(apiKey, uplink, req);
}
Result<::metainfo::SegmentCommitResponse> Satellite::CommitSegment(
    const std::string& apiKey, const NodeID& uplink, const ::metainfo::SegmentCommitRequest& req) {
  return impl_->service->commitSegment(apiKey, uplink, req);
}
Result<::metainfo::SegmentInfoResponse> Satellite::SegmentInfo(
    const std::string& apiKey, const NodeID& uplink, const ::metainfo::SegmentInfoRequest& req) {
  return impl_->service->segmentInfo(apiKey, uplink, req);
}
Result<::metainfo::SegmentDownloadResponse> Satellite::DownloadSegment(
    const std::string& apiKey, const NodeID& uplink,
    const ::metainfo::SegmentDownloadRequest& req) {
  return impl_->service->downloadSegment(apiKey, uplink, req);
}
Result<::metainfo::SegmentDeleteResponse> Satellite::DeleteSegment(
    const std::string& apiKey, const NodeID& uplink, const ::metainfo::SegmentDeleteRequest& req) {
  return impl_->service->deleteSegment(apiKey, uplink, req);
}
Result<::metainfo::ListSegmentsResponse> Satellite::ListSegments(
    const std::string& apiKey, const NodeID& uplink, const ::metainfo::ListSegmentsRequest& req) {
  return impl_->service->listSegments(apiKey, uplink, req);
}

Result<::metainfo::AddressedOrderLimit> Satellite::NewAddressedLimit(const NodeID& uplink,
                                                                     const NodeID& node,
                                                                     const PieceID& piece,
                                                                     ::orders::PieceAction action,
                                                                     int64_t limit) {
  auto signedLimit = NY_TRY(impl_->signer->NewLimit(uplink, node, piece, action, limit, nullptr));
  ::metainfo::AddressedOrderLimit al;
  *al.mutable_limit() = std::move(signedLimit);
  // For a node that was not added the address is empty, while the limit is signed all the same.
  al.mutable_storage_node_address()->set_address(impl_->service->NodeAddress(node));
  return al;
}

Result<::orders::OrderLimit2> Satellite::Sign(const ::orders::OrderLimit2& limit) const {
  return impl_->signer->Sign(limit);
}

}  // namespace nyrda::testnet
