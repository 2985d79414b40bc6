/*
 * Makes node identities and recovers them from the certificates a connection's peer presents. On
 * the making side GenerateKeys runs workers that draw keys until a callback accepts one, NewCA
 * turns that key into a certificate authority, and NewIdentity signs a leaf with it. On the peer
 * side the PeerIdentityFromContext overloads lead through PeerIdentityFromPeer to
 * PeerIdentityFromChain, which recomputes the node ID from the CA certificate. Both sides meet in
 * NodeIDFromKey, so an ID depends only on the CA's public key and version number. The peer cache
 * is the mutable state shared between calls, and it has its own mutex.
 */
#include "pkg/identity/identity.h"

#include <optional>
#include <string>
#include <thread>
#include <unordered_map>

#include <grpc/grpc_security_constants.h>
#include <grpcpp/client_context.h>
#include <grpcpp/security/auth_context.h>
#include <grpcpp/server_context.h>

#include "pkg/peertls/extensions/extensions.h"
#include "platform/log/log.h"
#include "platform/monitor/monitor.h"
#include "platform/sync/cond_var.h"
#include "platform/sync/mutex.h"

namespace nyrda::identity {
namespace {

monitor::Scope& mon = monitor::Package("pkg/identity");

std::vector<Bytes> Raws(const std::vector<Certificate>& certs) {
  std::vector<Bytes> out;
  out.reserve(certs.size());
  for (const auto& c : certs) out.push_back(c.raw);
  return out;
}

// Writes progress text; a failed write goes to the standard log.
void LogWrite(io::Writer* w, const std::string& text) {
  // A null writer means progress is not wanted.
  if (!w) return;
  auto r = w->Write(io::AsBytes(text));
  // The failure is not returned: a broken progress writer must not end a key search.
  if (!r) log::StdPrint(r.error().Text());
}

}  // namespace

// Allocated on first use and never freed, so the reference stays valid even while other statics
// are being destroyed.
const nyrda::Error& ErrZeroBytes() {
  static const nyrda::Error* e = new nyrda::Error("byte slice was unexpectedly empty");
  return *e;
}

// --- FullIdentity ---

std::vector<Certificate> FullIdentity::Chain() const {
  // Leaf, CA, then the rest from index 2 on: the order PeerIdentityFromChain takes apart again.
  std::vector<Certificate> out{Leaf, CA};
  out.insert(out.end(), RestChain.begin(), RestChain.end());
  return out;
}

std::vector<Bytes> FullIdentity::RawChain() const { return Raws(Chain()); }
std::vector<Bytes> FullIdentity::RawRestChain() const { return Raws(RestChain); }

// Copies all but the leaf's private key.
identity::PeerIdentity FullIdentity::PeerIdentity() const {
  return identity::PeerIdentity{RestChain, CA, Leaf, ID};
}

// Read from the CA, since that is the certificate NewCA gives the version extension and the one
// the node ID is derived from.
Result<IDVersion> FullIdentity::Version() const { return IDVersionFromCert(CA); }

// --- FullCertificateAuthority ---

std::vector<Certificate> FullCertificateAuthority::Chain() const {
  std::vector<Certificate> out{Cert};
  out.insert(out.end(), RestChain.begin(), RestChain.end());
  return out;
}

std::vector<Bytes> FullCertificateAuthority::RawChain() const { return Raws(Chain()); }
std::vector<Bytes> FullCertificateAuthority::RawRestChain() const { return Raws(RestChain); }

// Copies the public part only; Key stays behind.
PeerCertificateAuthority FullCertificateAuthority::PeerCA() const {
  return PeerCertificateAuthority{RestChain, Cert, ID};
}

Result<IDVersion> FullCertificateAuthority::Version() const { return IDVersionFromCert(Cert); }

Result<FullIdentity> FullCertificateAuthority::NewIdentity(
    const std::vector<pkcrypto::Extension>& exts) const {
  // The leaf gets a fresh key of the CA's version and is signed with the CA's key. The ID is the
  // CA's own, so identities made from one CA differ in leaf key but share one node ID.
  auto tmpl = NY_TRY(peertls::LeafTemplate());
  auto version = NY_TRY(IDVersionFromCert(Cert));
  if (!version.NewPrivateKey) return std::unexpected(ErrVersion.New("unknown version"));
  auto leafKey = NY_TRY(version.NewPrivateKey());
  // Must come before the certificate is created, because the signature covers the extensions.
  NY_RETURN_IF_ERROR(extensions::AddExtraExtension(tmpl, exts));
  auto pub = NY_TRY(pkcrypto::PublicKeyFromPrivate(leafKey));
  auto leaf = NY_TRY(peertls::CreateCertificate(pub, Key, tmpl, Cert));
  // The CA's private key is not handed on; the result holds only the leaf's.
  return FullIdentity{RestChain, Cert, std::move(leaf), ID, std::move(leafKey)};
}

// The given certificate serves as the template and keeps its public key; only the issuer and
// signature become this CA's.
Result<Certificate> FullCertificateAuthority::Sign(const Certificate& cert) const {
  auto signed_cert = peertls::CreateCertificate(cert.public_key, Key, cert, Cert);
  // Passes on the text of the failure in a new error, without the original error object.
  if (!signed_cert) return std::unexpected(nyrda::Error(signed_cert.error().Text()));
  return signed_cert;
}

Status FullCertificateAuthority::AddExtension(const std::vector<pkcrypto::Extension>& exts) {
  // A CA with a chain above it was signed by its parent, whose key is not held here. Signing it
  // again with its own key would cut it off from that chain.
  if (!RestChain.empty()) {
    return std::unexpected(
        nyrda::Error("adding extensions requires parent certificate's private key"));
  }
  // Work on a copy so that a failure leaves the CA as it was.
  Certificate updated = Cert;
  NY_RETURN_IF_ERROR(extensions::AddExtraExtension(updated, exts));
  auto resigned = NY_TRY(peertls::CreateSelfSignedCertificate(Key, updated));
  // ID is not recomputed: it hashes the public key, and the certificate was signed again with the
  // same Key.
  Cert = std::move(resigned);
  return Ok();
}

// The extension is built from the certificate as it stands, before AddExtension replaces it. As
// that call does the signing, a CA with a parent cannot be revoked this way.
Status FullCertificateAuthority::Revoke() {
  auto ext = NY_TRY(extensions::NewRevocationExt(Key, Cert));
  return AddExtension({ext});
}

// --- key search ---

Result<NodeID> NodeIDFromKey(const pkcrypto::PublicKey& key, const IDVersion& version) {
  auto hash = peertls::DoubleSHA256PublicKey(key);
  if (!hash) return std::unexpected(ErrNodeID.Wrap(hash.error()));
  // Checked before the copy, which would otherwise run past the end of id.raw.
  if (hash->size() != NodeIDSize) return std::unexpected(ErrNodeID.New("invalid key hash length"));
  NodeID id;
  std::copy(hash->begin(), hash->end(), id.raw.begin());
  // The last hash byte gives way to the version number: version 1 ends the ID in 01. One key
  // therefore has a different ID under each version.
  id.raw[NodeIDSize - 1] = std::byte{version.Number};
  return id;
}

// Uses nothing of the certificate but its version and public key, so signing it again with the
// same key and version keeps the ID.
Result<NodeID> NodeIDFromCert(const Certificate& cert) {
  auto version = NY_TRY(IDVersionFromCert(cert));
  return NodeIDFromKey(cert.public_key, version);
}

Result<std::pair<pkcrypto::PrivateKey, NodeID>> GenerateKey(const Context& ctx,
                                                            uint16_t minDifficulty,
                                                            const IDVersion& version) {
  // Wrapped twice, so that callers can match either the node ID class or the version class.
  if (!version.NewPrivateKey)
    return std::unexpected(ErrNodeID.Wrap(ErrVersion.New("unknown version")));
  for (;;) {
    // Looked at before each try. There is no limit on tries, so for a high difficulty this is the
    // only way out besides a failure.
    if (auto st = ctx.Err(); !st) return std::unexpected(ErrNodeID.Wrap(st.error()));
    auto key = version.NewPrivateKey();
    if (!key) return std::unexpected(ErrNodeID.Wrap(key.error()));
    auto pub = pkcrypto::PublicKeyFromPrivate(*key);
    if (!pub) return std::unexpected(ErrNodeID.Wrap(pub.error()));
    auto id = NodeIDFromKey(*pub, version);
    if (!id) return std::unexpected(ErrNodeID.Wrap(id.error()));
    auto difficulty = id->Difficulty();
    if (!difficulty) return std::unexpected(ErrNodeID.Wrap(difficulty.error()));
    // A minimum of 0 accepts the first key drawn.
    if (*difficulty >= minDifficulty) return std::make_pair(std::move(*key), *id);
  }
}

Status GenerateKeys(const Context& ctx, uint16_t minDifficulty, unsigned workers,
                    const IDVersion& version, const GenerateCallback& cb) {
  // With no workers nobody would post a result, and the wait below would never end.
  if (workers == 0) workers = 1;
  auto [cctx, cancel] = context::WithCancel(ctx);

  // The results; only the first one posted is read.
  sync::Mutex mu;
  sync::CondVar cv;
  std::optional<Status> first;  // under mu
  auto post = [&](Status st) {
    sync::MutexLock g(mu);
    // Once a result is in, the other workers are cancelled and post their cancellation errors;
    // keeping the first result stops those from replacing it.
    if (!first) first = std::move(st);
    cv.NotifyAll();
  };

  {
    // Declared inside its own block, so the workers are joined while mu, cv, first and post still
    // exist.
    std::vector<std::jthread> pool;
    pool.reserve(workers);
    for (unsigned i = 0; i < workers; ++i) {
      pool.emplace_back([&, wctx = cctx] {
        for (;;) {
          // A worker stops on an error, including cancellation of the caller's context, or when
          // the callback says true; false means draw again. The callback runs on several workers
          // at once, and may be called again after another worker has finished, so it must allow
          // for both.
          auto kv = GenerateKey(wctx, minDifficulty, version);
          if (!kv) {
            post(std::unexpected(kv.error()));
            return;
          }
          auto done = cb(kv->first, kv->second);
          if (!done) {
            post(std::unexpected(done.error()));
            return;
          }
          if (*done) {
            post(Ok());
            return;
          }
        }
      });
    }
    sync::UniqueLock lock(mu);
    // The predicate also covers a result posted before the wait begins.
    cv.Wait(lock, [&] { return first.has_value(); });
    lock.Unlock();
    // Needed before the join: the remaining workers would otherwise go on searching. The mutex is
    // released first because they still post through it.
    cancel();
    // The pool's destructor joins every worker before anything they use goes away.
  }
  // Read without the mutex, as every worker has been joined.
  return *first;
}

Result<FullCertificateAuthority> NewCA(Context ctx, const NewCAOptions& opts) {
  auto task = mon.Task(ctx, "NewCA");
  // The body is a lambda so that each early return, also those inside NY_TRY, still passes through
  // task.Done below.
  auto run = [&]() -> Result<FullCertificateAuthority> {
    LogWrite(opts.Logger,
             fmt::format("Generating key with a minimum a difficulty of {}...\n", opts.Difficulty));
    auto version = NY_TRY(GetIDVersion(opts.VersionNumber));

    std::atomic<uint32_t> keysGenerated{0};
    std::atomic<uint32_t> highscore{0};
    sync::Mutex mu;
    std::optional<std::pair<pkcrypto::PrivateKey, NodeID>> selected;  // under mu
    auto progress = [&] {
      LogWrite(opts.Logger, fmt::format("\rGenerated {} keys; best difficulty so far: {}",
                                        keysGenerated.load(), highscore.load()));
    };

    // Asks for the loggable minimum, not opts.Difficulty, so that weaker keys reach the callback
    // too and can be reported as progress. The callback itself applies the wanted difficulty.
    auto status = GenerateKeys(
        ctx, minimumLoggableDifficulty, opts.Concurrency == 0 ? 1 : opts.Concurrency, version,
        [&](const pkcrypto::PrivateKey& k, const NodeID& id) -> Result<bool> {
          if (opts.Logger) {
            // fetch_add gives the count before the addition, so 99 + 1 marks the hundredth key.
            // Only keys that reach the callback are counted.
            if ((keysGenerated.fetch_add(1) + 1) % 100 == 0) progress();
          }
          auto d = id.Difficulty();
          if (!d) return std::unexpected(d.error());
          uint32_t difficulty = *d;
          if (difficulty < opts.Difficulty) {
            uint32_t hs = highscore.load();
            // Raises the score but never lowers it. If a worker with 10 sees 8, but another stores
            // 12 first, the exchange fails and reloads hs as 12; 10 is then no record and goes
            // unreported. The loop also covers exchanges that fail for no reason, as the weak form
            // may.
            for (;;) {
              if (difficulty <= hs) return false;
              if (highscore.compare_exchange_weak(hs, difficulty)) break;
            }
            progress();
            return false;
          }
          {
            sync::MutexLock g(mu);
            // Several workers can find a good key before the cancellation reaches them. The first
            // one stays, with key and ID stored together so that they match.
            if (!selected) {
              progress();
              selected.emplace(k, id);
            }
          }
          if (opts.Logger) {
            highscore.exchange(difficulty);
            progress();
            LogWrite(opts.Logger, fmt::format("\nFound a key with difficulty {}!\n", difficulty));
          }
          return true;
        });
    if (!status) return std::unexpected(status.error());
    // Guards the dereferences below. The mutex is not needed any more, since GenerateKeys joins
    // its workers before it returns.
    if (!selected) return std::unexpected(ErrNodeID.New("no key selected"));

    auto tmpl = NY_TRY(peertls::CATemplate());
    // Added before signing, so that the version can be read back from the certificate and the ID
    // derived again.
    NY_RETURN_IF_ERROR(extensions::AddExtraExtension(tmpl, {NewVersionExt(version)}));

    Certificate cert;
    if (opts.ParentKey || opts.ParentCert) {
      if (!opts.ParentKey || !opts.ParentCert) {
        return std::unexpected(
            Error.New("a parent certificate and its key must be given together"));
      }
      auto pub = NY_TRY(pkcrypto::PublicKeyFromPrivate(selected->first));
      // The parent signs, but the public key is still the selected one, so the ID found in the
      // search remains right.
      cert = NY_TRY(peertls::CreateCertificate(pub, opts.ParentKey, tmpl, *opts.ParentCert));
    } else {
      cert = NY_TRY(peertls::CreateSelfSignedCertificate(selected->first, tmpl));
    }
    FullCertificateAuthority ca;
    ca.Cert = std::move(cert);
    ca.Key = selected->first;
    ca.ID = selected->second;
    // With the parent in the chain, AddExtension and Revoke refuse this CA.
    if (opts.ParentCert) ca.RestChain.push_back(*opts.ParentCert);
    return ca;
  };
  return task.Done(run());
}

// The CA's private key is dropped with ca on return, so no further leaf can be signed under this
// identity's CA from the result.
Result<FullIdentity> NewFullIdentity(Context ctx, const NewCAOptions& opts) {
  auto ca = NY_TRY(NewCA(ctx, opts));
  return ca.NewIdentity();
}

// --- peer identities ---

Result<identity::PeerIdentity> PeerIdentityFromChain(const std::vector<Certificate>& chain) {
  // The leaf and the CA are both required; this also keeps the indexing below in range.
  if (chain.size() < 2) return std::unexpected(Error.New("invalid certificate chain"));
  auto id = NY_TRY(NodeIDFromCert(chain[peertls::CAIndex]));
  identity::PeerIdentity p;
  p.Leaf = chain[peertls::LeafIndex];
  p.CA = chain[peertls::CAIndex];
  // Empty for a chain of exactly two.
  p.RestChain.assign(chain.begin() + 2, chain.end());
  p.ID = id;
  return p;
}

namespace {

// Peer identities by the certificate text a connection's peer presented.
// Every stream on a connection asks for the same identity and parsing the
// chain (the node ID hashes the CA key) costs far more than the call itself;
// the result depends on nothing but the text, so a stored one is the same.
// Only successes are kept; at most kMaxEntries (four times the connections
// a transport keeps), forgotten all at once.
class PeerCache {
 public:
  static constexpr size_t kMaxEntries = 1024;  // a few KiB each
  // Returns a copy, made under the lock, because a concurrent Add may clear the map right
  // afterwards.
  std::optional<PeerIdentity> Find(const std::string& key) {
    sync::MutexLock g(mu_);
    auto it = m_.find(key);
    if (it == m_.end()) return std::nullopt;
    return it->second;
  }
  void Add(std::string key, const PeerIdentity& peer) {
    sync::MutexLock g(mu_);
    // Add number 1025 of distinct keys finds 1024 entries, drops them and leaves just its own.
    // Forgotten peers are simply parsed again.
    if (m_.size() >= kMaxEntries) m_.clear();
    // Two threads may both miss and parse the same text; the second store replaces an equal value.
    m_.insert_or_assign(std::move(key), peer);
  }

 private:
  sync::Mutex mu_;
  std::unordered_map<std::string, PeerIdentity> m_ NY_GUARDED_BY(mu_);
};

PeerCache& peerCache() {
  static PeerCache* c = new PeerCache;  // never destroyed: used from RPC threads
  return *c;
}

}  // namespace

Result<identity::PeerIdentity> PeerIdentityFromPeer(const grpc::AuthContext* auth) {
  if (auth == nullptr) return std::unexpected(Error.New("peer AuthInfo is nil"));
  auto type = auth->FindPropertyValues(GRPC_TRANSPORT_SECURITY_TYPE_PROPERTY_NAME);
  // A missing property comes back as an empty list, so this must be tested before type[0].
  if (type.empty() ||
      (std::string(type[0].data(), type[0].size()) != GRPC_SSL_TRANSPORT_SECURITY_TYPE &&
       std::string(type[0].data(), type[0].size()) != "tls")) {
    return std::unexpected(Error.New("peer AuthInfo is not credentials.TLSInfo"));
  }
  std::vector<Certificate> certs;
  auto leafPem = auth->FindPropertyValues(GRPC_X509_PEM_CERT_PROPERTY_NAME);
  auto chainPem = auth->FindPropertyValues(GRPC_X509_PEM_CERT_CHAIN_PROPERTY_NAME);
  // Counts and lengths go in front of the text so that different inputs cannot run together into
  // one key. A leaf "abc" with no chain gives "1:3:abc0", while a chain "abc" with no leaf gives
  // "01:3:abc".
  std::string key;
  for (const auto& v : {leafPem, chainPem}) {
    key += std::to_string(v.size());
    for (const auto& part : v) {
      key += ':' + std::to_string(part.size()) + ':';
      key.append(part.data(), part.size());
    }
  }
  // Looked up before any parsing, which is the work a hit saves.
  if (auto known = peerCache().Find(key)) return std::move(*known);
  if (!chainPem.empty()) {
    auto parsed = pkcrypto::CertsFromPEM(
        {reinterpret_cast<const std::byte*>(chainPem[0].data()), chainPem[0].size()});
    if (!parsed) return std::unexpected(Error.Wrap(parsed.error()));
    certs = std::move(*parsed);
  }
  if (!leafPem.empty()) {
    auto leaf = pkcrypto::CertsFromPEM(
        {reinterpret_cast<const std::byte*>(leafPem[0].data()), leafPem[0].size()});
    if (!leaf) return std::unexpected(Error.Wrap(leaf.error()));
    // The accepting side's chain lacks the leaf: put it in front.
    if (leaf->size() == 1 && (certs.empty() || certs[0].raw != (*leaf)[0].raw)) {
      // Compared by raw bytes: a chain of just the CA becomes leaf, CA, while one that already
      // starts with the leaf is left alone and does not get it twice.
      certs.insert(certs.begin(), (*leaf)[0]);
    }
  }
  if (certs.size() < 2) return std::unexpected(Error.New("invalid certificate chain"));
  auto peer = NY_TRY(PeerIdentityFromChain(certs));
  // Reached only once the whole chain has been parsed and its ID derived, so failures are tried
  // afresh each time.
  peerCache().Add(std::move(key), peer);
  return peer;
}

Result<identity::PeerIdentity> PeerIdentityFromContext(const grpc::ClientContext& ctx) {
  // Held in a local so that the raw pointer passed on stays valid for the whole call.
  auto auth = ctx.auth_context();
  if (!auth) return std::unexpected(Error.New("unable to get grpc peer from contex"));
  return PeerIdentityFromPeer(auth.get());
}

Result<identity::PeerIdentity> PeerIdentityFromContext(const grpc::ServerContextBase& ctx) {
  auto auth = ctx.auth_context();
  if (!auth) return std::unexpected(Error.New("unable to get grpc peer from contex"));
  return PeerIdentityFromPeer(auth.get());
}

}  // namespace nyrda::identity
