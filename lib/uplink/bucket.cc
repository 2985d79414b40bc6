#include "lib/uplink/bucket.h"

#include "lib/uplink/project.h"
#include "lib/uplink/state.h"

namespace nyrda::libuplink {

Result<Object> Bucket::OpenObject(const Context&, std::string_view) const {
  return std::unexpected(Error.New("not implemented"));
}

Status Bucket::UploadObject(const Context&, std::string_view, io::Reader&, UploadOptions*) const {
  return std::unexpected(Error.New("not implemented"));
}

Status Bucket::DeleteObject(const Context&, std::string_view) const {
  return std::unexpected(Error.New("not implemented"));
}

Result<ObjectList> Bucket::ListObjects(const Context&, const ListOptions*) const {
  return std::unexpected(Error.New("not implemented"));
}

}  // namespace nyrda::libuplink
