#include <climits>

#include "pkg/eestream/rs.h"
#include "pkg/pb/pointerdb.pb.h"

namespace nyrda::eestream {

Result<RedundancyStrategy> NewRedundancyStrategyFromProto(
    const pointerdb::RedundancyScheme* scheme) {
  const pointerdb::RedundancyScheme& s =
      scheme ? *scheme : pointerdb::RedundancyScheme::default_instance();
  auto fc = fec::FEC::New(s.min_req(), s.total());
  if (!fc) return std::unexpected(Error.Wrap(fc.error()));
  // The share size comes from a stored pointer: it sizes buffers and divides
  // offsets, so it must be positive and a stripe must fit an int.
  const int64_t shareSize = s.erasure_share_size();
  if (shareSize <= 0 || shareSize * s.min_req() > INT_MAX) {
    return std::unexpected(Error.Newf("invalid erasure share size {}", shareSize));
  }
  auto es = NewRSScheme(std::move(*fc), static_cast<int>(shareSize));
  return NewRedundancyStrategy(std::move(es), s.repair_threshold(), s.success_threshold());
}

}  // namespace nyrda::eestream
