// The part of module satellite/orders in this program: its monitoring scope, named
// "satellite/orders", created in the process-wide registry at start-up. Nothing here is
// called afterwards.
//
// Linking the library is enough: it makes the linker keep the initialiser.
#pragma once

#include "platform/monitor/monitor.h"

namespace nyrda::satellite::orders {

// The module's monitoring scope.
monitor::Scope& Mon();

}  // namespace nyrda::satellite::orders
