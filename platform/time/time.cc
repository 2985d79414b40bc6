/*
 * Converts between civil dates and instants held as seconds and nanoseconds since the Unix epoch,
 * and does arithmetic on instants. Unix brings the nanoseconds into 0 to 999999999, which
 * comparison relies on; Now, FromSystem, Date and Add build their results through it. Date turns a
 * calendar day into a day count with DaysFromCivil, and ToCivil goes back with CivilFromDays after
 * adding the display offset.
 */
#include "platform/time/time.h"

#include <ctime>
#include <limits>

namespace nyrda {

// Counts years from March, so that the leap day ends the year, in eras of 400 years (146097 days).
// For 1970-01-01, y becomes 1969, era 4, yoe 369, doy 306 and doe 135080; 584388 + 135080 - 719468
// gives 0.
int64_t DaysFromCivil(int64_t y, unsigned m, unsigned d) {
  y -= m <= 2;
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const unsigned yoe = static_cast<unsigned>(y - era * 400);
  const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<int64_t>(doe) - 719468;
}

static void CivilFromDays(int64_t z, int64_t* y, int* m, int* d) {
  z += 719468;
  const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const unsigned doe = static_cast<unsigned>(z - era * 146097);
  // The corrections take out leap days before the division: the era's last day, 146096, gives
  // 145999 / 365 = 399, not 400.
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const int64_t yy = static_cast<int64_t>(yoe) + era * 400;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  *d = static_cast<int>(doy - (153 * mp + 2) / 5 + 1);
  *m = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
  *y = yy + (*m <= 2);
}

// Rounds down where / truncates towards zero: -1 by 86400 gives -1.
static int64_t FloorDiv(int64_t a, int64_t b) {
  int64_t q = a / b;
  if ((a % b != 0) && ((a < 0) != (b < 0))) q--;
  return q;
}

Time Time::Unix(int64_t sec, int64_t nsec) {
  Time t;
  // Must come before nsec is reduced. Unix(0, -1) becomes second -1 with 999999999 ns.
  sec += FloorDiv(nsec, 1000000000);
  nsec -= FloorDiv(nsec, 1000000000) * 1000000000;
  t.sec_ = sec;
  t.nsec_ = static_cast<int32_t>(nsec);
  return t;
}

Time Time::Now() { return FromSystem(std::chrono::system_clock::now()); }

Time Time::FromSystem(std::chrono::system_clock::time_point tp) {
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(tp.time_since_epoch()).count();
  return Unix(0, ns);
}

Time Time::Date(int64_t year, int month, int day, int hour, int min, int sec, int64_t nsec) {
  // Normalise the month first, then let the day count carry the rest.
  int64_t m0 = month - 1;
  year += FloorDiv(m0, 12);
  m0 -= FloorDiv(m0, 12) * 12;
  int64_t days = DaysFromCivil(year, static_cast<unsigned>(m0 + 1), 1) + (day - 1);
  int64_t s = days * 86400 + int64_t{hour} * 3600 + int64_t{min} * 60 + sec;
  return Unix(s, nsec);
}

int64_t Time::UnixNano() const {
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
  constexpr int64_t kMin = std::numeric_limits<int64_t>::min();
  // Stops a second short of the limit so that adding nsec_ cannot overflow. The zero Time lies
  // below the lower bound and gives kMin.
  if (sec_ > kMax / 1000000000 - 1) return kMax;
  if (sec_ < kMin / 1000000000 + 1) return kMin;
  return sec_ * 1000000000 + nsec_;
}

std::chrono::system_clock::time_point Time::ToSystem() const {
  return std::chrono::system_clock::time_point(
      std::chrono::duration_cast<std::chrono::system_clock::duration>(
          std::chrono::nanoseconds(UnixNano())));
}

Time Time::Add(std::chrono::nanoseconds d) const {
  int64_t n = d.count();
  // The remainder of a negative n is negative; Unix then borrows a second. Unix also leaves the
  // offset at 0, hence the copy below.
  Time t = Unix(sec_ + n / 1000000000, int64_t{nsec_} + n % 1000000000);
  t.offset_ = offset_;
  return t;
}

std::chrono::nanoseconds Time::Sub(const Time& o) const {
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
  constexpr int64_t kMin = std::numeric_limits<int64_t>::min();
  // The product can exceed 64 bits, so it is formed in 128 and clamped afterwards.
  __int128 d = (static_cast<__int128>(sec_) - o.sec_) * 1000000000 + (nsec_ - o.nsec_);
  if (d > kMax) return std::chrono::nanoseconds(kMax);
  if (d < kMin) return std::chrono::nanoseconds(kMin);
  return std::chrono::nanoseconds(static_cast<int64_t>(d));
}

Time Time::Local() const {
  std::time_t tt = static_cast<std::time_t>(sec_);
  std::tm tm{};
  if (localtime_r(&tt, &tm) == nullptr) return *this;
  return WithOffset(static_cast<int32_t>(tm.tm_gmtoff));
}

Time::Civil Time::ToCivil() const {
  int64_t s = sec_ + offset_;
  int64_t days = FloorDiv(s, 86400);
  int64_t rem = s - days * 86400;
  Civil c{};
  CivilFromDays(days, &c.year, &c.month, &c.day);
  c.hour = static_cast<int>(rem / 3600);
  c.minute = static_cast<int>(rem % 3600 / 60);
  c.second = static_cast<int>(rem % 60);
  c.nanosecond = nsec_;
  int64_t wd = (days + 4) % 7;  // 1970-01-01 was a Thursday
  // Days before 1970 can leave a negative remainder: day -5 gives -1, then 6, a Saturday.
  c.weekday = static_cast<int>(wd < 0 ? wd + 7 : wd);
  c.yday = static_cast<int>(days - DaysFromCivil(c.year, 1, 1) + 1);
  return c;
}

}  // namespace nyrda
