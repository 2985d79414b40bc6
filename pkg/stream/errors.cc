/*
 * Builds the already-closed error once, on first use, for all callers.
 */
#include "pkg/stream/errors.h"

namespace nyrda::stream {

const errs::Error& ErrAlreadyClosed() {
  static const errs::Error err = Error.New("already closed");
  return err;
}

}  // namespace nyrda::stream
