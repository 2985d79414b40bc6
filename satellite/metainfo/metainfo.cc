#include "satellite/metainfo/metainfo.h"

namespace nyrda::satellite::metainfo {

monitor::Scope& Mon() {
  static monitor::Scope& s = monitor::Package("satellite/metainfo");
  return s;
}

}  // namespace nyrda::satellite::metainfo

// Referenced by the library's link options, so that the linker keeps this
// file, and with it the initialiser, in every program that links the module.
extern "C" const bool nyrda_satellite_metainfo_initialised =
    (nyrda::satellite::metainfo::Mon(), true);
