#include "uplink/config.h"

namespace nyrda::uplink {

Result<MetainfoChain> Config::GetMetainfo(const Context&, const identity::FullIdentity&) const {
  return std::unexpected(nyrda::Error("not implemented"));
}

}  // namespace nyrda::uplink
