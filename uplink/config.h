// The client's configuration record: the satellite connection, the segment
// and erasure-code parameters, the encryption settings and the TLS options.
//
// The gateway's flag record embeds Config, so its fields become flags,
// NYRDA_ environment variables and config.yaml entries through the binder
// (pkg/cfgstruct): api-key and satellite-addr take no prefix, every other key
// is the dotted path of its field ("client.max-inline-size", "rs.min-threshold",
// "enc.block-size", "tls.extensions.revocation").
//
// GetRedundancyScheme and GetEncryptionScheme give the settings of new
// buckets; GetMetainfo builds a complete client chain from the record.
//
// Thread safety: a Config is a plain value; its const methods may be called
// from several threads at once.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <utility>

#include "internal/memory/size.h"
#include "pkg/cfgstruct/cfgstruct.h"
#include "pkg/identity/identity.h"
#include "pkg/nyrda/encryption.h"
#include "pkg/nyrda/metainfo.h"
#include "pkg/nyrda/redundancy.h"
#include "pkg/peertls/tlsopts/options.h"
#include "platform/context/context.h"
#include "platform/errs/errs.h"

namespace nyrda::streams {
class Store;
}  // namespace nyrda::streams

namespace nyrda::uplink {

inline constexpr ErrorClass Error{"Uplink configuration error"};

// The "client." section and the two unprefixed satellite settings.
struct ClientConfig {
  std::string APIKey;
  std::string SatelliteAddr;
  memory::Size MaxInlineSize;
  memory::Size SegmentSize;
  std::chrono::nanoseconds Timeout{};

  void Describe(cfgstruct::Walker& w);
};

// The "rs." section: erasure-code parameters.
struct RSConfig {
  memory::Size MaxBufferMem;
  memory::Size ErasureShareSize;
  int MinThreshold = 0;
  int RepairThreshold = 0;
  int SuccessThreshold = 0;
  int MaxThreshold = 0;

  void Describe(cfgstruct::Walker& w);
};

// The "enc." section: the passphrase and the ciphers (Cipher numbers).
struct EncryptionConfig {
  std::string Key;
  memory::Size BlockSize;
  int DataType = 0;
  int PathType = 0;

  void Describe(cfgstruct::Walker& w);
};

// A metainfo database with the stream store under it.
struct MetainfoChain {
  std::shared_ptr<nyrda::Metainfo> Metainfo;
  std::shared_ptr<streams::Store> Streams;
};

struct Config {
  ClientConfig Client;
  RSConfig RS;
  EncryptionConfig Enc;
  tlsopts::Config TLS;

  void Describe(cfgstruct::Walker& w);

  // {ReedSolomon, 0, min, repair, success, max}, the counts narrowed to 16
  // bits. The share size 0 leaves new buckets at the library's default.
  RedundancyScheme GetRedundancyScheme() const;
  // {Enc.DataType narrowed to 8 bits, Enc.BlockSize narrowed to 32 bits}.
  EncryptionScheme GetEncryptionScheme() const;
  // Builds the client chain from the record: TLS options, transport,
  // satellite connection, segment client, erasure code, segment, stream and
  // bucket stores, metainfo database. The first failure is returned.
  Result<MetainfoChain> GetMetainfo(const Context& ctx, const identity::FullIdentity& ident) const;
};

}  // namespace nyrda::uplink
