// TLS options: this side's identity and settings turned into the mutually
// authenticated TLS credentials of every connection.
//
// Standard X.509 path validation is never used. A peer is accepted or refused
// only by the checks here, run on the chain it presented (leaf first): the
// chain signatures, for a dial of a known node its node ID (compared on all 32
// bytes), the CA whitelist when one is used, then the extension handlers.
// Why a check refused a peer is kept in the dial option's VerificationRecord,
// so that the dialer can report it.
//
// Thread safety: Options are built once and then only read; the credentials
// and their checks run in concurrent handshakes.
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "pkg/identity/identity.h"
#include "pkg/nyrda/node_id.h"
#include "pkg/peertls/extensions/extensions.h"
#include "pkg/peertls/peertls.h"
#include "platform/sync/mutex.h"

namespace grpc {
class ChannelCredentials;
class ServerCredentials;
namespace experimental {
class CertificateProviderInterface;
}  // namespace experimental
}  // namespace grpc

namespace nyrda::tlsopts {

using pkcrypto::Certificate;

inline constexpr ErrorClass Error{"tlsopts error"};

// The "tls." configuration section.
struct Config {
  std::string RevocationDBURL = "bolt://$CONFDIR/revocations.db";
  std::string PeerCAWhitelistPath;
  bool UsePeerCAWhitelist = false;
  std::string PeerIDVersions = "latest";
  extensions::Config Extensions;
};

// The PEM text of the built-in CA whitelist: the network operator's CA.
const std::string& DefaultPeerCAWhitelist();

// Two ordered lists of peer checks: run when this side dials (client) and
// when it accepts (server). Absent (empty) checks are dropped on adding.
class VerificationFuncs {
 public:
  void Add(std::vector<peertls::PeerCertVerificationFunc> fns);
  void ClientAdd(std::vector<peertls::PeerCertVerificationFunc> fns);
  void ServerAdd(std::vector<peertls::PeerCertVerificationFunc> fns);
  const std::vector<peertls::PeerCertVerificationFunc>& Client() const { return client_; }
  const std::vector<peertls::PeerCertVerificationFunc>& Server() const { return server_; }

 private:
  std::vector<peertls::PeerCertVerificationFunc> client_;
  std::vector<peertls::PeerCertVerificationFunc> server_;
};

// The extensions of a peer chain by dotted OID; a later one replaces an
// earlier one with the same OID.
using ExtensionMap = std::map<std::string, pkcrypto::Extension>;
ExtensionMap NewExtensionsMap(const std::vector<Certificate>& chain);
// Runs every handler whose OID matches an entry, in registration order; the
// first failure is returned in class Error.
Status HandleExtensions(const ExtensionMap& m, const extensions::HandlerFuncMap& handlers,
                        const std::vector<std::vector<Certificate>>& chains);

// Why the checks of one connection refused its peer, if they did.
class VerificationRecord {
 public:
  void Fail(const nyrda::Error& err) NY_EXCLUDES(mu_);
  std::optional<nyrda::Error> Failure() const NY_EXCLUDES(mu_);
  // Marks that a peer presented its certificates to the checks (whatever
  // they decided); a connection that fails without this failed before that.
  void Reach() NY_EXCLUDES(mu_);
  bool Reached() const NY_EXCLUDES(mu_);

 private:
  mutable sync::Mutex mu_;
  std::optional<nyrda::Error> err_ NY_GUARDED_BY(mu_);
  bool reached_ NY_GUARDED_BY(mu_) = false;
};

// The TLS configuration of one side.
struct tlsConfig {
  peertls::TLSCertificate Certificate;  // the only certificate presented
  // Certificate with its key in the form the RPC framework takes, made once
  // per Options and shared by all their credentials; made from Certificate
  // when absent.
  std::shared_ptr<grpc::experimental::CertificateProviderInterface> Provider;
  peertls::VerifyPeerCertificateFunc VerifyPeerCertificate;
  bool RequireClientCert = false;  // server side: any certificate, the checks decide
};

// TLS transport credentials for dialing, with the record of their checks.
struct DialOption {
  std::shared_ptr<grpc::ChannelCredentials> Credentials;
  std::shared_ptr<VerificationRecord> Verification;
};

// TLS transport credentials for accepting connections.
struct ServerOption {
  std::shared_ptr<grpc::ServerCredentials> Credentials;
  std::shared_ptr<VerificationRecord> Verification;
};

class Options {
 public:
  tlsopts::Config Config;
  identity::FullIdentity Ident;
  std::shared_ptr<extensions::RevocationDB> RevDB;
  std::optional<std::vector<Certificate>> PeerCAWhitelist;
  tlsopts::VerificationFuncs VerificationFuncs;
  peertls::TLSCertificate Cert;

  // Credentials that also check that the peer's node ID is id; an all-zero
  // id fails with "no ID specified for DialOption".
  Result<tlsopts::DialOption> DialOption(const NodeID& id) const;
  // Credentials without a node-ID check.
  tlsopts::DialOption DialUnverifiedIDOption() const;
  // Server-side credentials.
  tlsopts::ServerOption ServerOption() const;

  tlsConfig ClientTLSConfig(const NodeID& id) const;
  tlsConfig ServerTLSConfig() const;
  extensions::Options ExtensionOptions() const;

 private:
  friend Result<std::shared_ptr<Options>> NewOptions(const identity::FullIdentity&,
                                                     const tlsopts::Config&);
  Status configure();
  std::shared_ptr<grpc::experimental::CertificateProviderInterface> provider_;
  void handleExtensions(const extensions::HandlerFactories& handlers);
  tlsConfig makeTLSConfig(bool server, std::vector<peertls::PeerCertVerificationFunc> extra) const;
};

// Options for the identity and settings: loads the whitelist, opens the
// revocation store when asked to, installs the extension handlers.
Result<std::shared_ptr<Options>> NewOptions(const identity::FullIdentity& ident,
                                            const Config& config);

// The node-ID check of a peer chain.
peertls::PeerCertVerificationFunc verifyIdentity(const NodeID& id);

// The handlers every options object installs.
const extensions::HandlerFactories& RegisteredHandlers();

}  // namespace nyrda::tlsopts
