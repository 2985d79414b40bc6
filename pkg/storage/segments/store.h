// The segment store: single segments, inline or on storage nodes.
//
// A segment is a byte string of at most one segment's encrypted size,
// addressed by a segment path (see path.h): "l/<bucket>/<path>" for the last
// segment of an object, "s<i>/<bucket>/<path>" for segment i. The object path
// is already encrypted; the store treats it as opaque text.
//
// Put stores a segment no larger than the threshold inline, inside its
// pointer at the satellite; a larger one obtains order limits from the
// satellite, goes through the erasure-coded segment client to storage nodes,
// and its pointer records where the pieces went. Get reads a segment back
// (an inline one without contacting any node; a remote one from as many
// pieces as CalcNeededNodes allows, chosen at random among those that have a
// limit; a read that those cannot give, or give only from shares that
// nothing checks, goes on over every piece with a limit: fallback.h,
// checked_scheme.h). Meta describes a segment, List lists the last segments below a
// prefix, Delete removes a pointer and then the pieces.
//
// Errors: every failure of the satellite, the segment client and the
// segmentInfo callback comes wrapped in Error ("segment error"), once; a
// "key not found" from the satellite stays testable through the wrap
// (storage::ErrKeyNotFound). A failure of Put's data reader while looking
// ahead comes back unwrapped; so does a refusal of a stored pointer's
// redundancy scheme. A failed Put commits nothing and deletes none of the
// pieces the segment client may already have placed. Apart from a read
// going on over every piece, nothing is retried.
//
// Thread safety: a store keeps nothing between calls; any number of threads
// may use one store at once on different segments (the store does not
// coordinate writers of one segment). The reader given to Put belongs to
// that call.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/eestream/rs.h"
#include "pkg/pb/pointerdb.pb.h"
#include "pkg/ranger/ranger.h"
#include "pkg/storage/ec/client.h"
#include "platform/context/context.h"
#include "platform/errs/errs.h"
#include "platform/io/io.h"
#include "platform/time/time.h"
#include "uplink/metainfo/metainfo.h"

namespace nyrda::segments {

inline constexpr ErrorClass Error{"segment error"};

// What the store tells about a segment (from its pointer).
struct Meta {
  Time Modified;     // the pointer's creation date at the satellite
  Time Expiration;   // zero: none
  int64_t Size = 0;  // the segment's (encrypted) size
  std::string Data;  // the pointer's metadata
};

struct ListItem {
  std::string Path;  // as the satellite gives it (relative to the prefix)
  ::nyrda::segments::Meta Meta;
  bool IsPrefix = false;
};

struct ListResult {
  std::vector<ListItem> Items;
  bool More = false;
};

struct GetResult {
  ranger::RangerPtr Ranger;  // over exactly the segment's bytes
  ::nyrda::segments::Meta Meta;
};

// What the segmentInfo callback of Put gives: the segment path and the
// metadata for the pointer.
struct SegmentInfo {
  std::string Path;
  std::string Metadata;
};
// Put calls it once for an inline segment, after the whole segment was read;
// twice for a remote segment: after the look-ahead and before any piece is
// sent (only the bucket of the path counts then), and after all pieces were
// placed (path and metadata count). At the last call the data has been read
// to its end.
using SegmentInfoFunc = std::function<Result<SegmentInfo>()>;

class Store {
 public:
  virtual ~Store() = default;

  // Removes the segment's pointer, then its pieces (an inline segment has
  // none).
  virtual Status Delete(const Context& ctx, std::string_view path) = 0;
  // A ranger over the segment's bytes and its Meta.
  virtual Result<GetResult> Get(const Context& ctx, std::string_view path) = 0;
  // The last segments below prefix (a segment path, "l/<bucket>/<prefix>"),
  // after startAfter and before endBefore, at most limit (cut to 32 bits),
  // with the satellite's more flag.
  virtual Result<ListResult> List(const Context& ctx, std::string_view prefix,
                                  std::string_view startAfter, std::string_view endBefore,
                                  bool recursive, int64_t limit, uint32_t metaFlags) = 0;
  // The segment's Meta; no piece is read and no download limit asked for.
  virtual Result<::nyrda::segments::Meta> Meta(const Context& ctx, std::string_view path) = 0;
  // Stores the segment read from data (to its end; not closed here) under
  // the path that segmentInfo gives, with the expiration (zero: none). Gives
  // the Meta of the pointer as the satellite saved it.
  virtual Result<::nyrda::segments::Meta> Put(const Context& ctx, io::Reader& data, Time expiration,
                                              const SegmentInfoFunc& segmentInfo) = 0;
};

// A store over the satellite client and the segment client (which may be
// null when every segment stays inline). Segments of at most thresholdSize
// bytes are stored inline; maxEncryptedSegmentSize is what the satellite is
// told an upload may produce.
std::shared_ptr<Store> NewSegmentStore(std::shared_ptr<metainfo::Client> metainfo,
                                       std::shared_ptr<ec::Client> ec,
                                       eestream::RedundancyStrategy rs, int64_t thresholdSize,
                                       int64_t maxEncryptedSegmentSize);

// How many pieces a download of a segment with this scheme starts with (a
// null scheme reads as all zeros): the required count plus the extra share
// the success threshold implies, at least one, at most the total.
int32_t CalcNeededNodes(const ::pointerdb::RedundancyScheme* scheme);

}  // namespace nyrda::segments
