// Certificates made here work in a real TLS handshake (TLS 1.3, ECDSA P-256,
// standard verification off) with the peer check as the verification callback.
#include <memory>

#include <gtest/gtest.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include "pkg/peertls/peertls.h"

namespace nyrda::peertls {
namespace {

using pkcrypto::PrivateKey;

struct Identity {
  PrivateKey caKey, leafKey;
  Certificate ca, leaf;
};

Identity NewIdentity() {
  Identity id;
  id.caKey = pkcrypto::GeneratePrivateKey().value();
  id.leafKey = pkcrypto::GeneratePrivateKey().value();
  id.ca = CreateSelfSignedCertificate(id.caKey, CATemplate().value()).value();
  id.leaf = CreateCertificate(pkcrypto::PublicKeyFromPrivate(id.leafKey).value(), id.caKey,
                              LeafTemplate().value(), id.ca)
                .value();
  return id;
}

// The raw chain the peer sent, leaf first, from the library's store context.
int VerifyCallback(X509_STORE_CTX* store, void* arg) {
  auto* verify = static_cast<VerifyPeerCertificateFunc*>(arg);
  std::vector<Bytes> raw;
  auto add = [&raw](X509* x) {
    unsigned char* out = nullptr;
    int n = i2d_X509(x, &out);
    raw.emplace_back(reinterpret_cast<std::byte*>(out), reinterpret_cast<std::byte*>(out) + n);
    OPENSSL_free(out);
  };
  add(X509_STORE_CTX_get0_cert(store));
  STACK_OF(X509)* rest = X509_STORE_CTX_get0_untrusted(store);
  for (int i = 0; rest && i < sk_X509_num(rest); ++i) {
    X509* x = sk_X509_value(rest, i);
    if (X509_cmp(x, X509_STORE_CTX_get0_cert(store)) != 0) add(x);
  }
  return (*verify)(raw) ? 1 : 0;
}

struct CtxFree {
  void operator()(SSL_CTX* c) const { SSL_CTX_free(c); }
};

std::unique_ptr<SSL_CTX, CtxFree> MakeCtx(const Identity& id, VerifyPeerCertificateFunc* verify,
                                          bool server) {
  std::unique_ptr<SSL_CTX, CtxFree> ctx(
      SSL_CTX_new(server ? TLS_server_method() : TLS_client_method()));
  SSL_CTX_set_min_proto_version(ctx.get(), TLS1_3_VERSION);
  EXPECT_EQ(SSL_CTX_use_certificate(ctx.get(), id.leaf.x509.get()), 1);
  EXPECT_EQ(SSL_CTX_add1_chain_cert(ctx.get(), id.ca.x509.get()), 1);
  EXPECT_EQ(SSL_CTX_use_PrivateKey(ctx.get(), id.leafKey.get()), 1);
  SSL_CTX_set_verify(ctx.get(), SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT, nullptr);
  SSL_CTX_set_cert_verify_callback(ctx.get(), VerifyCallback, verify);
  return ctx;
}

// Runs a handshake over a BIO pair; true when both ends complete.
bool Handshake(SSL_CTX* client, SSL_CTX* server) {
  SSL* c = SSL_new(client);
  SSL* s = SSL_new(server);
  BIO *cb = nullptr, *sb = nullptr;
  BIO_new_bio_pair(&cb, 0, &sb, 0);
  SSL_set_bio(c, cb, cb);
  SSL_set_bio(s, sb, sb);
  SSL_set_connect_state(c);
  SSL_set_accept_state(s);
  bool cdone = false, sdone = false, failed = false;
  for (int i = 0; i < 50 && !(cdone && sdone) && !failed; ++i) {
    for (auto [ssl, done] : {std::pair{c, &cdone}, std::pair{s, &sdone}}) {
      if (*done) continue;
      int r = SSL_do_handshake(ssl);
      if (r == 1) {
        *done = true;
      } else {
        int e = SSL_get_error(ssl, r);
        if (e != SSL_ERROR_WANT_READ && e != SSL_ERROR_WANT_WRITE) failed = true;
      }
    }
  }
  // TLS 1.3 lets the client finish before the server checked its certificate:
  // exchange one byte each way so both checks have run.
  if (cdone && sdone && !failed) {
    char byte = 'x';
    failed = SSL_write(c, &byte, 1) != 1 || SSL_read(s, &byte, 1) != 1;
  }
  SSL_free(c);
  SSL_free(s);
  ERR_clear_error();
  return cdone && sdone && !failed;
}

TEST(TLSHandshake, MutualAuthenticationWithChainChecks) {
  Identity a = NewIdentity(), b = NewIdentity();
  auto verify = VerifyPeerFunc({VerifyPeerCertChains});
  auto client = MakeCtx(a, &verify, false);
  auto server = MakeCtx(b, &verify, true);
  EXPECT_TRUE(Handshake(client.get(), server.get()));
}

TEST(TLSHandshake, WhitelistRefusesUnknownCA) {
  Identity a = NewIdentity(), b = NewIdentity();
  auto accept = VerifyPeerFunc({VerifyPeerCertChains});
  auto onlyA =
      VerifyPeerFunc({VerifyPeerCertChains, VerifyCAWhitelist(std::vector<Certificate>{a.ca})});
  // The client accepts only servers whose CA is a's: b's server is refused.
  auto client = MakeCtx(a, &onlyA, false);
  auto server = MakeCtx(b, &accept, true);
  EXPECT_FALSE(Handshake(client.get(), server.get()));
  // A server that only accepts a's CA lets a's client in.
  auto client2 = MakeCtx(a, &accept, false);
  auto server2 = MakeCtx(b, &onlyA, true);
  EXPECT_TRUE(Handshake(client2.get(), server2.get()));
}

}  // namespace
}  // namespace nyrda::peertls
