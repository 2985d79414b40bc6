/*
 * Runs AES-256-GCM through OpenSSL and the secretbox through libsodium, on raw pointers whose
 * sizes the caller guarantees. A GCMKey keeps contexts that already hold the key: Seal and Open
 * take one with Acquire, set the nonce, run the cipher and hand it back with Release. A context
 * whose setup or update fails is freed instead of going back. The secretbox functions need only
 * libsodium's one-time initialisation.
 */
#include "pkg/encryption/cipher_impl.h"

#include <sodium.h>

#include <climits>
#include <cstring>

#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>

#include "pkg/encryption/encryption.h"

namespace nyrda::encryption::detail {
namespace {

// The AES-256-GCM implementation, fetched once for the process.
const EVP_CIPHER* GCMCipher() {
  // A failed fetch is remembered as null as well, so Acquire must test the result.
  static const EVP_CIPHER* c = EVP_CIPHER_fetch(nullptr, "AES-256-GCM", nullptr);
  return c;
}

errs::Error LibraryError(const char* what) {
  // This takes the oldest entry of the thread's error queue. Clearing the rest keeps them from
  // being blamed for a later failure.
  unsigned long code = ERR_get_error();
  char buf[256] = {0};
  if (code != 0) ERR_error_string_n(code, buf, sizeof buf);
  ERR_clear_error();
  return Error.New(code != 0 ? fmt::format("{}: {}", what, buf) : std::string(what));
}

void SodiumInit() {
  static const int once = sodium_init();
  (void)once;
}

}  // namespace

const errs::Error& ErrAuthentication() {
  // Never freed, so the reference stays valid even while other statics are destroyed.
  static const errs::Error* e = new errs::Error("message authentication failed");
  return *e;
}

GCMKey::GCMKey(const Key& key, bool encrypt) : encrypt_(encrypt) {
  std::memcpy(key_.data(), KeyData(key), key_.size());
}

GCMKey::~GCMKey() {
  // No Seal or Open may still be running here: a context in use is in neither place and would be
  // handed back to a dead object.
  EVP_CIPHER_CTX_free(spare_.load());
  for (EVP_CIPHER_CTX* ctx : free_) EVP_CIPHER_CTX_free(ctx);
  OPENSSL_cleanse(key_.data(), key_.size());
}

Result<std::unique_ptr<GCMKey>> GCMKey::New(const Key& key, bool encrypt) {
  std::unique_ptr<GCMKey> k(new GCMKey(key, encrypt));
  // Build one keyed context now, so that a failing library shows at once.
  auto ctx = k->Acquire();
  if (!ctx) return std::unexpected(ctx.error());
  k->Release(*ctx);
  return k;
}

Result<EVP_CIPHER_CTX*> GCMKey::Acquire() const {
  // Swapping in null means two callers can't both get the spare. The acquire order pairs with the
  // release in Release, so the last user's writes to the context are visible here.
  if (EVP_CIPHER_CTX* ctx = spare_.exchange(nullptr, std::memory_order_acquire)) return ctx;
  {
    sync::MutexLock g(mu_);
    if (!free_.empty()) {
      EVP_CIPHER_CTX* ctx = free_.back();
      free_.pop_back();
      return ctx;
    }
  }
  // Reached with the mutex already dropped, so building a context doesn't hold up others. The pool
  // grows to the highest number of calls that ran at once.
  const EVP_CIPHER* cipher = GCMCipher();
  if (cipher == nullptr) return std::unexpected(LibraryError("aes-256-gcm unavailable"));
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  if (ctx == nullptr) return std::unexpected(LibraryError("cipher context"));
  // Cipher, key and direction are fixed here; the nonce stays null until each call sets its own.
  if (EVP_CipherInit_ex2(ctx, cipher, key_.data(), nullptr, encrypt_ ? 1 : 0, nullptr) != 1) {
    EVP_CIPHER_CTX_free(ctx);
    return std::unexpected(LibraryError("aes-256-gcm key"));
  }
  return ctx;
}

void GCMKey::Release(EVP_CIPHER_CTX* ctx) const {
  EVP_CIPHER_CTX* none = nullptr;
  // The slot is filled only when empty. A plain store could overwrite, and so leak, a context that
  // another thread has just put there.
  if (spare_.compare_exchange_strong(none, ctx, std::memory_order_release)) return;
  sync::MutexLock g(mu_);
  free_.push_back(ctx);
}

Status GCMKey::Seal(unsigned char* out, const unsigned char* in, size_t n,
                    const unsigned char* nonce12) const {
  // The EVP update call takes its length as an int, so a larger n would be cut by the cast below.
  if (n > static_cast<size_t>(INT_MAX)) return std::unexpected(Error.New("data too large"));
  auto acquired = Acquire();
  if (!acquired) return std::unexpected(acquired.error());
  EVP_CIPHER_CTX* ctx = *acquired;
  int len = 0;
  // Null for cipher and key keeps those already in the context.
  bool ok = EVP_EncryptInit_ex2(ctx, nullptr, nullptr, nonce12, nullptr) == 1;
  if (ok && n > 0) ok = EVP_EncryptUpdate(ctx, out, &len, in, static_cast<int>(n)) == 1;
  int fin = 0;
  if (ok) ok = EVP_EncryptFinal_ex(ctx, out + len, &fin) == 1;
  // GCM ciphertext is as long as the plaintext, so the tag goes right after it: 11 bytes in give
  // 27 out.
  if (ok) ok = EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_GET_TAG, kTagSize, out + n) == 1;
  if (!ok) {
    // A context in an unknown state is not reused.
    EVP_CIPHER_CTX_free(ctx);
    return std::unexpected(LibraryError("aes-256-gcm seal"));
  }
  Release(ctx);
  return Ok();
}

Status GCMKey::Open(unsigned char* out, const unsigned char* in, size_t n,
                    const unsigned char* nonce12) const {
  // This check also keeps n - kTagSize from wrapping around.
  if (n < kTagSize) return std::unexpected(ErrDecryptFailed.Wrap(ErrAuthentication()));
  if (n > static_cast<size_t>(INT_MAX)) return std::unexpected(Error.New("data too large"));
  auto acquired = Acquire();
  if (!acquired) return std::unexpected(acquired.error());
  EVP_CIPHER_CTX* ctx = *acquired;
  const size_t body = n - kTagSize;
  int len = 0;
  bool ok = EVP_DecryptInit_ex2(ctx, nullptr, nullptr, nonce12, nullptr) == 1;
  if (ok && body > 0) ok = EVP_DecryptUpdate(ctx, out, &len, in, static_cast<int>(body)) == 1;
  if (ok) {
    // The expected tag must be in place before the final call, which does the comparison.
    ok = EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_SET_TAG, kTagSize,
                             const_cast<unsigned char*>(in + body)) == 1;
  }
  if (!ok) {
    EVP_CIPHER_CTX_free(ctx);
    return std::unexpected(LibraryError("aes-256-gcm open"));
  }
  int fin = 0;
  // The plaintext is already in out at this point; this call only gives the verdict. A mismatch
  // doesn't spoil the context, so it goes back to the pool either way.
  const bool authentic = EVP_DecryptFinal_ex(ctx, out + len, &fin) == 1;
  Release(ctx);
  if (!authentic) {
    ERR_clear_error();
    // Nothing of a forged box is handed out.
    if (body > 0) OPENSSL_cleanse(out, body);
    return std::unexpected(ErrDecryptFailed.Wrap(ErrAuthentication()));
  }
  return Ok();
}

void SecretboxSeal(unsigned char* out, const unsigned char* in, size_t n,
                   const unsigned char* nonce24, const unsigned char* key32) {
  SodiumInit();
  crypto_secretbox_easy(out, in, n, nonce24, key32);
}

bool SecretboxOpen(unsigned char* out, const unsigned char* in, size_t n,
                   const unsigned char* nonce24, const unsigned char* key32) {
  SodiumInit();
  if (n < crypto_secretbox_MACBYTES) return false;
  return crypto_secretbox_open_easy(out, in, n, nonce24, key32) == 0;
}

}  // namespace nyrda::encryption::detail
