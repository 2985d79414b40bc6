/*
 * Keeps keys and values in one LMDB sub-database and holds an flock on the data file for as long
 * as it is open. New takes the lock, then opens the environment and the bucket; closeNow releases
 * them in the opposite order. Reads run inside view and writes inside update, which own the
 * transaction and wrap a callback's error in Error. Iterate drives a Cursor within one view,
 * positions it on the first request for an item, and folds keys that share a part up to the
 * delimiter into one item unless Recurse is set.
 */
#include "storage/boltdb/client.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <mutex>
#include <thread>

#include "platform/monitor/monitor.h"

namespace nyrda::boltdb {
namespace {

using storage::ErrEmptyKey;
using storage::ErrKeyNotFound;
using storage::Key;
using storage::ListItem;
using storage::Value;

monitor::Scope& mon = monitor::Package("storage/boltdb");

// The static reference looks the series up once, on the first write that is timed.
void RecordBatchTime(int64_t ns) {
  static monitor::ValueSeries& series = mon.Series("boltdb_batch_time_elapsed");
  series.Observe(static_cast<double>(ns));
}

nyrda::Error MdbError(int rc) { return Error.New(mdb_strerror(rc)); }

// Borrows the bytes of s without copying, so s must outlive the use of the result. The cast is
// needed because MDB_val has no const pointer.
MDB_val ToVal(const std::string& s) { return MDB_val{s.size(), const_cast<char*>(s.data())}; }
std::string FromVal(const MDB_val& v) {
  return std::string(static_cast<const char*>(v.mv_data), v.mv_size);
}

// The key after every key that begins with p: trailing 0xFF bytes dropped and
// the last remaining byte increased; empty when nothing is left.
std::string PrefixLimit(std::string p) {
  while (!p.empty() && static_cast<unsigned char>(p.back()) == 0xFF) p.pop_back();
  // For example "a/" gives "a0", and "a" followed by 0xFF gives "b".
  if (!p.empty()) p.back() = static_cast<char>(static_cast<unsigned char>(p.back()) + 1);
  return p;
}

// A cursor in one direction over the bucket.
class Cursor {
 public:
  Cursor(MDB_cursor* c, bool backward, size_t max_key)
      : c_(c), backward_(backward), maxKey_(max_key) {}
  // LMDB does not close the cursor of a read-only transaction when that transaction ends, so the
  // owner must.
  ~Cursor() { mdb_cursor_close(c_); }

  // Each returns false at the end (no key under the cursor).
  bool First() { return Op(MDB_FIRST); }
  bool Last() { return Op(MDB_LAST); }
  // Follows the direction of the walk, while Prev goes to the lower key in both directions; the
  // positioning code needs that after a seek has overshot.
  bool Advance() { return Op(backward_ ? MDB_PREV : MDB_NEXT); }
  bool Prev() { return Op(MDB_PREV); }
  // The first key not before k; false when there is none.
  bool Seek(const std::string& k) {
    // LMDB refuses a search key of length zero; no key sorts before the empty one, so the first
    // key is the answer.
    if (k.empty()) return First();
    if (k.size() > maxKey_) {
      // No stored key is that long: every stored key that begins with the
      // longest allowed cut of k is the cut itself, which sorts before k.
      std::string cut = k.substr(0, maxKey_);
      if (!SeekRaw(cut)) return false;
      // With a limit of 3 and k "abcd", a stored "abc" sorts before k and is stepped over, while a
      // stored "abd" is already right.
      if (key_ == cut) return Op(MDB_NEXT);
      return true;
    }
    return SeekRaw(k);
  }

  // Positions on the first key of a forward walk.
  bool PositionToFirstForward(const std::string& prefix, const std::string& first) {
    // A start before the prefix would land on keys outside it, so the later of the two is sought.
    // A start past the prefix's range is left for Iterate's prefix test to end.
    if (!first.empty() && !storage::Key(first).Less(storage::Key(prefix))) return Seek(first);
    if (prefix.empty()) return First();
    return Seek(prefix);
  }

  // Positions on the first key of a backward walk.
  bool PositionToFirstBackward(const std::string& prefix, const std::string& first) {
    if (!prefix.empty()) {
      std::string bound = PrefixLimit(prefix);
      bool unbounded = bound.empty();  // the prefix was all 0xFF bytes
      // Start from the end of the prefix's range when first is absent or beyond it. With prefix
      // "a/" and keys "a/1", "a/2" and "b", the bound "a0" finds "b" and Prev gives "a/2".
      if (first.empty() || (!unbounded && !storage::Key(first).Less(storage::Key(bound)))) {
        if (unbounded) return Last();
        // No key at or after the bound means that the last key of the bucket is the nearest one
        // below it.
        if (!Seek(bound)) return Last();
        return Prev();
      }
    } else if (first.empty()) {
      return Last();
    }
    // Finds the largest key not after first: with keys "a/1" and "a/2", first "a/15" finds "a/2"
    // and steps back to "a/1".
    if (!Seek(first)) return Last();
    if (key_ == first) return true;
    return Prev();
  }

  // Skips every key below the cut.
  bool SkipPrefix(const std::string& cut) {
    // Leaves the whole group that begins with cut in one seek. Forward goes to the first key after
    // the group; backward finds the group's first key and steps to the one before.
    if (!backward_) return Seek(PrefixLimit(cut));
    if (!Seek(cut)) return Last();
    return Prev();
  }

  const std::string& key() const { return key_; }
  // Points into LMDB's memory and is valid only while the transaction is open, unlike key(), which
  // is a copy.
  const MDB_val& val() const { return val_; }

 private:
  // On failure key_ keeps its former content, so callers must test the result before they read
  // key().
  bool SeekRaw(const std::string& k) {
    MDB_val kv = ToVal(k);
    int rc = mdb_cursor_get(c_, &kv, &val_, MDB_SET_RANGE);
    if (rc != 0) return false;
    key_ = FromVal(kv);
    return true;
  }
  bool Op(MDB_cursor_op op) {
    MDB_val kv{0, nullptr};
    int rc = mdb_cursor_get(c_, &kv, &val_, op);
    if (rc != 0) return false;
    key_ = FromVal(kv);
    return true;
  }

  MDB_cursor* c_;
  bool backward_;
  size_t maxKey_;
  std::string key_;
  MDB_val val_{0, nullptr};
};

}  // namespace

Result<std::unique_ptr<Client>> Client::New(const std::string& path, const std::string& bucket) {
  std::unique_ptr<Client> c(new Client(path, bucket));

  // The lock: an exclusive lock on the data file, polled until the time-out.
  c->lockFD_ = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, fileMode);
  if (c->lockFD_ < 0) return std::unexpected(Error.Newf("open {}: {}", path, std::strerror(errno)));
  auto deadline = std::chrono::steady_clock::now() + defaultTimeout;
  // flock has no time-out of its own, so the non-blocking form is retried every 50 ms. The
  // deadline is checked after a failed try, so at least one try is made.
  while (::flock(c->lockFD_, LOCK_EX | LOCK_NB) != 0) {
    if (errno != EWOULDBLOCK && errno != EINTR) {
      // The message is built before close, which could overwrite errno.
      auto err = Error.Newf("lock {}: {}", path, std::strerror(errno));
      ::close(c->lockFD_);
      // Keeps the destructor from closing the same descriptor again.
      c->lockFD_ = -1;
      return std::unexpected(err);
    }
    if (std::chrono::steady_clock::now() >= deadline) {
      ::close(c->lockFD_);
      c->lockFD_ = -1;
      return std::unexpected(Error.New("timeout"));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }

  int rc = mdb_env_create(&c->env_);
  // The number of databases has to be set before the environment is opened. Each step runs only if
  // the ones before it succeeded.
  if (rc == 0) rc = mdb_env_set_maxdbs(c->env_, 16);
  if (rc == 0) rc = mdb_env_set_mapsize(c->env_, kMapSize);
  // MDB_NOTLS ties a reader slot to its transaction instead of its thread, so a callback inside
  // Iterate can call Get on the same thread.
  if (rc == 0) rc = mdb_env_open(c->env_, path.c_str(), MDB_NOSUBDIR | MDB_NOTLS, fileMode);
  if (rc != 0) {
    auto err = MdbError(rc);
    (void)c->closeNow();
    return std::unexpected(err);
  }

  MDB_txn* txn = nullptr;
  rc = mdb_txn_begin(c->env_, nullptr, 0, &txn);
  if (rc == 0) {
    // Creating the bucket needs a write transaction. The handle can be used by later transactions
    // only once this one has committed.
    rc = mdb_dbi_open(txn, bucket.empty() ? nullptr : bucket.c_str(), MDB_CREATE, &c->dbi_);
    if (rc == 0)
      rc = mdb_txn_commit(txn);
    else
      mdb_txn_abort(txn);
  }
  if (rc != 0) {
    auto err = MdbError(rc);
    auto cl = c->closeNow();
    if (!cl) return std::unexpected(errs::CombineErrors({err, cl.error()}));
    return std::unexpected(err);
  }
  return c;
}

Client::~Client() {
  // Releases what is still open, whatever the reference count says.
  if (env_ || lockFD_ >= 0) (void)closeNow();
}

// Can be repeated, since each resource is marked as gone once released. The environment closes
// before the lock is given up, so the next opener does not meet one still in use.
Status Client::closeNow() {
  if (env_) {
    mdb_env_close(env_);
    env_ = nullptr;
  }
  if (lockFD_ >= 0) {
    ::flock(lockFD_, LOCK_UN);
    int rc = ::close(lockFD_);
    lockFD_ = -1;
    if (rc != 0) return std::unexpected(Error.Newf("close {}: {}", path_, std::strerror(errno)));
  }
  return Ok();
}

Status Client::Close() {
  // fetch_sub returns the old count: the first call takes it from 1 to 0 and closes, a second
  // takes it to -1 and does nothing.
  if (referenceCount_.fetch_sub(1) - 1 == 0) return closeNow();
  return Ok();
}

// Runs fn in a write transaction that commits only if fn succeeds. LMDB admits one writer at a
// time, so begin waits for any other, and fn must not start an update itself.
Status Client::update(const std::function<Status(MDB_txn*, MDB_dbi)>& fn) {
  if (!env_) return std::unexpected(Error.New("database not open"));
  MDB_txn* txn = nullptr;
  int rc = mdb_txn_begin(env_, nullptr, 0, &txn);
  if (rc != 0) return std::unexpected(MdbError(rc));
  auto st = fn(txn, dbi_);
  if (!st) {
    mdb_txn_abort(txn);
    return std::unexpected(Error.Wrap(st.error()));
  }
  // The commit frees the transaction even when it fails, so no abort follows.
  rc = mdb_txn_commit(txn);
  if (rc != 0) return std::unexpected(MdbError(rc));
  return Ok();
}

Status Client::view(const std::function<Status(MDB_txn*, MDB_dbi)>& fn) {
  if (!env_) return std::unexpected(Error.New("database not open"));
  MDB_txn* txn = nullptr;
  int rc = mdb_txn_begin(env_, nullptr, MDB_RDONLY, &txn);
  if (rc != 0) return std::unexpected(MdbError(rc));
  auto st = fn(txn, dbi_);
  // Abort is the ordinary end of a read. Pointers that fn got from LMDB die here, so fn must have
  // copied what it needs.
  mdb_txn_abort(txn);
  if (!st) return std::unexpected(Error.Wrap(st.error()));
  return Ok();
}

Status Client::put(const Key& key, const Value& value) {
  return update([&](MDB_txn* txn, MDB_dbi dbi) -> Status {
    MDB_val k = ToVal(key.String());
    MDB_val v = ToVal(value.String());
    int rc = mdb_put(txn, dbi, &k, &v, 0);
    if (rc != 0) return std::unexpected(MdbError(rc));
    return Ok();
  });
}

Status Client::Put(const Key& key, const Value& value) {
  auto start = std::chrono::steady_clock::now();
  if (key.IsZero()) return std::unexpected(ErrEmptyKey.New());
  auto st = put(key, value);
  // Failed writes are timed too, but an empty key has already returned above.
  RecordBatchTime(
      std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - start)
          .count());
  return st;
}

Status Client::PutAndCommit(const Key& key, const Value& value) {
  if (key.IsZero()) return std::unexpected(ErrEmptyKey.New());
  return put(key, value);
}

Result<Value> Client::Get(const Key& key) {
  if (key.IsZero()) return std::unexpected(ErrEmptyKey.New());
  std::optional<Value> out;
  auto st = view([&](MDB_txn* txn, MDB_dbi dbi) -> Status {
    // A key this long cannot have been stored, so it counts as missing.
    if (key.size() > static_cast<size_t>(mdb_env_get_maxkeysize(env_))) return Ok();
    MDB_val k = ToVal(key.String());
    MDB_val v{0, nullptr};
    int rc = mdb_get(txn, dbi, &k, &v);
    // Absence is not an error inside the transaction, so ErrKeyNotFound can be returned below
    // without the wrapping that view adds.
    if (rc == MDB_NOTFOUND) return Ok();
    if (rc != 0) return std::unexpected(MdbError(rc));
    out = Value(FromVal(v));
    return Ok();
  });
  if (!st) return std::unexpected(st.error());
  // A stored empty value reads as missing.
  if (!out || out->IsZero()) return std::unexpected(ErrKeyNotFound.New(key.String()));
  return std::move(*out);
}

// Gives one slot per key, in the order asked, all from one snapshot. A missing key leaves its slot
// empty; a stored empty value fills it, unlike in Get.
Result<storage::Values> Client::GetAll(const storage::Keys& keys) {
  if (keys.size() > static_cast<size_t>(storage::LookupLimit)) {
    return std::unexpected(storage::ErrLimitExceeded());
  }
  storage::Values out;
  out.reserve(keys.size());
  auto st = view([&](MDB_txn* txn, MDB_dbi dbi) -> Status {
    size_t max_key = static_cast<size_t>(mdb_env_get_maxkeysize(env_));
    for (const auto& key : keys) {
      if (key.IsZero() || key.size() > max_key) {
        // Keeps the result in step with keys, where leaving the key out would shift the later
        // slots.
        out.emplace_back();
        continue;
      }
      MDB_val k = ToVal(key.String());
      MDB_val v{0, nullptr};
      int rc = mdb_get(txn, dbi, &k, &v);
      if (rc == MDB_NOTFOUND) {
        out.emplace_back();
        continue;
      }
      if (rc != 0) return std::unexpected(MdbError(rc));
      out.emplace_back(Value(FromVal(v)));
    }
    return Ok();
  });
  if (!st) return std::unexpected(st.error());
  return out;
}

Status Client::Delete(const Key& key) {
  if (key.IsZero()) return std::unexpected(ErrEmptyKey.New());
  // This runs before update has checked env_, so a closed client must pass through to get its
  // error there.
  if (env_ && key.size() > static_cast<size_t>(mdb_env_get_maxkeysize(env_))) return Ok();
  return update([&](MDB_txn* txn, MDB_dbi dbi) -> Status {
    MDB_val k = ToVal(key.String());
    int rc = mdb_del(txn, dbi, &k, nullptr);
    // Deleting a missing key succeeds.
    if (rc != 0 && rc != MDB_NOTFOUND) return std::unexpected(MdbError(rc));
    return Ok();
  });
}

Result<storage::Keys> Client::List(const Key& first, int limit) {
  auto r = storage::ListKeys(*this, first, limit);
  if (!r) return std::unexpected(Error.Wrap(r.error()));
  return r;
}

Status Client::Iterate(const storage::IterateOptions& opts, const storage::IterateFunc& fn) {
  return view([&](MDB_txn* txn, MDB_dbi dbi) -> Status {
    MDB_cursor* mc = nullptr;
    int rc = mdb_cursor_open(txn, dbi, &mc);
    if (rc != 0) return std::unexpected(MdbError(rc));
    // Declared inside the callback so that the cursor is closed before view ends the transaction.
    Cursor cursor(mc, opts.Reverse, static_cast<size_t>(mdb_env_get_maxkeysize(env_)));
    const std::string& prefix = opts.Prefix.String();
    bool started = false;
    bool ended = false;
    std::optional<std::string> last_cut;

    storage::IteratorFunc it([&](ListItem& item) -> bool {
      // Once the walk has ended, further requests must not move the cursor again.
      if (ended) return false;
      bool ok;
      if (!started) {
        started = true;
        ok = opts.Reverse ? cursor.PositionToFirstBackward(prefix, opts.First.String())
                          : cursor.PositionToFirstForward(prefix, opts.First.String());
      } else {
        ok = cursor.Advance();
      }
      // The last item stood for a whole group, and the cursor may still be inside it. With "/" as
      // the delimiter and keys "a/1", "a/2" and "b", the item "a/" is followed by a step to "a/2",
      // then a skip to "b".
      if (ok && !opts.Recurse && last_cut && cursor.key().starts_with(*last_cut)) {
        ok = cursor.SkipPrefix(*last_cut);
      }
      last_cut.reset();
      // Keys with the same prefix are adjacent in the order, so the first one outside it ends the
      // walk.
      if (!ok || cursor.key().empty() || !cursor.key().starts_with(prefix)) {
        ended = true;
        return false;
      }
      if (!opts.Recurse) {
        // The search starts after the prefix, so its own delimiters do not count: prefix "a/" and
        // key "a/b/c" give "a/b/".
        auto pos = cursor.key().find(static_cast<char>(storage::Delimiter), prefix.size());
        if (pos != std::string::npos) {
          last_cut = cursor.key().substr(0, pos + 1);
          item.Key.MutableString().assign(*last_cut);
          item.Value.MutableString().clear();
          item.IsPrefix = true;
          return true;
        }
      }
      item.Key.MutableString().assign(cursor.key());
      // Copied, so the item stays usable after the transaction has ended.
      item.Value.MutableString().assign(static_cast<const char*>(cursor.val().mv_data),
                                        cursor.val().mv_size);
      item.IsPrefix = false;
      return true;
    });
    return fn(it);
  });
}

}  // namespace nyrda::boltdb
