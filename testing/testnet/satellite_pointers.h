// The satellite's pointer store: segment pointers in an embedded SQLite
// database ("pointers.sqlite"), per API key, under
//
//   <sha256(api key) hex>/<"l" | "s<index>">/<bucket>/<encrypted path>
//
// Keys are BLOBs of any length (a real satellite has no key limit, and an
// S3 key of 1,024 bytes grows under an encrypting path cipher), compared
// byte by byte as memcmp does, a shorter key before the longer ones it
// begins; listings walk them in that order. The API key itself is never
// stored. A bucket name holding "/" is refused (it would make keys
// ambiguous), and so is a segment index below -1.
//
// Errors carry the RPC status code that answers them: NOT_FOUND for a
// missing pointer, INVALID_ARGUMENT for a bad request, INTERNAL otherwise.
//
// Thread safety: every method may be called from any thread (one database
// connection under the store's mutex); Close must not race with the others.
#pragma once

#include <memory>
#include <string>

#include "pkg/pb/metainfo.pb.h"
#include "pkg/pb/pointerdb.pb.h"
#include "platform/errs/errs.h"
#include "platform/sync/mutex.h"

struct sqlite3;

namespace nyrda::testnet {

// The SHA-256 of an API key in lower-case hexadecimal.
std::string APIKeyHash(const std::string& apiKey);

class PointerStore {
 public:
  // Opens (or creates) "pointers.sqlite" in dir, which must exist.
  static Result<std::unique_ptr<PointerStore>> Open(const std::string& dir);
  ~PointerStore();
  void Close();

  // The store key of one segment.
  static Result<std::string> Key(const std::string& apiKey, int64_t segment,
                                 const std::string& bucket, const std::string& path);

  Result<::pointerdb::Pointer> Load(const std::string& key);
  Status Put(const std::string& key, const ::pointerdb::Pointer& p);
  Status Delete(const std::string& key);

  // Last segments below a prefix of a bucket (bucket records without a
  // bucket), as the satellite's ListSegments answers them.
  Result<::metainfo::ListSegmentsResponse> List(const std::string& apiKey,
                                                const ::metainfo::ListSegmentsRequest& req);

 private:
  struct Prepared;  // the statements of Load, Put and Delete, made once

  explicit PointerStore(sqlite3* db);

  sync::Mutex mu_;
  sqlite3* db_ NY_GUARDED_BY(mu_);                         // null once closed
  std::unique_ptr<Prepared> prepared_ NY_GUARDED_BY(mu_);  // null until opened, and once closed
};

// Refuses a bucket name that would make store keys ambiguous.
Status CheckBucketName(const std::string& bucket);

}  // namespace nyrda::testnet
