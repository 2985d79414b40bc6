/*
 * Encrypts and decrypts slash-separated paths one component at a time while walking a chain of
 * derived keys. Each direction splits the text, handles a component under the current key, then
 * derives the following key from that component's plain text. Decryption therefore has to run left
 * to right, since a component's key is known only after its parent has been decrypted. The key
 * functions at the end walk the same chain without encrypting, and a failing step ends the walk
 * with no partial result.
 */
#include "pkg/encryption/path.h"

#include <cstring>
#include <vector>

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include "platform/encoding/encoding.h"

namespace nyrda::encryption {
namespace {

// The path cut at every "/", empty components kept.
std::vector<std::string_view> Split(std::string_view path) {
  // An empty path becomes one empty component, and "a//b/" becomes "a", "", "b", "". The views
  // point into path and must not outlive its text.
  std::vector<std::string_view> out;
  size_t start = 0;
  for (;;) {
    size_t slash = path.find('/', start);
    if (slash == std::string_view::npos) {
      out.push_back(path.substr(start));
      return out;
    }
    out.push_back(path.substr(start, slash - start));
    start = slash + 1;
  }
}

std::string Join(const std::vector<std::string>& parts) {
  std::string out;
  for (size_t i = 0; i < parts.size(); i++) {
    if (i > 0) out.push_back('/');
    out += parts[i];
  }
  return out;
}

Result<Key> NextKey(const Key& key, std::string_view component) {
  // The prefix keeps a component named "content" ("path:content") apart from the bare "content"
  // message of DeriveContentKey.
  std::string msg = "path:";
  msg.append(component);
  return DeriveKey(key, msg);
}

size_t NoncePrefixSize(Cipher cipher) {
  return cipher == Cipher::AESGCM ? AESGCMNonceSize : NonceSize;
}

// The nonce of a component: the first 24 bytes of HMAC-SHA512(next, "nonce").
Result<Nonce> ComponentNonce(const Key& next) {
  unsigned char mac[EVP_MAX_MD_SIZE];
  unsigned int macLen = 0;
  static constexpr char kNonce[] = "nonce";
  if (HMAC(EVP_sha512(), detail::KeyData(next), static_cast<int>(KeySize),
           reinterpret_cast<const unsigned char*>(kNonce), sizeof kNonce - 1, mac,
           &macLen) == nullptr ||
      macLen < NonceSize) {
    return std::unexpected(Error.Wrap(errs::Error("hmac-sha512 failed")));
  }
  Nonce nonce{};
  std::memcpy(detail::NonceData(nonce), mac, NonceSize);
  OPENSSL_cleanse(mac, sizeof mac);
  return nonce;
}

Result<std::string> encryptPathComponent(std::string_view comp, Cipher cipher, const Key& key) {
  auto next = NY_TRY(NextKey(key, comp));
  auto nonce = NY_TRY(ComponentNonce(next));
  auto out = Encrypt(io::AsBytes(comp), cipher, key, nonce);
  if (!out) return std::unexpected(Error.Wrap(out.error()));
  const size_t prefix = NoncePrefixSize(cipher);
  io::Bytes data;
  data.reserve(prefix + out->size());
  const auto* n = reinterpret_cast<const std::byte*>(detail::NonceData(nonce));
  data.insert(data.end(), n, n + prefix);
  data.insert(data.end(), out->begin(), out->end());
  return encoding::Base64URLEncode(data);
}

Result<std::string> decryptPathComponent(std::string_view comp, Cipher cipher, const Key& key) {
  // An empty component would fail the length check below. Split turns an empty path into one such
  // component, so this also makes "" decrypt to "".
  if (comp.empty()) return std::string();
  auto data = encoding::Base64URLDecode(comp);
  if (!data) return std::unexpected(Error.Wrap(data.error()));
  const size_t prefix = NoncePrefixSize(cipher);
  // Exactly prefix bytes are let through, the form of an encrypted empty component; fewer would
  // make the copy and the subspan run past the data.
  if (data->size() < prefix) {
    return std::unexpected(
        Error.Newf("encrypted path component too short: {} bytes", data->size()));
  }
  Nonce nonce{};
  std::memcpy(detail::NonceData(nonce), data->data(), prefix);
  auto plain = Decrypt(io::ConstByteSpan(*data).subspan(prefix), cipher, key, nonce);
  if (!plain) return std::unexpected(Error.Wrap(plain.error()));
  return io::ToString(*plain);
}

}  // namespace

Result<std::string> EncryptPath(std::string_view path, Cipher cipher, const Key& key) {
  // Split would give an empty path one empty component, which would come out as a bare nonce, so
  // it returns before that.
  if (path.empty() || cipher == Cipher::Unencrypted) return std::string(path);
  std::vector<std::string> out;
  Key current = key;
  for (std::string_view comp : Split(path)) {
    out.push_back(NY_TRY(encryptPathComponent(comp, cipher, current)));
    current = NY_TRY(NextKey(current, comp));
  }
  return Join(out);
}

Result<std::string> DecryptPath(std::string_view path, Cipher cipher, const Key& key) {
  if (cipher == Cipher::Unencrypted) return std::string(path);
  std::vector<std::string> out;
  Key current = key;
  for (std::string_view comp : Split(path)) {
    out.push_back(NY_TRY(decryptPathComponent(comp, cipher, current)));
    // The chain continues from the plain text just recovered, not from comp, which is still
    // encrypted.
    current = NY_TRY(NextKey(current, out.back()));
  }
  return Join(out);
}

Result<Key> DerivePathKey(std::string_view path, const Key& key, int depth) {
  if (depth < 0) return std::unexpected(Error.New("negative depth"));
  if (path.empty()) return key;
  auto comps = Split(path);
  // The cast relies on the negative check above: -1 would become a huge count and be reported as
  // too deep. "a/b" allows depths 0 to 2.
  if (comps.size() < static_cast<size_t>(depth)) {
    return std::unexpected(Error.New("depth greater than path length"));
  }
  Key current = key;
  for (int i = 0; i < depth; i++) current = NY_TRY(NextKey(current, comps[i]));
  return current;
}

Result<Key> DeriveContentKey(std::string_view path, const Key& key) {
  // For an empty path Split counts 1, but DerivePathKey returns the root key before it looks at
  // the depth.
  auto pathKey = NY_TRY(DerivePathKey(path, key, static_cast<int>(Split(path).size())));
  return DeriveKey(pathKey, "content");
}

}  // namespace nyrda::encryption
