/*
 * Builds the strategy in two steps, first the k-of-n code and then the scheme with its thresholds,
 * either of which may refuse its settings.
 */
#include "testing/support/strategy.h"

#include <cstdlib>

#include <gtest/gtest.h>

#include "platform/fec/fec.h"

namespace nyrda::testsupport {

eestream::RedundancyStrategy Strategy(int k, int repair, int optimal, int n, int shareSize) {
  auto fc = fec::FEC::New(k, n);
  if (!fc) {
    ADD_FAILURE() << "erasure code " << k << "/" << n << ": " << fc.error().Text();
    // The strategy is returned by value, so there is nothing to return here; the failure is
    // recorded first so that its text is reported before the process ends.
    std::abort();
  }
  auto rs = eestream::NewRedundancyStrategy(eestream::NewRSScheme(std::move(*fc), shareSize),
                                            repair, optimal);
  if (!rs) {
    ADD_FAILURE() << "strategy " << k << "/" << repair << "/" << optimal << "/" << n << ": "
                  << rs.error().Text();
    std::abort();
  }
  return std::move(*rs);
}

}  // namespace nyrda::testsupport
