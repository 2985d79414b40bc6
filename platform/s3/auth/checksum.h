// Payload checksums of S3 requests: the x-amz-checksum-* algorithms (CRC32
// by zlib, CRC32C by ISA-L, CRC64/NVME by table, SHA-1 and SHA-256 by
// OpenSSL) behind one incremental interface, and
// the hashes the signature checks need (SHA-256, HMAC-SHA256, MD5).
//
// Thread safety: a Checksum is used by one thread at a time; the free
// functions are pure.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "platform/io/io.h"
#include "platform/s3/auth/auth.h"

namespace nyrda::s3::auth {

class Checksum {
 public:
  virtual ~Checksum() = default;
  virtual void Update(io::ConstByteSpan data) = 0;
  // The digest in raw big-endian bytes (as the base64 header value carries it).
  virtual std::string Final() = 0;
};

// A fresh checksum of the algorithm (nullptr for kNone).
std::unique_ptr<Checksum> NewChecksum(ChecksumAlgorithm alg);
// A fresh MD5 (for Content-MD5).
std::unique_ptr<Checksum> NewMD5();
// Digest length in bytes (0 for kNone).
size_t ChecksumSize(ChecksumAlgorithm alg);
// The algorithm of a header or trailer name ("x-amz-checksum-crc32"), or of a
// bare algorithm name ("CRC32", any case); nullopt when unknown.
std::optional<ChecksumAlgorithm> ChecksumFromHeaderName(std::string_view name);
std::optional<ChecksumAlgorithm> ChecksumFromAlgorithmName(std::string_view name);
std::string_view ChecksumHeaderName(ChecksumAlgorithm alg);

// One-shot helpers over raw bytes.
std::string SHA256(std::string_view data);
std::string HMACSHA256(std::string_view key, std::string_view data);
std::string HMACSHA1(std::string_view key, std::string_view data);
std::string MD5(std::string_view data);

// CRC values of whole buffers, continuing from a previous value (0 to start).
uint32_t CRC32(uint32_t crc, io::ConstByteSpan data);
uint32_t CRC32C(uint32_t crc, io::ConstByteSpan data);
uint64_t CRC64NVME(uint64_t crc, io::ConstByteSpan data);

}  // namespace nyrda::s3::auth
