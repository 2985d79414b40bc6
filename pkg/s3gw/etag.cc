/*
 * Picks the ETag to show; the kept entry is erased even when the checksum wins, so it never shows
 * as user metadata.
 */
#include "pkg/s3gw/etag.h"

#include "platform/encoding/encoding.h"

namespace nyrda::s3gw {

std::string takeETag(const std::vector<std::byte>& checksum, nyrda::Metadata& metadata) {
  std::string etag;
  if (auto it = metadata.find(std::string(kETagKey)); it != metadata.end()) {
    etag = std::move(it->second);
    metadata.erase(it);
  }
  if (!checksum.empty()) return encoding::HexEncode(checksum);
  return etag;
}

}  // namespace nyrda::s3gw
