/*
 * Adapts the stream store to objects by translating paths, errors and metadata on the way in and
 * out. Each method opens a monitoring task, makes its own checks, calls the stream store with the
 * fixed cipher and returns through task.Done, so the task is given every outcome, early refusals
 * included. Metadata is encoded on Put and decoded by convertMeta wherever a stream Meta comes
 * back. Decoding trouble is logged and does not fail the call, whereas an encoding error ends a
 * Put.
 */
#include "pkg/storage/objects/store.h"

#include "pkg/nyrda/errors.h"
#include "platform/log/log.h"
#include "platform/monitor/monitor.h"
#include "storage/storage.h"

namespace nyrda::objects {
namespace {

monitor::Scope& mon = monitor::Package("pkg/storage/objects");

// A missing object reads "object not found" and still "key not found".
Error notFound(const Error& err) {
  // Wrapping, rather than replacing, keeps the storage class on the error, so callers testing for
  // either class still match. Other errors pass through unchanged.
  if (err.Has(storage::ErrKeyNotFound)) return ErrObjectNotFound.Wrap(err);
  return err;
}

// Serves calls whose result type stays the same, as in Delete. Get and Meta also convert the
// value, so they call notFound themselves.
template <typename T>
Result<T> mapNotFound(Result<T> r) {
  if (r) return r;
  return std::unexpected(notFound(r.error()));
}

class objStore final : public Store {
 public:
  objStore(streams::StorePtr store, Cipher pathCipher)
      : store_(std::move(store)), pathCipher_(pathCipher) {}

  Status Delete(const Context& ctx, std::string_view path) override {
    // The task is opened on a local copy of the context, and that same copy goes down to the
    // stream store.
    Context c = ctx;
    auto task = mon.Task(c, "Delete");
    if (path.empty()) return task.Done(Status(std::unexpected(ErrNoPath.New())));
    return task.Done(mapNotFound(store_->Delete(c, path, pathCipher_)));
  }

  Result<GetResult> Get(const Context& ctx, std::string_view path) override {
    Context c = ctx;
    auto task = mon.Task(c, "Get");
    if (path.empty()) return task.Done(Result<GetResult>(std::unexpected(ErrNoPath.New())));
    auto got = store_->Get(c, path, pathCipher_);
    if (!got) return task.Done(Result<GetResult>(std::unexpected(notFound(got.error()))));
    // Only the Ranger is moved out; got->Meta is a separate member and still intact for
    // convertMeta.
    return task.Done(Result<GetResult>(GetResult{std::move(got->Ranger), convertMeta(got->Meta)}));
  }

  Result<ListResult> List(const Context& ctx, std::string_view prefix, std::string_view startAfter,
                          std::string_view endBefore, bool recursive, int limit,
                          uint32_t metaFlags) override {
    Context c = ctx;
    auto task = mon.Task(c, "List");
    // An empty prefix is not refused here, unlike an empty path in the other methods, and errors
    // are returned without the not-found mapping.
    auto listed =
        store_->List(c, prefix, startAfter, endBefore, pathCipher_, recursive, limit, metaFlags);
    if (!listed) return task.Done(Result<ListResult>(std::unexpected(listed.error())));
    ListResult out;
    out.More = listed->More;
    out.Items.reserve(listed->Items.size());
    for (auto& item : listed->Items) {
      out.Items.push_back({std::move(item.Path), convertMeta(item.Meta), item.IsPrefix});
    }
    return task.Done(Result<ListResult>(std::move(out)));
  }

  // Inside the class the name Meta means this method, so the type has to be written with its
  // namespace.
  Result<::nyrda::objects::Meta> Meta(const Context& ctx, std::string_view path) override {
    Context c = ctx;
    auto task = mon.Task(c, "Meta");
    using R = Result<::nyrda::objects::Meta>;
    if (path.empty()) return task.Done(R(std::unexpected(ErrNoPath.New())));
    auto meta = store_->Meta(c, path, pathCipher_);
    if (!meta) return task.Done(R(std::unexpected(notFound(meta.error()))));
    return task.Done(R(convertMeta(*meta)));
  }

  Result<::nyrda::objects::Meta> Put(const Context& ctx, std::string_view path, io::Reader& data,
                                     const SerializableMeta& metadata, Time expiration) override {
    Context c = ctx;
    auto task = mon.Task(c, "Put");
    using R = Result<::nyrda::objects::Meta>;
    if (path.empty()) return task.Done(R(std::unexpected(ErrNoPath.New())));
    // Encoded first: metadata that cannot be stored fails before anything
    // is deleted or written.
    auto encoded = EncodeSerializableMeta(metadata);
    if (!encoded) return task.Done(R(std::unexpected(encoded.error())));
    auto meta = store_->Put(c, path, pathCipher_, data, *encoded, expiration);
    if (!meta) return task.Done(R(std::unexpected(meta.error())));
    // The result is built from what the stream store reports, not from the metadata argument.
    return task.Done(R(convertMeta(*meta)));
  }

 private:
  streams::StorePtr store_;
  Cipher pathCipher_;
};

}  // namespace

StorePtr NewStore(streams::StorePtr store, Cipher pathCipher) {
  return std::make_shared<objStore>(std::move(store), pathCipher);
}

::nyrda::objects::Meta convertMeta(const streams::Meta& meta) {
  auto decoded = DecodeSerializableMeta(meta.Data);
  // Logging instead of failing keeps one undecodable record from making a whole List fail.
  if (decoded.Err) log::L().Warnf("Failed deserializing metadata: {}", decoded.Err->Text());
  ::nyrda::objects::Meta out;
  // Assigns just the base part, the content type and user metadata; the other fields come from the
  // stream, and Checksum stays empty.
  static_cast<SerializableMeta&>(out) = std::move(decoded.Meta);
  out.Modified = meta.Modified;
  out.Expiration = meta.Expiration;
  out.Size = meta.Size;
  return out;
}

}  // namespace nyrda::objects
