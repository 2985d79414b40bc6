// Process-wide settings of a program that serves: the gateway and the test
// network call Configure first thing in main, before any thread starts.
// Tests and tools keep the libraries' defaults.
#pragma once

namespace nyrda::runtime {

// The memory allocator keeps up to this much freed memory at the top of
// each of its arenas, and serves requests below the mapping threshold from
// them. With the allocator's adaptive defaults, the quarter-MiB messages and
// buffers of every piece transfer, allocated on one thread and freed on
// another, kept giving pages back to the system and faulting fresh zeroed
// ones in again (a tenth of a download's CPU).
inline constexpr int kTrimThreshold = 8 << 20;
inline constexpr int kMmapThreshold = 1 << 20;

// Sets the allocator's thresholds above, and turns off the lock-order
// graph that the RPC library's mutexes (Abseil's) keep when that library
// was built with assertions on, as the system's package is: every lock and
// unlock of every RPC, on every thread, updated one process-wide graph under
// one spin lock. The graph only reports lock-order faults inside the RPC
// library; its release builds have it off.
void Configure();

}  // namespace nyrda::runtime
