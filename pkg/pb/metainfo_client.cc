/*
 * Implements the metainfo client as a thin layer over the generated gRPC stub. Each operation
 * passes its context, request and options to the shared Unary helper, together with a lambda that
 * names the stub method to run. Checks and error conversion are therefore the same for all
 * operations, and the factory installs the library log hooks before it builds a client.
 */
#include "pkg/pb/metainfo_client.h"

#include "pkg/pb/log_hook.h"
#include "pkg/pb/metainfo.grpc.pb.h"
#include "pkg/pb/unary.h"

namespace nyrda::pb {
namespace {

using detail::Unary;

class metainfoClient final : public MetainfoClient {
 public:
  // The stub takes shared ownership of the connection, so the caller may drop its own pointer
  // while the client is in use.
  explicit metainfoClient(std::shared_ptr<grpc::ChannelInterface> conn)
      : stub_(metainfo::Metainfo::NewStub(std::move(conn))) {}

  Result<metainfo::SegmentWriteResponse> CreateSegment(const Context& ctx,
                                                       const metainfo::SegmentWriteRequest& in,
                                                       const CallOptions& opts) override {
    // The response type is spelled out because it can't be deduced from the arguments. The
    // lambda's parameters follow the stub's order: client context, request, then the response to
    // fill.
    return Unary<metainfo::SegmentWriteResponse>(
        ctx, in, opts, [&](auto* c, auto& r, auto* o) { return stub_->CreateSegment(c, r, o); });
  }
  Result<metainfo::SegmentCommitResponse> CommitSegment(const Context& ctx,
                                                        const metainfo::SegmentCommitRequest& in,
                                                        const CallOptions& opts) override {
    return Unary<metainfo::SegmentCommitResponse>(
        ctx, in, opts, [&](auto* c, auto& r, auto* o) { return stub_->CommitSegment(c, r, o); });
  }
  Result<metainfo::SegmentInfoResponse> SegmentInfo(const Context& ctx,
                                                    const metainfo::SegmentInfoRequest& in,
                                                    const CallOptions& opts) override {
    return Unary<metainfo::SegmentInfoResponse>(
        ctx, in, opts, [&](auto* c, auto& r, auto* o) { return stub_->SegmentInfo(c, r, o); });
  }
  Result<metainfo::SegmentDownloadResponse> DownloadSegment(
      const Context& ctx, const metainfo::SegmentDownloadRequest& in,
      const CallOptions& opts) override {
    return Unary<metainfo::SegmentDownloadResponse>(
        ctx, in, opts, [&](auto* c, auto& r, auto* o) { return stub_->DownloadSegment(c, r, o); });
  }
  Result<metainfo::SegmentDeleteResponse> DeleteSegment(const Context& ctx,
                                                        const metainfo::SegmentDeleteRequest& in,
                                                        const CallOptions& opts) override {
    // Nothing is retried here. After an error such as an expired deadline, the caller can't tell
    // from the result whether the satellite carried out the deletion.
    return Unary<metainfo::SegmentDeleteResponse>(
        ctx, in, opts, [&](auto* c, auto& r, auto* o) { return stub_->DeleteSegment(c, r, o); });
  }
  Result<metainfo::ListSegmentsResponse> ListSegments(const Context& ctx,
                                                      const metainfo::ListSegmentsRequest& in,
                                                      const CallOptions& opts) override {
    return Unary<metainfo::ListSegmentsResponse>(
        ctx, in, opts, [&](auto* c, auto& r, auto* o) { return stub_->ListSegments(c, r, o); });
  }

 private:
  std::unique_ptr<metainfo::Metainfo::Stub> stub_;
};

}  // namespace

std::unique_ptr<MetainfoClient> NewMetainfoClient(std::shared_ptr<grpc::ChannelInterface> conn) {
  // Repeated calls are cheap, since the hooks are installed only once per process.
  RouteLibraryLog();
  return std::make_unique<metainfoClient>(std::move(conn));
}

}  // namespace nyrda::pb
