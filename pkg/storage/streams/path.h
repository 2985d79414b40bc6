// Encrypted object paths, segment paths and listing markers.
//
// An object path "bucket/a/b" is encrypted after its bucket: the whole path is
// encrypted (so the keys of the object path's components derive from the
// bucket's plain name) and its first component is replaced by the plain
// bucket name, which the satellite needs to see. A path of at most one
// component (a bucket alone) and any path under cipher 0 stay as they are.
//
// Thread safety: pure functions; callable from any thread.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "pkg/nyrda/encryption.h"
#include "platform/errs/errs.h"

namespace nyrda::streams {

Result<std::string> EncryptAfterBucket(std::string_view path, Cipher cipher, const Key& key);
// The bucket stays, the rest is decrypted under the bucket's path key.
Result<std::string> DecryptAfterBucket(std::string_view path, Cipher cipher, const Key& key);

// "s<segment>/<path>".
std::string getSegmentPath(std::string_view path, int64_t segment);
// "l/<path>".
std::string lastSegmentPath(std::string_view path);

// A listing marker in the other form. When prefixKey is the root key (the
// empty prefix) markers are whole paths, encrypted after their bucket; else
// they are relative to the prefix and encrypted under prefixKey.
Result<std::string> encryptMarker(std::string_view marker, Cipher pathCipher, const Key& prefixKey,
                                  const Key& rootKey);
Result<std::string> decryptMarker(std::string_view marker, Cipher pathCipher, const Key& prefixKey,
                                  const Key& rootKey);

}  // namespace nyrda::streams
