/*
 * Holds the module's two error values, each built on its first call and shared afterwards.
 */
#include "pkg/metainfo/kvmetainfo/kvmetainfo.h"

namespace nyrda::kvmetainfo {

const errs::Error& ErrNotImplemented() {
  static const errs::Error err("not implemented");
  return err;
}

const errs::Error& ErrInvalidArgument() {
  static const errs::Error err("invalid argument");
  return err;
}

}  // namespace nyrda::kvmetainfo
