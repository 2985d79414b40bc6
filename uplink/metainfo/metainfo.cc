/*
 * A client for the satellite's segment calls. Each method of Metainfo copies the context, opens a
 * monitored task, fills a protobuf request, makes one call through client_ and moves the reply's
 * contents into plain result types. Transport errors are wrapped in this package's class, except
 * that deleting, reading and inspecting a segment report a missing one as storage::ErrKeyNotFound.
 * NewClient dials the satellite and is where the API key is attached to the connection.
 */
#include "uplink/metainfo/metainfo.h"

#include <grpcpp/support/status.h>

#include "pkg/auth/grpcauth/apikey.h"
#include "pkg/pb/ids.h"
#include "pkg/pb/timestamp.h"
#include "platform/monitor/monitor.h"
#include "storage/storage.h"

namespace nyrda::metainfo {
namespace {

monitor::Scope& mon = monitor::Package("uplink/metainfo");

// A failed call of an operation that tells a missing segment apart.
errs::Error notFoundOrError(const errs::Error& err) {
  // The code survives as a plain int in the error, so it is compared with gRPC's numeric value.
  // Callers rely on the separate class to tell "no such segment" from a failed call.
  if (err.Code() == static_cast<int>(grpc::StatusCode::NOT_FOUND))
    return storage::ErrKeyNotFound.Wrap(err);
  return Error.Wrap(err);
}

// Works for any request type with bucket, path and segment fields, which the commit, write,
// delete, download and info requests share.
template <typename Req>
Req segmentRequest(std::string_view bucket, std::string_view path, int64_t segmentIndex) {
  Req req;
  req.set_bucket(std::string(bucket));
  req.set_path(std::string(path));
  req.set_segment(segmentIndex);
  return req;
}

// Moves the limits out of the reply, which must not be read for them afterwards. Order and length
// are kept, and an empty list gives an empty vector.
AddressedLimits takeLimits(
    google::protobuf::RepeatedPtrField<::metainfo::AddressedOrderLimit>* in) {
  AddressedLimits out;
  out.reserve(in->size());
  for (auto& l : *in)
    out.push_back(std::make_shared<const ::metainfo::AddressedOrderLimit>(std::move(l)));
  return out;
}

}  // namespace

Metainfo::Metainfo(std::unique_ptr<pb::MetainfoClient> client) : client_(std::move(client)) {}

Result<::pointerdb::Pointer> Metainfo::CommitSegment(
    const Context& ctx, std::string_view bucket, std::string_view path, int64_t segmentIndex,
    const ::pointerdb::Pointer& pointer, const std::vector<OrderLimit>& originalLimits) {
  // The task and the call below both use this local copy; the caller's context is const.
  Context c = ctx;
  auto task = mon.Task(c, "CommitSegment");
  auto req = segmentRequest<::metainfo::SegmentCommitRequest>(bucket, path, segmentIndex);
  *req.mutable_pointer() = pointer;
  for (size_t i = 0; i < originalLimits.size(); i++) {
    // Refused before anything is sent, since the limit is dereferenced next. The index counts from
    // 0, so an empty second limit is reported as "original limit 1".
    if (!originalLimits[i]) {
      return task.Done(Result<::pointerdb::Pointer>(
          std::unexpected(Error.Newf("original limit {} of the commit is empty", i))));
    }
    *req.add_original_limits() = *originalLimits[i];
  }
  auto resp = client_->CommitSegment(c, req);
  if (!resp)
    return task.Done(Result<::pointerdb::Pointer>(std::unexpected(Error.Wrap(resp.error()))));
  ::pointerdb::Pointer saved;
  // Swapping takes the pointer out of the reply, which is about to be dropped anyway, instead of
  // copying its contents.
  saved.Swap(resp->mutable_pointer());
  return task.Done(Result<::pointerdb::Pointer>(std::move(saved)));
}

Result<CreateSegmentResult> Metainfo::CreateSegment(const Context& ctx, std::string_view bucket,
                                                    std::string_view path, int64_t segmentIndex,
                                                    const ::pointerdb::RedundancyScheme* redundancy,
                                                    int64_t maxEncryptedSegmentSize,
                                                    Time expiration) {
  Context c = ctx;
  auto task = mon.Task(c, "CreateSegment");
  auto req = segmentRequest<::metainfo::SegmentWriteRequest>(bucket, path, segmentIndex);
  // A null redundancy leaves the field unset in the request, which is different from sending a
  // scheme full of zeros.
  if (redundancy) *req.mutable_redundancy() = *redundancy;
  req.set_max_encrypted_segment_size(maxEncryptedSegmentSize);
  // A zero time means no expiration, and the field then stays unset. A time that cannot be
  // converted ends the call before it is sent, with the conversion's own error rather than one of
  // this package's class.
  if (!expiration.IsZero()) {
    auto ts = pb::TimestampProto(expiration);
    if (!ts) return task.Done(Result<CreateSegmentResult>(std::unexpected(ts.error())));
    *req.mutable_expiration() = *ts;
  }
  auto resp = client_->CreateSegment(c, req);
  if (!resp)
    return task.Done(Result<CreateSegmentResult>(std::unexpected(Error.Wrap(resp.error()))));
  // Converted before the result is filled, so a reply with a bad root piece id yields an error and
  // no limits.
  auto root = pb::ToPieceID(resp->root_piece_id());
  if (!root)
    return task.Done(Result<CreateSegmentResult>(std::unexpected(Error.Wrap(root.error()))));
  CreateSegmentResult out;
  out.Limits = takeLimits(resp->mutable_addressed_limits());
  out.RootPieceID = *root;
  return task.Done(Result<CreateSegmentResult>(std::move(out)));
}

// Returns the order limits from the reply; this method itself contacts no storage node.
Result<AddressedLimits> Metainfo::DeleteSegment(const Context& ctx, std::string_view bucket,
                                                std::string_view path, int64_t segmentIndex) {
  Context c = ctx;
  auto task = mon.Task(c, "DeleteSegment");
  auto resp = client_->DeleteSegment(
      c, segmentRequest<::metainfo::SegmentDeleteRequest>(bucket, path, segmentIndex));
  if (!resp)
    return task.Done(Result<AddressedLimits>(std::unexpected(notFoundOrError(resp.error()))));
  return task.Done(Result<AddressedLimits>(takeLimits(resp->mutable_addressed_limits())));
}

Result<ListSegmentsResult> Metainfo::ListSegments(const Context& ctx, std::string_view bucket,
                                                  std::string_view prefix,
                                                  std::string_view startAfter,
                                                  std::string_view endBefore, bool recursive,
                                                  int32_t limit, uint32_t metaFlags) {
  Context c = ctx;
  auto task = mon.Task(c, "ListSegments");
  ::metainfo::ListSegmentsRequest req;
  req.set_bucket(std::string(bucket));
  req.set_prefix(std::string(prefix));
  req.set_start_after(std::string(startAfter));
  req.set_end_before(std::string(endBefore));
  req.set_recursive(recursive);
  req.set_limit(limit);
  req.set_meta_flags(metaFlags);
  auto resp = client_->ListSegments(c, req);
  // A not-found status gets no special class here, unlike in the calls on a single segment.
  if (!resp)
    return task.Done(Result<ListSegmentsResult>(std::unexpected(Error.Wrap(resp.error()))));
  ListSegmentsResult out;
  out.Items.reserve(resp->items_size());
  for (auto& item : *resp->mutable_items()) {
    ListItem li;
    li.Path = std::move(*item.mutable_path());
    // Without a pointer in the reply li.Pointer stays null, so callers must test it before use.
    if (item.has_pointer()) {
      li.Pointer = std::make_shared<const ::pointerdb::Pointer>(std::move(*item.mutable_pointer()));
    }
    li.IsPrefix = item.is_prefix();
    out.Items.push_back(std::move(li));
  }
  // Tells the caller that the listing was cut short and there is more to ask for.
  out.More = resp->more();
  return task.Done(Result<ListSegmentsResult>(std::move(out)));
}

Result<ReadSegmentResult> Metainfo::ReadSegment(const Context& ctx, std::string_view bucket,
                                                std::string_view path, int64_t segmentIndex) {
  Context c = ctx;
  auto task = mon.Task(c, "ReadSegment");
  auto resp = client_->DownloadSegment(
      c, segmentRequest<::metainfo::SegmentDownloadRequest>(bucket, path, segmentIndex));
  if (!resp)
    return task.Done(Result<ReadSegmentResult>(std::unexpected(notFoundOrError(resp.error()))));
  ReadSegmentResult out;
  // Must be filled before the next line, because sortLimits reads the pointer to arrange the
  // limits.
  out.Pointer.Swap(resp->mutable_pointer());
  auto sorted = detail::sortLimits(takeLimits(resp->mutable_addressed_limits()), out.Pointer);
  // Passed on without wrapping, and the pointer already received is dropped with it: the caller
  // gets both parts or neither.
  if (!sorted) return task.Done(Result<ReadSegmentResult>(std::unexpected(sorted.error())));
  out.Limits = std::move(*sorted);
  return task.Done(Result<ReadSegmentResult>(std::move(out)));
}

// Fetches the pointer alone, with no order limits, so it suits callers that want a segment's
// record and not its data.
Result<::pointerdb::Pointer> Metainfo::SegmentInfo(const Context& ctx, std::string_view bucket,
                                                   std::string_view path, int64_t segmentIndex) {
  Context c = ctx;
  auto task = mon.Task(c, "SegmentInfo");
  auto resp = client_->SegmentInfo(
      c, segmentRequest<::metainfo::SegmentInfoRequest>(bucket, path, segmentIndex));
  if (!resp)
    return task.Done(Result<::pointerdb::Pointer>(std::unexpected(notFoundOrError(resp.error()))));
  ::pointerdb::Pointer p;
  p.Swap(resp->mutable_pointer());
  return task.Done(Result<::pointerdb::Pointer>(std::move(p)));
}

Result<std::shared_ptr<Metainfo>> NewClient(const Context& ctx, const transport::Client& tc,
                                            const std::string& address, const std::string& apiKey) {
  // The interceptor is set on the connection, so the methods above never handle the API key
  // themselves. It covers unary calls.
  auto conn = tc.DialAddress(
      ctx, address, {transport::WithUnaryInterceptor(grpcauth::NewAPIKeyInjector(apiKey))});
  if (!conn) return std::unexpected(Error.Wrap(conn.error()));
  // Reached only with a live result from the dial; the new client takes over the stub made on that
  // connection.
  return std::make_shared<Metainfo>(pb::NewMetainfoClient(*conn));
}

}  // namespace nyrda::metainfo
