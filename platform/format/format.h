// Text forms shared across the system: quoted strings, durations, integers,
// booleans and RFC 3339 times, written and parsed the way the system's
// configuration files, logs and error messages show them.
//
// All functions are pure and thread-safe.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "platform/errs/errs.h"
#include "platform/time/time.h"

namespace nyrda::format {

// A double-quoted text with escapes ("%q"): \a \b \f \n \r \t \v \\ \", other
// control bytes and invalid UTF-8 bytes as \xNN, DEL and C1 controls as \u00NN;
// printable UTF-8 is kept.
std::string Quote(std::string_view s);
// Reverses Quote (also accepts back-quoted raw strings); fails on bad syntax.
Result<std::string> Unquote(std::string_view s);

// Durations: "0s", "500ms", "1.5s", "1m0s", "2h45m0s", "1µs", "-3ns".
std::string FormatDuration(std::chrono::nanoseconds d);
// Parses a sequence of decimal numbers with units ns, us (µs), ms, s, m, h,
// each with an optional fraction, with an optional sign: "0h0m20s", "1.5h",
// "300ms", "0". Errors read `time: invalid duration "x"` and similar.
Result<std::chrono::nanoseconds> ParseDuration(std::string_view s);

// Integers. With base 0 the base comes from the prefix: "0x"/"0X" hexadecimal,
// "0o"/"0O" or a leading "0" octal, "0b"/"0B" binary, else decimal; underscores
// may separate digits then. bits limits the range (8, 16, 32, 64).
// Errors read `strconv.ParseInt: parsing "x": invalid syntax` or
// `... value out of range`.
Result<int64_t> ParseInt(std::string_view s, int base = 10, int bits = 64);
Result<uint64_t> ParseUint(std::string_view s, int base = 10, int bits = 64);

// "1", "t", "T", "TRUE", "true", "True" and their "0"/"f"/"false" forms.
Result<bool> ParseBool(std::string_view s);
inline std::string FormatBool(bool b) { return b ? "true" : "false"; }

// A float in the shortest form that reads back the same ("%v" of a float64).
std::string FormatFloat(double v);

// RFC 3339 with the time's display offset ("Z" for UTC); fractional seconds
// only when they are not zero, without trailing zeros.
std::string FormatRFC3339Nano(const Time& t);
// Whole seconds only.
std::string FormatRFC3339(const Time& t);
// ISO-8601 with milliseconds and the offset as "+hhmm" ("2006-01-02T15:04:05.000Z0700").
std::string FormatISO8601Millis(const Time& t);
Result<Time> ParseRFC3339(std::string_view s);

}  // namespace nyrda::format
