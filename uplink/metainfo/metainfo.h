// The client library's way to the satellite's metainfo service.
//
// A Client creates, commits, reads, deletes and lists segment pointers and
// obtains the signed order limits that authorise every piece transfer. A
// segment is named by its bucket, its (encrypted) object path and its index:
// 0, 1, ... for the segments of an object in order, -1 for its last one.
// Bucket, path, prefix and markers travel as the bytes of their texts; the
// client neither validates nor normalises them.
//
// Errors: a failed call gives no pointer, no limits and no items. SegmentInfo,
// ReadSegment and DeleteSegment turn the satellite's NotFound answer into the
// key-value class storage::ErrKeyNotFound ("key not found: rpc error: ...")
// that the stores above test for; every other failure of a call, and every
// failure of CreateSegment, CommitSegment and ListSegments (NotFound
// included), is of class Error ("metainfo error: rpc error: ..."). The RPC
// status code stays readable through the wrap (Error::Code()). Nothing is
// retried.
//
// A download answer is outside input: ReadSegment checks it before anything
// is sized or indexed by it, and gives the limits in piece order (slot i
// holds the limit of piece number i, exactly Total slots).
//
// Calls have no time-out of their own: they run until the satellite answers
// or the caller's context ends.
//
// Thread safety: a Metainfo keeps no state besides its connection; any number
// of threads may call it at once (the connection multiplexes the calls).
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/nyrda/piece_id.h"
#include "pkg/pb/metainfo.pb.h"
#include "pkg/pb/metainfo_client.h"
#include "pkg/pb/orders.pb.h"
#include "pkg/pb/pointerdb.pb.h"
#include "pkg/transport/transport.h"
#include "platform/context/context.h"
#include "platform/errs/errs.h"
#include "platform/time/time.h"

namespace nyrda::metainfo {

inline constexpr ErrorClass Error{"metainfo error"};

// One addressed limit per entry; nullptr is an empty entry (no piece moves).
// The same types as the segment client's limits.
using AddressedLimit = std::shared_ptr<const ::metainfo::AddressedOrderLimit>;
using AddressedLimits = std::vector<AddressedLimit>;
// The order limits a remote segment was uploaded under, sent back at commit.
using OrderLimit = std::shared_ptr<const ::orders::OrderLimit2>;

// One entry of a segment listing.
struct ListItem {
  std::string Path;
  // nullptr when the satellite sent no pointer.
  std::shared_ptr<const ::pointerdb::Pointer> Pointer;
  bool IsPrefix = false;
};

struct CreateSegmentResult {
  // In the order the satellite gave them.
  AddressedLimits Limits;
  PieceID RootPieceID;
};

struct ReadSegmentResult {
  ::pointerdb::Pointer Pointer;
  // In piece order: as many slots as the remote segment's total count (none
  // for an inline pointer), slot i holding the limit of piece i or nullptr.
  AddressedLimits Limits;
};

struct ListSegmentsResult {
  std::vector<ListItem> Items;
  bool More = false;
};

class Client {
 public:
  virtual ~Client() = default;

  // Commits a segment's pointer with the limits its pieces were uploaded
  // under (in the order CreateSegment gave them; an empty entry fails the
  // call before anything is sent). Gives the pointer as the satellite saved
  // it, with the satellite's creation date.
  virtual Result<::pointerdb::Pointer> CommitSegment(
      const Context& ctx, std::string_view bucket, std::string_view path, int64_t segmentIndex,
      const ::pointerdb::Pointer& pointer, const std::vector<OrderLimit>& originalLimits) = 0;
  // Asks for the upload limits of a new segment. redundancy may be null; a
  // zero expiration is sent as none, one a timestamp cannot hold fails with
  // the conversion's error before anything is sent.
  virtual Result<CreateSegmentResult> CreateSegment(const Context& ctx, std::string_view bucket,
                                                    std::string_view path, int64_t segmentIndex,
                                                    const ::pointerdb::RedundancyScheme* redundancy,
                                                    int64_t maxEncryptedSegmentSize,
                                                    Time expiration) = 0;
  // Removes a segment's pointer; gives the limits with which the caller
  // deletes its pieces (none for an inline segment).
  virtual Result<AddressedLimits> DeleteSegment(const Context& ctx, std::string_view bucket,
                                                std::string_view path, int64_t segmentIndex) = 0;
  // Lists the segments below a prefix, in the satellite's order.
  virtual Result<ListSegmentsResult> ListSegments(const Context& ctx, std::string_view bucket,
                                                  std::string_view prefix,
                                                  std::string_view startAfter,
                                                  std::string_view endBefore, bool recursive,
                                                  int32_t limit, uint32_t metaFlags) = 0;
  // A segment's pointer and its download limits in piece order.
  virtual Result<ReadSegmentResult> ReadSegment(const Context& ctx, std::string_view bucket,
                                                std::string_view path, int64_t segmentIndex) = 0;
  // A segment's pointer (no limits are handed out).
  virtual Result<::pointerdb::Pointer> SegmentInfo(const Context& ctx, std::string_view bucket,
                                                   std::string_view path, int64_t segmentIndex) = 0;
};

// The client over the satellite's metainfo stub.
class Metainfo final : public Client {
 public:
  explicit Metainfo(std::unique_ptr<pb::MetainfoClient> client);

  Result<::pointerdb::Pointer> CommitSegment(
      const Context& ctx, std::string_view bucket, std::string_view path, int64_t segmentIndex,
      const ::pointerdb::Pointer& pointer, const std::vector<OrderLimit>& originalLimits) override;
  Result<CreateSegmentResult> CreateSegment(const Context& ctx, std::string_view bucket,
                                            std::string_view path, int64_t segmentIndex,
                                            const ::pointerdb::RedundancyScheme* redundancy,
                                            int64_t maxEncryptedSegmentSize,
                                            Time expiration) override;
  Result<AddressedLimits> DeleteSegment(const Context& ctx, std::string_view bucket,
                                        std::string_view path, int64_t segmentIndex) override;
  Result<ListSegmentsResult> ListSegments(const Context& ctx, std::string_view bucket,
                                          std::string_view prefix, std::string_view startAfter,
                                          std::string_view endBefore, bool recursive, int32_t limit,
                                          uint32_t metaFlags) override;
  Result<ReadSegmentResult> ReadSegment(const Context& ctx, std::string_view bucket,
                                        std::string_view path, int64_t segmentIndex) override;
  Result<::pointerdb::Pointer> SegmentInfo(const Context& ctx, std::string_view bucket,
                                           std::string_view path, int64_t segmentIndex) override;

 private:
  std::unique_ptr<pb::MetainfoClient> client_;
};

// Dials the satellite at address through the transport, every call on the
// connection carrying apiKey. A failed dial gives the transport's error
// wrapped in Error. The connection stays open as long as the client lives.
Result<std::shared_ptr<Metainfo>> NewClient(const Context& ctx, const transport::Client& tc,
                                            const std::string& address, const std::string& apiKey);

namespace detail {
// The download limits of a pointer in piece order; refuses a pointer whose
// total count is negative or above 256, a piece number outside 0..total-1
// and a limit entry without its order limit.
Result<AddressedLimits> sortLimits(const AddressedLimits& limits,
                                   const ::pointerdb::Pointer& pointer);
}  // namespace detail

}  // namespace nyrda::metainfo
