#include "testing/testnet/satellite_pointers.h"

#include <filesystem>
#include <string_view>

#include <fmt/format.h>
#include <sqlite3.h>

#include "pkg/pb/codec.h"
#include "pkg/pkcrypto/pkcrypto.h"
#include "platform/encoding/encoding.h"
#include "storage/boltdb/client.h"
#include "testing/testnet/satellite_errors.h"

namespace nyrda::testnet {
namespace {

namespace fs = std::filesystem;
using grpc::StatusCode;
using namespace satellite_internal;

constexpr int kLookupLimit = 1000;

Error ErrClosed() { return ErrSatellite.New("pointer store closed"); }

// One prepared SQL statement of the store's connection, finalized when it
// goes. Texts are bound as BLOBs (never TEXT, which SQLite orders apart from
// BLOBs), so that keys compare as bytes.
class Statement {
 public:
  Statement(sqlite3* db, const char* sql) : db_(db) {
    if (sqlite3_prepare_v2(db, sql, -1, &st_, nullptr) != SQLITE_OK) failed_ = sqlite3_errmsg(db);
  }
  ~Statement() { sqlite3_finalize(st_); }
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;

  Status Prepared() const {
    if (!st_) return std::unexpected(Internal(ErrSatellite.Newf("sqlite: {}", failed_)));
    return Ok();
  }

  // The bytes must outlive the statement's steps.
  Status Bind(int i, std::string_view bytes) {
    static const char kEmpty = 0;  // a null pointer would bind NULL, not an empty BLOB
    if (sqlite3_bind_blob64(st_, i, bytes.empty() ? &kEmpty : bytes.data(), bytes.size(),
                            SQLITE_STATIC) != SQLITE_OK) {
      return std::unexpected(
          Coded(StatusCode::INVALID_ARGUMENT, fmt::format("key or pointer of {} bytes refused: {}",
                                                          bytes.size(), sqlite3_errmsg(db_))));
    }
    return Ok();
  }

  // True with a row to read, false at the end.
  Result<bool> Step() {
    int rc = sqlite3_step(st_);
    if (rc == SQLITE_ROW) return true;
    if (rc == SQLITE_DONE) return false;
    return std::unexpected(Internal(ErrSatellite.Newf("sqlite: {}", sqlite3_errmsg(db_))));
  }

  // Makes the statement ready to run again with new bindings; a read's
  // transaction ends here.
  void Reset() {
    sqlite3_reset(st_);
    sqlite3_clear_bindings(st_);
  }

  // Resets the statement when the use that took it ends, whichever way.
  class Use {
   public:
    explicit Use(Statement& st) : st_(st) {}
    ~Use() { st_.Reset(); }
    Use(const Use&) = delete;
    Use& operator=(const Use&) = delete;

   private:
    Statement& st_;
  };

  // Runs a statement that gives no rows.
  Status Done() {
    auto row = NY_TRY(Step());
    if (row) return std::unexpected(Internal(ErrSatellite.New("sqlite: unexpected row")));
    return Ok();
  }

  // Column i of the current row, valid until the next step.
  std::string_view Column(int i) {
    const void* p = sqlite3_column_blob(st_, i);
    const int n = sqlite3_column_bytes(st_, i);
    if (!p || n <= 0) return {};
    return {static_cast<const char*>(p), static_cast<size_t>(n)};
  }

 private:
  sqlite3* db_;
  sqlite3_stmt* st_ = nullptr;
  std::string failed_;
};

Result<std::string> SegmentComponent(int64_t segment) {
  if (segment == -1) return std::string("l");
  if (segment < -1)
    return std::unexpected(
        Codedf(StatusCode::INVALID_ARGUMENT, "invalid segment index {}", segment));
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

namespace {

constexpr const char* kCreateTable =
    "CREATE TABLE IF NOT EXISTS pointers (key BLOB PRIMARY KEY NOT NULL, value BLOB NOT NULL) "
    "WITHOUT ROWID";

// Opens (or creates) the database file at path.
Result<sqlite3*> openDatabase(const std::string& path) {
  sqlite3* db = nullptr;
  int rc = sqlite3_open_v2(
      path.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX, nullptr);
  if (rc != SQLITE_OK) {
    std::string msg = db ? sqlite3_errmsg(db) : sqlite3_errstr(rc);
    sqlite3_close(db);
    return std::unexpected(ErrSatellite.Newf("open {}: {}", path, msg));
  }
  return db;
}

Status exec(sqlite3* db, const std::string& path, const char* sql) {
  if (sqlite3_exec(db, sql, nullptr, nullptr, nullptr) != SQLITE_OK) {
    return std::unexpected(ErrSatellite.Newf("{}: {}", path, sqlite3_errmsg(db)));
  }
  return Ok();
}

// Copies the pointers that an older build kept in LMDB (lmdbPath) into a new
// database at path, which appears (by a rename) only once it holds all of
// them. The LMDB file stays as it was and is not read again.
Status migrateLMDB(const std::string& lmdbPath, const std::string& path) {
  const std::string partial = path + ".partial";
  std::error_code ec;
  fs::remove(partial, ec);
  fs::remove(partial + "-journal", ec);
  auto old = boltdb::Client::New(lmdbPath, "pointers");
  if (!old) return std::unexpected(ErrSatellite.Wrap(old.error()));
  sqlite3* db = NY_TRY(openDatabase(partial));
  Status copied = [&]() -> Status {
    NY_RETURN_IF_ERROR(exec(db, partial, kCreateTable));
    NY_RETURN_IF_ERROR(exec(db, partial, "BEGIN"));
    Statement insert(db, "INSERT OR REPLACE INTO pointers (key, value) VALUES (?1, ?2)");
    NY_RETURN_IF_ERROR(insert.Prepared());
    NY_RETURN_IF_ERROR(
        (*old)->Iterate(storage::IterateOptions{storage::Key(), storage::Key(), true, false},
                        [&](storage::Iterator& it) -> Status {
                          storage::ListItem item;
                          while (it.Next(item)) {
                            const std::string key = item.Key.String(), value = item.Value.String();
                            NY_RETURN_IF_ERROR(insert.Bind(1, key));
                            NY_RETURN_IF_ERROR(insert.Bind(2, value));
                            NY_RETURN_IF_ERROR(insert.Done());
                            insert.Reset();
                          }
                          return Ok();
                        }));
    return exec(db, partial, "COMMIT");
  }();
  sqlite3_close_v2(db);
  (void)(*old)->Close();  // read only; nothing to lose
  NY_RETURN_IF_ERROR(copied);
  fs::rename(partial, path, ec);
  if (ec) return std::unexpected(ErrSatellite.Newf("rename {}: {}", partial, ec.message()));
  return Ok();
}

}  // namespace

// Kept for the connection's life: parsing the SQL again for every call was
// the largest part of a lookup.
struct PointerStore::Prepared {
  explicit Prepared(sqlite3* db)
      : load(db, "SELECT value FROM pointers WHERE key = ?1"),
        put(db, "INSERT OR REPLACE INTO pointers (key, value) VALUES (?1, ?2)"),
        del(db, "DELETE FROM pointers WHERE key = ?1") {}
  Status Check() const {
    NY_RETURN_IF_ERROR(load.Prepared());
    NY_RETURN_IF_ERROR(put.Prepared());
    return del.Prepared();
  }
  Statement load, put, del;
};

PointerStore::PointerStore(sqlite3* db) : db_(db) {}

Result<std::unique_ptr<PointerStore>> PointerStore::Open(const std::string& dir) {
  const std::string path = dir + "/pointers.sqlite";
  const std::string lmdbPath = dir + "/pointers.db";
  std::error_code ec;
  if (!fs::exists(path, ec) && fs::exists(lmdbPath, ec))
    NY_RETURN_IF_ERROR(migrateLMDB(lmdbPath, path));
  std::unique_ptr<PointerStore> store(new PointerStore(NY_TRY(openDatabase(path))));
  // WAL with normal syncing: a commit survives the process ending at any
  // moment (the demo is stopped with signals); only a machine crash may lose
  // the last ones, which a test network accepts for its speed.
  {
    sync::MutexLock lock(store->mu_);  // not shared yet; taken for the analysis
    for (const char* sql : {"PRAGMA journal_mode=WAL", "PRAGMA synchronous=NORMAL", kCreateTable}) {
      NY_RETURN_IF_ERROR(exec(store->db_, path, sql));
    }
    store->prepared_ = std::make_unique<Prepared>(store->db_);
    NY_RETURN_IF_ERROR(store->prepared_->Check());
  }
  return store;
}

PointerStore::~PointerStore() { Close(); }

void PointerStore::Close() {
  sync::MutexLock lock(mu_);
  prepared_.reset();  // finalized before the connection closes
  if (db_) {
    sqlite3_close_v2(db_);
    db_ = nullptr;
  }
}

Result<std::string> PointerStore::Key(const std::string& apiKey, int64_t segment,
                                      const std::string& bucket, const std::string& path) {
  NY_RETURN_IF_ERROR(CheckBucketName(bucket));
  auto comp = NY_TRY(SegmentComponent(segment));
  return APIKeyHash(apiKey) + "/" + comp + "/" + bucket + "/" + path;
}

Result<::pointerdb::Pointer> PointerStore::Load(const std::string& key) {
  sync::MutexLock lock(mu_);
  if (!db_) return std::unexpected(Internal(ErrClosed()));
  Statement& st = prepared_->load;
  Statement::Use use(st);
  NY_RETURN_IF_ERROR(st.Bind(1, key));
  auto row = NY_TRY(st.Step());
  if (!row) return std::unexpected(Coded(StatusCode::NOT_FOUND, "segment not found"));
  ::pointerdb::Pointer p;
  if (auto ok = pb::Unmarshal(st.Column(0), &p); !ok) return std::unexpected(Internal(ok.error()));
  return p;
}

Status PointerStore::Put(const std::string& key, const ::pointerdb::Pointer& p) {
  auto bytes = pb::Marshal(p);
  if (!bytes) return std::unexpected(Coded(StatusCode::INVALID_ARGUMENT, bytes.error().Text()));
  sync::MutexLock lock(mu_);
  if (!db_) return std::unexpected(Internal(ErrClosed()));
  Statement& st = prepared_->put;
  Statement::Use use(st);
  NY_RETURN_IF_ERROR(st.Bind(1, key));
  NY_RETURN_IF_ERROR(st.Bind(2, *bytes));
  return st.Done();
}

Status PointerStore::Delete(const std::string& key) {
  sync::MutexLock lock(mu_);
  if (!db_) return std::unexpected(Internal(ErrClosed()));
  Statement& st = prepared_->del;
  Statement::Use use(st);
  NY_RETURN_IF_ERROR(st.Bind(1, key));
  return st.Done();
}

Result<::metainfo::ListSegmentsResponse> PointerStore::List(
    const std::string& apiKey, const ::metainfo::ListSegmentsRequest& req) {
  NY_RETURN_IF_ERROR(CheckBucketName(req.bucket()));
  const bool buckets = req.bucket().empty();
  const std::string base =
      APIKeyHash(apiKey) + "/l/" + (buckets ? std::string() : req.bucket() + "/");
  const std::string prefix = req.prefix().empty() ? std::string() : req.prefix() + "/";
  const std::string first = base + prefix;
  int limit = req.limit();
  if (limit <= 0 || limit > kLookupLimit) limit = kLookupLimit;

  sync::MutexLock lock(mu_);
  if (!db_) return std::unexpected(Internal(ErrClosed()));
  // Every key from the first one below the prefix on, in byte order; the
  // walk ends at the first key outside the prefix.
  Statement st(db_, "SELECT key, value FROM pointers WHERE key >= ?1 ORDER BY key");
  NY_RETURN_IF_ERROR(st.Prepared());
  NY_RETURN_IF_ERROR(st.Bind(1, first));

  ::metainfo::ListSegmentsResponse resp;
  std::string last;  // the last collapsed prefix given
  for (;;) {
    if (!NY_TRY(st.Step())) break;
    std::string_view key = st.Column(0);
    if (key.substr(0, first.size()) != first) break;
    std::string rest(key.substr(base.size()));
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
    if (isPrefix && path == last) continue;
    if (!req.start_after().empty() && path <= req.start_after()) continue;
    if (!req.end_before().empty() && path >= req.end_before()) break;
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
      if (auto ok = pb::Unmarshal(st.Column(1), &p); !ok)
        return std::unexpected(Internal(ok.error()));
      *out->mutable_pointer() = std::move(p);
    }
  }
  return resp;
}

}  // namespace nyrda::testnet
