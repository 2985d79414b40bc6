/*
 * Opens a stored object for reading by looking up its stream afresh, then seeking and optionally
 * limiting the download.
 */
#include "lib/uplink/object.h"

#include "internal/readcloser/readcloser.h"
#include "lib/uplink/state.h"
#include "pkg/stream/download.h"

namespace nyrda::libuplink {

Result<std::unique_ptr<io::ReadCloser>> Object::DownloadRange(const Context& ctx, int64_t offset,
                                                              int64_t length) const {
  auto ros = NY_TRY(s_->metainfo->GetObjectStream(ctx, Meta.Bucket, Meta.Path));
  std::unique_ptr<stream::Download> download =
      stream::NewDownload(ctx, std::move(ros), s_->streams);
  NY_RETURN_IF_ERROR(download->Seek(offset, stream::SeekStart));
  // Tested before the clamp below, which would turn -1 into 0 and give an empty reader instead of
  // the rest.
  if (length == -1) return std::unique_ptr<io::ReadCloser>(std::move(download));
  return readcloser::LimitReadCloser(std::move(download), std::max<int64_t>(length, 0));
}

}  // namespace nyrda::libuplink
