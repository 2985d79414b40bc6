// The pieces of AWS Signature Version 4 that both sides of a request compute:
// the string to sign, chunk and trailer signatures of aws-chunked bodies, and
// a client-side signer used by tests and tools to make signed requests.
//
// Thread safety: pure functions.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "platform/s3/auth/auth.h"

namespace nyrda::s3::auth {

// "AWS4-HMAC-SHA256\n<date>\n<scope>\n<hex sha256 of the canonical request>".
std::string StringToSign(std::string_view amz_date, std::string_view scope,
                         std::string_view canonical_request);

// Hex of the SHA-256 of nothing.
inline constexpr std::string_view kEmptySHA256Hex =
    "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";

// The signature of one aws-chunked chunk, chained from the previous signature
// (the request's seed signature for the first chunk).
std::string ChunkSignature(std::string_view signing_key, std::string_view amz_date,
                           std::string_view scope, std::string_view previous_signature,
                           std::string_view chunk_data);
// The signature of the trailer section: canonical_trailers is every trailer
// as "name:value\n" (name lower-cased, value trimmed), in order.
std::string TrailerSignature(std::string_view signing_key, std::string_view amz_date,
                             std::string_view scope, std::string_view previous_signature,
                             std::string_view canonical_trailers);

// "20130524T000000Z" for a time.
std::string FormatAmzDate(std::chrono::system_clock::time_point t);

// Signs a request in place as an S3 client would: sets x-amz-date and
// x-amz-content-sha256 (to payload_hash), then Authorization over every header
// present (host must be among them). Gives the signature.
std::string SignRequest(Request& req, const Credentials& creds, std::string_view region,
                        std::chrono::system_clock::time_point t, std::string_view payload_hash);

// Presigns a request: adds the X-Amz-* query parameters (signed headers: host
// only) to req.raw_query.
void PresignRequest(Request& req, const Credentials& creds, std::string_view region,
                    std::chrono::system_clock::time_point t, std::chrono::seconds expires);

}  // namespace nyrda::s3::auth
