#include "satellite/orders/orders.h"

namespace nyrda::satellite::orders {

monitor::Scope& Mon() {
  static monitor::Scope& s = monitor::Package("satellite/orders");
  return s;
}

}  // namespace nyrda::satellite::orders

// Referenced by the library's link options, so that the linker keeps this
// file, and with it the initialiser, in every program that links the module.
extern "C" const bool nyrda_satellite_orders_initialised = (nyrda::satellite::orders::Mon(), true);
