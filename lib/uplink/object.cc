#include "lib/uplink/object.h"

#include "lib/uplink/project.h"
#include "lib/uplink/state.h"

namespace nyrda::libuplink {

Result<std::unique_ptr<io::ReadCloser>> Object::DownloadRange(const Context&, int64_t, int64_t) const {
  return std::unexpected(Error.New("not implemented"));
}

}  // namespace nyrda::libuplink
