// Conversions from the stores' records to the object model, shared by the
// bucket, object and listing operations of this module.
//
// Pure functions; callable from any thread.
#pragma once

#include <optional>
#include <string_view>

#include <google/protobuf/timestamp.pb.h>

#include "pkg/nyrda/object.h"
#include "pkg/pb/pointerdb.pb.h"
#include "pkg/pb/streams.pb.h"
#include "pkg/storage/buckets/store.h"
#include "pkg/storage/objects/store.h"
#include "pkg/storage/segments/store.h"
#include "platform/errs/errs.h"
#include "platform/time/time.h"

namespace nyrda::kvmetainfo {

// A bucket from its name and its record.
Bucket bucketFromMeta(std::string_view name, const buckets::Meta& meta);

// An object of a listing: its stream holds the size and checksum only.
Object objectFromMeta(const Bucket& bucket, const objects::ListItem& item);

// The redundancy of a stored object's last segment: the remote segment's
// scheme for a remote pointer (nullopt when it carries none), all -1 for an
// inline one.
std::optional<::pointerdb::RedundancyScheme> pointerRedundancy(const ::pointerdb::Pointer& pointer);

// A stored object from its last segment and stream records. Fails when the
// stream's metadata does not decode.
Result<Object> objectStreamFromMeta(const Bucket& bucket, std::string_view path,
                                    const segments::Meta& lastSegment,
                                    const ::streams::StreamInfo& streamInfo,
                                    const ::streams::StreamMeta& streamMeta,
                                    const std::optional<::pointerdb::RedundancyScheme>& redundancy);

// The zero time for an absent timestamp; an out-of-range one is converted
// all the same, with a warning.
Time convertTime(const google::protobuf::Timestamp* ts);

}  // namespace nyrda::kvmetainfo
