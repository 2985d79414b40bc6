#include "internal/sync2/copy.h"

namespace nyrda::sync2 {

namespace {

// A reader that asks the context before every read.
class readerFunc : public io::Reader {
 public:
  readerFunc(const Context& ctx, io::Reader& src) : ctx_(ctx), src_(src) {}
  Result<size_t> Read(io::ByteSpan buf) override {
    if (ctx_.Done()) return std::unexpected(ctx_.Err().error());
    return src_.Read(buf);
  }

 private:
  const Context& ctx_;
  io::Reader& src_;
};

}  // namespace

Result<int64_t> Copy(const Context& ctx, io::Writer& dst, io::Reader& src) {
  readerFunc r(ctx, src);
  return io::Copy(dst, r);
}

}  // namespace nyrda::sync2
