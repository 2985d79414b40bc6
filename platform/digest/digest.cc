/*
 * Wraps an OpenSSL digest context as a movable running hash, with one-shot helpers built on it.
 * Each Digest owns its context; Update feeds it, Sum finishes and restarts it, and SumSoFar
 * finishes a copy instead.
 */
#include "platform/digest/digest.h"

#include <utility>

#include <openssl/evp.h>

#include "platform/encoding/encoding.h"

namespace nyrda::digest {

Digest::Digest(const EVP_MD* md) : md_(md), ctx_(EVP_MD_CTX_new()) {
  EVP_DigestInit_ex(ctx_, md_, nullptr);
}

Digest::~Digest() {
  if (ctx_) EVP_MD_CTX_free(ctx_);
}

// The source is left with a null context, which its destructor skips; it must be assigned a new
// value before further hashing.
Digest::Digest(Digest&& other) noexcept
    : md_(other.md_), ctx_(std::exchange(other.ctx_, nullptr)) {}

Digest& Digest::operator=(Digest&& other) noexcept {
  // Without this check a self-move would free the context it is about to keep.
  if (this != &other) {
    if (ctx_) EVP_MD_CTX_free(ctx_);
    md_ = other.md_;
    ctx_ = std::exchange(other.ctx_, nullptr);
  }
  return *this;
}

void Digest::Update(std::span<const std::byte> data) {
  EVP_DigestUpdate(ctx_, data.data(), data.size());
}

void Digest::Update(std::string_view data) { EVP_DigestUpdate(ctx_, data.data(), data.size()); }

std::string Digest::Sum() {
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  EVP_DigestFinal_ex(ctx_, out, &n);
  // A finished context takes no more data until initialised again; this lets the next Update begin
  // a new message.
  EVP_DigestInit_ex(ctx_, md_, nullptr);
  // The length is passed because raw digest bytes may include zeros.
  return std::string(reinterpret_cast<const char*>(out), n);
}

std::string Digest::SumSoFar() const {
  // A copy of the running state is finished; the original goes on.
  EVP_MD_CTX* copy = EVP_MD_CTX_new();
  EVP_MD_CTX_copy_ex(copy, ctx_);
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  EVP_DigestFinal_ex(copy, out, &n);
  EVP_MD_CTX_free(copy);
  return std::string(reinterpret_cast<const char*>(out), n);
}

// Resets the running state, as Sum does.
std::string Digest::HexSum() { return encoding::HexEncode(Sum()); }

std::string Sum(const EVP_MD* md, std::string_view data) {
  Digest d(md);
  d.Update(data);
  return d.Sum();
}

std::string HexMD5(std::string_view data) { return encoding::HexEncode(Sum(EVP_md5(), data)); }

std::string HexSHA256(std::string_view data) {
  return encoding::HexEncode(Sum(EVP_sha256(), data));
}

}  // namespace nyrda::digest
