// What the library's handles share. Internal to lib/uplink.
#pragma once

#include <memory>

#include "lib/uplink/uplink.h"
#include "pkg/nyrda/encryption.h"
#include "pkg/transport/transport.h"

namespace nyrda::libuplink {

struct Uplink::State {
  std::shared_ptr<const transport::Client> tc;
  libuplink::Config cfg;
};

struct Project::State {
  libuplink::Config uplinkCfg;
  std::shared_ptr<const transport::Client> tc;
  int64_t maxInlineSize = 0;
  // The key of bucket records, owned here so that the stores that refer to
  // it never outlive it.
  std::shared_ptr<const Key> encryptionKey;
};

namespace detail {
struct BucketState {
  // The bucket's key, owned here for the same reason.
  std::shared_ptr<const Key> key;
};
}  // namespace detail

}  // namespace nyrda::libuplink
