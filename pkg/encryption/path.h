// Deterministic encryption of object paths, component by component, and the
// chain of derived keys that goes with it.
//
// Key 0 is the key handed in; key i+1 = DeriveKey(key i, "path:" + plain
// component i). Component i is encrypted under key i with the nonce made of
// the first bytes of HMAC-SHA512(key i+1, "nonce"), and written as the
// unpadded URL-safe base64 of the nonce prefix (12 bytes for AES-GCM, else
// 24) followed by the cipher output. The same path under the same key always
// gives the same text, and a prefix of a path encrypts to a prefix of its
// encryption.
//
// Thread safety: pure functions; callable from any thread.
#pragma once

#include <string>
#include <string_view>

#include "pkg/encryption/encryption.h"

namespace nyrda::encryption {

// An empty path or cipher 0 gives the path unchanged.
Result<std::string> EncryptPath(std::string_view path, Cipher cipher, const Key& key);
// Cipher 0 gives the path unchanged.
Result<std::string> DecryptPath(std::string_view path, Cipher cipher, const Key& key);
// The key of level depth ("negative depth", "depth greater than path length").
// An empty path gives the key handed in for any depth >= 0.
Result<Key> DerivePathKey(std::string_view path, const Key& key, int depth);
// DeriveKey(DerivePathKey(path, key, number of components), "content").
Result<Key> DeriveContentKey(std::string_view path, const Key& key);

}  // namespace nyrda::encryption
