#include "pkg/eestream/encode.h"

#include <algorithm>
#include <cstring>
#include <optional>
#include <thread>

#include "internal/sync2/copy.h"
#include "internal/sync2/tee.h"
#include "internal/sync2/workers.h"
#include "platform/log/log.h"

namespace nyrda::eestream {

namespace {

// Owns the fill task; the last piece to go joins it.
struct encodedReader {
  RedundancyStrategy rs;
  sync2::Task fill;
  ~encodedReader() { fill.Join(); }
};

// About this many bytes of whole stripes are read from the tee file at once,
// so that a piece takes the tee's lock and wakes up once per batch, not once
// per stripe.
constexpr size_t kBatchBytes = 64 << 10;
// The fill task writes the tee file in pieces of this size, whatever the
// size of the source's reads: every write wakes the pieces that wait for it.
constexpr size_t kFillWriteBytes = 256 << 10;

class encodedPiece : public io::ReadCloser {
 public:
  encodedPiece(std::shared_ptr<encodedReader> er, std::shared_ptr<sync2::PipeReader> r, int num)
      : er_(std::move(er)),
        pipeReader_(std::move(r)),
        num_(num),
        stripeSize_(static_cast<size_t>(er_->rs.StripeSize())),
        shareSize_(static_cast<size_t>(er_->rs.ErasureShareSize())),
        batch_(std::max<size_t>(1, kBatchBytes / stripeSize_) * stripeSize_),
        shareBuf_(shareSize_) {}

  ~encodedPiece() override {
    (void)pipeReader_->Close();
    pipeReader_.reset();
    // er_ goes last: when this is the last piece, the fill task is joined now,
    // after every tee reader has closed.
  }

  // Hands out share num_ of stripe after stripe: the rest of a share begun
  // by an earlier read, then as many whole shares as p holds, encoded
  // straight into p, then the start of one more when p ends inside it.
  Result<size_t> Read(io::ByteSpan p) override {
    size_t n = 0;
    if (available_ > 0) {
      n = std::min(p.size(), available_);
      std::memcpy(p.data(), shareBuf_.data() + (shareSize_ - available_), n);
      available_ -= n;
      return n;
    }
    while (n < p.size()) {
      if (next_ == batchEnd_) {
        // What is encoded goes out first: only an empty read waits for the
        // tee file (or meets a failure).
        if (n > 0) break;
        NY_RETURN_IF_ERROR(refill());
      }
      io::ConstByteSpan stripe(batch_.data() + next_, stripeSize_);
      io::ByteSpan rest = p.subspan(n);
      if (rest.size() >= shareSize_) {
        NY_RETURN_IF_ERROR(er_->rs.EncodeSingle(stripe, rest.first(shareSize_), num_));
        n += shareSize_;
      } else {
        NY_RETURN_IF_ERROR(er_->rs.EncodeSingle(stripe, shareBuf_, num_));
        std::memcpy(rest.data(), shareBuf_.data(), rest.size());
        available_ = shareSize_ - rest.size();
        n += rest.size();
      }
      next_ += stripeSize_;
      currentStripe_++;
    }
    return n;
  }

  Status Close() override { return pipeReader_->Close(); }

 private:
  // Reads the next whole stripes, up to a batch. The source was padded to
  // whole stripes: an end inside a stripe is the unexpected end of stream;
  // an end or failure after whole stripes comes after they are handed out.
  Status refill() {
    if (pending_) return std::unexpected(*pending_);
    size_t got = 0;
    Status st = io::ReadFullCount(*pipeReader_, batch_, &got);
    const size_t whole = got - got % stripeSize_;
    next_ = 0;
    batchEnd_ = whole;
    if (!st) {
      errs::Error e = st.error();
      if (e.Is(io::UnexpectedEof()) || e.Is(io::Eof())) {
        e = got % stripeSize_ != 0 ? io::UnexpectedEof() : io::Eof();
      }
      pending_ = e;
      if (whole == 0) return std::unexpected(e);
    }
    return Ok();
  }

  std::shared_ptr<encodedReader> er_;
  std::shared_ptr<sync2::PipeReader> pipeReader_;
  int num_;
  size_t stripeSize_;
  size_t shareSize_;
  int64_t currentStripe_ = 0;
  io::Bytes batch_;  // whole stripes read from the tee file
  size_t next_ = 0, batchEnd_ = 0;
  std::optional<errs::Error> pending_;  // met after the stripes in batch_
  io::Bytes shareBuf_;
  size_t available_ = 0;  // bytes of shareBuf_ not handed out yet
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
  for (int i = 0; i < n; i++)
    pieces.push_back(std::make_unique<encodedPiece>(er, tee.readers[i], i));
  tee.readers.clear();

  auto fill = sync2::Go([ctx, source = std::move(source), w = tee.writer] {
    // An ended context also wakes a write that waits for readers.
    auto reg = ctx.OnDone([ctx, w] { (void)w->CloseWithError(ctx.Err().error()); });
    auto copied = sync2::CopyGathered(ctx, *w, *source, kFillWriteBytes);
    reg.Stop();
    auto closed = copied ? w->Close() : w->CloseWithError(copied.error());
    if (!closed) {
      // Already closed by the context's end: nothing more to report.
      if (ctx.Done() && closed.error().Is(io::ClosedPipe())) return;
      log::L().Error(closed.error().Text());
    }
  });
  if (!fill) {
    // Nothing will be written: the pieces would wait for ever.
    (void)tee.writer->CloseWithError(fill.error());
    return std::unexpected(fill.error());
  }
  er->fill = std::move(*fill);
  return pieces;
}

}  // namespace nyrda::eestream
