// Bucket names and object keys as S3 allows them; the server checks them
// before any layer call.
//
// Pure functions; callable from any thread.
#pragma once

#include <string_view>

namespace nyrda::s3 {

// Names as S3 allows them (checked before any layer call).
bool IsValidBucketName(std::string_view name);
// Valid UTF-8, non-empty, at most 1024 bytes, no control character (C0
// controls, NUL among them, and DEL): what a request may write or read.
bool IsValidObjectName(std::string_view name);
// The same without the control-character rule: what a delete may name, so
// that an object stored under such a key before it was refused can still be
// removed.
bool IsRemovableObjectName(std::string_view name);

}  // namespace nyrda::s3
