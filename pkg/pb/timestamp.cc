/*
 * Converts between protobuf timestamp and duration messages and native time values, passing every
 * conversion through one range check per message kind. Conversions to a message build it first and
 * validate the result, while conversions from a message validate before reading the fields.
 * Out-of-range input comes back as an error quoting the message; nothing is clamped.
 */
#include "pkg/pb/timestamp.h"

#include <limits>

namespace nyrda::pb {
namespace {

// About 10000 years, as the duration message allows.
constexpr int64_t kMaxDurationSeconds = 315576000000;

}  // namespace

Status ValidateTimestamp(const google::protobuf::Timestamp& ts) {
  if (ts.seconds() < kMinTimestampSeconds) {
    return std::unexpected(ErrTimestamp.Newf("{} before 0001-01-01", ts.ShortDebugString()));
  }
  if (ts.seconds() > kMaxTimestampSeconds) {
    return std::unexpected(ErrTimestamp.Newf("{} after 10000-01-01", ts.ShortDebugString()));
  }
  if (ts.nanos() < 0 || ts.nanos() >= 1000000000) {
    return std::unexpected(
        ErrTimestamp.Newf("{}: nanos not in range [0, 1e9)", ts.ShortDebugString()));
  }
  return Ok();
}

Result<google::protobuf::Timestamp> TimestampProto(const Time& t) {
  google::protobuf::Timestamp ts;
  ts.set_seconds(t.UnixSeconds());
  ts.set_nanos(t.Nanosecond());
  NY_RETURN_IF_ERROR(ValidateTimestamp(ts));
  return ts;
}

Result<Time> TimestampFromProto(const google::protobuf::Timestamp& ts) {
  NY_RETURN_IF_ERROR(ValidateTimestamp(ts));
  return Time::Unix(ts.seconds(), ts.nanos());
}

Status ValidateDuration(const google::protobuf::Duration& d) {
  if (d.seconds() < -kMaxDurationSeconds || d.seconds() > kMaxDurationSeconds) {
    return std::unexpected(ErrDuration.Newf("{}: seconds out of range", d.ShortDebugString()));
  }
  if (d.nanos() <= -1000000000 || d.nanos() >= 1000000000) {
    return std::unexpected(ErrDuration.Newf("{}: nanos out of range", d.ShortDebugString()));
  }
  // Zero seconds goes with nanos of either sign, which is how minus half a second is expressed.
  if ((d.seconds() < 0 && d.nanos() > 0) || (d.seconds() > 0 && d.nanos() < 0)) {
    return std::unexpected(
        ErrDuration.Newf("{}: seconds and nanos have different signs", d.ShortDebugString()));
  }
  return Ok();
}

Result<google::protobuf::Duration> DurationProto(std::chrono::nanoseconds d) {
  google::protobuf::Duration out;
  int64_t n = d.count();
  // Division truncates toward zero and the remainder takes the sign of n, so both parts agree in
  // sign: -1500000000 gives -1 second and -500000000 nanos.
  out.set_seconds(n / 1000000000);
  out.set_nanos(static_cast<int32_t>(n % 1000000000));
  NY_RETURN_IF_ERROR(ValidateDuration(out));
  return out;
}

Result<std::chrono::nanoseconds> DurationFromProto(const google::protobuf::Duration& d) {
  NY_RETURN_IF_ERROR(ValidateDuration(d));
  // int64 nanoseconds reach about 292 years; a longer duration does not fit.
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
  constexpr int64_t kMin = std::numeric_limits<int64_t>::min();
  int64_t s = d.seconds();
  // Holding back 999999999 leaves room to add the nanos without signed overflow in the return
  // below. The largest seconds value accepted is 9223372035.
  if (s > (kMax - 999999999) / 1000000000 || s < (kMin + 999999999) / 1000000000) {
    return std::unexpected(
        ErrDuration.Newf("{}: out of the range of a nanosecond count", d.ShortDebugString()));
  }
  return std::chrono::nanoseconds(s * 1000000000 + d.nanos());
}

}  // namespace nyrda::pb
