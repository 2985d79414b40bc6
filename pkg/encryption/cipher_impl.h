// Low-level cipher calls shared by the one-shot functions and the block
// transformers. Not part of the module's contract.
#pragma once

#include <array>
#include <atomic>
#include <memory>
#include <vector>

#include "pkg/encryption/types.h"
#include "platform/errs/errs.h"
#include "platform/sync/mutex.h"

typedef struct evp_cipher_ctx_st EVP_CIPHER_CTX;

namespace nyrda::encryption::detail {

inline constexpr size_t kTagSize = 16;

// AES-256-GCM under one key in one direction. Keyed contexts are kept for
// reuse; each call takes one for itself, so calls from several threads at
// once are safe and only the nonce is set per call.
class GCMKey {
 public:
  // Builds the cipher; a failure of the library is wrapped in class Error.
  static Result<std::unique_ptr<GCMKey>> New(const Key& key, bool encrypt);
  ~GCMKey();
  GCMKey(const GCMKey&) = delete;
  GCMKey& operator=(const GCMKey&) = delete;

  // Seals n bytes of in into out (n + 16 bytes: ciphertext, then tag).
  Status Seal(unsigned char* out, const unsigned char* in, size_t n,
              const unsigned char* nonce12) const;
  // Opens n >= 16 bytes of in into out (n - 16 bytes). A failed
  // authentication gives ErrDecryptFailed wrapping the cipher's error.
  Status Open(unsigned char* out, const unsigned char* in, size_t n,
              const unsigned char* nonce12) const;

 private:
  GCMKey(const Key& key, bool encrypt);
  Result<EVP_CIPHER_CTX*> Acquire() const;
  void Release(EVP_CIPHER_CTX* ctx) const;

  std::array<unsigned char, 32> key_;
  bool encrypt_;
  // One context kept aside for the common case of one caller at a time,
  // the others in a list under mu_.
  mutable std::atomic<EVP_CIPHER_CTX*> spare_{nullptr};
  mutable sync::Mutex mu_;
  mutable std::vector<EVP_CIPHER_CTX*> free_ NY_GUARDED_BY(mu_);
};

// NaCl secretbox; out holds n + 16 bytes (seal) or n - 16 bytes (open).
void SecretboxSeal(unsigned char* out, const unsigned char* in, size_t n,
                   const unsigned char* nonce24, const unsigned char* key32);
// False when the box does not authenticate (or is shorter than its tag).
bool SecretboxOpen(unsigned char* out, const unsigned char* in, size_t n,
                   const unsigned char* nonce24, const unsigned char* key32);

// The error of a failed AES-GCM authentication.
const errs::Error& ErrAuthentication();

}  // namespace nyrda::encryption::detail
