/*
 * Copies streams while checking a context before each read of the source. Both copies wrap the
 * source in the same checking reader, so an ended context reaches them as an ordinary read error.
 */
#include "internal/sync2/copy.h"

#include <algorithm>
#include <memory>
#include <optional>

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
  // Both references are borrowed; the wrapper lives only as long as one copy call.
  const Context& ctx_;
  io::Reader& src_;
};

}  // namespace

Result<int64_t> Copy(const Context& ctx, io::Writer& dst, io::Reader& src) {
  readerFunc r(ctx, src);
  return io::Copy(dst, r);
}

// Fills the buffer completely before each write: 2500 bytes read in pieces of 100 with a writeSize
// of 1000 give writes of 1000, 1000 and 500. A writeSize of 0 is raised to 1, as an empty buffer
// would make the loop spin without reading.
Result<int64_t> CopyGathered(const Context& ctx, io::Writer& dst, io::Reader& src,
                             size_t writeSize) {
  readerFunc r(ctx, src);
  // Not cleared: only what was read is ever written.
  const size_t size = std::max<size_t>(writeSize, 1);
  std::unique_ptr<std::byte[]> storage(new std::byte[size]);
  const io::ByteSpan buf(storage.get(), size);
  int64_t total = 0;
  for (;;) {
    size_t got = 0;
    std::optional<Error> end;
    while (got < buf.size()) {
      auto n = r.Read(buf.subspan(got));
      if (!n) {
        // The end or error is kept until the bytes gathered before it have been written.
        end = n.error();
        break;
      }
      got += *n;
    }
    if (got > 0) {
      NY_RETURN_IF_ERROR(io::WriteAll(dst, io::ConstByteSpan(buf.first(got))));
      total += static_cast<int64_t>(got);
    }
    if (end) {
      if (end->Is(io::Eof())) return total;
      return std::unexpected(*end);
    }
  }
}

}  // namespace nyrda::sync2
