// The build information as the protocol's NodeVersion message.
#pragma once

#include "internal/version/version.h"
#include "pkg/pb/node.pb.h"

namespace nyrda::version {

// version = "v%d.%d.%d", commit_hash, timestamp (a protocol timestamp; a time
// outside its range fails), release.
Result<node::NodeVersion> Proto(const Info& info);

}  // namespace nyrda::version
