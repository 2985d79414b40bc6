/*
 * Sets Abseil's process-wide deadlock detection mode to ignore lock cycles.
 */
#include "pkg/pb/runtime.h"

#include <absl/synchronization/mutex.h>

namespace nyrda::pb {

void UseReleaseLocking() { absl::SetMutexDeadlockDetectionMode(absl::OnDeadlockCycle::kIgnore); }

}  // namespace nyrda::pb
