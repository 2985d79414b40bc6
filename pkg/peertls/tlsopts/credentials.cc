#include "pkg/peertls/tlsopts/credentials.h"

#include <grpc/grpc_security_constants.h>
#include <grpcpp/security/credentials.h>
#include <grpcpp/security/server_credentials.h>
#include <grpcpp/security/tls_certificate_provider.h>
#include <grpcpp/security/tls_certificate_verifier.h>
#include <grpcpp/security/tls_credentials_options.h>
#include <openssl/crypto.h>

#include "platform/encoding/encoding.h"

namespace nyrda::tlsopts {
namespace {

std::string PEMBlock(std::string_view type, const peertls::Bytes& der) {
  std::string b64 = encoding::Base64StdEncode(der);
  std::string out = fmt::format("-----BEGIN {}-----\n", type);
  for (size_t i = 0; i < b64.size(); i += 64) {
    out.append(b64, i, 64);
    out += '\n';
  }
  out += fmt::format("-----END {}-----\n", type);
  return out;
}

// Runs the peer checks of one side on the chain a peer presented.
class PeerVerifier : public grpc::experimental::ExternalCertificateVerifier {
 public:
  PeerVerifier(peertls::VerifyPeerCertificateFunc verify, bool server,
               std::shared_ptr<VerificationRecord> record)
      : verify_(std::move(verify)), server_(server), record_(std::move(record)) {}

  bool Verify(grpc::experimental::TlsCustomVerificationCheckRequest* request,
              std::function<void(grpc::Status)>, grpc::Status* sync_status) override {
    if (record_) record_->Reach();
    auto fail = [&](const nyrda::Error& err) {
      if (record_) record_->Fail(err);
      *sync_status = grpc::Status(grpc::StatusCode::UNAUTHENTICATED, err.Text());
      return true;
    };
    auto chain = PEMToDERs(std::string_view(request->peer_cert_full_chain().data(),
                                            request->peer_cert_full_chain().size()));
    if (!chain) return fail(chain.error());
    // On the accepting side the presented chain lacks the leaf.
    auto leaf =
        PEMToDERs(std::string_view(request->peer_cert().data(), request->peer_cert().size()));
    if (!leaf) return fail(leaf.error());
    if (leaf->size() == 1 && (chain->empty() || (*chain)[0] != (*leaf)[0])) {
      chain->insert(chain->begin(), (*leaf)[0]);
    }
    if (!verify_) {
      *sync_status = grpc::Status::OK;
      return true;
    }
    auto st = verify_(*chain);
    if (!st) return fail(st.error().Err());
    *sync_status = grpc::Status::OK;
    return true;
  }

  void Cancel(grpc::experimental::TlsCustomVerificationCheckRequest*) override {}

 private:
  peertls::VerifyPeerCertificateFunc verify_;
  bool server_;
  std::shared_ptr<VerificationRecord> record_;
};

std::shared_ptr<grpc::experimental::CertificateProviderInterface> Provider(const tlsConfig& cfg) {
  if (cfg.Provider) return cfg.Provider;
  return NewCertificateProvider(cfg.Certificate);
}

}  // namespace

std::shared_ptr<grpc::experimental::CertificateProviderInterface> NewCertificateProvider(
    const peertls::TLSCertificate& cert) {
  std::string chain = CertsToPEM(cert.Certificate);
  auto key = KeyToPEM(cert.PrivateKey);
  std::string keyPem = key ? std::move(*key) : std::string();
  auto provider = std::make_shared<grpc::experimental::StaticDataCertificateProvider>(
      std::vector<grpc::experimental::IdentityKeyCertPair>{{keyPem, chain}});
  OPENSSL_cleanse(keyPem.data(), keyPem.size());
  return provider;
}

std::string CertsToPEM(const std::vector<peertls::Bytes>& ders) {
  std::string out;
  for (const auto& d : ders) out += PEMBlock("CERTIFICATE", d);
  return out;
}

Result<std::string> KeyToPEM(const pkcrypto::PrivateKey& key) {
  auto der = NY_TRY(key.MarshalPKCS8());
  std::string pem = PEMBlock("PRIVATE KEY", der);
  OPENSSL_cleanse(der.data(), der.size());
  return pem;
}

Result<std::vector<peertls::Bytes>> PEMToDERs(std::string_view pem) {
  auto certs = NY_TRY(pkcrypto::CertsFromPEM(io::AsBytes(pem)));
  std::vector<peertls::Bytes> out;
  out.reserve(certs.size());
  for (auto& c : certs) out.push_back(std::move(c.raw));
  return out;
}

std::shared_ptr<grpc::ChannelCredentials> NewChannelCredentials(
    const tlsConfig& cfg, std::shared_ptr<VerificationRecord> record) {
  grpc::experimental::TlsChannelCredentialsOptions opts;
  opts.set_certificate_provider(Provider(cfg));
  opts.watch_identity_key_cert_pairs();
  opts.set_verify_server_certs(false);
  opts.set_check_call_host(false);
  opts.set_certificate_verifier(
      grpc::experimental::ExternalCertificateVerifier::Create<PeerVerifier>(
          cfg.VerifyPeerCertificate, false, std::move(record)));
  return grpc::experimental::TlsCredentials(opts);
}

std::shared_ptr<grpc::ServerCredentials> NewServerCredentials(
    const tlsConfig& cfg, std::shared_ptr<VerificationRecord> record) {
  grpc::experimental::TlsServerCredentialsOptions opts(Provider(cfg));
  opts.watch_identity_key_cert_pairs();
  opts.set_cert_request_type(cfg.RequireClientCert
                                 ? GRPC_SSL_REQUEST_AND_REQUIRE_CLIENT_CERTIFICATE_BUT_DONT_VERIFY
                                 : GRPC_SSL_REQUEST_CLIENT_CERTIFICATE_BUT_DONT_VERIFY);
  opts.set_check_call_host(false);
  opts.set_certificate_verifier(
      grpc::experimental::ExternalCertificateVerifier::Create<PeerVerifier>(
          cfg.VerifyPeerCertificate, true, std::move(record)));
  return grpc::experimental::TlsServerCredentials(opts);
}

}  // namespace nyrda::tlsopts
