/*
 * Keeps one revocation record per CA in a key-value store and decides whether a new one may
 * replace it. NewRevocationDB picks the backend from the URL, and the methods then work on the
 * general store interface. Get and Put derive the same key from the chain's CA certificate, and
 * Put calls Get to compare timestamps before it writes. Failures of the store or of stored data
 * are wrapped as ErrRevocationDB, while a bad chain gives ErrRevocation.
 */
#include "pkg/identity/revocation.h"

#include "internal/dbutil/split.h"
#include "pkg/identity/identity.h"
#include "storage/boltdb/client.h"
#include "storage/redis/client.h"

namespace nyrda::identity {
namespace {

using extensions::ErrRevocation;
using extensions::ErrRevocationDB;

Result<storage::Key> CAKey(const std::vector<Certificate>& chain) {
  // The size check must come before the index: a chain holding only a leaf has no CA entry.
  if (chain.size() < 2) return std::unexpected(ErrRevocation.New("invalid certificate chain"));
  auto id = NodeIDFromCert(chain[peertls::CAIndex]);
  if (!id) return std::unexpected(ErrRevocation.Wrap(id.error()));
  return storage::Key::FromBytes(id->raw);
}

}  // namespace

Result<std::shared_ptr<RevocationDB>> NewRevocationDB(std::string_view url) {
  auto split = dbutil::SplitConnstr(url);
  if (!split) return std::unexpected(ErrRevocationDB.Wrap(split.error()));
  const auto& [driver, source] = *split;
  std::shared_ptr<storage::KeyValueStore> db;
  if (driver == "bolt") {
    auto c = boltdb::Client::New(source, "revocations");
    if (!c) return std::unexpected(ErrRevocationDB.Wrap(c.error()));
    db = std::move(*c);
  } else if (driver == "redis") {
    // Redis gets the whole URL, because host and database number are parsed from it, while bolt
    // needs only the part after the scheme.
    auto c = redis::Client::NewClientFrom(std::string(url));
    if (!c) return std::unexpected(ErrRevocationDB.Wrap(c.error()));
    db = std::move(*c);
  } else {
    return std::unexpected(ErrRevocationDB.Newf("database scheme not supported: {}", driver));
  }
  return std::make_shared<RevocationDB>(std::move(db));
}

Status RevocationDB::Close() { return DB->Close(); }

Result<std::optional<extensions::Revocation>> RevocationDB::Get(
    const std::vector<Certificate>& chain) {
  auto key = NY_TRY(CAKey(chain));
  auto value = DB->Get(key);
  if (!value) {
    // A missing record is a normal answer, meaning that nothing is revoked for this CA. It comes
    // back as an empty optional, so callers can tell it from a store failure.
    if (value.error().Has(storage::ErrKeyNotFound)) return std::optional<extensions::Revocation>();
    return std::unexpected(ErrRevocationDB.Wrap(value.error()));
  }
  extensions::Revocation rev;
  if (auto st = rev.Unmarshal(value->AsBytes()); !st)
    return std::unexpected(ErrRevocationDB.Wrap(st.error()));
  return std::optional<extensions::Revocation>(std::move(rev));
}

Status RevocationDB::Put(const std::vector<Certificate>& chain, const pkcrypto::Extension& revExt) {
  if (chain.size() < 2) return std::unexpected(ErrRevocation.New("invalid certificate chain"));
  extensions::Revocation rev;
  NY_RETURN_IF_ERROR(rev.Unmarshal(revExt.value));
  // Checked against the CA's certificate before the lock and the store are touched, so a record
  // with a bad signature costs no store access.
  NY_RETURN_IF_ERROR(rev.Verify(chain[peertls::CAIndex]));

  // Held across the read and the write. Without it, two puts with times 2000 and 3000 could both
  // read 1000, and the 2000 could land last. Get takes no lock, so calling it here cannot
  // deadlock.
  sync::MutexLock g(putMu_);
  auto last = NY_TRY(Get(chain));
  // Equal times are refused too, so repeating a put fails with the timestamp error.
  if (last && last->Timestamp >= rev.Timestamp)
    return std::unexpected(extensions::ErrRevocationTimestamp());
  auto key = NY_TRY(CAKey(chain));
  // Stores the bytes as received, not a new encoding of rev.
  auto st = DB->Put(key, storage::Value::FromBytes(revExt.value));
  if (!st) return std::unexpected(ErrRevocationDB.Wrap(st.error()));
  return Ok();
}

Result<std::vector<extensions::Revocation>> RevocationDB::List() {
  auto keys = DB->List(storage::Key(), 0);
  if (!keys) return std::unexpected(ErrRevocationDB.Wrap(keys.error()));
  // Keys and values are read in two steps, so a record can vanish in between.
  auto values = DB->GetAll(*keys);
  if (!values) return std::unexpected(ErrRevocationDB.Wrap(values.error()));
  std::vector<extensions::Revocation> out;
  out.reserve(values->size());
  for (const auto& v : *values) {
    extensions::Revocation rev;
    // A key removed since the listing has no value: it is no longer stored.
    if (!v) continue;
    // One record that cannot be decoded fails the whole listing.
    if (auto st = rev.Unmarshal(v->AsBytes()); !st)
      return std::unexpected(ErrRevocationDB.Wrap(st.error()));
    out.push_back(std::move(rev));
  }
  return out;
}

}  // namespace nyrda::identity
