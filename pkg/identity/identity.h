// Identities of peers and certificate authorities.
//
// A peer is known by its node ID: the double SHA-256 of its certificate
// authority's public key, with the last byte replaced by the identity
// version. Its TLS chain is leaf, CA, then the certificates above the CA.
//
// Thread safety: identities are values that are not changed after they are
// made and may be read from any thread; AddExtension and Revoke change a CA
// and must not run while anything else uses it. The key search runs worker
// threads of its own and joins every one of them before it returns.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "pkg/nyrda/id_version.h"
#include "pkg/nyrda/node_id.h"
#include "pkg/peertls/peertls.h"
#include "pkg/pkcrypto/pkcrypto.h"
#include "platform/context/context.h"
#include "platform/errs/errs.h"
#include "platform/io/io.h"

namespace grpc {
class AuthContext;
class ClientContext;
class ServerContextBase;
}  // namespace grpc

namespace nyrda::identity {

using pkcrypto::Certificate;
using Bytes = std::vector<std::byte>;

inline constexpr ErrorClass Error{"pkg/identity error"};
// The plain error "byte slice was unexpectedly empty" (nothing returns it).
const nyrda::Error& ErrZeroBytes();

// The least difficulty the CA key search reports to its callback.
inline constexpr uint16_t minimumLoggableDifficulty = 8;

struct PeerIdentity {
  std::vector<Certificate> RestChain;
  Certificate CA;
  Certificate Leaf;
  NodeID ID;
};

struct FullIdentity {
  std::vector<Certificate> RestChain;
  Certificate CA;
  Certificate Leaf;
  NodeID ID;
  pkcrypto::PrivateKey Key;  // the leaf's key

  // Leaf, CA, rest.
  std::vector<Certificate> Chain() const;
  // The DER bytes of leaf, CA and rest, in that order.
  std::vector<Bytes> RawChain() const;
  // The DER bytes of the rest chain only.
  std::vector<Bytes> RawRestChain() const;
  identity::PeerIdentity PeerIdentity() const;
  // The identity version stated by the CA certificate.
  Result<IDVersion> Version() const;
};

struct PeerCertificateAuthority {
  std::vector<Certificate> RestChain;
  Certificate Cert;
  NodeID ID;
};

struct NewCAOptions {
  IDVersionNumber VersionNumber = 0;
  uint16_t Difficulty = 0;
  unsigned Concurrency = 0;  // key-search workers; 0 counts as 1
  // A parent CA and its key, given together; without them the CA signs itself.
  std::optional<Certificate> ParentCert;
  pkcrypto::PrivateKey ParentKey;
  // Progress text goes here when given.
  io::Writer* Logger = nullptr;
};

struct FullCertificateAuthority {
  std::vector<Certificate> RestChain;
  Certificate Cert;
  NodeID ID;
  pkcrypto::PrivateKey Key;

  // The CA certificate, then the rest.
  std::vector<Certificate> Chain() const;
  std::vector<Bytes> RawChain() const;
  std::vector<Bytes> RawRestChain() const;
  PeerCertificateAuthority PeerCA() const;
  Result<IDVersion> Version() const;

  // A leaf identity under this CA, with the given extensions on the leaf.
  Result<FullIdentity> NewIdentity(const std::vector<pkcrypto::Extension>& exts = {}) const;
  // The certificate signed again by this CA (a class-less error on failure).
  Result<Certificate> Sign(const Certificate& cert) const;
  // Adds extensions to a self-signed CA's certificate and signs it again.
  Status AddExtension(const std::vector<pkcrypto::Extension>& exts);
  // Puts a revocation of the CA's own key into its certificate.
  Status Revoke();
};

// Called with each generated key and its node ID; returns done, or an error.
using GenerateCallback = std::function<Result<bool>(const pkcrypto::PrivateKey&, const NodeID&)>;

Result<FullCertificateAuthority> NewCA(Context ctx, const NewCAOptions& opts);
Result<FullIdentity> NewFullIdentity(Context ctx, const NewCAOptions& opts);

Result<std::pair<pkcrypto::PrivateKey, NodeID>> GenerateKey(const Context& ctx,
                                                            uint16_t minDifficulty,
                                                            const IDVersion& version);
Status GenerateKeys(const Context& ctx, uint16_t minDifficulty, unsigned workers,
                    const IDVersion& version, const GenerateCallback& cb);

Result<NodeID> NodeIDFromKey(const pkcrypto::PublicKey& key, const IDVersion& version);
Result<NodeID> NodeIDFromCert(const Certificate& cert);

// Certificates leaf first; fewer than two fail with "invalid certificate chain".
Result<identity::PeerIdentity> PeerIdentityFromChain(const std::vector<Certificate>& chain);
// The peer's identity from an RPC call's authentication record.
Result<identity::PeerIdentity> PeerIdentityFromPeer(const grpc::AuthContext* auth);
// The peer's identity from an RPC call's context (client or server side).
Result<identity::PeerIdentity> PeerIdentityFromContext(const grpc::ClientContext& ctx);
Result<identity::PeerIdentity> PeerIdentityFromContext(const grpc::ServerContextBase& ctx);

}  // namespace nyrda::identity
