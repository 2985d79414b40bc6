#include "satellite/console/console.h"

namespace nyrda::satellite::console {

monitor::Scope& Mon() {
  static monitor::Scope& s = monitor::Package("satellite/console");
  return s;
}

}  // namespace nyrda::satellite::console

// Referenced by the library's link options, so that the linker keeps this
// file, and with it the initialiser, in every program that links the module.
extern "C" const bool nyrda_satellite_console_initialised =
    (nyrda::satellite::console::Mon(), true);
