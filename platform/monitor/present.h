// The registry's HTTP presentation, mounted by the debug endpoint under
// "/mon/" (the handler sees the path with that prefix removed):
//
//   /        an index of the pages
//   /stats   every value, one "scope name field value" line each
//   /funcs   the monitored functions with their counts and durations
//   /json    every value as a JSON list of {scope, name, field, value}
//
// Thread safety: the handler may run on any thread.
#pragma once

#include "platform/http/server.h"
#include "platform/monitor/monitor.h"

namespace nyrda::monitor {

http::Handler HTTPHandler(Registry& reg);

}  // namespace nyrda::monitor
