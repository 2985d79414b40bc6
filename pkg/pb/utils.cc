/*
 * A value check that reports through the logger and returns no error to its caller.
 */
#include "pkg/pb/utils.h"

#include <string>

#include "platform/log/log.h"

namespace nyrda::pb {

void DPanicOnInvalid(node::NodeType nt, std::string_view from) {
  if (nt != node::INVALID) return;
  log::L().DPanic(std::string("INVALID NODE TYPE: ") + std::string(from));
}

}  // namespace nyrda::pb
