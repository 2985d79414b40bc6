// Routes the Protocol Buffers library's own log output (for example its
// complaint about invalid UTF-8 while parsing) into the process-wide logger
// of platform/log, under the name "protobuf", at the matching level; and
// gRPC's own log lines under the name "grpc" (its errors at info level, the
// rest at debug level). This is the one place where these hooks are installed.
//
// Thread safety: may be called from any thread; installs once.
#pragma once

namespace nyrda::pb {

// Installs the hook (once; later calls do nothing). The codec calls it on
// first use; the process frame may call it at start-up.
void RouteLibraryLog();

}  // namespace nyrda::pb
