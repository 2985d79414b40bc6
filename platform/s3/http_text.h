// Texts of S3's HTTP answers: dates, ETags, header names, URL-encoded keys.
//
// Pure functions; callable from any thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "platform/time/time.h"

namespace nyrda::s3::api {

// "2006-01-02T15:04:05.000Z" in UTC (list documents).
std::string ISO8601(const Time& t);
// "Mon, 02 Jan 2006 15:04:05 GMT" (Last-Modified).
std::string HTTPDate(const Time& t);
// The inverse of HTTPDate; nullopt when the text is not such a date.
std::optional<Time> ParseHTTPDate(const std::string& s);

// An ETag as every answer shows it (headers and documents alike): in double
// quotes, "\"\"" for an object or part without one.
std::string HeaderETag(std::string_view etag);
// An ETag from a header: blanks, a weak "W/" prefix and the quotes removed.
std::string Unquote(std::string_view s);
// True when a comma-separated If-Match/If-None-Match list names the ETag (or "*").
bool ETagMatches(const std::string& header, const std::string& etag);

// ASCII lower case.
std::string Lower(std::string_view s);
// An HTTP token (a header name).
bool IsToken(std::string_view s);
// True for the lower-case names of the standard headers an object keeps
// beside its content type: cache-control, content-disposition,
// content-encoding, content-language, expires. They travel in the metadata
// map under these names and come back as those headers.
bool IsStandardObjectHeader(std::string_view lower_name);
// Percent-encoding for encoding-type=url answers.
std::string URLEncodeKey(std::string_view s);

}  // namespace nyrda::s3::api
