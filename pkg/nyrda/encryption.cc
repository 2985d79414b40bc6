/*
 * Wipes memory through OpenSSL and maps between the two cipher numberings, sending numbers a
 * switch does not list to that side's catch-all value.
 */
#include "pkg/nyrda/encryption.h"

#include <openssl/crypto.h>

namespace nyrda {

void SecureWipe(void* p, size_t n) { OPENSSL_cleanse(p, n); }

CipherSuite ToCipherSuite(Cipher c) {
  switch (c) {
    case Unencrypted:
      return EncNull;
    case AESGCM:
      return EncAESGCM;
    case SecretBox:
      return EncSecretBox;
    default:
      return EncUnspecified;
  }
}

Cipher ToCipher(CipherSuite s) {
  switch (s) {
    case EncNull:
      return Unencrypted;
    case EncAESGCM:
      return AESGCM;
    case EncSecretBox:
      return SecretBox;
    // EncUnspecified ends here too.
    default:
      return Invalid;
  }
}

}  // namespace nyrda
