/*
 * Turns segment paths and byte streams into calls on two clients: the satellite's metainfo_ for
 * pointers and limits, and ec_ for the pieces. Each public method of segmentStore opens a
 * monitoring task and hands over to a private method of the same name in lower case (del for
 * Delete), which splits the path, asks the satellite and wraps the errors. On a write the pieces
 * are placed first and the pointer is committed last, so a pointer is not saved before its pieces
 * exist; on a read the pointer comes first and decides whether ec_ is needed.
 */
#include "pkg/storage/segments/store.h"

#include <limits>

#include "pkg/pb/codec.h"
#include "pkg/pb/ids.h"
#include "pkg/pb/timestamp.h"
#include "pkg/storage/segments/checked_scheme.h"
#include "pkg/storage/segments/fallback.h"
#include "pkg/storage/segments/needed.h"
#include "pkg/storage/segments/path.h"
#include "pkg/storage/segments/peek.h"
#include "pkg/storage/segments/spare_close.h"
#include "pkg/storage/segments/timestamp.h"
#include "platform/monitor/monitor.h"

namespace nyrda::segments {
namespace {

monitor::Scope& mon = monitor::Package("pkg/storage/segments");

using SegMeta = ::nyrda::segments::Meta;

// An absent date is passed on as null, since the accessor alone would give a default message that
// looks like a real date of zero seconds.
SegMeta convertMeta(const ::pointerdb::Pointer& p) {
  SegMeta m;
  m.Modified = ConvertTime(p.has_creation_date() ? &p.creation_date() : nullptr);
  m.Expiration = ConvertTime(p.has_expiration_date() ? &p.expiration_date() : nullptr);
  m.Size = p.segment_size();
  m.Data = p.metadata();
  return m;
}

::pointerdb::RedundancyScheme redundancyMessage(const eestream::RedundancyStrategy& rs) {
  ::pointerdb::RedundancyScheme m;
  m.set_type(::pointerdb::RedundancyScheme::RS);
  // Without a scheme only the type is set and the counts stay zero.
  if (!rs.Scheme()) return m;
  m.set_min_req(rs.RequiredCount());
  m.set_total(rs.TotalCount());
  m.set_repair_threshold(rs.RepairThreshold());
  m.set_success_threshold(rs.OptimalThreshold());
  m.set_erasure_share_size(rs.ErasureShareSize());
  return m;
}

Result<::pointerdb::Pointer> makeRemotePointer(const ec::PutResult& put,
                                               const ::pointerdb::RedundancyScheme& rs,
                                               const PieceID& root, int64_t size,
                                               const google::protobuf::Timestamp* expiration,
                                               std::string metadata) {
  // The loop below indexes both lists with one counter, so differing lengths have to be refused
  // first.
  if (put.nodes.size() != put.hashes.size()) {
    return std::unexpected(Error.New("unable to make pointer: size of nodes != size of hashes"));
  }
  ::pointerdb::Pointer p;
  p.set_type(::pointerdb::Pointer::REMOTE);
  auto* remote = p.mutable_remote();
  *remote->mutable_redundancy() = rs;
  remote->set_root_piece_id(pb::IdBytes(root));
  for (size_t i = 0; i < put.nodes.size(); i++) {
    // An empty slot gives no piece, but i still advances, so piece_num stays the slot's number:
    // nodes in slots 0, 1 and 3 give pieces 0, 1 and 3.
    if (!put.nodes[i]) continue;
    auto* piece = remote->add_remote_pieces();
    piece->set_piece_num(static_cast<int32_t>(i));
    piece->set_node_id(put.nodes[i]->id());
    if (put.hashes[i]) *piece->mutable_hash() = *put.hashes[i];
  }
  p.set_segment_size(size);
  if (expiration) *p.mutable_expiration_date() = *expiration;
  p.set_metadata(std::move(metadata));
  return p;
}

class segmentStore final : public Store {
 public:
  segmentStore(std::shared_ptr<metainfo::Client> metainfo, std::shared_ptr<ec::Client> ec,
               eestream::RedundancyStrategy rs, int64_t thresholdSize,
               int64_t maxEncryptedSegmentSize)
      : metainfo_(std::move(metainfo)),
        ec_(std::move(ec)),
        rs_(std::move(rs)),
        thresholdSize_(thresholdSize),
        maxEncryptedSegmentSize_(maxEncryptedSegmentSize) {}

  Status Delete(const Context& ctx, std::string_view path) override {
    // ctx is const, so the task gets its own copy, and the work below runs under that same copy.
    Context c = ctx;
    auto task = mon.Task(c, "Delete");
    return task.Done(del(c, path));
  }
  Result<GetResult> Get(const Context& ctx, std::string_view path) override {
    Context c = ctx;
    auto task = mon.Task(c, "Get");
    return task.Done(get(c, path));
  }
  Result<ListResult> List(const Context& ctx, std::string_view prefix, std::string_view startAfter,
                          std::string_view endBefore, bool recursive, int64_t limit,
                          uint32_t metaFlags) override {
    Context c = ctx;
    auto task = mon.Task(c, "List");
    return task.Done(list(c, prefix, startAfter, endBefore, recursive, limit, metaFlags));
  }
  Result<SegMeta> Meta(const Context& ctx, std::string_view path) override {
    Context c = ctx;
    auto task = mon.Task(c, "Meta");
    return task.Done(meta(c, path));
  }
  Result<SegMeta> Put(const Context& ctx, io::Reader& data, Time expiration,
                      const SegmentInfoFunc& segmentInfo) override {
    Context c = ctx;
    auto task = mon.Task(c, "Put");
    return task.Done(put(c, data, expiration, segmentInfo));
  }

 private:
  Result<SegmentInfo> callSegmentInfo(const SegmentInfoFunc& segmentInfo) {
    // Calling an empty std::function would throw, so it is turned into an error here.
    if (!segmentInfo) return std::unexpected(Error.New("no segment info callback"));
    auto info = segmentInfo();
    if (!info) return std::unexpected(Error.Wrap(info.error()));
    return info;
  }

  Result<SegMeta> put(const Context& ctx, io::Reader& data, Time expiration,
                      const SegmentInfoFunc& segmentInfo) {
    auto redundancy = redundancyMessage(rs_);
    std::optional<google::protobuf::Timestamp> exp;
    // A date that a timestamp cannot hold is refused here, before a byte of data is read or the
    // satellite is asked.
    if (!expiration.IsZero()) {
      auto ts = pb::TimestampProto(expiration);
      if (!ts) return std::unexpected(Error.Wrap(ts.error()));
      exp = *ts;
    }

    PeekThresholdReader peek(data);
    bool remote = NY_TRY(peek.IsLargerThan(thresholdSize_));

    ::pointerdb::Pointer pointer;
    std::vector<metainfo::OrderLimit> originalLimits;
    SegmentInfo info;
    if (remote) {
      // Metadata from this first call is not used; the second call replaces info as a whole.
      info = NY_TRY(callSegmentInfo(segmentInfo));
      auto first = NY_TRY(splitPathFragments(info.Path));
      // Tested before CreateSegment, so no limits are asked for that nothing could use.
      if (!ec_) return std::unexpected(Error.New("remote segment without a segment client"));
      auto created = metainfo_->CreateSegment(ctx, first.Bucket, "", -1, &redundancy,
                                              maxEncryptedSegmentSize_, expiration);
      if (!created) return std::unexpected(Error.Wrap(created.error()));
      // Every limit is sent back at commit; one without an order limit could
      // never be, so no piece is sent under such an answer.
      for (size_t i = 0; i < created->Limits.size(); i++) {
        if (!created->Limits[i] || !created->Limits[i]->has_limit()) {
          return std::unexpected(Error.Newf("addressed limit {} carries no order limit", i));
        }
      }
      // sized reads through peek, so the look-ahead is sent first and counted too. Its Size is the
      // segment's length only after ec_->Put has read the data, hence its use below that call.
      SizedReader sized(peek);
      auto placed = ec_->Put(ctx, created->Limits, rs_, sized, expiration);
      if (!placed) return std::unexpected(Error.Wrap(placed.error()));
      // Called after the placing, so that path and metadata may depend on the data just read.
      info = NY_TRY(callSegmentInfo(segmentInfo));
      pointer = NY_TRY(makeRemotePointer(*placed, redundancy, created->RootPieceID, sized.Size(),
                                         exp ? &*exp : nullptr, std::move(info.Metadata)));
      originalLimits.reserve(created->Limits.size());
      // Each entry points at the order limit inside the addressed limit and shares ownership of
      // the whole message, so nothing is copied and the target lives as long as the entry.
      for (const auto& l : created->Limits) originalLimits.emplace_back(l, &l->limit());
    } else {
      info = NY_TRY(callSegmentInfo(segmentInfo));
      pointer.set_type(::pointerdb::Pointer::INLINE);
      // A false answer means the source ended within the look-ahead, and no Read has drained it,
      // so this is the whole segment. Its size is noted before the move empties it.
      std::string bytes = peek.TakeBuffered();
      pointer.set_segment_size(static_cast<int64_t>(bytes.size()));
      pointer.set_inline_segment(std::move(bytes));
      if (exp) *pointer.mutable_expiration_date() = *exp;
      pointer.set_metadata(std::move(info.Metadata));
    }

    auto where = NY_TRY(splitPathFragments(info.Path));
    auto saved = metainfo_->CommitSegment(ctx, where.Bucket, where.Path, where.Index, pointer,
                                          originalLimits);
    if (!saved) return std::unexpected(Error.Wrap(saved.error()));
    // The saved pointer is used, not the one sent, because the creation date comes from the
    // satellite.
    return convertMeta(*saved);
  }

  Result<GetResult> get(const Context& ctx, std::string_view path) {
    auto where = NY_TRY(splitPathFragments(path));
    auto read = metainfo_->ReadSegment(ctx, where.Bucket, where.Path, where.Index);
    if (!read) return std::unexpected(Error.Wrap(read.error()));
    const auto& pointer = read->Pointer;

    GetResult out;
    switch (pointer.type()) {
      case ::pointerdb::Pointer::INLINE:
        out.Ranger = ranger::NewByteRanger(std::string_view(pointer.inline_segment()));
        break;
      case ::pointerdb::Pointer::REMOTE: {
        const ::pointerdb::RedundancyScheme* scheme =
            pointer.has_remote() && pointer.remote().has_redundancy()
                ? &pointer.remote().redundancy()
                : nullptr;
        auto selected = detail::chooseLimits(read->Limits, CalcNeededNodes(scheme));
        // The refusal goes out through NY_TRY as it came, without Error around it.
        auto rs = NY_TRY(eestream::NewRedundancyStrategyFromProto(scheme));
        // The satellite's size is padded to whole stripes before it sizes the
        // pieces: it must leave room for that.
        const int64_t size = pointer.segment_size();
        // Subtracting from the maximum avoids the overflow that size + StripeSize() could have.
        // With stripes of 512 bytes, the largest size let through is the maximum less 512.
        if (size < 0 || size > std::numeric_limits<int64_t>::max() - rs.StripeSize()) {
          return std::unexpected(Error.Newf("invalid segment size {}", size));
        }
        if (!ec_) return std::unexpected(Error.New("remote segment without a segment client"));
        // A read that the chosen pieces cannot give, or can give only from
        // shares that nothing checks, is tried again over all of them
        // (unless they were all chosen already).
        const bool others = detail::limitCount(selected) < detail::limitCount(read->Limits);
        auto rr = ec_->Get(ctx, selected, others ? detail::checkedScheme(rs.Scheme()) : rs.Scheme(),
                           size);
        if (!rr) return std::unexpected(Error.Wrap(rr.error()));
        // Left empty when every limit was already chosen, as a second try would ask the same
        // pieces.
        std::function<Result<ranger::RangerPtr>(const Context&)> everyPiece;
        if (others) {
          // The function is kept by the ranger and may run after get has returned, so it holds
          // copies and a share of ec_ instead of references to locals or to this store.
          everyPiece = [ec = ec_, limits = read->Limits, es = rs.Scheme(),
                        size](const Context& c) -> Result<ranger::RangerPtr> {
            return Error.Wrap(ec->Get(c, limits, es, size));
          };
        }
        // The close rule wraps the fallback, so it judges the range as finally delivered,
        // whichever pieces gave it.
        out.Ranger =
            detail::spareCloseRanger(detail::fallbackRanger(std::move(*rr), std::move(everyPiece)));
        break;
      }
      default:
        return std::unexpected(
            Error.Newf("unsupported pointer type: {}", static_cast<int>(pointer.type())));
    }
    out.Meta = convertMeta(pointer);
    return out;
  }

  Status del(const Context& ctx, std::string_view path) {
    auto where = NY_TRY(splitPathFragments(path));
    auto limits = metainfo_->DeleteSegment(ctx, where.Bucket, where.Path, where.Index);
    if (!limits) return std::unexpected(Error.Wrap(limits.error()));
    // No limits means no pieces to remove, so a store without a segment client can still delete
    // inline segments.
    if (limits->empty()) return Ok();
    if (!ec_) return std::unexpected(Error.New("remote segment without a segment client"));
    return Error.Wrap(ec_->Delete(ctx, *limits));
  }

  Result<SegMeta> meta(const Context& ctx, std::string_view path) {
    auto where = NY_TRY(splitPathFragments(path));
    auto pointer = metainfo_->SegmentInfo(ctx, where.Bucket, where.Path, where.Index);
    if (!pointer) return std::unexpected(Error.Wrap(pointer.error()));
    return convertMeta(*pointer);
  }

  Result<ListResult> list(const Context& ctx, std::string_view prefix, std::string_view startAfter,
                          std::string_view endBefore, bool recursive, int64_t limit,
                          uint32_t metaFlags) {
    // The prefix is parsed as a segment path, so its first part must be valid even though
    // where.Index is not sent on.
    auto where = NY_TRY(splitPathFragments(prefix));
    auto items = metainfo_->ListSegments(ctx, where.Bucket, where.Path, startAfter, endBefore,
                                         recursive, static_cast<int32_t>(limit), metaFlags);
    if (!items) return std::unexpected(Error.Wrap(items.error()));
    ListResult out;
    out.Items.reserve(items->Items.size());
    for (auto& item : items->Items) {
      ListItem li;
      li.Path = std::move(item.Path);
      // An item without a pointer, such as a prefix, gets an empty Meta.
      li.Meta = item.Pointer ? convertMeta(*item.Pointer) : SegMeta{};
      li.IsPrefix = item.IsPrefix;
      out.Items.push_back(std::move(li));
    }
    out.More = items->More;
    return out;
  }

  std::shared_ptr<metainfo::Client> metainfo_;
  // Null is allowed; put, get and del test it before they use it.
  std::shared_ptr<ec::Client> ec_;
  eestream::RedundancyStrategy rs_;
  int64_t thresholdSize_;
  int64_t maxEncryptedSegmentSize_;
};

}  // namespace

std::shared_ptr<Store> NewSegmentStore(std::shared_ptr<metainfo::Client> metainfo,
                                       std::shared_ptr<ec::Client> ec,
                                       eestream::RedundancyStrategy rs, int64_t thresholdSize,
                                       int64_t maxEncryptedSegmentSize) {
  return std::make_shared<segmentStore>(std::move(metainfo), std::move(ec), std::move(rs),
                                        thresholdSize, maxEncryptedSegmentSize);
}

}  // namespace nyrda::segments
