// Conversions between the well-known timestamp and duration messages and the
// system's time values.
//
// A timestamp covers 0001-01-01T00:00:00Z up to, not including,
// 10000-01-01T00:00:00Z, with nanos from 0 to 999,999,999; anything outside
// fails to convert (and fails the encoding or decoding of a record that
// carries it). A duration covers about +-10000 years, and its seconds and
// nanos must not have opposite signs.
//
// All functions are pure and may be called from any thread.
#pragma once

#include <chrono>
#include <cstdint>

#include <google/protobuf/duration.pb.h>
#include <google/protobuf/timestamp.pb.h>

#include "platform/errs/errs.h"
#include "platform/time/time.h"

namespace nyrda::pb {

inline constexpr ErrorClass ErrTimestamp("timestamp");
inline constexpr ErrorClass ErrDuration("duration");

// Seconds of 0001-01-01T00:00:00Z and of 9999-12-31T23:59:59Z since the epoch.
inline constexpr int64_t kMinTimestampSeconds = -62135596800;
inline constexpr int64_t kMaxTimestampSeconds = 253402300799;

// Ok when the timestamp is in range; else "timestamp: ... before
// 0001-01-01", "... after 10000-01-01" or "...: nanos not in range [0, 1e9)".
Status ValidateTimestamp(const google::protobuf::Timestamp& ts);
// The timestamp of a time value (the zero Time is 0001-01-01, in range).
Result<google::protobuf::Timestamp> TimestampProto(const Time& t);
// The time value of a timestamp.
Result<Time> TimestampFromProto(const google::protobuf::Timestamp& ts);

Status ValidateDuration(const google::protobuf::Duration& d);
Result<google::protobuf::Duration> DurationProto(std::chrono::nanoseconds d);
Result<std::chrono::nanoseconds> DurationFromProto(const google::protobuf::Duration& d);

}  // namespace nyrda::pb
