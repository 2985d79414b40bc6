// List: the objects under a prefix, with encrypted paths and markers.
#include "pkg/encryption/path.h"
#include "pkg/nyrda/object.h"
#include "pkg/storage/streams/path.h"
#include "pkg/storage/streams/stream_info.h"
#include "pkg/storage/streams/stream_store.h"

namespace nyrda::streams {
namespace {

// Asks the satellite for the stream metadata with the listing's metadata.
constexpr uint32_t kMetaFlagMetadata = 0x8;
// List adds this flag whenever the caller asks for metadata.
constexpr uint32_t kMetaFlagStreamMeta = 0x20;

}  // namespace

Result<ListResult> streamStore::List(const Context& ctx, std::string_view prefix,
                                     std::string_view startAfter, std::string_view endBefore,
                                     Cipher pathCipher, bool recursive, int limit,
                                     uint32_t metaFlags) {
  Context c = ctx;
  auto task = Mon().Task(c, "List");
  auto run = [&]() -> Result<ListResult> {
    if (prefix.ends_with('/')) prefix.remove_suffix(1);
    auto encPrefix = NY_TRY(EncryptAfterBucket(prefix, pathCipher, *rootKey_));
    const int depth = prefix.empty() ? 0 : static_cast<int>(SplitPath(prefix).size());
    auto prefixKey = NY_TRY(encryption::DerivePathKey(prefix, *rootKey_, depth));
    std::string encStartAfter, encEndBefore;
    if (!startAfter.empty()) {
      encStartAfter = NY_TRY(encryptMarker(startAfter, pathCipher, prefixKey, *rootKey_));
    }
    if (!endBefore.empty()) {
      encEndBefore = NY_TRY(encryptMarker(endBefore, pathCipher, prefixKey, *rootKey_));
    }
    if (metaFlags & kMetaFlagMetadata) metaFlags |= kMetaFlagStreamMeta;

    auto page = NY_TRY(segments_->List(c, lastSegmentPath(encPrefix), encStartAfter, encEndBefore,
                                       recursive, limit, metaFlags));
    ListResult out;
    out.More = page.More;
    out.Items.reserve(page.Items.size());
    for (const auto& item : page.Items) {
      auto path = NY_TRY(decryptMarker(item.Path, pathCipher, prefixKey, *rootKey_));
      const std::string fullPath = prefix.empty() ? path : std::string(prefix) + "/" + path;
      auto decrypted =
          NY_TRY(DecryptStreamInfo(c, io::AsBytes(item.Meta.Data), fullPath, *rootKey_));
      auto info = NY_TRY(ParseStreamInfo(decrypted.StreamInfo));
      ListItem listed{.Path = std::move(path), .Meta = {}, .IsPrefix = item.IsPrefix};
      auto startingValues = [&] {
        listed.Meta.Modified = item.Meta.Modified;
        listed.Meta.Expiration = item.Meta.Expiration;
        listed.Meta.Data = info.metadata();
      };
      if (info.number_of_segments() == 0) {
        // The satellite may list a record without its metadata: no stream
        // information, nothing to size, so the starting values.
        startingValues();
      } else if (auto meta = convertMeta(item.Meta, info)) {
        listed.Meta = std::move(*meta);
      } else if (!item.IsPrefix) {
        // An object's stream information must hold what it claims.
        return std::unexpected(meta.error());
      } else {
        startingValues();  // a prefix carries no stream of its own
      }
      out.Items.push_back(std::move(listed));
    }
    return out;
  };
  return task.Done(run());
}

}  // namespace nyrda::streams
