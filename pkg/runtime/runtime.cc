#include "pkg/runtime/runtime.h"

#include <malloc.h>

#include <absl/synchronization/mutex.h>

namespace nyrda::runtime {

void Configure() {
  // Either setting also ends the allocator's adaptive thresholds.
  mallopt(M_MMAP_THRESHOLD, kMmapThreshold);
  mallopt(M_TRIM_THRESHOLD, kTrimThreshold);
  absl::SetMutexDeadlockDetectionMode(absl::OnDeadlockCycle::kIgnore);
}

}  // namespace nyrda::runtime
