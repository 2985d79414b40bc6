#include "pkg/eestream/encode.h"

#include <cstring>
#include <thread>

#include "internal/sync2/copy.h"
#include "internal/sync2/tee.h"
#include "platform/log/log.h"

namespace nyrda::eestream {

namespace {

// Owns the fill task; the last piece to go joins it.
struct encodedReader {
  RedundancyStrategy rs;
  std::jthread fill;
  ~encodedReader() {
    if (fill.joinable()) fill.join();
  }
};

class encodedPiece : public io::ReadCloser {
 public:
  encodedPiece(std::shared_ptr<encodedReader> er, std::shared_ptr<sync2::PipeReader> r, int num)
      : er_(std::move(er)),
        pipeReader_(std::move(r)),
        num_(num),
        stripeBuf_(static_cast<size_t>(er_->rs.StripeSize())),
        shareBuf_(static_cast<size_t>(er_->rs.ErasureShareSize())) {}

  ~encodedPiece() override {
    (void)pipeReader_->Close();
    pipeReader_.reset();
    // er_ goes last: when this is the last piece, the fill task is joined now,
    // after every tee reader has closed.
  }

  Result<size_t> Read(io::ByteSpan p) override {
    if (available_ == 0) {
      auto st = io::ReadFull(*pipeReader_, stripeBuf_);
      if (!st) return std::unexpected(st.error());
      NY_RETURN_IF_ERROR(er_->rs.EncodeSingle(stripeBuf_, shareBuf_, num_));
      currentStripe_++;
      available_ = shareBuf_.size();
    }
    const size_t n = std::min(p.size(), available_);
    std::memcpy(p.data(), shareBuf_.data() + (shareBuf_.size() - available_), n);
    available_ -= n;
    return n;
  }

  Status Close() override { return pipeReader_->Close(); }

 private:
  std::shared_ptr<encodedReader> er_;
  std::shared_ptr<sync2::PipeReader> pipeReader_;
  int num_;
  int64_t currentStripe_ = 0;
  io::Bytes stripeBuf_;
  io::Bytes shareBuf_;
  size_t available_ = 0;
};

}  // namespace

Result<std::vector<readcloser::ReadCloserPtr>> EncodeReader(const Context& ctx,
                                                            std::shared_ptr<io::Reader> source,
                                                            const RedundancyStrategy& rs,
                                                            const std::string& tempDir) {
  const int n = rs.TotalCount();
  auto tee = NY_TRY(sync2::NewTeeFile(n, tempDir));
  auto er = std::make_shared<encodedReader>();
  er->rs = rs;
  std::vector<readcloser::ReadCloserPtr> pieces;
  pieces.reserve(static_cast<size_t>(n));
  for (int i = 0; i < n; i++) pieces.push_back(std::make_unique<encodedPiece>(er, tee.readers[i], i));
  tee.readers.clear();

  er->fill = std::jthread([ctx, source = std::move(source), w = tee.writer] {
    // An ended context also wakes a write that waits for readers.
    auto reg = ctx.OnDone([ctx, w] { (void)w->CloseWithError(ctx.Err().error()); });
    auto copied = sync2::Copy(ctx, *w, *source);
    reg.Stop();
    auto closed = copied ? w->Close() : w->CloseWithError(copied.error());
    if (!closed) {
      // Already closed by the context's end: nothing more to report.
      if (ctx.Done() && closed.error().Is(io::ClosedPipe())) return;
      log::L().Error(closed.error().Text());
    }
  });
  return pieces;
}

}  // namespace nyrda::eestream
