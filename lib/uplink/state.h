// What the library's handles share. Internal to lib/uplink.
#pragma once

#include <memory>

#include "lib/uplink/uplink.h"
#include "pkg/metainfo/kvmetainfo/kvmetainfo.h"
#include "pkg/nyrda/encryption.h"
#include "pkg/storage/streams/store.h"
#include "pkg/transport/transport.h"
#include "platform/monitor/monitor.h"
#include "uplink/metainfo/metainfo.h"

namespace nyrda::libuplink {

// The module's monitoring scope.
monitor::Scope& mon();

struct Uplink::State {
  std::shared_ptr<const transport::Client> tc;
  libuplink::Config cfg;
};

struct Project::State {
  libuplink::Config uplinkCfg;
  std::shared_ptr<const transport::Client> tc;
  // One connection to the satellite, kept for the project's life.
  std::shared_ptr<metainfo::Client> metainfo;
  // The key of bucket records.
  std::shared_ptr<const Key> encryptionKey;
  // The chain that reads and writes bucket records.
  std::shared_ptr<kvmetainfo::Project> project;
  int64_t maxInlineSize = 0;
};

namespace detail {
struct BucketState {
  // The bucket's root key; the stores below hold it too.
  std::shared_ptr<const Key> key;
  std::shared_ptr<kvmetainfo::DB> metainfo;
  std::shared_ptr<streams::Store> streams;
};
}  // namespace detail

}  // namespace nyrda::libuplink
