#include "pkg/storage/segments/store.h"

namespace nyrda::segments {
namespace {

errs::Error notImplemented() { return Error.New("not implemented"); }

class segmentStore final : public Store {
 public:
  Status Delete(const Context&, std::string_view) override { return std::unexpected(notImplemented()); }
  Result<GetResult> Get(const Context&, std::string_view) override { return std::unexpected(notImplemented()); }
  Result<ListResult> List(const Context&, std::string_view, std::string_view, std::string_view, bool, int64_t,
                          uint32_t) override {
    return std::unexpected(notImplemented());
  }
  Result<::nyrda::segments::Meta> Meta(const Context&, std::string_view) override {
    return std::unexpected(notImplemented());
  }
  Result<::nyrda::segments::Meta> Put(const Context&, io::Reader&, Time, const SegmentInfoFunc&) override {
    return std::unexpected(notImplemented());
  }
};

}  // namespace

std::shared_ptr<Store> NewSegmentStore(std::shared_ptr<metainfo::Client>, std::shared_ptr<ec::Client>,
                                       eestream::RedundancyStrategy, int64_t, int64_t) {
  return std::make_shared<segmentStore>();
}

int32_t CalcNeededNodes(const ::pointerdb::RedundancyScheme*) { return 0; }

}  // namespace nyrda::segments
