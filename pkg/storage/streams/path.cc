/*
 * Turns plain object paths into the names used in the segment store and back again. Encryption
 * covers the whole path and then restores the bucket name, while decryption starts one component
 * down with the bucket's path key. Segment names put a prefix before a path that is already
 * encrypted, and listing markers take the whole-path or the relative form depending on the key
 * they are given.
 */
#include "pkg/storage/streams/path.h"

#include <fmt/format.h>

#include "pkg/encryption/path.h"
#include "pkg/nyrda/object.h"

namespace nyrda::streams {

// If "b/x/y" encrypts to "E1/E2/E3", the result is "b/E2/E3".
Result<std::string> EncryptAfterBucket(std::string_view path, Cipher cipher, const Key& key) {
  const size_t slash = path.find('/');
  if (slash == std::string_view::npos) return std::string(path);
  auto encrypted = NY_TRY(encryption::EncryptPath(path, cipher, key));
  // The encryption of the bucket is put back as the plain name.
  const size_t encSlash = encrypted.find('/');
  if (encSlash == std::string::npos) return std::string(path);
  return std::string(path.substr(0, slash)) + encrypted.substr(encSlash);
}

Result<std::string> DecryptAfterBucket(std::string_view path, Cipher cipher, const Key& key) {
  const size_t slash = path.find('/');
  if (slash == std::string_view::npos) return std::string(path);
  const std::string_view bucket = path.substr(0, slash);
  // Depth 1 derives the key past the bucket, which matches the rest of the path without its first
  // component.
  auto bucketKey = NY_TRY(encryption::DerivePathKey(path, key, 1));
  auto rest = NY_TRY(encryption::DecryptPath(path.substr(slash + 1), cipher, bucketKey));
  return std::string(bucket) + "/" + rest;
}

std::string getSegmentPath(std::string_view path, int64_t segment) {
  return fmt::format("s{}/{}", segment, path);
}

// The name holds no index, so the last segment can be found before the segment count is known.
std::string lastSegmentPath(std::string_view path) { return fmt::format("l/{}", path); }

Result<std::string> encryptMarker(std::string_view marker, Cipher pathCipher, const Key& prefixKey,
                                  const Key& rootKey) {
  // Under the prefix "b" a marker is "x/y" rather than "b/x/y"; it has no bucket to keep plain, so
  // all of it is encrypted.
  if (prefixKey == rootKey) return EncryptAfterBucket(marker, pathCipher, rootKey);
  return encryption::EncryptPath(marker, pathCipher, prefixKey);
}

Result<std::string> decryptMarker(std::string_view marker, Cipher pathCipher, const Key& prefixKey,
                                  const Key& rootKey) {
  if (prefixKey == rootKey) return DecryptAfterBucket(marker, pathCipher, rootKey);
  return encryption::DecryptPath(marker, pathCipher, prefixKey);
}

}  // namespace nyrda::streams
