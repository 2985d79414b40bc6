// The part of module satellite/metainfo in this program: its monitoring scope, named
// "satellite/metainfo", created in the process-wide registry at start-up. Nothing here is
// called afterwards.
//
// Linking the library is enough: it makes the linker keep the initialiser.
#pragma once

#include "platform/monitor/monitor.h"

namespace nyrda::satellite::metainfo {

// The module's monitoring scope.
monitor::Scope& Mon();

}  // namespace nyrda::satellite::metainfo
