/*
 * Turns a protobuf timestamp into a Time, first bringing the nanoseconds into the range 0 to
 * 999999999 and moving the difference into the seconds.
 */
#include "pkg/storage/segments/timestamp.h"

#include <limits>

#include "pkg/pb/codec.h"
#include "pkg/pb/timestamp.h"
#include "platform/log/log.h"

namespace nyrda::segments {

Time ConvertTime(const google::protobuf::Timestamp* ts) {
  if (ts == nullptr) return Time();
  if (auto ok = pb::ValidateTimestamp(*ts); !ok) {
    log::L().Warnf("Failed converting timestamp {}: {}", pb::String(*ts), ok.error().Text());
  }
  int64_t sec = ts->seconds();
  int64_t nsec = ts->nanos();
  // Carry whole seconds out of the nanoseconds without overflowing.
  int64_t carry = nsec / 1000000000;
  // Division truncates toward zero, so a negative remainder borrows one more second: nanos of -1
  // gives carry -1 and nsec 999999999.
  if (nsec % 1000000000 < 0) carry--;
  nsec -= carry * 1000000000;
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
  constexpr int64_t kMin = std::numeric_limits<int64_t>::min();
  if (carry > 0 && sec > kMax - carry) {
    sec = kMax;
  } else if (carry < 0 && sec < kMin - carry) {
    sec = kMin;
  } else {
    sec += carry;
  }
  return Time::Unix(sec, nsec);
}

}  // namespace nyrda::segments
