// The public client library: the uplink, which owns the client identity and
// the transport, and through it the projects, buckets and objects (project.h,
// bucket.h, object.h).
//
//   auto up = libuplink::NewUplink(ctx, nullptr);            // throwaway identity
//   auto project = up->OpenProject(ctx, satelliteAddr, libuplink::APIKey(key), &opts);
//   auto bucket = project->OpenBucket(ctx, "photos", &access);
//   bucket->UploadObject(ctx, "a/b.jpg", reader, nullptr);
//
// Uplink, Project, Bucket and Object are handles: copies share what they
// hold. Errors of the modules underneath (the satellite, the stores, the
// metainfo database) are returned unchanged, so callers can test their
// classes ("bucket not found", "object not found", "no bucket specified",
// "no path specified"); the library's own errors have class Error
// ("libuplink").
//
// Thread safety: an Uplink and a Project are never changed after they are
// made and may be used by any number of threads at once. A Bucket and its
// Objects belong to the one task that opened them.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "internal/memory/size.h"
#include "lib/uplink/project.h"
#include "pkg/identity/identity.h"
#include "pkg/nyrda/id_version.h"
#include "platform/context/context.h"
#include "platform/errs/errs.h"

namespace nyrda::transport {
class Client;
}  // namespace nyrda::transport

namespace nyrda::libuplink {

// The caller's settings of an uplink.
struct Config {
  struct {
    struct {
      // True: peers are not held to a certificate-authority whitelist.
      bool SkipPeerCAWhitelist = false;
      // File of whitelisted certificate authorities; empty: the built-in one.
      std::string PeerCAWhitelistPath;
    } TLS;
    // The client identity; absent: a new one is made.
    std::shared_ptr<const identity::FullIdentity> UseIdentity;
    // The version required of UseIdentity and used for a new identity.
    IDVersion IdentityVersion;
    // Not read.
    std::string PeerIDVersion;
    // Segments of up to this many encrypted bytes are stored inline; 0: 4 KiB.
    memory::Size MaxInlineSize;
    // Memory limit of the segment client's read buffers; 0: 4 MiB, negative: 0.
    memory::Size MaxMemory;
  } Volatile;
};

class Uplink {
 public:
  // Dials the satellite's metainfo service and keeps that connection for the
  // project's life. Without options (or without a key in them) bucket records
  // are protected with the all-zero key.
  Result<Project> OpenProject(const Context& ctx, std::string_view satelliteAddr,
                              const APIKey& apiKey, const ProjectOptions* opts = nullptr) const;
  // Releases nothing.
  Status Close() const { return Ok(); }

  // The configuration with its defaults filled in.
  const libuplink::Config& Config() const;
  const std::shared_ptr<const transport::Client>& Transport() const;

 private:
  friend Result<Uplink> NewUplink(const Context& ctx, const libuplink::Config* cfg);
  struct State;
  explicit Uplink(std::shared_ptr<const State> s) : s_(std::move(s)) {}
  // The operation itself, under OpenProject's monitoring task.
  Result<Project> openProject(const Context& ctx, std::string_view satelliteAddr,
                              const APIKey& apiKey, const ProjectOptions* opts) const;
  std::shared_ptr<const State> s_;
};

// An uplink over a copy of cfg (absent counts as empty; the caller's record
// is not changed): the identity (a new one of version
// IdentityVersion.Number without UseIdentity), TLS options without
// revocation store that accept peers of identity version 0 only, and a
// transport with a 20-second request time-out. An identity whose version is
// not IdentityVersion.Number fails in class ErrVersion.
Result<Uplink> NewUplink(const Context& ctx, const Config* cfg = nullptr);

}  // namespace nyrda::libuplink
