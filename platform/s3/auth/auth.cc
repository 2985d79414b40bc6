/*
 * Checks AWS Signature Version 4 and Version 2 on S3 requests, and also signs and presigns
 * requests in the Version 4 form. Authenticate picks one of four paths by looking at the
 * Authorization header first and the query string second. Each path parses the credential fields,
 * checks the access key and the time window, rebuilds the text the client signed and compares
 * signatures. A success yields a Verified that holds the body declarations found in the headers,
 * and after Version 4 also the signing key, scope and seed signature that ChunkSignature and
 * TrailerSignature take as input. The body itself is not read here. Header names are matched
 * exactly against lower-case names, so a Request must hold its names in lower case.
 */
#include "platform/s3/auth/auth.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <charconv>

#include "platform/encoding/encoding.h"
#include "platform/s3/auth/checksum.h"
#include "platform/s3/auth/sigv4.h"
#include "platform/time/time.h"

namespace nyrda::s3::auth {

// Each class below has a row in kAPIErrors with its code, message and HTTP status. A class added
// without a row makes LookupAPIError return null for its errors.
constexpr ErrorClass kAccessDenied("AccessDenied");
constexpr ErrorClass kInvalidAccessKeyId("InvalidAccessKeyId");
constexpr ErrorClass kSignatureDoesNotMatch("SignatureDoesNotMatch");
constexpr ErrorClass kRequestTimeTooSkewed("RequestTimeTooSkewed");
constexpr ErrorClass kAuthorizationHeaderMalformed("AuthorizationHeaderMalformed");
constexpr ErrorClass kAuthorizationQueryParametersError("AuthorizationQueryParametersError");
constexpr ErrorClass kInvalidRequest("InvalidRequest");
constexpr ErrorClass kInvalidArgument("InvalidArgument");
constexpr ErrorClass kInvalidDigest("InvalidDigest");
constexpr ErrorClass kBadDigest("BadDigest");
constexpr ErrorClass kXAmzContentSHA256Mismatch("XAmzContentSHA256Mismatch");
constexpr ErrorClass kIncompleteBody("IncompleteBody");
constexpr ErrorClass kMissingContentLength("MissingContentLength");
constexpr ErrorClass kNotImplemented("NotImplemented");

namespace {

// The array size must equal the number of rows. With too few rows the rest would be zero-filled,
// and LookupAPIError would dereference a null cls.
const std::array<APIError, 14> kAPIErrors = {{
    {&kAccessDenied, "AccessDenied", "Access Denied.", 403},
    {&kInvalidAccessKeyId, "InvalidAccessKeyId",
     "The Access Key Id you provided does not exist in our records.", 403},
    {&kSignatureDoesNotMatch, "SignatureDoesNotMatch",
     "The request signature we calculated does not match the signature you provided. Check your "
     "key and signing method.",
     403},
    {&kRequestTimeTooSkewed, "RequestTimeTooSkewed",
     "The difference between the request time and the server's time is too large.", 403},
    {&kAuthorizationHeaderMalformed, "AuthorizationHeaderMalformed",
     "The authorization header is malformed.", 400},
    {&kAuthorizationQueryParametersError, "AuthorizationQueryParametersError",
     "Error parsing the X-Amz-Credential parameter.", 400},
    {&kInvalidRequest, "InvalidRequest", "Invalid Request.", 400},
    {&kInvalidArgument, "InvalidArgument", "Invalid Argument.", 400},
    {&kInvalidDigest, "InvalidDigest", "The Content-Md5 you specified is not valid.", 400},
    {&kBadDigest, "BadDigest", "The Content-Md5 you specified did not match what we received.",
     400},
    {&kXAmzContentSHA256Mismatch, "XAmzContentSHA256Mismatch",
     "The provided 'x-amz-content-sha256' header does not match what was computed.", 400},
    {&kIncompleteBody, "IncompleteBody",
     "You did not provide the number of bytes specified by the Content-Length HTTP header.", 400},
    {&kMissingContentLength, "MissingContentLength",
     "You must provide the Content-Length HTTP header.", 411},
    {&kNotImplemented, "NotImplemented",
     "A header you provided implies functionality that is not implemented.", 501},
}};

constexpr std::string_view kAlgorithm = "AWS4-HMAC-SHA256";

// The cast to unsigned char is needed because std::tolower is undefined for negative values, which
// a plain char above 0x7F can be.
std::string Lower(std::string_view s) {
  std::string out(s);
  for (auto& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// The result is a view into the caller's text, so it lives only as long as that text. Only spaces
// and tabs are stripped; an input made up of them gives an empty view.
std::string_view Trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// An empty string passes, so callers check the length themselves.
bool IsHex(std::string_view s) {
  return std::all_of(s.begin(), s.end(),
                     [](char c) { return std::isxdigit(static_cast<unsigned char>(c)); });
}

// Signs, spaces and empty text are refused, so a result is never negative. Callers pass at most
// eight characters, which keeps v within int. *out is written only on success.
bool ParseDigits(std::string_view s, int* out) {
  if (s.empty()) return false;
  int v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
    v = v * 10 + (c - '0');
  }
  *out = v;
  return true;
}

std::optional<std::chrono::system_clock::time_point> MakeTime(int y, int mo, int d, int h, int mi,
                                                              int s) {
  // Years outside 1900-2200 are no request time (and would overflow the clock's range).
  if (y < 1900 || y > 2200) return std::nullopt;
  // The lower bounds of h, mi and s need no test because ParseDigits yields no negative numbers. A
  // value of 60 is let through for the seconds, as a leap second has it.
  if (mo < 1 || mo > 12 || d < 1 || d > 31 || h > 23 || mi > 59 || s > 60) return std::nullopt;
  int64_t days = DaysFromCivil(y, static_cast<unsigned>(mo), static_cast<unsigned>(d));
  // The fields are taken as UTC. For 20130524T000000Z, days is 15849 and secs is 15849 * 86400 =
  // 1369353600.
  int64_t secs = days * 86400 + h * 3600 + mi * 60 + s;
  return std::chrono::system_clock::time_point(std::chrono::seconds(secs));
}

// "20130524T000000Z"
std::optional<std::chrono::system_clock::time_point> ParseAmzDate(std::string_view s) {
  // The length and the two letters are checked first, so the substr calls below stay in range and
  // cut exactly 4+2+2 and 2+2+2 digits around the 'T'.
  if (s.size() != 16 || s[8] != 'T' || s[15] != 'Z') return std::nullopt;
  int y, mo, d, h, mi, sec;
  if (!ParseDigits(s.substr(0, 4), &y) || !ParseDigits(s.substr(4, 2), &mo) ||
      !ParseDigits(s.substr(6, 2), &d) || !ParseDigits(s.substr(9, 2), &h) ||
      !ParseDigits(s.substr(11, 2), &mi) || !ParseDigits(s.substr(13, 2), &sec))
    return std::nullopt;
  return MakeTime(y, mo, d, h, mi, sec);
}

// "Fri, 24 May 2013 00:00:00 GMT" -> "20130524T000000Z"
std::optional<std::string> HTTPDateToAmz(std::string_view s) {
  static constexpr std::array<std::string_view, 12> kMonths = {
      "Jan", "Feb", "Mar", "Apr", "May", "Jun", "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  // The weekday is dropped without being compared with the date; only the ", " after it is
  // required.
  auto comma = s.find(", ");
  if (comma == std::string_view::npos) return std::nullopt;
  s.remove_prefix(comma + 2);
  // After the weekday is gone, "24 May 2013 00:00:00" takes 20 characters, so " GMT" makes 24 and
  // " +0000" makes 26. Both suffixes mean UTC, so no offset has to be applied.
  if (s.size() == 26 && s.substr(20) == " +0000")
    s = s.substr(0, 20);
  else if (s.size() == 24 && s.substr(20) == " GMT")
    s = s.substr(0, 20);
  else
    return std::nullopt;
  int d, y, h, mi, sec;
  if (!ParseDigits(s.substr(0, 2), &d) || !ParseDigits(s.substr(7, 4), &y) ||
      !ParseDigits(s.substr(12, 2), &h) || !ParseDigits(s.substr(15, 2), &mi) ||
      !ParseDigits(s.substr(18, 2), &sec))
    return std::nullopt;
  // The month name is matched with its exact case. "May" is at index 4, which gives month 5.
  auto it = std::find(kMonths.begin(), kMonths.end(), s.substr(3, 3));
  if (it == kMonths.end()) return std::nullopt;
  int mo = static_cast<int>(it - kMonths.begin()) + 1;
  // The ranges of the fields are not checked here. Callers pass the result to ParseAmzDate, which
  // refuses a value such as hour 25.
  return fmt::format("{:04d}{:02d}{:02d}T{:02d}{:02d}{:02d}Z", y, mo, d, h, mi, sec);
}

// The caller supplies the error class, so that the same failure can be reported as a bad header or
// as a bad query parameter.
Result<int64_t> ParseNonNegative(std::string_view s, const ErrorClass& cls, std::string_view what) {
  int64_t v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  // from_chars stops at the first character it can't use, so p must reach the end or "12x" would
  // pass as 12. It also accepts a minus sign, hence the test for v < 0, and it reports values
  // beyond int64 through ec.
  if (s.empty() || ec != std::errc() || p != s.data() + s.size() || v < 0)
    return std::unexpected(cls.Newf("invalid {}: {:?}", what, std::string(s)));
  return v;
}

// The credential scope "AK/date/region/service/aws4_request".
struct Credential {
  // The access key is kept apart from the scope: Scope() leaves it out, because the string to sign
  // names only date, region, service and the fixed ending.
  std::string access_key;
  std::string date, region, service;
  std::string Scope() const { return fmt::format("{}/{}/{}/aws4_request", date, region, service); }
};

Result<Credential> ParseCredential(std::string_view s, const ErrorClass& cls) {
  // The access key is everything before the last four components.
  std::array<std::string_view, 4> parts;
  // Cutting from the right lets an access key contain slashes:
  // "a/b/20130524/us-east-1/s3/aws4_request" gives the key "a/b". The first round fills parts[3]
  // with "aws4_request" and the last fills parts[0] with the date.
  for (int i = 3; i >= 0; --i) {
    auto slash = s.rfind('/');
    if (slash == std::string_view::npos) return std::unexpected(cls.New("malformed credential"));
    parts[i] = s.substr(slash + 1);
    s = s.substr(0, slash);
  }
  if (s.empty()) return std::unexpected(cls.New("credential has no access key"));
  int dummy;
  // Only the shape of the date is checked here. The Version 4 paths later compare it with the
  // first eight characters of the request time, which is fully parsed.
  if (parts[0].size() != 8 || !ParseDigits(parts[0], &dummy))
    return std::unexpected(cls.New("credential has an invalid date"));
  if (parts[1].empty()) return std::unexpected(cls.New("credential has no region"));
  if (parts[2] != "s3") return std::unexpected(cls.New("credential names a service other than s3"));
  if (parts[3] != "aws4_request")
    return std::unexpected(cls.New("credential does not end with aws4_request"));
  return Credential{std::string(s), std::string(parts[0]), std::string(parts[1]),
                    std::string(parts[2])};
}

// Names are lowered to match the names in Request::headers, and they stay in the order the client
// sent, because that order is part of the signed text.
Result<std::vector<std::string>> ParseSignedHeaders(std::string_view s, const ErrorClass& cls) {
  std::vector<std::string> out;
  if (s.empty()) return std::unexpected(cls.New("no signed headers"));
  size_t start = 0;
  // The bound includes s.size() so that a trailing ';' runs one more round, finds an empty name
  // and is refused. "host;x-amz-date" gives two names, while "host;" is an error.
  while (start <= s.size()) {
    auto semi = s.find(';', start);
    auto name =
        s.substr(start, semi == std::string_view::npos ? std::string_view::npos : semi - start);
    if (name.empty()) return std::unexpected(cls.New("empty signed header name"));
    out.push_back(Lower(name));
    if (semi == std::string_view::npos) break;
    start = semi + 1;
  }
  // Without a signed host, a signature made for one endpoint could be replayed against another
  // that shares the credentials.
  if (std::find(out.begin(), out.end(), "host") == out.end())
    return std::unexpected(cls.New("the host header must be signed"));
  return out;
}

// params and has_value run in parallel: entry i of one belongs to entry i of the other, so both
// must grow together. Version 2 signing needs the flag to tell "acl" from "acl=".
struct ParsedQuery {
  std::vector<std::pair<std::string, std::string>> params;  // decoded
  std::vector<bool> has_value;                              // an '=' was sent
  // Returns a copy of the first match. For authentication parameters the first is also the only
  // one, since Authenticate runs CheckNoRepeatedAuthParameters before the query paths read them.
  std::optional<std::string> Get(std::string_view key) const {
    for (auto& [k, v] : params)
      if (k == key) return v;
    return std::nullopt;
  }
};

Result<ParsedQuery> ParseQuery(std::string_view raw) {
  ParsedQuery q;
  size_t start = 0;
  while (start < raw.size()) {
    auto amp = raw.find('&', start);
    auto part =
        raw.substr(start, amp == std::string_view::npos ? std::string_view::npos : amp - start);
    // start moves past the '&' before the empty part is skipped, so the loop moves on for input
    // such as "a&&b".
    start = amp == std::string_view::npos ? raw.size() : amp + 1;
    if (part.empty()) continue;
    auto eq = part.find('=');
    // Splitting comes before decoding, so an escaped %26 or %3D stays inside its key or value. A
    // '+' is decoded as a space on both sides. When eq is npos, substr takes the whole part as the
    // key.
    auto k = URIDecode(part.substr(0, eq), true);
    auto v = eq == std::string_view::npos ? Result<std::string>(std::string())
                                          : URIDecode(part.substr(eq + 1), true);
    if (!k || !v) return std::unexpected(kInvalidArgument.New("malformed query string"));
    q.params.emplace_back(std::move(*k), std::move(*v));
    q.has_value.push_back(eq != std::string_view::npos);
  }
  return q;
}

// Rebuilds the query in the form both sides sign: decoded pairs are encoded again in one fixed
// way, so "%7e" and "~" give the same text. A parameter sent without '=' still gets one, so
// "uploads" becomes "uploads=".
std::string CanonicalQuery(const ParsedQuery& q, bool skip_signature) {
  std::vector<std::pair<std::string, std::string>> enc;
  for (auto& [k, v] : q.params) {
    // A signature can't cover itself, so the presigned form leaves this parameter out. The header
    // form passes false and keeps whatever the query holds.
    if (skip_signature && k == "X-Amz-Signature") continue;
    enc.emplace_back(URIEncode(k, false), URIEncode(v, false));
  }
  // Sorting happens after encoding because the signed order is that of the encoded bytes, by key
  // and then by value. Sorting the decoded text could order characters such as '%' or '/'
  // differently.
  std::sort(enc.begin(), enc.end());
  std::string out;
  for (auto& [k, v] : enc) {
    if (!out.empty()) out.push_back('&');
    out += k;
    out.push_back('=');
    out += v;
  }
  return out;
}

// Turns each inner run of spaces and tabs into one space, so "a \t b" becomes "a b". The space is
// written only when another character follows.
std::string CanonicalHeaderValue(std::string_view v) {
  std::string out;
  bool space = false;
  for (char c : Trim(v)) {
    if (c == ' ' || c == '\t') {
      space = true;
      continue;
    }
    if (space) out.push_back(' ');
    space = false;
    out.push_back(c);
  }
  return out;
}

// Writes one "name:value" line for each signed name, in the order given. A header sent several
// times is joined with commas in arrival order, and a signed name with no such header gives an
// empty value.
std::string CanonicalHeaders(const Request& req, const std::vector<std::string>& signed_headers) {
  std::string out;
  for (auto& name : signed_headers) {
    std::string joined;
    // A separate flag is used rather than joined.empty(), so that an empty first value still gets
    // its comma: "" and "b" join to ",b".
    bool first = true;
    for (auto& [k, v] : req.headers) {
      if (k != name) continue;
      if (!first) joined.push_back(',');
      joined += CanonicalHeaderValue(v);
      first = false;
    }
    out += name;
    out.push_back(':');
    out += joined;
    // Each line ends with a newline, and the callers' format adds another after the block. That
    // yields the empty line which the canonical request has between the headers and the list of
    // names.
    out.push_back('\n');
  }
  return out;
}

std::string JoinHeaders(const std::vector<std::string>& names) {
  std::string out;
  for (auto& n : names) {
    if (!out.empty()) out.push_back(';');
    out += n;
  }
  return out;
}

// Decodes and encodes once so that clients which escape differently agree: "/a%7Eb" and "/a~b"
// both give "/a~b". A '+' in a path stays a plus and is signed as %2B, and slashes are kept.
Result<std::string> CanonicalURI(std::string_view raw_path) {
  auto decoded = URIDecode(raw_path, false);
  if (!decoded) return std::unexpected(kInvalidArgument.New("malformed request path"));
  if (decoded->empty()) return std::string("/");
  return URIEncode(*decoded, true);
}

// Reads the payload mode and the body declarations shared by both forms.
Status ReadBodyDeclarations(const Request& req, std::string_view payload_hash, Verified* v) {
  // The fixed keywords come first and match exactly. The last accepted form is a 64-digit hex
  // hash, and other text is an error. The Version 2 paths pass "UNSIGNED-PAYLOAD" here whatever
  // the client's header says.
  if (payload_hash == "UNSIGNED-PAYLOAD") {
    v->mode = PayloadMode::kUnsigned;
  } else if (payload_hash == "STREAMING-AWS4-HMAC-SHA256-PAYLOAD") {
    v->mode = PayloadMode::kStreamingSigned;
  } else if (payload_hash == "STREAMING-AWS4-HMAC-SHA256-PAYLOAD-TRAILER") {
    v->mode = PayloadMode::kStreamingSignedTrailer;
  } else if (payload_hash == "STREAMING-UNSIGNED-PAYLOAD-TRAILER") {
    v->mode = PayloadMode::kStreamingUnsignedTrailer;
  } else if (payload_hash.starts_with("STREAMING-AWS4-ECDSA-P256-SHA256-PAYLOAD")) {
    return std::unexpected(kNotImplemented.New("SigV4A payload signatures are not supported"));
  } else if (payload_hash.size() == 64 && IsHex(payload_hash)) {
    v->mode = PayloadMode::kSigned;
    auto raw = encoding::HexDecode(payload_hash);
    if (!raw) return std::unexpected(kInvalidArgument.New("invalid x-amz-content-sha256"));
    // The hash is stored as raw bytes, 32 for 64 hex digits, so the letter case the client used no
    // longer matters.
    v->declared_sha256 = encoding::AsString(*raw);
  } else {
    return std::unexpected(kInvalidArgument.New(
        "x-amz-content-sha256 must be UNSIGNED-PAYLOAD, STREAMING-AWS4-HMAC-SHA256-PAYLOAD, "
        "STREAMING-AWS4-HMAC-SHA256-PAYLOAD-TRAILER, STREAMING-UNSIGNED-PAYLOAD-TRAILER or a "
        "valid sha256 value"));
  }

  // The length is optional here: without the header content_length stays unset, and PayloadSize
  // falls back to the decoded length or to -1.
  if (auto cl = req.Header("content-length")) {
    v->content_length = NY_TRY(ParseNonNegative(Trim(*cl), kInvalidArgument, "Content-Length"));
  }
  bool streaming = v->mode == PayloadMode::kStreamingSigned ||
                   v->mode == PayloadMode::kStreamingSignedTrailer ||
                   v->mode == PayloadMode::kStreamingUnsignedTrailer;
  // In a streaming body the Content-Length also counts the chunk framing, so the size of the
  // object itself has to be declared separately.
  if (streaming) {
    auto dl = req.Header("x-amz-decoded-content-length");
    if (!dl) {
      return std::unexpected(
          kMissingContentLength.New("an aws-chunked body needs x-amz-decoded-content-length"));
    }
    v->decoded_content_length =
        NY_TRY(ParseNonNegative(Trim(*dl), kInvalidArgument, "x-amz-decoded-content-length"));
  }

  if (auto md5 = req.Header("content-md5")) {
    auto raw = encoding::Base64StdDecode(Trim(*md5));
    // An MD5 digest is 16 bytes, so a value that decodes to another length is refused before it is
    // compared with a body.
    if (!raw || raw->size() != 16)
      return std::unexpected(kInvalidDigest.New("the Content-MD5 you specified is not valid"));
    v->content_md5 = encoding::AsString(*raw);
  }

  // This walks all headers instead of looking up one name, because the algorithm is part of the
  // header name. Headers that name no checksum are skipped.
  for (auto& [name, value] : req.headers) {
    auto alg = ChecksumFromHeaderName(name);
    if (!alg) continue;
    // One checksum is allowed in total. A second one is refused even when it names the same
    // algorithm, so header_checksum and its value can't come from different headers.
    if (v->header_checksum != ChecksumAlgorithm::kNone)
      return std::unexpected(kInvalidRequest.New("expecting a single x-amz-checksum- header"));
    auto raw = encoding::Base64StdDecode(Trim(value));
    if (!raw || raw->size() != ChecksumSize(*alg))
      return std::unexpected(kInvalidRequest.Newf("value for {} header is invalid", name));
    v->header_checksum = *alg;
    v->header_checksum_value = encoding::AsString(*raw);
  }

  if (v->mode == PayloadMode::kStreamingSignedTrailer ||
      v->mode == PayloadMode::kStreamingUnsignedTrailer) {
    // The trailer header is read only in the two trailer modes. If it is absent or blank,
    // trailer_name and trailer_checksum keep their defaults; if it names something other than a
    // known checksum, the request is refused.
    if (auto tr = req.Header("x-amz-trailer")) {
      auto name = Lower(Trim(*tr));
      if (!name.empty()) {
        auto alg = ChecksumFromHeaderName(name);
        if (!alg) return std::unexpected(kInvalidRequest.Newf("unsupported trailer {:?}", name));
        v->trailer_checksum = *alg;
        v->trailer_name = name;
      }
    }
  }
  return Ok();
}

// Every x-amz-* header must be covered by the signature, as S3 requires:
// otherwise anyone on the way could add one (a copy source, metadata, ...).
// The date and the payload hash are bound by the string to sign anyway.
Status CheckAmzHeadersSigned(const Request& req, const std::vector<std::string>& signed_headers) {
  // The names in signed_headers were lowered by ParseSignedHeaders, so a plain comparison is
  // enough when the request's names are lower case too.
  for (auto& [name, value] : req.headers) {
    if (!name.starts_with("x-amz-") || name == "x-amz-date" || name == "x-amz-content-sha256")
      continue;
    if (std::find(signed_headers.begin(), signed_headers.end(), name) == signed_headers.end())
      return std::unexpected(kAccessDenied.Newf(
          "there were headers present in the request which were not signed: {}", name));
  }
  return Ok();
}

// A Version 4 scope names the region it was signed for; S3 refuses a
// signature meant for another region (a client configured for the wrong
// endpoint) before it checks anything else.
Status CheckRegion(const Credential& cred, const Credentials& creds, const ErrorClass& cls,
                   std::string_view what) {
  // An empty configured region accepts a scope for any region. The signature still depends on the
  // client's region, since SigningKey is given cred.region.
  if (creds.region.empty() || cred.region == creds.region) return Ok();
  return std::unexpected(
      cls.Newf("{}; the region {:?} is wrong; expecting {:?}", what, cred.region, creds.region));
}

// A presigned URL names each of its authentication parameters once: with a
// second X-Amz-Signature (or credential, date, ...) the one checked and the
// one a later reader of the query picks could differ.
Status CheckNoRepeatedAuthParameters(const ParsedQuery& query) {
  // Each authentication name is compared with the parameters after it, using decoded names, so an
  // escaped spelling of the same name counts as a repeat. Other parameters may repeat.
  for (size_t i = 0; i < query.params.size(); ++i) {
    const std::string& name = query.params[i].first;
    if (!IsAuthQueryParameter(name)) continue;
    for (size_t j = i + 1; j < query.params.size(); ++j)
      if (query.params[j].first == name)
        return std::unexpected(kAuthorizationQueryParametersError.Newf(
            "the query parameter {:?} is given more than once", name));
  }
  return Ok();
}

Status CheckAccessKey(std::string_view given, const Credentials& creds) {
  // This test must come first: an empty configured key would equal an empty given key, and anyone
  // can compute a signature made with an empty secret.
  if (creds.access_key.empty() || creds.secret_key.empty())
    return std::unexpected(kAccessDenied.New("the server has no credentials"));
  if (!ConstantTimeEqual(given, creds.access_key))
    return std::unexpected(
        kInvalidAccessKeyId.New("the access key id you provided does not exist in our records"));
  return Ok();
}

// Handles "AWS4-HMAC-SHA256 Credential=..., SignedHeaders=..., Signature=...". The caller has
// checked that authz starts with the algorithm name, which the first substr relies on. Cheap
// checks on form, key and time come before the HMAC work.
Result<Verified> AuthenticateHeader(const Request& req, const Credentials& creds,
                                    std::string_view authz,
                                    std::chrono::system_clock::time_point now) {
  const ErrorClass& malformed = kAuthorizationHeaderMalformed;
  std::string_view rest = authz.substr(kAlgorithm.size());
  // A blank must follow the algorithm, otherwise a longer name that merely begins with it would be
  // taken for it.
  if (rest.empty() || (rest.front() != ' ' && rest.front() != '\t'))
    return std::unexpected(malformed.New("malformed authorization header"));
  // These are views into the header's text in req and stay usable because req is not changed
  // during the call.
  std::optional<std::string_view> credential, signed_headers, signature;
  // Fields may come in any order, with or without blanks around the commas, and empty fields
  // between commas are skipped.
  while (!rest.empty()) {
    auto comma = rest.find(',');
    auto field = Trim(rest.substr(0, comma));
    rest = comma == std::string_view::npos ? std::string_view() : rest.substr(comma + 1);
    if (field.empty()) continue;
    // Only the first '=' splits the field, so a value may contain further ones.
    auto eq = field.find('=');
    if (eq == std::string_view::npos)
      return std::unexpected(malformed.New("malformed authorization header field"));
    auto key = field.substr(0, eq);
    auto val = field.substr(eq + 1);
    std::optional<std::string_view>* slot = nullptr;
    if (key == "Credential")
      slot = &credential;
    else if (key == "SignedHeaders")
      slot = &signed_headers;
    else if (key == "Signature")
      slot = &signature;
    else
      return std::unexpected(malformed.New("unknown authorization header field"));
    // The optional records that a field was seen even when its value is empty, so
    // "Signature=,Signature=x" is refused as a repeat.
    if (*slot) return std::unexpected(malformed.New("an authorization header field is repeated"));
    *slot = val;
  }
  if (!credential || !signed_headers || !signature)
    return std::unexpected(malformed.New("the authorization header misses a field"));

  Credential cred = NY_TRY(ParseCredential(*credential, malformed));
  NY_RETURN_IF_ERROR(CheckRegion(cred, creds, malformed, "the authorization header is malformed"));
  auto headers = NY_TRY(ParseSignedHeaders(*signed_headers, malformed));
  NY_RETURN_IF_ERROR(CheckAccessKey(cred.access_key, creds));
  NY_RETURN_IF_ERROR(CheckAmzHeadersSigned(req, headers));

  std::string amz_date;
  // x-amz-date wins over Date. A Date header is converted to the compact form, because amz_date
  // goes into the string to sign and its first eight characters are compared with the scope.
  if (auto d = req.Header("x-amz-date")) {
    amz_date = std::string(Trim(*d));
  } else if (auto hd = req.Header("date")) {
    auto conv = HTTPDateToAmz(Trim(*hd));
    if (!conv) return std::unexpected(kAccessDenied.New("the request date is malformed"));
    amz_date = *conv;
  } else {
    return std::unexpected(
        kAccessDenied.New("AWS authentication requires a valid Date or x-amz-date header"));
  }
  auto when = ParseAmzDate(amz_date);
  if (!when) return std::unexpected(kAccessDenied.New("the request date is malformed"));
  // The signing key is derived from the scope's date, so this ties the key to the day of the
  // request. ParseAmzDate has already ensured 16 characters, which keeps substr in range.
  if (amz_date.substr(0, 8) != cred.date)
    return std::unexpected(malformed.New("the credential date does not match the request date"));
  // The earlier time is subtracted from the later one, so the skew is not negative and one
  // comparison covers clocks that run ahead or behind.
  auto skew = now > *when ? now - *when : *when - now;
  if (skew > kMaxClockSkew)
    return std::unexpected(kRequestTimeTooSkewed.New(
        "the difference between the request time and the server's time is too large"));

  auto payload_hash = req.Header("x-amz-content-sha256");
  if (!payload_hash)
    return std::unexpected(
        kInvalidRequest.New("missing required header for this request: x-amz-content-sha256"));

  Verified v;
  v.access_key = cred.access_key;
  // The body declarations are read before the signature is checked, so a malformed one is reported
  // as such and not as a signature mismatch. If the signature then fails, v is dropped with
  // everything in it.
  NY_RETURN_IF_ERROR(ReadBodyDeclarations(req, Trim(*payload_hash), &v));

  auto query = NY_TRY(ParseQuery(req.raw_query));
  // The canonical request is six parts joined by newlines: method, path, query, header block,
  // header names and payload hash. The hash is used as the client wrote it apart from outer
  // blanks, because a change of letter case would change the signature.
  std::string canonical =
      fmt::format("{}\n{}\n{}\n{}\n{}\n{}", req.method, NY_TRY(CanonicalURI(req.raw_path)),
                  CanonicalQuery(query, false), CanonicalHeaders(req, headers),
                  JoinHeaders(headers), Trim(*payload_hash));
  std::string scope = cred.Scope();
  std::string key = SigningKey(creds.secret_key, cred.date, cred.region, cred.service);
  std::string expected =
      encoding::HexEncode(HMACSHA256(key, StringToSign(amz_date, scope, canonical)));
  // The client may send its hex digits in upper case, so they are lowered to match HexEncode's
  // output.
  if (!ConstantTimeEqual(Lower(*signature), expected))
    return std::unexpected(kSignatureDoesNotMatch.New(
        "the request signature we calculated does not match the signature you provided"));

  // amz_date, scope, seed_signature and signing_key are filled in only after the match. Together
  // they are what ChunkSignature needs for the first chunk of a signed streaming body.
  v.amz_date = amz_date;
  v.scope = std::move(scope);
  v.seed_signature = std::move(expected);
  v.signing_key = std::move(key);
  return v;
}

// Does the same work as AuthenticateHeader with the fields taken from the query, which is already
// decoded and free of repeated authentication parameters. The differences are a chosen lifetime in
// place of a clock skew test, an optional payload hash, and no streaming bodies.
Result<Verified> AuthenticatePresigned(const Request& req, const Credentials& creds,
                                       const ParsedQuery& query,
                                       std::chrono::system_clock::time_point now) {
  const ErrorClass& bad = kAuthorizationQueryParametersError;
  auto algorithm = query.Get("X-Amz-Algorithm");
  // The caller comes here if any of three Version 4 parameters is present, so the algorithm itself
  // can still be missing.
  if (!algorithm || *algorithm != kAlgorithm)
    return std::unexpected(bad.New("X-Amz-Algorithm only supports \"AWS4-HMAC-SHA256\""));
  auto credential = query.Get("X-Amz-Credential");
  auto date = query.Get("X-Amz-Date");
  auto expires = query.Get("X-Amz-Expires");
  auto signed_headers = query.Get("X-Amz-SignedHeaders");
  auto signature = query.Get("X-Amz-Signature");
  if (!credential || !date || !expires || !signed_headers || !signature)
    return std::unexpected(bad.New(
        "query-string authentication version 4 requires the X-Amz-Algorithm, X-Amz-Credential, "
        "X-Amz-Signature, X-Amz-Date, X-Amz-SignedHeaders, and X-Amz-Expires parameters"));

  Credential cred = NY_TRY(ParseCredential(*credential, bad));
  NY_RETURN_IF_ERROR(CheckRegion(cred, creds, bad, "error parsing the X-Amz-Credential parameter"));
  auto headers = NY_TRY(ParseSignedHeaders(*signed_headers, bad));
  NY_RETURN_IF_ERROR(CheckAccessKey(cred.access_key, creds));
  NY_RETURN_IF_ERROR(CheckAmzHeadersSigned(req, headers));

  auto when = ParseAmzDate(*date);
  if (!when) return std::unexpected(bad.New("X-Amz-Date must be in the ISO8601 long format"));
  if (date->substr(0, 8) != cred.date)
    return std::unexpected(bad.New("the credential date does not match X-Amz-Date"));
  // The result is tested by hand instead of with NY_TRY, to replace the general message with one
  // that names the rule for this parameter.
  auto exp = ParseNonNegative(*expires, bad, "X-Amz-Expires");
  if (!exp) return std::unexpected(bad.New("X-Amz-Expires should be a number"));
  if (*exp < 1) return std::unexpected(bad.New("X-Amz-Expires must be positive"));
  // This limit must be checked before the lifetime is added to the date below, where a huge number
  // could overflow the clock's range.
  if (*exp > kMaxPresignedExpiry.count())
    return std::unexpected(
        bad.New("X-Amz-Expires must be less than a week (in seconds); that is, the given "
                "X-Amz-Expires must be less than 604800 seconds"));
  // The skew is allowed only at the start of the window, for a signer whose clock runs ahead. At
  // the end there is none: a URL dated 20130524T000000Z with 86400 seconds works up to and
  // including 20130525T000000Z.
  if (*when - kMaxClockSkew > now)
    return std::unexpected(kAccessDenied.New("request is not valid yet"));
  if (now > *when + std::chrono::seconds(*exp))
    return std::unexpected(kAccessDenied.New("request has expired"));

  // A presigned URL is usually made before the body is known, so the payload counts as unsigned
  // unless the query declares a hash. The same text must go into the canonical request below.
  std::string payload_hash = "UNSIGNED-PAYLOAD";
  if (auto h = query.Get("X-Amz-Content-Sha256")) payload_hash = *h;

  Verified v;
  v.access_key = cred.access_key;
  v.presigned = true;
  NY_RETURN_IF_ERROR(ReadBodyDeclarations(req, payload_hash, &v));
  // The streaming keywords pass ReadBodyDeclarations when the query names them, so they are
  // refused here, once the mode is known.
  if (v.mode != PayloadMode::kSigned && v.mode != PayloadMode::kUnsigned)
    return std::unexpected(bad.New("a presigned request cannot carry an aws-chunked body"));

  // CanonicalQuery is told to skip X-Amz-Signature, as the client computed the signature before
  // adding it. The other authentication parameters stay in, so changing the expiry or the
  // credential breaks the signature.
  std::string canonical =
      fmt::format("{}\n{}\n{}\n{}\n{}\n{}", req.method, NY_TRY(CanonicalURI(req.raw_path)),
                  CanonicalQuery(query, true), CanonicalHeaders(req, headers), JoinHeaders(headers),
                  payload_hash);
  std::string scope = cred.Scope();
  std::string key = SigningKey(creds.secret_key, cred.date, cred.region, cred.service);
  std::string expected =
      encoding::HexEncode(HMACSHA256(key, StringToSign(*date, scope, canonical)));
  if (!ConstantTimeEqual(Lower(*signature), expected))
    return std::unexpected(kSignatureDoesNotMatch.New(
        "the request signature we calculated does not match the signature you provided"));

  v.amz_date = *date;
  v.scope = std::move(scope);
  v.seed_signature = std::move(expected);
  v.signing_key = std::move(key);
  return v;
}

// Signature Version 2: "Authorization: AWS <access key>:<signature>" and the
// AWSAccessKeyId/Expires/Signature query of presigned URLs.
constexpr std::array<std::string_view, 38> kV2SubResources = {"accelerate",
                                                              "acl",
                                                              "analytics",
                                                              "cors",
                                                              "defaultObjectAcl",
                                                              "delete",
                                                              "inventory",
                                                              "lifecycle",
                                                              "location",
                                                              "logging",
                                                              "metrics",
                                                              "notification",
                                                              "object-lock",
                                                              "partNumber",
                                                              "policy",
                                                              "replication",
                                                              "requestPayment",
                                                              "response-cache-control",
                                                              "response-content-disposition",
                                                              "response-content-encoding",
                                                              "response-content-language",
                                                              "response-content-type",
                                                              "response-expires",
                                                              "restore",
                                                              "select",
                                                              "select-type",
                                                              "storageClass",
                                                              "tagging",
                                                              "torrent",
                                                              "uploadId",
                                                              "uploads",
                                                              "versionId",
                                                              "versioning",
                                                              "versions",
                                                              "website",
                                                              "legal-hold",
                                                              "retention",
                                                              "encryption"};

// Builds method, Content-MD5, Content-Type, date, the x-amz-* lines and the resource, in that
// order. A GET for "/b/k?acl" with only a Date header gives "GET", two empty lines, the date and
// "/b/k?acl". Missing headers leave their line empty but don't remove it.
std::string V2StringToSign(const Request& req, const ParsedQuery& query, std::string_view date,
                           std::string_view resource_path) {
  std::string out = req.method + "\n";
  out += CanonicalHeaderValue(req.Header("content-md5").value_or("")) + "\n";
  out += CanonicalHeaderValue(req.Header("content-type").value_or("")) + "\n";
  out += std::string(date) + "\n";
  // The names are collected once each and sorted, so every x-amz-* header takes part even though
  // Version 2 has no list of signed headers.
  std::vector<std::string> names;
  for (auto& [k, v] : req.headers)
    if (k.starts_with("x-amz-") && std::find(names.begin(), names.end(), k) == names.end())
      names.push_back(k);
  std::sort(names.begin(), names.end());
  for (auto& n : names) {
    std::string joined;
    for (auto& [k, v] : req.headers) {
      if (k != n) continue;
      if (!joined.empty()) joined.push_back(',');
      joined += CanonicalHeaderValue(v);
    }
    out += n + ":" + joined + "\n";
  }
  out += resource_path;
  // Sub-resources keep their values decoded, "name" or "name=value" as sent.
  std::vector<std::pair<std::string, std::string>> sub;
  for (size_t i = 0; i < query.params.size(); ++i) {
    auto& [k, v] = query.params[i];
    // Parameters outside the list are not covered by the signature, so adding a name to or
    // removing one from kV2SubResources changes the signed text of requests that use it.
    if (std::find(kV2SubResources.begin(), kV2SubResources.end(), k) == kV2SubResources.end())
      continue;
    sub.emplace_back(k, query.has_value[i] ? "=" + v : std::string());
  }
  // Only the names are compared, and the stable sort keeps repeated names in the order sent.
  // "uploadId=x&partNumber=2" becomes "?partNumber=2&uploadId=x".
  std::stable_sort(sub.begin(), sub.end(), [](auto& a, auto& b) { return a.first < b.first; });
  for (size_t i = 0; i < sub.size(); ++i) {
    out.push_back(i == 0 ? '?' : '&');
    out += sub[i].first + sub[i].second;
  }
  return out;
}

// Checks the signature over the request's resource. A request that names a
// bucket alone ("/bucket") is signed by clients as "/bucket/" or as sent;
// both are accepted.
Status CheckV2Signature(std::string_view given_b64, const Credentials& creds, const Request& req,
                        const ParsedQuery& query, std::string_view date) {
  std::string given(given_b64);
  // A '+' sent unescaped in a query reads as a space.
  std::replace(given.begin(), given.end(), ' ', '+');
  // A value that is not valid base64 leaves raw without a result. The loop then can't match, and
  // the caller sees the ordinary mismatch error.
  auto raw = encoding::Base64StdDecode(given);
  // Version 2 signs the path as it was sent, still escaped, unlike CanonicalURI, which decodes and
  // encodes it.
  std::string path = req.raw_path.empty() ? std::string("/") : req.raw_path;
  std::vector<std::string> candidates = {path};
  // "/bucket" has no slash after the first character and gets the second candidate "/bucket/". "/"
  // alone and "/bucket/key" keep a single candidate.
  if (path.size() > 1 && path.find('/', 1) == std::string::npos) candidates.push_back(path + "/");
  bool ok = false;
  for (auto& p : candidates) {
    std::string expected = HMACSHA1(creds.secret_key, V2StringToSign(req, query, date, p));
    // The raw HMAC bytes are compared, not their base64 text. The loop runs on after a match, so
    // each candidate is computed either way.
    if (raw && ConstantTimeEqual(encoding::AsString(*raw), expected)) ok = true;
  }
  if (!ok)
    return std::unexpected(kSignatureDoesNotMatch.New(
        "the request signature we calculated does not match the signature you provided"));
  return Ok();
}

Result<Verified> AuthenticateV2Header(const Request& req, const Credentials& creds,
                                      std::string_view authz,
                                      std::chrono::system_clock::time_point now) {
  // The caller has seen the prefix "AWS ", so dropping four characters stays in range.
  std::string_view rest = Trim(authz.substr(4));
  // Base64 contains no colon, so the last one separates the signature even if the access key has
  // colons of its own.
  auto colon = rest.rfind(':');
  if (colon == std::string_view::npos || colon == 0)
    return std::unexpected(kAuthorizationHeaderMalformed.New("malformed authorization header"));
  NY_RETURN_IF_ERROR(CheckAccessKey(rest.substr(0, colon), creds));
  std::string_view signature = rest.substr(colon + 1);

  // The request time: x-amz-date wins over Date (and then the Date line is empty).
  std::string date_line;
  std::optional<std::string> amz;
  if (auto d = req.Header("x-amz-date")) {
    std::string_view t = Trim(*d);
    // Clients send x-amz-date in either format, so the compact one is tried first. The text that
    // gets signed is the header as sent; amz serves only the time check.
    amz = ParseAmzDate(t) ? std::optional<std::string>(std::string(t)) : HTTPDateToAmz(t);
  } else if (auto hd = req.Header("date")) {
    // Only here does the Date line get text. With x-amz-date present that header is signed among
    // the x-amz-* lines instead.
    date_line = CanonicalHeaderValue(*hd);
    amz = HTTPDateToAmz(Trim(*hd));
  } else {
    return std::unexpected(
        kAccessDenied.New("AWS authentication requires a valid Date or x-amz-date header"));
  }
  if (!amz) return std::unexpected(kAccessDenied.New("the request date is malformed"));
  // This second parse also rejects values that HTTPDateToAmz copied without a range check, and
  // turns the text into a time for the skew test.
  auto when = ParseAmzDate(*amz);
  if (!when) return std::unexpected(kAccessDenied.New("the request date is malformed"));
  auto skew = now > *when ? now - *when : *when - now;
  if (skew > kMaxClockSkew)
    return std::unexpected(kRequestTimeTooSkewed.New(
        "the difference between the request time and the server's time is too large"));

  auto query = NY_TRY(ParseQuery(req.raw_query));
  NY_RETURN_IF_ERROR(CheckV2Signature(signature, creds, req, query, date_line));
  Verified v;
  v.access_key = creds.access_key;
  // The Version 2 string to sign holds no payload hash, so the mode is fixed to unsigned. The
  // length, Content-MD5 and checksum headers are still read. Scope, signing key and seed signature
  // stay at their defaults.
  NY_RETURN_IF_ERROR(ReadBodyDeclarations(req, "UNSIGNED-PAYLOAD", &v));
  return v;
}

// Here Expires is an absolute time in seconds since 1970, not a lifetime as in X-Amz-Expires.
// There is no signing date, so the age of the URL can't be judged, only how far ahead the deadline
// lies.
Result<Verified> AuthenticateV2Query(const Request& req, const Credentials& creds,
                                     const ParsedQuery& query,
                                     std::chrono::system_clock::time_point now) {
  const ErrorClass& bad = kAuthorizationQueryParametersError;
  auto access = query.Get("AWSAccessKeyId");
  auto expires = query.Get("Expires");
  auto signature = query.Get("Signature");
  if (!access || !expires || !signature)
    return std::unexpected(
        bad.New("query-string authentication requires the Signature, Expires and AWSAccessKeyId "
                "parameters"));
  NY_RETURN_IF_ERROR(CheckAccessKey(*access, creds));
  auto exp = ParseNonNegative(*expires, bad, "Expires");
  if (!exp) return std::unexpected(bad.New("Expires should be a number"));
  // Beyond the clock's range is beyond any allowed expiry too.
  if (*exp > 4'000'000'000)
    return std::unexpected(bad.New("Expires must be less than a week in the future"));
  // On a clock that counts nanoseconds in 64 bits the largest accepted value is 4 * 10^18, below
  // the limit of about 9.2 * 10^18.
  auto deadline = std::chrono::system_clock::time_point(std::chrono::seconds(*exp));
  if (now > deadline) return std::unexpected(kAccessDenied.New("request has expired"));
  // The test above ensures that the deadline is not in the past, so the difference is zero or
  // more. The skew is added because a signer with a fast clock may have asked for the full period.
  if (deadline - now > kMaxPresignedExpiry + kMaxClockSkew)
    return std::unexpected(bad.New("Expires must be less than a week in the future"));
  // The text of Expires takes the place of the date line and is signed as sent, not as the parsed
  // number.
  NY_RETURN_IF_ERROR(CheckV2Signature(*signature, creds, req, query, *expires));
  Verified v;
  v.access_key = creds.access_key;
  v.presigned = true;
  NY_RETURN_IF_ERROR(ReadBodyDeclarations(req, "UNSIGNED-PAYLOAD", &v));
  return v;
}

}  // namespace

// Returns the first row whose class the error has, or null if none fits, so callers need an answer
// of their own for other errors. The pointer refers to a static table and must not be freed.
const APIError* LookupAPIError(const Error& err) {
  for (auto& e : kAPIErrors)
    if (err.Has(*e.cls)) return &e;
  return nullptr;
}

// The name must be given in lower case. If a header is repeated, only the first value is returned.
// The view points into headers and must not be used after they change.
std::optional<std::string_view> Request::Header(std::string_view name) const {
  for (auto& [k, v] : headers)
    if (k == name) return std::string_view(v);
  return std::nullopt;
}

// The decoded length comes first because Content-Length of a chunked body includes the framing. -1
// means that neither length was declared.
int64_t Verified::PayloadSize() const {
  if (decoded_content_length) return *decoded_content_length;
  if (content_length) return *content_length;
  return -1;
}

// Goes through the stored raw bytes, so the digits have one letter case however the client wrote
// them. The result is empty when no hash was declared.
std::string Verified::DeclaredSHA256Hex() const { return encoding::HexEncode(declared_sha256); }

// Joins algorithm, time, scope and the hash of the canonical request on four lines. The verifying
// and the signing functions share it, so a change here affects both sides at once.
std::string StringToSign(std::string_view amz_date, std::string_view scope,
                         std::string_view canonical_request) {
  return fmt::format("{}\n{}\n{}\n{}", kAlgorithm, amz_date, scope,
                     encoding::HexEncode(SHA256(canonical_request)));
}

// Chains four HMACs, each result being the key of the next, in the order date, region, service,
// "aws4_request". The result is raw bytes, not hex, and can be reused for other signatures with
// the same scope.
std::string SigningKey(std::string_view secret_key, std::string_view date, std::string_view region,
                       std::string_view service) {
  std::string k = HMACSHA256("AWS4" + std::string(secret_key), date);
  k = HMACSHA256(k, region);
  k = HMACSHA256(k, service);
  return HMACSHA256(k, "aws4_request");
}

// The names are compared with exact case after decoding. CheckNoRepeatedAuthParameters uses this
// list, so a new authentication parameter has to be added here to be protected from repeats.
bool IsAuthQueryParameter(std::string_view name) {
  static constexpr std::array<std::string_view, 11> kNames = {"X-Amz-Algorithm",
                                                              "X-Amz-Credential",
                                                              "X-Amz-Date",
                                                              "X-Amz-Expires",
                                                              "X-Amz-SignedHeaders",
                                                              "X-Amz-Signature",
                                                              "X-Amz-Security-Token",
                                                              "X-Amz-Content-Sha256",
                                                              "AWSAccessKeyId",
                                                              "Expires",
                                                              "Signature"};
  return std::find(kNames.begin(), kNames.end(), name) != kNames.end();
}

// Collects the differing bits of all bytes before deciding, so the time taken doesn't show where
// the first difference lies. Only unequal lengths return early. Two empty strings are equal, which
// CheckAccessKey has to rule out beforehand.
bool ConstantTimeEqual(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  volatile unsigned char diff = 0;
  for (size_t i = 0; i < a.size(); ++i) diff = diff | static_cast<unsigned char>(a[i] ^ b[i]);
  return diff == 0;
}

std::string URIEncode(std::string_view s, bool keep_slash) {
  static constexpr char kDigits[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(s.size());
  // The bytes are read as unsigned so that the shift and the table index can't be negative. A
  // space (0x20) becomes "%20" and the byte 0xE9 becomes "%E9"; the hex digits must be upper case,
  // as the signature covers them.
  for (unsigned char c : s) {
    if (std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~' ||
        (keep_slash && c == '/')) {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      out.push_back(kDigits[c >> 4]);
      out.push_back(kDigits[c & 15]);
    }
  }
  return out;
}

// plus_is_space is true for queries and false for paths, where '+' is an ordinary character. The
// result may hold arbitrary bytes, including zero.
Result<std::string> URIDecode(std::string_view s, bool plus_is_space) {
  auto hexval = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (c == '%') {
      // Two characters must follow the '%'. "%4" has size 2 and fails at i = 0, while "%41" has
      // size 3 and gives 4 * 16 + 1 = 65, the letter 'A'.
      if (i + 2 >= s.size()) return std::unexpected(Error("invalid URL escape"));
      int hi = hexval(s[i + 1]), lo = hexval(s[i + 2]);
      if (hi < 0 || lo < 0) return std::unexpected(Error("invalid URL escape"));
      out.push_back(static_cast<char>(hi * 16 + lo));
      i += 2;
    } else if (c == '+' && plus_is_space) {
      out.push_back(' ');
    } else {
      out.push_back(c);
    }
  }
  return out;
}

// An Authorization header decides alone: if it is present, the result comes from it, even when the
// query also holds authentication parameters.
Result<Verified> Authenticate(const Request& req, const Credentials& creds,
                              std::chrono::system_clock::time_point now) {
  if (auto authz = req.Header("authorization")) {
    std::string_view a = Trim(*authz);
    if (a.starts_with(kAlgorithm)) return AuthenticateHeader(req, creds, a, now);
    // The space in the prefix keeps Version 2 apart from the algorithm names that begin with
    // "AWS4".
    if (a.starts_with("AWS ")) return AuthenticateV2Header(req, creds, a, now);
    if (a.starts_with("AWS4-ECDSA-P256-SHA256"))
      return std::unexpected(kNotImplemented.New("SigV4A signatures are not supported"));
    return std::unexpected(kAuthorizationHeaderMalformed.New("unsupported authorization type"));
  }
  auto query = NY_TRY(ParseQuery(req.raw_query));
  // One Version 4 parameter is enough to choose that path, so an incomplete URL is told what it
  // lacks instead of being treated as anonymous. If the query has both versions, Version 4 wins.
  bool v4 =
      query.Get("X-Amz-Algorithm") || query.Get("X-Amz-Signature") || query.Get("X-Amz-Credential");
  bool v2 = query.Get("AWSAccessKeyId") || query.Get("Signature");
  // This must run before either query path, because both read their parameters through Get, which
  // takes the first match.
  if (v4 || v2) NY_RETURN_IF_ERROR(CheckNoRepeatedAuthParameters(query));
  if (v4) return AuthenticatePresigned(req, creds, query, now);
  if (v2) return AuthenticateV2Query(req, creds, query, now);
  return std::unexpected(kAccessDenied.New("anonymous requests are not allowed"));
}

Result<Verified> Authenticate(const Request& req, const Credentials& creds) {
  return Authenticate(req, creds, std::chrono::system_clock::now());
}

}  // namespace nyrda::s3::auth

namespace nyrda::s3::auth {

// Chains chunks together: the first takes the request's seed signature as previous_signature and
// each later one the hex result of the chunk before it. Reordering or dropping a chunk therefore
// breaks the signatures that follow.
std::string ChunkSignature(std::string_view signing_key, std::string_view amz_date,
                           std::string_view scope, std::string_view previous_signature,
                           std::string_view chunk_data) {
  std::string sts =
      fmt::format("AWS4-HMAC-SHA256-PAYLOAD\n{}\n{}\n{}\n{}\n{}", amz_date, scope,
                  previous_signature, kEmptySHA256Hex, encoding::HexEncode(SHA256(chunk_data)));
  return encoding::HexEncode(HMACSHA256(signing_key, sts));
}

// Continues the same chain after the last chunk, under its own algorithm line, so a chunk
// signature can't stand in for a trailer signature.
std::string TrailerSignature(std::string_view signing_key, std::string_view amz_date,
                             std::string_view scope, std::string_view previous_signature,
                             std::string_view canonical_trailers) {
  std::string sts =
      fmt::format("AWS4-HMAC-SHA256-TRAILER\n{}\n{}\n{}\n{}", amz_date, scope, previous_signature,
                  encoding::HexEncode(SHA256(canonical_trailers)));
  return encoding::HexEncode(HMACSHA256(signing_key, sts));
}

std::string FormatAmzDate(std::chrono::system_clock::time_point t) {
  int64_t secs = std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count();
  // Division rounds toward zero, so times before 1970 are shifted to round down. One second before
  // the epoch gives (-1 - 86399) / 86400 = -1 and a remainder of 86399, which is 23:59:59 of the
  // day before.
  int64_t days = secs >= 0 ? secs / 86400 : (secs - 86399) / 86400;
  int64_t rem = secs - days * 86400;
  // Civil date from days since 1970-01-01.
  int64_t z = days + 719468;
  // The calendar repeats every 146097 days, and years are counted from 1 March so that the leap
  // day comes last. For 2013-05-24, days is 15849 and z is 735317, which gives era 5, doe 4832,
  // yoe 13 and doy 84; then mp is 2, d is 24 and m is 5.
  const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const unsigned doe = static_cast<unsigned>(z - era * 146097);
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  int64_t y = static_cast<int64_t>(yoe) + era * 400;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  const unsigned d = doy - (153 * mp + 2) / 5 + 1;
  const unsigned m = mp < 10 ? mp + 3 : mp - 9;
  // January and February end a year that began in March, so they belong to the next calendar year.
  y += m <= 2;
  return fmt::format("{:04d}{:02d}{:02d}T{:02d}{:02d}{:02d}Z", y, m, d, rem / 3600, rem / 60 % 60,
                     rem % 60);
}

// Signs req in place and returns the hex signature, which is the starting point for
// ChunkSignature. The caller must already have put a host header in req, since Authenticate
// refuses a signature that doesn't cover it.
std::string SignRequest(Request& req, const Credentials& creds, std::string_view region,
                        std::chrono::system_clock::time_point t, std::string_view payload_hash) {
  std::string date = FormatAmzDate(t);
  // Replaces the value of an existing header instead of adding a second one, so signing the same
  // request again leaves one date, one hash and one authorization.
  auto set = [&req](std::string_view name, std::string value) {
    for (auto& [k, v] : req.headers)
      if (k == name) {
        v = std::move(value);
        return;
      }
    req.headers.emplace_back(std::string(name), std::move(value));
  };
  set("x-amz-date", date);
  set("x-amz-content-sha256", std::string(payload_hash));
  // The names are gathered after the date and hash were set, so both are signed. An old
  // authorization header is left out, since it is about to be replaced. Sorting gives the order
  // the canonical form asks for.
  std::vector<std::string> names;
  for (auto& [k, v] : req.headers)
    if (k != "authorization" && std::find(names.begin(), names.end(), k) == names.end())
      names.push_back(k);
  std::sort(names.begin(), names.end());
  auto query = ParseQuery(req.raw_query);
  // There is no error result here: a path that does not decode is signed as "/" and such a query
  // as empty text. Authenticate answers such requests with an InvalidArgument error.
  std::string canonical =
      fmt::format("{}\n{}\n{}\n{}\n{}\n{}", req.method, CanonicalURI(req.raw_path).value_or("/"),
                  query ? CanonicalQuery(*query, false) : "", CanonicalHeaders(req, names),
                  JoinHeaders(names), payload_hash);
  std::string scope = fmt::format("{}/{}/s3/aws4_request", date.substr(0, 8), region);
  std::string key = SigningKey(creds.secret_key, date.substr(0, 8), region, "s3");
  std::string sig = encoding::HexEncode(HMACSHA256(key, StringToSign(date, scope, canonical)));
  set("authorization",
      fmt::format("AWS4-HMAC-SHA256 Credential={}/{}, SignedHeaders={}, Signature={}",
                  creds.access_key, scope, JoinHeaders(names), sig));
  return sig;
}

// Appends the authentication parameters to req.raw_query and leaves the headers alone. The query
// must not hold such parameters yet, because Authenticate refuses repeats, and the lifetime must
// be at least one second and within kMaxPresignedExpiry.
void PresignRequest(Request& req, const Credentials& creds, std::string_view region,
                    std::chrono::system_clock::time_point t, std::chrono::seconds expires) {
  std::string date = FormatAmzDate(t);
  std::string scope = fmt::format("{}/{}/s3/aws4_request", date.substr(0, 8), region);
  std::string q = req.raw_query;
  // Keys and values are escaped fully, so the slashes in the credential become %2F and nothing in
  // a value can end its parameter.
  auto add = [&q](std::string_view k, std::string_view v) {
    if (!q.empty()) q.push_back('&');
    q += URIEncode(k, false);
    q.push_back('=');
    q += URIEncode(v, false);
  };
  add("X-Amz-Algorithm", "AWS4-HMAC-SHA256");
  add("X-Amz-Credential", creds.access_key + "/" + scope);
  add("X-Amz-Date", date);
  add("X-Amz-Expires", std::to_string(expires.count()));
  // Only host is signed. If the request is later sent with x-amz-* headers beyond the date and the
  // content hash, CheckAmzHeadersSigned refuses it.
  add("X-Amz-SignedHeaders", "host");
  // The query is parsed with all parameters but the signature in place, so the signed text equals
  // what AuthenticatePresigned rebuilds after skipping X-Amz-Signature.
  auto query = ParseQuery(q);
  std::vector<std::string> names = {"host"};
  std::string canonical =
      fmt::format("{}\n{}\n{}\n{}\n{}\n{}", req.method, CanonicalURI(req.raw_path).value_or("/"),
                  query ? CanonicalQuery(*query, true) : "", CanonicalHeaders(req, names), "host",
                  "UNSIGNED-PAYLOAD");
  std::string key = SigningKey(creds.secret_key, date.substr(0, 8), region, "s3");
  std::string sig = encoding::HexEncode(HMACSHA256(key, StringToSign(date, scope, canonical)));
  // The signature is added last, after the canonical text was built, and req gets the finished
  // query only at the end.
  add("X-Amz-Signature", sig);
  req.raw_query = std::move(q);
}

}  // namespace nyrda::s3::auth
