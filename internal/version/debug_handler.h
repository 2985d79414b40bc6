// The HTTP handler of "/version/": the build information as JSON.
#pragma once

#include "platform/http/server.h"

namespace nyrda::version {

// Answers the build information as JSON followed by a line feed (status 200,
// Content-Type application/json), or status 500 without a body when it cannot
// be encoded. A failed write is logged at error level.
void DebugHandler(http::Request& r, http::ResponseWriter& w);

}  // namespace nyrda::version
