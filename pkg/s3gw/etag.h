// Where the layer keeps an object's ETag.
//
// The client library records no checksum for objects, so the layer keeps
// the MD5 of a body it received whole (a PUT of at most one segment, or a
// copy of an object that has one) in the object's own metadata, under
// kETagKey, and shows it as the object's ETag in every answer: the PUT's,
// HEAD's, GET's and the listings'. The key holds a colon, which no HTTP
// header name does, so no metadata a client sends can meet it, and it never
// reaches a client as metadata. Objects without it (multipart uploads,
// bodies streamed because they are larger than a segment or of unknown size,
// objects stored before or by other programs) show the empty ETag.
//
// Thread safety: plain functions.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/nyrda/object.h"

namespace nyrda::s3gw {

inline constexpr std::string_view kETagKey = "s3:etag";

// The ETag of a stored object whose record has checksum and metadata, which
// loses its kETagKey entry: the checksum's hex text when there is one, else
// the kept ETag, else "".
std::string takeETag(const std::vector<std::byte>& checksum, nyrda::Metadata& metadata);

}  // namespace nyrda::s3gw
