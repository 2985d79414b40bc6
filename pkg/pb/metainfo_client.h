// The client stub of the satellite's metainfo service.
//
// Each operation makes one unary call with the method's full name
// ("/metainfo.Metainfo/CreateSegment", ...). The request goes out through
// the codec of this module (identifiers at full length, UTF-8 and
// timestamps checked); the response is checked the same way. A failure is
// the RPC framework's status as an Error (see rpc.h), without any class,
// wrapping or retry; a response that fails the check gives code Internal.
// The context's deadline and cancellation end the call.
//
// Thread safety: a client may be used from any number of threads at once;
// it keeps no state beside the connection.
#pragma once

#include <memory>

#include <grpcpp/channel.h>

#include "pkg/pb/metainfo.pb.h"
#include "pkg/pb/rpc.h"
#include "platform/context/context.h"
#include "platform/errs/errs.h"

namespace nyrda::pb {

class MetainfoClient {
 public:
  virtual ~MetainfoClient() = default;

  virtual Result<::metainfo::SegmentWriteResponse> CreateSegment(
      const Context& ctx, const ::metainfo::SegmentWriteRequest& in,
      const CallOptions& opts = {}) = 0;
  virtual Result<::metainfo::SegmentCommitResponse> CommitSegment(
      const Context& ctx, const ::metainfo::SegmentCommitRequest& in,
      const CallOptions& opts = {}) = 0;
  virtual Result<::metainfo::SegmentInfoResponse> SegmentInfo(
      const Context& ctx, const ::metainfo::SegmentInfoRequest& in,
      const CallOptions& opts = {}) = 0;
  virtual Result<::metainfo::SegmentDownloadResponse> DownloadSegment(
      const Context& ctx, const ::metainfo::SegmentDownloadRequest& in,
      const CallOptions& opts = {}) = 0;
  virtual Result<::metainfo::SegmentDeleteResponse> DeleteSegment(
      const Context& ctx, const ::metainfo::SegmentDeleteRequest& in,
      const CallOptions& opts = {}) = 0;
  virtual Result<::metainfo::ListSegmentsResponse> ListSegments(
      const Context& ctx, const ::metainfo::ListSegmentsRequest& in,
      const CallOptions& opts = {}) = 0;
};

// Wraps a connection; makes no call.
std::unique_ptr<MetainfoClient> NewMetainfoClient(std::shared_ptr<grpc::ChannelInterface> conn);

}  // namespace nyrda::pb
