// Database column conversions of two protocol records: the column holds the
// record's encoding as a byte string.
//
// Value gives the encoding (a failure of the encoder, such as invalid UTF-8,
// gives no bytes and an error of class "Protobuf Valuer"). Scan decodes a
// byte-string column into the record, which is cleared first (a decoding
// failure, class "Protobuf Scanner", leaves what was decoded before it);
// any other kind of column value, NULL included, leaves the record as it was
// and fails with "Protobuf Scanner: <record type> was <value type>, expected
// []bytes".
//
// Thread safety: plain functions on records owned by the caller.
#pragma once

#include "pkg/nyrda/db_value.h"
#include "pkg/pb/codec.h"
#include "pkg/pb/datarepair.pb.h"
#include "pkg/pb/piecestore.pb.h"
#include "platform/errs/errs.h"

namespace nyrda::pb {

inline constexpr ErrorClass ErrScan("Protobuf Scanner");
inline constexpr ErrorClass ErrValue("Protobuf Valuer");

// The shared routines, for any record.
Result<DBValue> ValueOf(const Message& msg);
Status ScanInto(Message* msg, const DBValue& value);

inline Result<DBValue> Value(const repair::InjuredSegment& m) { return ValueOf(m); }
inline Status Scan(repair::InjuredSegment* m, const DBValue& v) { return ScanInto(m, v); }
inline Result<DBValue> Value(const piecestoreroutes::RenterBandwidthAllocation& m) {
  return ValueOf(m);
}
inline Status Scan(piecestoreroutes::RenterBandwidthAllocation* m, const DBValue& v) {
  return ScanInto(m, v);
}

}  // namespace nyrda::pb
