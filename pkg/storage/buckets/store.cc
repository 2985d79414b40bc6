/*
 * Keeps each bucket as an object with an empty body whose user metadata holds the settings, and
 * opens object stores for single buckets on the same stream. BucketStore handles the records
 * through an object store with unencrypted paths, writing them with recordMetadata and reading
 * them with convertMeta. GetObjectStore has to read the record first, since it names the path
 * cipher for the bucket's objects; the prefixedObjStore it returns then puts the bucket name in
 * front of paths. Neither class takes a lock or changes its members after construction.
 */
#include "pkg/storage/buckets/store.h"

#include "pkg/encryption/encryption.h"
#include "pkg/nyrda/errors.h"
#include "platform/monitor/monitor.h"
#include "storage/storage.h"

namespace nyrda::buckets {
namespace {

monitor::Scope& mon = monitor::Package("pkg/storage/buckets");

// The listing flags that ask the satellite for each record's metadata.
constexpr uint32_t kListMetaFlags = 2;

// A missing record reads "bucket not found", still with the classes below.
Error notFound(const Error& err) {
  // Only a missing key is renamed; other failures pass through unchanged, so they are not mistaken
  // for a missing bucket.
  if (err.Has(storage::ErrKeyNotFound)) return ErrBucketNotFound.Wrap(err);
  return err;
}

// The objects of one bucket: every path gets the bucket name in front.
class prefixedObjStore final : public objects::Store {
 public:
  prefixedObjStore(objects::StorePtr store, std::string prefix)
      : store_(std::move(store)), prefix_(std::move(prefix)) {}

  Status Delete(const Context& ctx, std::string_view path) override {
    Context c = ctx;
    auto task = mon.Task(c, "prefixedObjStore.Delete");
    // An empty path would turn into just the bucket name and a slash, so it is refused before the
    // inner store is called.
    if (path.empty()) return task.Done(Status(std::unexpected(ErrNoPath.New())));
    return task.Done(store_->Delete(c, full(path)));
  }

  Result<objects::GetResult> Get(const Context& ctx, std::string_view path) override {
    Context c = ctx;
    auto task = mon.Task(c, "prefixedObjStore.Get");
    using R = Result<objects::GetResult>;
    if (path.empty()) return task.Done(R(std::unexpected(ErrNoPath.New())));
    return task.Done(store_->Get(c, full(path)));
  }

  Result<objects::ListResult> List(const Context& ctx, std::string_view prefix,
                                   std::string_view startAfter, std::string_view endBefore,
                                   bool recursive, int limit, uint32_t metaFlags) override {
    Context c = ctx;
    auto task = mon.Task(c, "prefixedObjStore.List");
    // An empty prefix is allowed here, unlike an empty path elsewhere, and lists the whole bucket.
    // Only the prefix gets the bucket name: startAfter, endBefore and the returned items pass
    // through as they are.
    return task.Done(
        store_->List(c, full(prefix), startAfter, endBefore, recursive, limit, metaFlags));
  }

  Result<objects::Meta> Meta(const Context& ctx, std::string_view path) override {
    Context c = ctx;
    auto task = mon.Task(c, "prefixedObjStore.Meta");
    using R = Result<objects::Meta>;
    if (path.empty()) return task.Done(R(std::unexpected(ErrNoPath.New())));
    return task.Done(store_->Meta(c, full(path)));
  }

  Result<objects::Meta> Put(const Context& ctx, std::string_view path, io::Reader& data,
                            const objects::SerializableMeta& metadata, Time expiration) override {
    Context c = ctx;
    auto task = mon.Task(c, "prefixedObjStore.Put");
    using R = Result<objects::Meta>;
    if (path.empty()) return task.Done(R(std::unexpected(ErrNoPath.New())));
    return task.Done(store_->Put(c, full(path), data, metadata, expiration));
  }

 private:
  // Bucket "photos" and path "a/b" give "photos/a/b". The slash keeps a listing of "photos" from
  // matching "photos2/a".
  std::string full(std::string_view path) const { return prefix_ + "/" + std::string(path); }

  objects::StorePtr store_;
  std::string prefix_;
};

class BucketStore final : public Store {
 public:
  explicit BucketStore(streams::StorePtr stream)
      : store_(objects::NewStore(stream, Unencrypted)), stream_(std::move(stream)) {}

  Status Delete(const Context& ctx, std::string_view bucket) override {
    Context c = ctx;
    auto task = mon.Task(c, "Delete");
    if (bucket.empty()) return task.Done(Status(std::unexpected(ErrNoBucket.New())));
    auto deleted = store_->Delete(c, bucket);
    if (!deleted) return task.Done(Status(std::unexpected(notFound(deleted.error()))));
    return task.Done(Ok());
  }

  Result<::nyrda::buckets::Meta> Get(const Context& ctx, std::string_view bucket) override {
    Context c = ctx;
    auto task = mon.Task(c, "Get");
    return task.Done(get(c, bucket));
  }

  // Opens no task of its own: the read of the record is a "Get".
  Result<objects::StorePtr> GetObjectStore(const Context& ctx, std::string_view bucket) override {
    // A missing or unreadable record fails here, before a store is made. The cipher is read this
    // once, so a store handed out earlier keeps its own even if the record is written again.
    auto meta = Get(ctx, bucket);
    if (!meta) return std::unexpected(meta.error());
    return objects::StorePtr(std::make_shared<prefixedObjStore>(
        objects::NewStore(stream_, meta->PathEncryptionType), std::string(bucket)));
  }

  Result<ListResult> List(const Context& ctx, std::string_view startAfter,
                          std::string_view endBefore, int limit) override {
    Context c = ctx;
    auto task = mon.Task(c, "List");
    auto run = [&]() -> Result<ListResult> {
      auto listed =
          NY_TRY(store_->List(c, "", startAfter, endBefore, false, limit, kListMetaFlags));
      ListResult out;
      out.More = listed.More;
      for (const auto& item : listed.Items) {
        // Skipped entries can make the result shorter than the listing it came from, so More, not
        // the item count, tells whether to go on.
        if (item.IsPrefix) continue;
        auto converted = convertMeta(item.Meta);
        // One record that does not parse fails the whole listing.
        if (converted.Err) return std::unexpected(*converted.Err);
        out.Items.push_back({item.Path, std::move(converted.Meta)});
      }
      return out;
    };
    return task.Done(run());
  }

  Result<::nyrda::buckets::Meta> Put(const Context& ctx, std::string_view bucket,
                                     const ::nyrda::buckets::Meta& meta) override {
    Context c = ctx;
    auto task = mon.Task(c, "Put");
    auto run = [&]() -> Result<::nyrda::buckets::Meta> {
      if (bucket.empty()) return std::unexpected(ErrNoBucket.New());
      const int pathCipher = static_cast<int>(meta.PathEncryptionType);
      // Relies on the numeric order of the ciphers from Unencrypted to SecretBox. The check comes
      // before the write, so a refused cipher leaves an existing record as it was.
      if (pathCipher < Unencrypted || pathCipher > SecretBox) {
        return std::unexpected(
            encryption::ErrInvalidConfig.Newf("encryption type {} is not supported", pathCipher));
      }
      objects::SerializableMeta record;
      record.UserDefined = recordMetadata(meta);
      io::BytesReader empty(io::Bytes{});
      auto stored = NY_TRY(store_->Put(c, bucket, empty, record, Time{}));
      ::nyrda::buckets::Meta out = meta;
      // The caller's Created is replaced by the stored object's time, the same source convertMeta
      // uses on a later Get.
      out.Created = stored.Modified;
      return out;
    };
    return task.Done(run());
  }

 private:
  Result<::nyrda::buckets::Meta> get(const Context& ctx, std::string_view bucket) {
    if (bucket.empty()) return std::unexpected(ErrNoBucket.New());
    auto meta = store_->Meta(ctx, bucket);
    if (!meta) return std::unexpected(notFound(meta.error()));
    auto converted = convertMeta(*meta);
    if (converted.Err) return std::unexpected(*converted.Err);
    return converted.Meta;
  }

  // Must stay declared above stream_: members are initialized in declaration order, and NewStore
  // needs stream before the constructor moves it into stream_.
  objects::StorePtr store_;
  streams::StorePtr stream_;
};

}  // namespace

StorePtr NewStore(streams::StorePtr stream) {
  return std::make_shared<BucketStore>(std::move(stream));
}

}  // namespace nyrda::buckets
