/*
 * Stores segment pointers as serialized messages under flat string keys and answers listings by
 * walking those keys. Callers first get a key from Key, which checks the bucket name and segment
 * index, and pass it to Load, Put or Delete, which take the string as it is. List builds the same
 * layout by hand, so a change to the order of the key's parts has to be made in both places. The
 * open database is the only state; once Close has dropped it, the store must not be used again.
 */
#include "testing/testnet/satellite_pointers.h"

#include <fmt/format.h>

#include "pkg/pb/codec.h"
#include "pkg/pkcrypto/pkcrypto.h"
#include "platform/encoding/encoding.h"
#include "testing/testnet/satellite_errors.h"

namespace nyrda::testnet {
namespace {

using grpc::StatusCode;
using namespace satellite_internal;

constexpr int kLookupLimit = 1000;

// Index -1 gives "l" and index 3 gives "s3", so the last segment can be looked up without knowing
// how many came before it.
Result<std::string> SegmentComponent(int64_t segment) {
  if (segment == -1) return std::string("l");
  if (segment < -1) return std::unexpected(Codedf(StatusCode::INVALID_ARGUMENT, "invalid segment index {}", segment));
  return fmt::format("s{}", segment);
}

}  // namespace

std::string APIKeyHash(const std::string& apiKey) {
  auto sum = pkcrypto::SHA256Hash(encoding::AsBytes(apiKey));
  return encoding::HexEncode(sum);
}

// An empty name passes, because List takes it as a request for the buckets themselves.
Status CheckBucketName(const std::string& bucket) {
  if (bucket.find('/') != std::string::npos) {
    return std::unexpected(Coded(StatusCode::INVALID_ARGUMENT, "invalid bucket name"));
  }
  return Ok();
}

Result<std::unique_ptr<PointerStore>> PointerStore::Open(const std::string& dir) {
  auto db = boltdb::Client::New(dir + "/pointers.db", "pointers");
  if (!db) return std::unexpected(ErrSatellite.Wrap(db.error()));
  // The constructor is private, so std::make_unique could not call it.
  return std::unique_ptr<PointerStore>(new PointerStore(std::move(*db)));
}

PointerStore::~PointerStore() { Close(); }

void PointerStore::Close() {
  if (db_) {
    (void)db_->Close();
    // Clearing the pointer lets the destructor call Close again after an explicit Close without
    // closing the database twice.
    db_.reset();
  }
}

Result<std::string> PointerStore::Key(const std::string& apiKey, int64_t segment, const std::string& bucket,
                                      const std::string& path) {
  NY_RETURN_IF_ERROR(CheckBucketName(bucket));
  auto comp = NY_TRY(SegmentComponent(segment));
  // The path comes last, so its own slashes need no escaping: path "b/c" in bucket "photos" gives
  // the hash followed by /l/photos/b/c.
  return APIKeyHash(apiKey) + "/" + comp + "/" + bucket + "/" + path;
}

Result<::pointerdb::Pointer> PointerStore::Load(const std::string& key) {
  auto v = db_->Get(storage::Key(key));
  if (!v) {
    if (v.error().Has(storage::ErrKeyNotFound)) return std::unexpected(Coded(StatusCode::NOT_FOUND, "segment not found"));
    return std::unexpected(Internal(v.error()));
  }
  ::pointerdb::Pointer p;
  if (auto ok = pb::Unmarshal(v->String(), &p); !ok) return std::unexpected(Internal(ok.error()));
  return p;
}

Status PointerStore::Put(const std::string& key, const ::pointerdb::Pointer& p) {
  auto bytes = pb::Marshal(p);
  if (!bytes) return std::unexpected(Coded(StatusCode::INVALID_ARGUMENT, bytes.error().Text()));
  if (auto ok = db_->Put(storage::Key(key), storage::Value(*bytes)); !ok) return std::unexpected(Internal(ok.error()));
  return Ok();
}

Status PointerStore::Delete(const std::string& key) {
  if (auto ok = db_->Delete(storage::Key(key)); !ok) return std::unexpected(Internal(ok.error()));
  return Ok();
}

Result<::metainfo::ListSegmentsResponse> PointerStore::List(const std::string& apiKey,
                                                            const ::metainfo::ListSegmentsRequest& req) {
  NY_RETURN_IF_ERROR(CheckBucketName(req.bucket()));
  const bool buckets = req.bucket().empty();
  // The slash after the bucket keeps "photos" from also matching "photos2", and the fixed "l" part
  // leaves numbered segments out.
  const std::string base = APIKeyHash(apiKey) + "/l/" + (buckets ? std::string() : req.bucket() + "/");
  const std::string prefix = req.prefix().empty() ? std::string() : req.prefix() + "/";
  int limit = req.limit();
  if (limit <= 0 || limit > kLookupLimit) limit = kLookupLimit;

  ::metainfo::ListSegmentsResponse resp;
  std::string last;  // the last collapsed prefix given
  Status walk = db_->Iterate(
      storage::IterateOptions{storage::Key(base + prefix), storage::Key(), true, false},
      [&](storage::Iterator& it) -> Status {
        storage::ListItem item;
        while (it.Next(item)) {
          std::string rest = item.Key.String().substr(base.size());
          std::string path;
          if (buckets) {
            // Bucket records only: "<name>/" with an empty object path.
            if (rest.size() < 2 || rest.back() != '/' || rest.find('/') != rest.size() - 1) continue;
            path = rest.substr(0, rest.size() - 1);
            if (path.compare(0, prefix.size(), prefix) != 0) continue;
          } else {
            path = rest;
          }
          path = path.substr(prefix.size());
          if (path.empty()) continue;  // the bucket's own record
          bool isPrefix = false;
          if (!req.recursive()) {
            auto slash = path.find('/');
            if (slash != std::string::npos) {
              path = path.substr(0, slash + 1);
              isPrefix = true;
            }
          }
          // Keys below one prefix are neighbours in sorted order, so remembering the last prefix
          // given is enough to drop repeats. Dropping them before the limit check keeps further
          // entries below "b/" from setting more.
          if (isPrefix && path == last) continue;
          if (!req.start_after().empty() && path <= req.start_after()) continue;
          if (!req.end_before().empty() && path >= req.end_before()) break;
          // Reached only by an entry that passed the bounds, so more is set just when a matching
          // entry was left out.
          if (resp.items_size() >= limit) {
            resp.set_more(true);
            break;
          }
          auto* out = resp.add_items();
          out->set_path(path);
          out->set_is_prefix(isPrefix);
          if (isPrefix) {
            last = path;
          } else {
            ::pointerdb::Pointer p;
            if (auto ok = pb::Unmarshal(item.Value.String(), &p); !ok) return std::unexpected(Internal(ok.error()));
            *out->mutable_pointer() = std::move(p);
          }
        }
        return Ok();
      });
  if (!walk) {
    // An undecodable pointer already got its code inside the walk; only errors without one are
    // wrapped here.
    if (walk.error().Code()) return std::unexpected(walk.error());
    return std::unexpected(Internal(walk.error()));
  }
  return resp;
}

}  // namespace nyrda::testnet
