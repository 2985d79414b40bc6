#include "lib/uplink/project.h"
#include "lib/uplink/state.h"

namespace nyrda::libuplink {

Result<Bucket> Project::OpenBucket(const Context&, std::string_view, const EncryptionAccess*) const {
  return std::unexpected(Error.New("not implemented"));
}

}  // namespace nyrda::libuplink
