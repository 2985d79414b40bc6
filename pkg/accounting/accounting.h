// The part of module pkg/accounting in this program: its monitoring scope, named
// "pkg/accounting", created in the process-wide registry at start-up. Nothing here is
// called afterwards.
//
// Linking the library is enough: it makes the linker keep the initialiser.
#pragma once

#include "platform/monitor/monitor.h"

namespace nyrda::accounting {

// The module's monitoring scope.
monitor::Scope& Mon();

}  // namespace nyrda::accounting
