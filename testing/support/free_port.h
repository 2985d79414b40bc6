// A loopback TCP port that nothing listened on a moment ago.
//
// The port is found by binding port 0 on 127.0.0.1 and closing the socket, so
// another process may take it before the caller binds it; a caller that
// starts a server there retries with another port when that happens.
//
// Thread safety: any thread.
#pragma once

namespace nyrda::testsupport {

// The port, or -1 when no socket could be bound.
int FreePort();

}  // namespace nyrda::testsupport
