// The overlay module's contribution to this program: two error values and its
// monitoring scope, registered at start-up. Nothing here is called afterwards.
#pragma once

#include "platform/errs/errs.h"
#include "platform/monitor/monitor.h"

namespace nyrda::overlay {

// The plain error "empty node ID".
const Error& ErrEmptyNode();
// The plain error "bucket not found".
const Error& ErrBucketNotFound();
// The module's monitoring scope ("pkg/overlay").
monitor::Scope& Mon();

}  // namespace nyrda::overlay
