#include "pkg/storage/streams/stream_store.h"

#include "pkg/storage/streams/stream_info.h"

namespace nyrda::streams {

monitor::Scope& Mon() {
  static monitor::Scope& mon = monitor::Package("pkg/storage/streams");
  return mon;
}

Result<StorePtr> NewStreamStore(std::shared_ptr<segments::Store> segments, int64_t segmentSize,
                                std::shared_ptr<const Key> rootKey, int encBlockSize,
                                Cipher cipher) {
  if (segmentSize <= 0) return std::unexpected(Error("segment size must be larger than 0"));
  if (!rootKey) return std::unexpected(Error("encryption key must not be empty"));
  if (encBlockSize <= 0) {
    return std::unexpected(Error("encryption block size must be larger than 0"));
  }
  return StorePtr(std::make_shared<streamStore>(std::move(segments), segmentSize,
                                                std::move(rootKey), encBlockSize, cipher));
}

Result<::nyrda::streams::Meta> convertMeta(const segments::Meta& lastSegmentMeta,
                                           const ::streams::StreamInfo& info) {
  ::nyrda::streams::Meta out;
  out.Modified = lastSegmentMeta.Modified;
  out.Expiration = lastSegmentMeta.Expiration;
  // The size comes from the stream information, since lastSegmentMeta belongs to one segment only.
  // Invalid figures fail the whole conversion.
  out.Size = NY_TRY(StreamSize(info));
  out.Data = info.metadata();
  return out;
}

}  // namespace nyrda::streams

// Referenced by the library's link options, so that the linker keeps this
// file, and with it the initialiser, in every program that links the module:
// the monitoring scope exists from start-up, not from first use.
extern "C" const bool nyrda_pkg_storage_streams_initialised = (nyrda::streams::Mon(), true);
