#include "lib/uplink/project.h"

#include "lib/uplink/state.h"
#include "lib/uplink/uplink.h"

namespace nyrda::libuplink {

Result<Project> Uplink::OpenProject(const Context&, std::string_view, const APIKey&,
                                    const ProjectOptions*) const {
  return std::unexpected(Error.New("not implemented"));
}

}  // namespace nyrda::libuplink
