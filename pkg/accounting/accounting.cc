#include "pkg/accounting/accounting.h"

namespace nyrda::accounting {

monitor::Scope& Mon() {
  static monitor::Scope& s = monitor::Package("pkg/accounting");
  return s;
}

}  // namespace nyrda::accounting

// Referenced by the library's link options, so that the linker keeps this
// file, and with it the initialiser, in every program that links the module.
extern "C" const bool nyrda_pkg_accounting_initialised = (nyrda::accounting::Mon(), true);
