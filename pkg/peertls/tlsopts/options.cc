#include "pkg/peertls/tlsopts/options.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "pkg/identity/revocation.h"
#include "pkg/peertls/tlsopts/credentials.h"
#include "platform/monitor/monitor.h"

namespace nyrda::tlsopts {
namespace {

monitor::Scope& mon = monitor::Package("pkg/peertls/tlsopts");

std::vector<peertls::PeerCertVerificationFunc> removeNils(
    std::vector<peertls::PeerCertVerificationFunc> fns) {
  std::vector<peertls::PeerCertVerificationFunc> out;
  for (auto& f : fns)
    if (f) out.push_back(std::move(f));
  return out;
}

// The system's error text for a failed call on a path: "open p: no such file
// or directory".
nyrda::Error PathError(std::string_view op, const std::string& path, int err) {
  std::string why = std::strerror(err);
  if (!why.empty()) why[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(why[0])));
  return nyrda::Error(fmt::format("{} {}: {}", op, path, why));
}

// The whole content of a file; a directory or an unreadable file is an error.
Result<std::string> ReadFile(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(PathError("open", path, errno));
  std::string out;
  char buf[4096];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      int err = errno;
      ::close(fd);
      return std::unexpected(PathError("read", path, err));
    }
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return out;
}

}  // namespace

const std::string& DefaultPeerCAWhitelist() {
  static const std::string* pem = new std::string(
      "-----BEGIN CERTIFICATE-----\n"
      "MIIBcjCCARigAwIBAgIBATAKBggqhkjOPQQDAjAQMQ4wDAYDVQQKDAVOeXJkYTAe\n"
      "Fw0yNjEyMjExMTMzMjZaFw00NjEyMTYxMTMzMjZaMBAxDjAMBgNVBAoMBU55cmRh\n"
      "MFkwEwYHKoZIzj0CAQYIKoZIzj0DAQcDQgAEYhRnOZ/hjmbjh16lRComSDgcygFS\n"
      "7ZUF4Ch2kljjN4ftwvvMtSHFDGdv9otFxNxsdz1XO2djRWuaV8zl3J9adKNjMGEw\n"
      "HQYDVR0OBBYEFDfeYcDVnBtkHJIlFrHZ4z/ZoRqYMB8GA1UdIwQYMBaAFDfeYcDV\n"
      "nBtkHJIlFrHZ4z/ZoRqYMA8GA1UdEwEB/wQFMAMBAf8wDgYDVR0PAQH/BAQDAgIE\n"
      "MAoGCCqGSM49BAMCA0gAMEUCIQDwWxNc/SI2TezUUVhfwxLYcYA8IUnmALEgdxqU\n"
      "zhWUDwIgeG3baE0pmQvFmXn5dkfO2gJZjT0euXopNjjCUORQJDQ=\n"
      "-----END CERTIFICATE-----\n");
  return *pem;
}

void VerificationFuncs::Add(std::vector<peertls::PeerCertVerificationFunc> fns) {
  auto clean = removeNils(std::move(fns));
  client_.insert(client_.end(), clean.begin(), clean.end());
  server_.insert(server_.end(), clean.begin(), clean.end());
}
void VerificationFuncs::ClientAdd(std::vector<peertls::PeerCertVerificationFunc> fns) {
  auto clean = removeNils(std::move(fns));
  client_.insert(client_.end(), clean.begin(), clean.end());
}
void VerificationFuncs::ServerAdd(std::vector<peertls::PeerCertVerificationFunc> fns) {
  auto clean = removeNils(std::move(fns));
  server_.insert(server_.end(), clean.begin(), clean.end());
}

void VerificationRecord::Fail(const nyrda::Error& err) {
  sync::MutexLock lock(mu_);
  err_ = err;
}
std::optional<nyrda::Error> VerificationRecord::Failure() const {
  sync::MutexLock lock(mu_);
  return err_;
}
void VerificationRecord::Reach() {
  sync::MutexLock lock(mu_);
  reached_ = true;
}
bool VerificationRecord::Reached() const {
  sync::MutexLock lock(mu_);
  return reached_;
}

ExtensionMap NewExtensionsMap(const std::vector<Certificate>& chain) {
  ExtensionMap m;
  for (const auto& cert : chain)
    for (const auto& ext : cert.extensions) m.insert_or_assign(ext.id, ext);
  return m;
}

Status HandleExtensions(const ExtensionMap& m, const extensions::HandlerFuncMap& handlers,
                        const std::vector<std::vector<Certificate>>& chains) {
  for (const auto& [id, ext] : m) {
    for (const auto& h : handlers) {
      if (h.ID != id || !h.Func) continue;
      if (auto st = h.Func(ext, chains); !st) return std::unexpected(Error.Wrap(st.error()));
    }
  }
  return Ok();
}

const extensions::HandlerFactories& RegisteredHandlers() { return nyrda::AllHandlers(); }

peertls::PeerCertVerificationFunc verifyIdentity(const NodeID& id) {
  return [id](const std::vector<peertls::Bytes>&,
              const std::vector<std::vector<Certificate>>& chains) -> Status {
    auto task = mon.TaskNoContext("verifyIdentity");
    if (chains.empty())
      return task.Done(Status(std::unexpected(identity::Error.New("invalid certificate chain"))));
    auto peer = identity::PeerIdentityFromChain(chains[0]);
    if (!peer) return task.Done(Status(std::unexpected(peer.error())));
    // All 32 bytes, the version byte included.
    if (peer->ID.raw != id.raw) {
      return task.Done(Status(std::unexpected(Error.New("peer ID did not match requested ID"))));
    }
    return task.Done(Ok());
  };
}

Result<std::shared_ptr<Options>> NewOptions(const identity::FullIdentity& ident,
                                            const tlsopts::Config& config) {
  auto opts = std::make_shared<Options>();
  opts->Config = config;
  opts->Ident = ident;
  NY_RETURN_IF_ERROR(opts->configure());
  return opts;
}

Status Options::configure() {
  if (Config.UsePeerCAWhitelist) {
    std::string pem;
    if (!Config.PeerCAWhitelistPath.empty()) {
      auto text = ReadFile(Config.PeerCAWhitelistPath);
      if (!text) {
        return std::unexpected(Error.Newf("unable to find whitelist file {}: {}",
                                          Config.PeerCAWhitelistPath, text.error().Text()));
      }
      pem = std::move(*text);
    } else {
      pem = DefaultPeerCAWhitelist();
    }
    auto certs = pkcrypto::CertsFromPEM(io::AsBytes(pem));
    if (!certs) return std::unexpected(Error.Wrap(certs.error()));
    PeerCAWhitelist = std::move(*certs);
    VerificationFuncs.ClientAdd({peertls::VerifyCAWhitelist(PeerCAWhitelist)});
  }

  if (Config.Extensions.Revocation) {
    auto db = identity::NewRevocationDB(Config.RevocationDBURL);
    if (!db) return std::unexpected(db.error());
    RevDB = *db;
  }

  handleExtensions(RegisteredHandlers());

  auto cert = peertls::TLSCert(Ident.RawChain(), &Ident.Leaf, Ident.Key);
  if (!cert) return std::unexpected(cert.error());
  Cert = std::move(*cert);
  provider_ = NewCertificateProvider(Cert);
  return Ok();
}

void Options::handleExtensions(const extensions::HandlerFactories& handlers) {
  if (handlers.List().empty()) return;
  auto funcs =
      std::make_shared<const extensions::HandlerFuncMap>(handlers.WithOptions(ExtensionOptions()));
  VerificationFuncs.Add({[funcs](const std::vector<peertls::Bytes>&,
                                 const std::vector<std::vector<Certificate>>& chains) -> Status {
    if (chains.empty()) return Ok();
    return HandleExtensions(NewExtensionsMap(chains[0]), *funcs, chains);
  }});
}

extensions::Options Options::ExtensionOptions() const {
  return extensions::Options{PeerCAWhitelist, RevDB, Config.PeerIDVersions};
}

tlsConfig Options::makeTLSConfig(bool server,
                                 std::vector<peertls::PeerCertVerificationFunc> extra) const {
  std::vector<peertls::PeerCertVerificationFunc> checks{peertls::VerifyPeerCertChains};
  for (auto& e : extra) checks.push_back(std::move(e));
  const auto& stored = server ? VerificationFuncs.Server() : VerificationFuncs.Client();
  checks.insert(checks.end(), stored.begin(), stored.end());
  tlsConfig cfg;
  cfg.Certificate = Cert;
  cfg.Provider = provider_;
  cfg.VerifyPeerCertificate = peertls::VerifyPeerFunc(std::move(checks));
  cfg.RequireClientCert = server;
  return cfg;
}

tlsConfig Options::ClientTLSConfig(const NodeID& id) const {
  return makeTLSConfig(false, {verifyIdentity(id)});
}

tlsConfig Options::ServerTLSConfig() const { return makeTLSConfig(true, {}); }

Result<tlsopts::DialOption> Options::DialOption(const NodeID& id) const {
  if (id.IsZero()) return std::unexpected(Error.New("no ID specified for DialOption"));
  auto record = std::make_shared<VerificationRecord>();
  return tlsopts::DialOption{NewChannelCredentials(ClientTLSConfig(id), record), record};
}

tlsopts::DialOption Options::DialUnverifiedIDOption() const {
  auto record = std::make_shared<VerificationRecord>();
  return tlsopts::DialOption{NewChannelCredentials(makeTLSConfig(false, {}), record), record};
}

tlsopts::ServerOption Options::ServerOption() const {
  auto record = std::make_shared<VerificationRecord>();
  return tlsopts::ServerOption{NewServerCredentials(ServerTLSConfig(), record), record};
}

}  // namespace nyrda::tlsopts
