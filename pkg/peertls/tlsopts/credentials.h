// gRPC TLS credentials over a tlsConfig: this side's chain from a certificate
// provider, the library's own certificate checks off, and a verifier that
// runs the configuration's peer checks on the chain the peer presented.
// (Internal to tlsopts.)
#pragma once

#include <memory>

#include "pkg/peertls/tlsopts/options.h"

namespace nyrda::tlsopts {

// This side's chain and key for the RPC framework; one serves any number of
// credentials.
std::shared_ptr<grpc::experimental::CertificateProviderInterface> NewCertificateProvider(
    const peertls::TLSCertificate& cert);

std::shared_ptr<grpc::ChannelCredentials> NewChannelCredentials(
    const tlsConfig& cfg, std::shared_ptr<VerificationRecord> record);
std::shared_ptr<grpc::ServerCredentials> NewServerCredentials(
    const tlsConfig& cfg, std::shared_ptr<VerificationRecord> record);

// PEM text of DER certificates / of a private key (PKCS #8).
std::string CertsToPEM(const std::vector<peertls::Bytes>& ders);
Result<std::string> KeyToPEM(const pkcrypto::PrivateKey& key);
// The DER certificates of a PEM text, in order.
Result<std::vector<peertls::Bytes>> PEMToDERs(std::string_view pem);

}  // namespace nyrda::tlsopts
