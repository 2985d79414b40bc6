/*
 * Reads and writes the small files that let a network come back with the same identities and API
 * key. Both LoadOrCreate functions work alike: a file that exists is read, and a missing one is
 * made from a fresh value and saved before that value is returned. Saving goes through
 * WritePrivateFile, which replaces a file as a whole. A file that exists but cannot be parsed is
 * an error and is left as it is, so a damaged identity is not silently exchanged for a new one.
 */
#include "testing/testnet/network_files.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>

#include <openssl/crypto.h>
#include <openssl/rand.h>

#include "platform/encoding/encoding.h"
#include "testing/testnet/network.h"

namespace nyrda::testnet {
namespace {

namespace fs = std::filesystem;

// An empty file gives an empty string, not an error; the callers decide what that means.
Result<std::string> ReadWhole(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::unexpected(ErrNetwork.Newf("open {}: {}", path, std::strerror(errno)));
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

}  // namespace

Status WritePrivateFile(const std::string& path, const std::string& data) {
  // The temporary file lies next to the target because rename works only within one file system.
  std::string tmpl = path + ".XXXXXX";
  int fd = ::mkstemp(tmpl.data());  // mode 0600
  if (fd < 0) return std::unexpected(ErrNetwork.Newf("create {}: {}", path, std::strerror(errno)));
  size_t done = 0;
  // write may take only part of the data: of 100 bytes it may accept 60, and the next round then
  // sends the remaining 40. An interrupted call is simply repeated.
  while (done < data.size()) {
    ssize_t n = ::write(fd, data.data() + done, data.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      // Kept before the cleanup, because close and unlink may overwrite errno.
      int e = errno;
      ::close(fd);
      ::unlink(tmpl.c_str());
      return std::unexpected(ErrNetwork.Newf("write {}: {}", path, std::strerror(e)));
    }
    done += size_t(n);
  }
  if (::fsync(fd) != 0 || ::close(fd) != 0) {
    ::unlink(tmpl.c_str());
    return std::unexpected(ErrNetwork.Newf("write {}: {}", path, std::strerror(errno)));
  }
  // Only a completely written file gets the final name, so a reader sees either the old contents
  // or the new ones.
  if (::rename(tmpl.c_str(), path.c_str()) != 0) {
    int e = errno;
    ::unlink(tmpl.c_str());
    return std::unexpected(ErrNetwork.Newf("rename {}: {}", path, std::strerror(e)));
  }
  return Ok();
}

// The key is encoded before anything is written, so a failure there leaves an existing file
// untouched. The order of the chain matters: LoadIdentity hands the lines on in the order it finds
// them.
Status SaveIdentity(const std::string& path, const identity::FullIdentity& ident) {
  auto key = ident.Key.MarshalPKCS8();
  if (!key) return std::unexpected(ErrNetwork.Wrap(key.error()));
  std::string text = "key " + encoding::HexEncode(*key) + "\n";
  OPENSSL_cleanse(key->data(), key->size());
  for (const auto& der : ident.RawChain()) text += encoding::HexEncode(der) + "\n";
  auto ok = WritePrivateFile(path, text);
  OPENSSL_cleanse(text.data(), text.size());
  return ok;
}

Result<identity::FullIdentity> LoadIdentity(const std::string& path) {
  auto text = NY_TRY(ReadWhole(path));
  std::istringstream lines(text);
  OPENSSL_cleanse(text.data(), text.size());
  std::string line;
  identity::FullIdentity ident;
  std::vector<pkcrypto::Bytes> chain;
  bool haveKey = false;
  while (std::getline(lines, line)) {
    if (line.empty()) continue;
    // No certificate line can be mistaken for the key, as "k" is not a hexadecimal digit. The four
    // characters cut off are "key" and the space.
    if (line.rfind("key ", 0) == 0) {
      auto der = encoding::HexDecode(std::string_view(line).substr(4));
      OPENSSL_cleanse(line.data(), line.size());
      if (!der) return std::unexpected(ErrNetwork.Newf("{}: damaged key", path));
      auto key = pkcrypto::PrivateKey::ParseDER(*der);
      OPENSSL_cleanse(der->data(), der->size());
      if (!key) return std::unexpected(ErrNetwork.Newf("{}: damaged key", path));
      ident.Key = *key;
      haveKey = true;
      continue;
    }
    auto der = encoding::HexDecode(line);
    if (!der) return std::unexpected(ErrNetwork.Newf("{}: damaged certificate", path));
    chain.push_back(std::move(*der));
  }
  // A leaf and its CA are the least an identity needs; certificates beyond these two are optional.
  if (!haveKey || chain.size() < 2)
    return std::unexpected(ErrNetwork.Newf("{}: incomplete identity", path));
  auto certs = pkcrypto::CertsFromDER(chain);
  if (!certs) return std::unexpected(ErrNetwork.Newf("{}: {}", path, certs.error().Text()));
  // The node ID is not stored in the file but comes from the certificates, so it cannot disagree
  // with them.
  auto peer = identity::PeerIdentityFromChain(*certs);
  if (!peer) return std::unexpected(ErrNetwork.Newf("{}: {}", path, peer.error().Text()));
  ident.Leaf = peer->Leaf;
  ident.CA = peer->CA;
  ident.RestChain = peer->RestChain;
  ident.ID = peer->ID;
  if (!ident.Leaf.public_key)
    return std::unexpected(ErrNetwork.Newf("{}: leaf without a key", path));
  return ident;
}

Result<identity::FullIdentity> LoadOrCreateIdentity(const std::string& path) {
  std::error_code ec;
  if (fs::exists(path, ec)) return LoadIdentity(path);
  auto ident = NewTestIdentity();
  if (!ident) return std::unexpected(ErrNetwork.Wrap(ident.error()));
  NY_RETURN_IF_ERROR(SaveIdentity(path, *ident));
  return ident;
}

std::string NewAPIKey() {
  unsigned char b[16];
  RAND_bytes(b, sizeof b);
  return encoding::Base58Encode({reinterpret_cast<const std::byte*>(b), sizeof b});
}

Result<std::string> LoadOrCreateAPIKey(const std::string& path) {
  std::error_code ec;
  if (fs::exists(path, ec)) {
    // Line ends are stripped, so "abc\r\n" gives "abc", the same key that was returned when the
    // file was made. A file with nothing but line ends counts as empty.
    auto text = NY_TRY(ReadWhole(path));
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
    if (text.empty()) return std::unexpected(ErrNetwork.Newf("{}: empty API key", path));
    return text;
  }
  std::string key = NewAPIKey();
  NY_RETURN_IF_ERROR(WritePrivateFile(path, key + "\n"));
  return key;
}

}  // namespace nyrda::testnet
