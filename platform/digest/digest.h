// A running OpenSSL message digest (MD5, SHA-1, SHA-256, ...), owned.
//
// A Digest owns its EVP_MD_CTX and frees it once; it can be moved but not
// copied. Sum ends the digest of what was written and starts afresh; SumSoFar
// gives the same digest and leaves the state as it was.
//
// Thread safety: a Digest belongs to one thread at a time; the one-shot
// functions may be called from any thread.
#pragma once

#include <cstddef>
#include <span>
#include <string>
#include <string_view>

typedef struct evp_md_st EVP_MD;
typedef struct evp_md_ctx_st EVP_MD_CTX;

namespace nyrda::digest {

class Digest {
 public:
  // A digest of the algorithm (EVP_md5(), EVP_sha256(), ...).
  explicit Digest(const EVP_MD* md);
  ~Digest();
  Digest(Digest&& other) noexcept;
  Digest& operator=(Digest&& other) noexcept;
  Digest(const Digest&) = delete;
  Digest& operator=(const Digest&) = delete;

  void Update(std::span<const std::byte> data);
  void Update(std::string_view data);
  // The raw digest of everything written since the start (or the last Sum);
  // the digest then starts again from nothing.
  std::string Sum();
  // The raw digest of everything written so far; more may be written after
  // it, and a later sum covers that too.
  std::string SumSoFar() const;
  // Sum as lower-case hex.
  std::string HexSum();

 private:
  const EVP_MD* md_;
  EVP_MD_CTX* ctx_;
};

// The raw digest of data in one call.
std::string Sum(const EVP_MD* md, std::string_view data);
// Digests of data in one call, as lower-case hex.
std::string HexMD5(std::string_view data);
std::string HexSHA256(std::string_view data);

}  // namespace nyrda::digest
