// Process-wide settings of the RPC library, set once at the start of a
// program that serves or calls RPCs.
#pragma once

namespace nyrda::pb {

// Turns off the lock-order graph that the RPC library's mutexes (Abseil's)
// keep when their library was built with assertions on, as the system's
// package is: every lock and unlock of every RPC, on every thread, then
// updates one process-wide graph under one spin lock. The graph only finds
// lock-order faults inside the RPC library, and only when it aborts on them;
// release builds of that library have it off. Call it before the first RPC,
// from main; tests leave the graph on.
void UseReleaseLocking();

}  // namespace nyrda::pb
