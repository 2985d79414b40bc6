#include "pkg/overlay/overlay.h"

namespace nyrda::overlay {

const Error& ErrEmptyNode() {
  static const Error* e = new Error("empty node ID");
  return *e;
}

const Error& ErrBucketNotFound() {
  static const Error* e = new Error("bucket not found");
  return *e;
}

monitor::Scope& Mon() {
  static monitor::Scope& s = monitor::Package("pkg/overlay");
  return s;
}

namespace {
// Registered at start-up, as the module's initialiser does.
[[maybe_unused]] const bool initialised = (ErrEmptyNode(), ErrBucketNotFound(), Mon(), true);
}  // namespace

}  // namespace nyrda::overlay
