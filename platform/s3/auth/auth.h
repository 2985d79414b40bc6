// S3 request authentication and the checked request body.
//
// Authenticate checks an S3 request's AWS Signature (Version 4, or 2), given in the
// Authorization header or in the query of a presigned URL, before any byte of
// the body is read (so that a server can answer "Expect: 100-continue" after
// it). WrapBody then wraps the raw body in a BodyReader that yields the
// payload and checks, as the bytes pass, everything the request declared: its
// length, Content-MD5, the x-amz-content-sha256 payload hash, every chunk
// signature of an aws-chunked body and the x-amz-checksum-* values (in a
// header or in a trailer). No check fails late: the read that would report the
// end of the body (io::Eof) fails instead when any check fails, so a consumer
// that commits data at the end of the body never commits bad data.
//
// Errors. Every failure here is an nyrda::Error that carries one of the S3
// error classes below (kSignatureDoesNotMatch, ...); the class text is the S3
// error code. LookupAPIError finds the class anywhere in an error's chain
// (through wrapping and combination) and gives the S3 code, its standard
// description and the HTTP status to answer with. An error without such a
// class is not an S3 answer of this module (for example an I/O error of the
// raw body reader, which passes through unchanged).
//
// Thread safety: Authenticate and WrapBody are pure functions of their
// arguments and may be called from any thread. A BodyReader is read by one
// thread at a time; Cancel may be called from any thread at any time.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/errs/errs.h"
#include "platform/io/io.h"

namespace nyrda::s3::auth {

// The S3 error classes; each class text is the S3 error code.
extern const ErrorClass kAccessDenied;                       // 403
extern const ErrorClass kInvalidAccessKeyId;                 // 403
extern const ErrorClass kSignatureDoesNotMatch;              // 403
extern const ErrorClass kRequestTimeTooSkewed;               // 403
extern const ErrorClass kAuthorizationHeaderMalformed;       // 400
extern const ErrorClass kAuthorizationQueryParametersError;  // 400
extern const ErrorClass kInvalidRequest;                     // 400
extern const ErrorClass kInvalidArgument;                    // 400
extern const ErrorClass kInvalidDigest;                      // 400 (malformed Content-MD5)
extern const ErrorClass kBadDigest;                  // 400 (Content-MD5 or checksum mismatch)
extern const ErrorClass kXAmzContentSHA256Mismatch;  // 400
extern const ErrorClass kIncompleteBody;             // 400 (body shorter than declared)
extern const ErrorClass kMissingContentLength;       // 411
extern const ErrorClass kNotImplemented;             // 501

struct APIError {
  const ErrorClass* cls;
  std::string_view code;         // "SignatureDoesNotMatch"
  std::string_view description;  // S3's standard message for the code
  int http_status;               // 403
};

// The S3 error that err carries (searched through wrapping and combination),
// or nullptr when it carries none of the classes above.
const APIError* LookupAPIError(const Error& err);

// The S3 credentials the server accepts.
struct Credentials {
  std::string access_key;
  std::string secret_key;
  // The region the server answers for: a Version 4 signature scoped to any
  // other region is refused (AuthorizationHeaderMalformed, or
  // AuthorizationQueryParametersError for a presigned URL), as S3 refuses
  // it. Empty: any region is accepted.
  std::string region;
};

// What the server hands over about one request, before reading its body.
struct Request {
  std::string method;     // "PUT"
  std::string raw_path;   // as received, still percent-encoded ("/bucket/a%20b")
  std::string raw_query;  // as received, without the '?'
  // Header names lower-cased, values as received, in arrival order; a header
  // sent several times appears several times.
  std::vector<std::pair<std::string, std::string>> headers;

  // The first value of the header (name in lower case), if present.
  std::optional<std::string_view> Header(std::string_view name) const;
};

// How the payload is protected, from x-amz-content-sha256.
enum class PayloadMode {
  kSigned,                    // a hex SHA-256 of the payload, checked at the end
  kUnsigned,                  // "UNSIGNED-PAYLOAD" (and presigned URLs)
  kStreamingSigned,           // "STREAMING-AWS4-HMAC-SHA256-PAYLOAD"
  kStreamingSignedTrailer,    // "STREAMING-AWS4-HMAC-SHA256-PAYLOAD-TRAILER"
  kStreamingUnsignedTrailer,  // "STREAMING-UNSIGNED-PAYLOAD-TRAILER"
};

// Checksum algorithms of the x-amz-checksum-* headers and trailers.
enum class ChecksumAlgorithm { kNone, kCRC32, kCRC32C, kCRC64NVME, kSHA1, kSHA256 };

// The result of a successful Authenticate: everything the body checks need.
struct Verified {
  std::string access_key;
  bool presigned = false;
  PayloadMode mode = PayloadMode::kUnsigned;

  // Signing material, for the chunk and trailer signatures.
  std::string amz_date;        // "20130524T000000Z"
  std::string scope;           // "20130524/us-east-1/s3/aws4_request"
  std::string seed_signature;  // hex signature of the request itself
  std::string signing_key;     // 32 raw bytes

  std::string declared_sha256;  // 32 raw bytes when mode is kSigned, else empty
  std::string content_md5;      // 16 raw bytes when Content-MD5 was given, else empty

  // Content-Length of the raw body, when the request carried one.
  std::optional<int64_t> content_length;
  // Length of the payload after aws-chunked decoding (x-amz-decoded-content-length);
  // set for the streaming modes.
  std::optional<int64_t> decoded_content_length;

  // A checksum declared in a header (x-amz-checksum-<alg>: base64), checked
  // against the payload at the end.
  ChecksumAlgorithm header_checksum = ChecksumAlgorithm::kNone;
  std::string header_checksum_value;  // raw bytes
  // The checksum the trailer carries (from x-amz-trailer), for the trailer modes.
  ChecksumAlgorithm trailer_checksum = ChecksumAlgorithm::kNone;
  std::string trailer_name;  // "x-amz-checksum-crc32"

  // The payload's size when it is known in advance (decoded length for the
  // streaming modes, Content-Length otherwise); -1 when unknown.
  int64_t PayloadSize() const;
  // Lower-case hex of declared_sha256, empty when none was declared.
  std::string DeclaredSHA256Hex() const;
};

// The longest presigned expiry accepted (7 days) and the largest clock skew.
inline constexpr std::chrono::seconds kMaxPresignedExpiry{7 * 24 * 3600};
inline constexpr std::chrono::minutes kMaxClockSkew{15};

// Checks the request's signature (header or presigned form) with the given
// credentials at time now. Signature Version 2 (header "AWS key:signature"
// and the AWSAccessKeyId/Expires/Signature query) is accepted too; its
// payload is unsigned. A Version 4 request must sign every x-amz-* header it
// carries (x-amz-date and x-amz-content-sha256 are bound anyway), else
// kAccessDenied. A presigned URL that carries one of its authentication
// parameters twice (a second X-Amz-Signature, ...) and an Authorization
// header that names a field twice are refused. Fails with one of the S3
// errors above: no signature at all gives kAccessDenied, SigV4A gives
// kNotImplemented.
Result<Verified> Authenticate(const Request& req, const Credentials& creds,
                              std::chrono::system_clock::time_point now);
Result<Verified> Authenticate(const Request& req, const Credentials& creds);

// The body of an authenticated request as a reader of its payload.
//
// Read yields payload bytes (aws-chunked bodies decoded). Every check runs as
// the bytes pass; the read that would give io::Eof gives the first failed
// check's S3 error instead, and every later read gives it again. A chunk
// signature that does not match fails the read at that chunk's end. Errors of
// the raw reader pass through unchanged, except that one carrying
// io::UnexpectedEof (the client went away part way) and a raw end before the
// declared length give kIncompleteBody.
class BodyReader : public io::Reader {
 public:
  ~BodyReader() override;

  Result<size_t> Read(io::ByteSpan buf) override;

  // Stops the body: the interrupt hook given to WrapBody (if any) runs once so
  // that a raw read blocked on the network returns, Cancel then waits until no
  // Read is running, and from then on every Read fails with err (unless the
  // body had already ended, successfully or not; then its result stays).
  // Safe from any thread; a second Cancel changes nothing. Must not be called
  // from inside Read.
  void Cancel(const Error& err);

  // Lower-case hex of the SHA-256 declared in x-amz-content-sha256, or empty
  // when the request declared none (unsigned or streaming payloads).
  std::string DeclaredSHA256() const;
  // Lower-case hex of the Content-MD5 the request declared, or empty.
  std::string DeclaredMD5() const;
  // Payload bytes delivered so far.
  int64_t BytesRead() const;
  // True once the whole body was read and every check passed.
  bool Complete() const;
  // True once the body ended (successfully or not) or was cancelled.
  bool Finished() const;
  // The declared payload size, -1 when unknown.
  int64_t Size() const;

  struct Impl;
  explicit BodyReader(std::unique_ptr<Impl> impl);

 private:
  std::unique_ptr<Impl> impl_;
};

// Wraps the raw body (exactly Content-Length bytes when the request had one;
// otherwise whatever the HTTP layer decoded from Transfer-Encoding: chunked)
// in a checking reader. interrupt, if given, is run by Cancel to unblock a
// raw read in progress (for example by shutting the socket down).
std::unique_ptr<BodyReader> WrapBody(std::unique_ptr<io::Reader> raw, const Verified& v,
                                     std::function<void()> interrupt = {});

// True for the query parameters that carry a presigned URL's signature
// (Version 4: X-Amz-Algorithm, X-Amz-Credential, X-Amz-Date, X-Amz-Expires,
// X-Amz-SignedHeaders, X-Amz-Signature, X-Amz-Security-Token,
// X-Amz-Content-Sha256; Version 2: AWSAccessKeyId, Expires, Signature). A
// router treats them as no sub-resource.
bool IsAuthQueryParameter(std::string_view name);

// Low-level helpers, exposed for the server and for tests.

// The SigV4 signing key for a secret key and a scope's date, region and service.
std::string SigningKey(std::string_view secret_key, std::string_view date, std::string_view region,
                       std::string_view service);
// Byte strings equal, in time that depends only on their lengths.
bool ConstantTimeEqual(std::string_view a, std::string_view b);
// S3's URI encoding: every byte but A-Z a-z 0-9 - . _ ~ as %XX (upper-case
// hex); '/' kept when keep_slash.
std::string URIEncode(std::string_view s, bool keep_slash);
// Percent-decoding; '+' stays '+' unless plus_is_space. Fails on a bad escape.
Result<std::string> URIDecode(std::string_view s, bool plus_is_space);

}  // namespace nyrda::s3::auth
