#include "uplink/metainfo/metainfo.h"

namespace nyrda::metainfo {
namespace {
errs::Error notImplemented() { return Error.New("not implemented"); }
}  // namespace

Metainfo::Metainfo(std::unique_ptr<pb::MetainfoClient> client) : client_(std::move(client)) {}

Result<::pointerdb::Pointer> Metainfo::CommitSegment(const Context&, std::string_view, std::string_view, int64_t,
                                                     const ::pointerdb::Pointer&, const std::vector<OrderLimit>&) {
  return std::unexpected(notImplemented());
}
Result<CreateSegmentResult> Metainfo::CreateSegment(const Context&, std::string_view, std::string_view, int64_t,
                                                    const ::pointerdb::RedundancyScheme*, int64_t, Time) {
  return std::unexpected(notImplemented());
}
Result<AddressedLimits> Metainfo::DeleteSegment(const Context&, std::string_view, std::string_view, int64_t) {
  return std::unexpected(notImplemented());
}
Result<ListSegmentsResult> Metainfo::ListSegments(const Context&, std::string_view, std::string_view,
                                                  std::string_view, std::string_view, bool, int32_t, uint32_t) {
  return std::unexpected(notImplemented());
}
Result<ReadSegmentResult> Metainfo::ReadSegment(const Context&, std::string_view, std::string_view, int64_t) {
  return std::unexpected(notImplemented());
}
Result<::pointerdb::Pointer> Metainfo::SegmentInfo(const Context&, std::string_view, std::string_view, int64_t) {
  return std::unexpected(notImplemented());
}

Result<std::shared_ptr<Metainfo>> NewClient(const Context&, const transport::Client&, const std::string&,
                                            const std::string&) {
  return std::unexpected(notImplemented());
}

namespace detail {
Result<AddressedLimits> sortLimits(const AddressedLimits&, const ::pointerdb::Pointer&) {
  return std::unexpected(notImplemented());
}
}  // namespace detail

}  // namespace nyrda::metainfo
