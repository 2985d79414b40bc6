/*
 * Converts the build information into its protocol message, refusing a timestamp the message may
 * not carry before any field is set.
 */
#include "internal/version/proto.h"

#include <fmt/format.h>

namespace nyrda::version {

Result<node::NodeVersion> Proto(const Info& info) {
  // The protocol timestamp covers 0001-01-01T00:00:00Z to 9999-12-31T23:59:59Z.
  constexpr int64_t kMinSeconds = -62135596800;
  // Both limits are accepted: 253402300799 is the last second of the year 9999, and one more would
  // fall in the year 10000.
  constexpr int64_t kMaxSeconds = 253402300799;
  int64_t sec = info.Timestamp.UnixSeconds();
  if (sec < kMinSeconds || sec > kMaxSeconds)
    return std::unexpected(
        Error(fmt::format("timestamp: seconds:{} nanos:{} before 0001-01-01 or after 10000-01-01",
                          sec, info.Timestamp.Nanosecond())));
  node::NodeVersion v;
  v.set_version(info.Version.String());
  v.set_commit_hash(info.CommitHash);
  v.mutable_timestamp()->set_seconds(sec);
  v.mutable_timestamp()->set_nanos(info.Timestamp.Nanosecond());
  v.set_release(info.Release);
  return v;
}

}  // namespace nyrda::version
