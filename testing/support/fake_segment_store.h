// An in-memory segment store for the tests of the stores above it: segments
// kept by path, every call written to a log, and failures injected per call.
// Test code only.
//
// Thread safety: every method locks; the log and the stored map may be read
// between operations.
#pragma once

#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "pkg/ranger/ranger.h"
#include "pkg/storage/segments/peek.h"
#include "pkg/storage/segments/store.h"
#include "storage/storage.h"

namespace nyrda::testsupport {

// Keeps segments in a sorted map, which gives List its order. Put, Get, Meta, Delete and List log
// the path they work on and ask the injected hook whether to fail; ranges opened on a segment are
// recorded too, through the ranger that Get returns.
class FakeSegmentStore final : public segments::Store {
 public:
  struct Stored {
    std::string Data;
    segments::Meta Meta;
  };
  // The arguments of one List call as received, so a test can check what the store above asked
  // for. MetaFlags is only recorded; it doesn't change the listing.
  struct ListCall {
    std::string Prefix, StartAfter, EndBefore;
    bool Recursive = false;
    int64_t Limit = 0;
    uint32_t MetaFlags = 0;
  };
  // Gives an error to fail the call with ("put", "get", "meta", "delete",
  // "list", "range"; the path, for put the path of the last segmentInfo call
  // or the ordinal "#n" of the put).
  using FailFunc =
      std::function<std::optional<Error>(const std::string& op, const std::string& path)>;

  // Segments above threshold bytes get the two segmentInfo calls of a
  // remote segment.
  explicit FakeSegmentStore(int64_t threshold = 4096) : threshold_(threshold) {}

  // The hook is called with mu_ held, in Delete for example, so it must not call back into the
  // store: a std::mutex can't be locked twice by one thread.
  void SetFail(FailFunc f) {
    std::lock_guard g(mu_);
    fail_ = std::move(f);
  }
  // While on, listings give every item without its metadata bytes, as a
  // satellite may.
  void ListWithoutMetadata(bool on) {
    std::lock_guard g(mu_);
    listWithoutMetadata_ = on;
  }

  // The call is logged before the hook is asked, so failed deletes and those of a missing path
  // appear in the log as well.
  Status Delete(const Context&, std::string_view path) override {
    std::lock_guard g(mu_);
    const std::string p(path);
    log_.push_back("delete " + p);
    if (auto e = failed("delete", p)) return std::unexpected(*e);
    if (segments_.erase(p) == 0) return std::unexpected(missing(p));
    return Ok();
  }

  Result<segments::GetResult> Get(const Context&, std::string_view path) override {
    std::lock_guard g(mu_);
    const std::string p(path);
    log_.push_back("get " + p);
    if (auto e = failed("get", p)) return std::unexpected(*e);
    auto it = segments_.find(p);
    if (it == segments_.end()) return std::unexpected(missing(p));
    // The ranger gets its own copy of the bytes, so a later Put or Delete doesn't change what it
    // reads. It also keeps a pointer to this store, which must outlive it.
    auto r = std::make_shared<countingRanger>(this, p, it->second.Data);
    return segments::GetResult{r, it->second.Meta};
  }

  // Gives paths relative to the prefix, in key order. Without recursive, keys are cut after their
  // first slash: under "b", the keys "b/x/1", "b/x/2" and "b/y" list as the prefix "x/" and the
  // item "y".
  Result<segments::ListResult> List(const Context&, std::string_view prefix,
                                    std::string_view startAfter, std::string_view endBefore,
                                    bool recursive, int64_t limit, uint32_t metaFlags) override {
    std::lock_guard g(mu_);
    lists_.push_back({std::string(prefix), std::string(startAfter), std::string(endBefore),
                      recursive, limit, metaFlags});
    log_.push_back("list " + std::string(prefix));
    if (auto e = failed("list", std::string(prefix))) return std::unexpected(*e);
    std::string base(prefix);
    // The added slash keeps "b" from matching "bc/x".
    if (!base.ends_with('/')) base += '/';
    segments::ListResult out;
    std::string lastPrefix;
    for (const auto& [key, stored] : segments_) {
      if (!key.starts_with(base)) continue;
      std::string rest = key.substr(base.size());
      if (rest.empty()) continue;
      bool isPrefix = false;
      if (!recursive) {
        auto slash = rest.find('/');
        if (slash != std::string::npos) {
          rest = rest.substr(0, slash + 1);
          isPrefix = true;
        }
      }
      // Keys sharing a prefix are neighbours in the sorted map, so remembering the last one is
      // enough to list it once.
      if (isPrefix && rest == lastPrefix) continue;
      // Both bounds are exclusive and are compared with the relative, already cut name, not with
      // the full key.
      if (!startAfter.empty() && rest <= startAfter) continue;
      // Cut names still come in ascending order, so nothing after this one can fall below the
      // bound.
      if (!endBefore.empty() && rest >= endBefore) break;
      // Tested before adding, so More is set only when a further item really exists: two items
      // with limit 2 give More false. A limit of 0 or less means no limit.
      if (limit > 0 && int64_t(out.Items.size()) >= limit) {
        out.More = true;
        break;
      }
      segments::ListItem item{.Path = rest, .Meta = {}, .IsPrefix = isPrefix};
      if (isPrefix) {
        lastPrefix = rest;
      } else {
        item.Meta = stored.Meta;
        // item.Meta is a copy, so the stored metadata stays intact.
        if (listWithoutMetadata_) item.Meta.Data.clear();
      }
      out.Items.push_back(std::move(item));
    }
    return out;
  }

  Result<segments::Meta> Meta(const Context&, std::string_view path) override {
    std::lock_guard g(mu_);
    const std::string p(path);
    log_.push_back("meta " + p);
    if (auto e = failed("meta", p)) return std::unexpected(*e);
    auto it = segments_.find(p);
    if (it == segments_.end()) return std::unexpected(missing(p));
    return it->second.Meta;
  }

  // Reads the whole body, then stores it under the path segmentInfo gives. A remote segment gets
  // one call before the body is read and one after; an inline one gets only the latter. Nothing is
  // stored unless each step succeeds.
  Result<segments::Meta> Put(const Context& ctx, io::Reader& data, Time expiration,
                             const segments::SegmentInfoFunc& segmentInfo) override {
    // Ordinals start at 0, and failed puts use one up too.
    const int64_t ordinal = puts_++;
    // Fails before any data is read or segmentInfo is called. The path isn't known yet, so the
    // hook sees "#0", "#1" and so on, and nothing is logged.
    if (auto e = failed("put", "#" + std::to_string(ordinal))) return std::unexpected(*e);
    segments::PeekThresholdReader peek(data);
    auto remote = peek.IsLargerThan(threshold_);
    if (!remote) return std::unexpected(remote.error());
    if (*remote) {
      auto first = segmentInfo();
      if (!first) return std::unexpected(segments::Error.Wrap(first.error()));
    }
    // Reads through peek, not data, so that the bytes taken for the size test are part of the
    // body.
    auto bytes = io::ReadAll(peek);
    if (!bytes) return std::unexpected(segments::Error.Wrap(bytes.error()));
    // A context cancelled while the body was read must not leave a segment behind.
    if (auto err = ctx.Err(); !err) return std::unexpected(segments::Error.Wrap(err.error()));
    // This answer's path and metadata are the ones stored; the earlier one for a remote segment is
    // only checked for an error.
    auto info = segmentInfo();
    if (!info) return std::unexpected(segments::Error.Wrap(info.error()));
    // Locked only now, so the body's reader and segmentInfo may themselves use the store without a
    // deadlock.
    std::lock_guard g(mu_);
    log_.push_back("put " + info->Path);
    if (auto e = failed("put", info->Path)) return std::unexpected(*e);
    Stored s;
    s.Data = io::ToString(*bytes);
    // Derived from the ordinal instead of the clock, so times are repeatable and a later put is
    // one second newer.
    s.Meta.Modified = Time::Unix(1700000000 + ordinal);
    s.Meta.Expiration = expiration;
    s.Meta.Size = static_cast<int64_t>(s.Data.size());
    s.Meta.Data = info->Metadata;
    segments_[info->Path] = std::move(s);
    return segments_[info->Path].Meta;
  }

  // Direct access for checks and for planting records.
  std::map<std::string, Stored>& Segments() { return segments_; }
  std::vector<std::string> Log() {
    std::lock_guard g(mu_);
    return log_;
  }
  // Empties the three call records only; the segments, the hook and the put ordinal stay as they
  // are.
  void ClearLog() {
    std::lock_guard g(mu_);
    log_.clear();
    lists_.clear();
    ranges_.clear();
  }
  std::vector<ListCall> Lists() {
    std::lock_guard g(mu_);
    return lists_;
  }
  // "path offset length" of every range opened on a segment's bytes.
  std::vector<std::string> Ranges() {
    std::lock_guard g(mu_);
    return ranges_;
  }

 private:
  // Serves a segment's bytes and records each range in the owning store when it is opened, whether
  // or not it is then read.
  class countingRanger final : public ranger::Ranger {
   public:
    countingRanger(FakeSegmentStore* owner, std::string path, std::string data)
        : owner_(owner), path_(std::move(path)), inner_(std::move(data)) {}
    Result<readcloser::ReadCloserPtr> Range(const Context& ctx, int64_t offset,
                                            int64_t length) override {
      {
        std::lock_guard g(owner_->mu_);
        owner_->ranges_.push_back(path_ + " " + std::to_string(offset) + " " +
                                  std::to_string(length));
        // The range is already recorded here, so one that the hook fails still shows in Ranges().
        if (auto e = owner_->failed("range", path_)) return std::unexpected(*e);
      }
      return inner_.Range(ctx, offset, length);
    }
    int64_t Size() const override { return inner_.Size(); }

   private:
    FakeSegmentStore* owner_;
    std::string path_;
    ranger::ByteRanger inner_;
  };

  std::optional<Error> failed(const std::string& op, const std::string& path) {
    if (!fail_) return std::nullopt;
    return fail_(op, path);
  }
  // Wraps the not-found error in the segments class; callers can still recognise it with
  // Has(storage::ErrKeyNotFound).
  static Error missing(const std::string& path) {
    return segments::Error.Wrap(storage::ErrKeyNotFound.New(path));
  }

  std::mutex mu_;
  int64_t threshold_;
  int64_t puts_ = 0;
  FailFunc fail_;
  bool listWithoutMetadata_ = false;
  std::map<std::string, Stored> segments_;
  std::vector<std::string> log_;
  std::vector<ListCall> lists_;
  std::vector<std::string> ranges_;
};

}  // namespace nyrda::testsupport
