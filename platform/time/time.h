// A point in time with nanosecond precision whose zero value means "none".
//
// The zero Time is 0001-01-01T00:00:00Z (the first instant of year 1), as in
// the protocol's and the configuration's texts; it is what a default-constructed
// Time holds. Times are stored as seconds and nanoseconds since the Unix epoch
// (UTC) plus a display offset that only formatting uses.
//
// Thread safety: a plain value.
#pragma once

#include <chrono>
#include <compare>
#include <cstdint>
#include <string>

namespace nyrda {

class Time {
 public:
  // Seconds between 0001-01-01T00:00:00Z and the Unix epoch.
  static constexpr int64_t kZeroUnix = -62135596800;

  constexpr Time() = default;
  static Time Now();
  static Time Unix(int64_t sec, int64_t nsec = 0);
  static Time UnixMilli(int64_t ms) { return Unix(ms / 1000, (ms % 1000) * 1000000); }
  static Time FromSystem(std::chrono::system_clock::time_point tp);
  // The civil date in UTC; month 1-12, day 1-31. Values out of range normalise.
  static Time Date(int64_t year, int month, int day, int hour = 0, int min = 0, int sec = 0,
                   int64_t nsec = 0);

  bool IsZero() const { return sec_ == kZeroUnix && nsec_ == 0; }
  int64_t UnixSeconds() const { return sec_; }
  int32_t Nanosecond() const { return nsec_; }
  // Nanoseconds since the epoch; saturates outside the int64 range.
  int64_t UnixNano() const;
  std::chrono::system_clock::time_point ToSystem() const;

  Time Add(std::chrono::nanoseconds d) const;
  std::chrono::nanoseconds Sub(const Time& other) const;  // saturating
  bool Before(const Time& o) const { return *this < o; }
  bool After(const Time& o) const { return *this > o; }

  // Display offset east of UTC in seconds (0 prints "Z").
  int32_t Offset() const { return offset_; }
  Time WithOffset(int32_t offset_seconds) const {
    Time t = *this;
    t.offset_ = offset_seconds;
    return t;
  }
  // The local zone's offset at this instant.
  Time Local() const;

  struct Civil {
    int64_t year;
    int month, day, hour, minute, second;
    int32_t nanosecond;
    int weekday;  // 0 = Sunday
    int yday;     // 1-366
  };
  // Civil fields in the display offset.
  Civil ToCivil() const;

  friend bool operator==(const Time& a, const Time& b) {
    return a.sec_ == b.sec_ && a.nsec_ == b.nsec_;
  }
  friend std::strong_ordering operator<=>(const Time& a, const Time& b) {
    if (auto c = a.sec_ <=> b.sec_; c != 0) return c;
    return a.nsec_ <=> b.nsec_;
  }

 private:
  int64_t sec_ = kZeroUnix;
  int32_t nsec_ = 0;
  int32_t offset_ = 0;
};

// Days from 1970-01-01 to the civil date (proleptic Gregorian).
int64_t DaysFromCivil(int64_t y, unsigned m, unsigned d);

}  // namespace nyrda
