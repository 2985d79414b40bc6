// Checks on protocol values.
//
// Thread safety: may be called from any thread.
#pragma once

#include <string_view>

#include "pkg/pb/node.pb.h"

namespace nyrda::pb {

// Writes "INVALID NODE TYPE: " and from to the process-wide logger at its
// development-panic level when nt is INVALID (0); does nothing otherwise.
void DPanicOnInvalid(node::NodeType nt, std::string_view from);

}  // namespace nyrda::pb
