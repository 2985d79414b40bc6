#include "pkg/eestream/decode.h"

#include <algorithm>
#include <atomic>
#include <new>
#include <string>

#include "internal/sync2/workers.h"
#include "pkg/encryption/encryption.h"
#include "platform/log/log.h"

namespace nyrda::eestream {

// ---- StripeReader ----

StripeReader::StripeReader(const std::map<int, io::Reader*>& readers, ErasureSchemePtr scheme,
                           int64_t maxBufferMemory)
    : scheme_(std::move(scheme)),
      cond_(std::make_shared<NewDataCond>()),
      readerCount_(static_cast<int>(readers.size())) {
  const int64_t s = scheme_->ErasureShareSize();
  int64_t ring = readers.empty() ? s : maxBufferMemory / static_cast<int64_t>(readers.size());
  ring -= ring % s;
  if (ring < s) ring = s;
  // Every buffer is made before any fill task starts, so that a failed
  // allocation leaves no task behind.
  for (const auto& [num, r] : readers) {
    inbufs_[num].reset(new std::byte[static_cast<size_t>(s)]);
    bufs_[num] =
        std::make_unique<PieceBuffer>(static_cast<size_t>(ring), static_cast<int>(s), cond_);
  }
  fills_.reserve(readers.size());
  for (const auto& [num, r] : readers) {
    PieceBuffer* buf = bufs_[num].get();
    io::Reader* src = r;
    auto fill = sync2::Go([buf, src] {
      auto copied = io::Copy(*buf, *src);
      buf->SetError(copied ? io::Eof() : copied.error());
    });
    if (!fill) {
      // Every stripe read fails with it; the buffers that have a task are
      // filled on, and closed with the reader.
      if (!startErr_) startErr_ = fill.error();
      buf->SetError(fill.error());
      continue;
    }
    fills_.push_back(std::move(*fill));
  }
}

// Closing comes first because a fill task may be blocked on a full ring and could not be joined.
// One that is blocked in its source ends only when that source is closed, which is up to the owner
// of the readers.
StripeReader::~StripeReader() {
  (void)Close();
  fills_.clear();  // joins; the fill tasks end once their readers or buffers close
}

std::unique_ptr<StripeReader> NewStripeReader(const std::map<int, io::Reader*>& readers,
                                              ErasureSchemePtr scheme, int64_t maxBufferMemory) {
  return std::make_unique<StripeReader>(readers, std::move(scheme), maxBufferMemory);
}

Status StripeReader::Close() {
  // Closing a buffer only stores an error and wakes its waiters; it never
  // blocks, so the buffers are closed in turn rather than on tasks of their own.
  std::optional<errs::Error> first;
  // The loop goes on after a failure so that the remaining buffers are closed too; the first error
  // is the one returned.
  for (auto& [num, buf] : bufs_) {
    auto st = buf->Close();
    if (!st && !first) first = st.error();
  }
  if (first) return std::unexpected(Error.Wrap(*first));
  return Ok();
}

int StripeReader::pendingReaders() const {
  const int live = readerCount_ - static_cast<int>(errmap_.size());
  const int k = scheme_->RequiredCount();
  if (live >= k && static_cast<int>(inmap_.size()) < live)
    return live - static_cast<int>(inmap_.size());
  return 0;
}

// Exactly k shares are accepted only when no further one can come; until then one more is awaited,
// because k shares alone cannot reveal a wrong one.
bool StripeReader::hasEnoughShares() const {
  const int k = scheme_->RequiredCount();
  const int have = static_cast<int>(inmap_.size());
  return have > k || (have == k && pendingReaders() == 0);
}

// Collects what can be had without waiting and returns the number of pieces settled, failures
// included. A failure must count, or ReadStripe would go back to sleep although the number of live
// pieces has changed.
int StripeReader::readAvailableShares(int64_t num) {
  int gathered = 0;
  for (auto& [i, buf] : bufs_) {
    if (inmap_.count(i) || errmap_.count(i)) continue;
    if (!buf->HasShare(num)) continue;
    io::ByteSpan in(inbufs_[i].get(), static_cast<size_t>(scheme_->ErasureShareSize()));
    auto st = buf->ReadShare(num, in);
    if (!st) {
      errmap_.emplace(i, st.error());
    } else {
      inmap_[i] = in;
    }
    gathered++;
  }
  return gathered;
}

errs::Error StripeReader::combineErrs(int64_t num) const {
  if (errmap_.empty()) return Error.New("programmer error: no errors to combine");
  std::vector<std::string> texts;
  for (const auto& [i, e] : errmap_)
    texts.push_back(fmt::format("\nerror retrieving piece {:02d}: {}", i, e.Text()));
  std::sort(texts.begin(), texts.end());
  std::string joined;
  for (const auto& t : texts) joined += t;
  return Error.Newf("failed to download stripe {}: {}", num, joined);
}

Result<io::Bytes> StripeReader::ReadStripe(int64_t num, io::Bytes p) {
  if (startErr_) return std::unexpected(*startErr_);
  std::unique_lock<std::mutex> lk(cond_->mu);
  inmap_.clear();
  while (pendingReaders() > 0) {
    while (readAvailableShares(num) == 0) cond_->cv.wait(lk);
    if (!hasEnoughShares()) continue;
    auto out = scheme_->Decode(std::move(p), inmap_);
    if (out) return out;
    const auto& e = out.error();
    if (!e.Is(fec::NotEnoughShares()) && !e.Is(fec::TooManyErrors())) return std::unexpected(e);
    if (pendingReaders() == 0) return std::unexpected(e);
    p = io::Bytes();
  }
  return std::unexpected(combineErrs(num));
}

// ---- decodedReader ----

namespace {

class decodedReader : public io::ReadCloser {
 public:
  decodedReader(const Context& parent, std::map<int, readcloser::ReadCloserPtr> readers,
                ErasureSchemePtr scheme, int64_t expectedStripes, int64_t maxBufferMemory)
      : readers_(std::move(readers)),
        scheme_(std::move(scheme)),
        expectedStripes_(expectedStripes) {
    std::map<int, io::Reader*> raw;
    for (auto& [i, r] : readers_) raw[i] = r.get();
    try {
      // The buffers are sized by the share size, which comes from a stored
      // pointer; a size that cannot be had is refused (by DecodeReaders)
      // rather than ending the process. Nothing runs yet when this fails.
      outbuf_.reserve(static_cast<size_t>(scheme_->StripeSize()));
      stripeReader_ = NewStripeReader(raw, scheme_, maxBufferMemory);
    } catch (const std::bad_alloc&) {
      for (auto& [i, r] : readers_) (void)r->Close();
      throw;
    }
    auto [ctx, cancel] = context::WithCancel(parent);
    ctx_ = ctx;
    cancel_ = cancel;
    auto watcher = sync2::Go([this] {
      ctx_.WaitUntilDone();
      closeAll();
    });
    if (watcher) {
      watcher_ = std::move(*watcher);
    } else {
      // Nothing would close the decoder when its context ends: every read
      // fails instead.
      err_ = watcher.error();
    }
  }

  ~decodedReader() override {
    cancel_();
    if (watcher_.Joinable()) {
      watcher_.Join();  // it has closed every piece and buffer
    } else {
      closeAll();
    }
    stripeReader_.reset();  // joins the fill tasks before the readers go
  }

  // Hands out bytes of a single stripe per call: with 48-byte stripes, a 30-byte p receives 30
  // bytes and then 18. The stripe buffer travels into ReadStripe and back so that its storage can
  // be reused.
  Result<size_t> Read(io::ByteSpan p) override {
    if (outpos_ == outbuf_.size()) {
      if (err_) return std::unexpected(*err_);
      if (currentStripe_ >= expectedStripes_) {
        err_ = io::Eof();
        return std::unexpected(*err_);
      }
      outbuf_.clear();
      outpos_ = 0;
      auto r = stripeReader_->ReadStripe(currentStripe_, std::move(outbuf_));
      if (!r) {
        // With outpos_ at 0, emptying the moved-from buffer makes the next Read come to the err_
        // check again instead of copying bytes.
        outbuf_.clear();
        err_ = r.error();
        return std::unexpected(*err_);
      }
      outbuf_ = std::move(*r);
      currentStripe_++;
    }
    const size_t n = std::min(p.size(), outbuf_.size() - outpos_);
    std::memcpy(p.data(), outbuf_.data() + outpos_, n);
    outpos_ += n;
    return n;
  }

  // The first Close reports the close failures (when more than the code
  // can do without); later ones start from the full threshold. The watcher
  // closes everything when the context ends but reports nothing, so which of
  // the two ran first never changes what the caller's Close returns.
  Status Close() override {
    closeAll();
    int errorThreshold = static_cast<int>(readers_.size()) - scheme_->RequiredCount();
    if (!reported_.exchange(true)) errorThreshold -= closeErrors_;
    if (errorThreshold <= 0) return closeErr_;
    if (!closeErr_) log::L().Debug("decode close non fatal error: ", log::Err(closeErr_.error()));
    return Ok();
  }

 private:
  void closeAll() {
    cancel_();
    std::call_once(close_, [&] {
      // Every piece closes on a task of its own (a close may wait for its
      // node); one that gets no task closes here.
      std::vector<Status> results(readers_.size() + 1, Ok());
      {
        std::vector<sync2::Task> closers;
        size_t slot = 0;
        for (auto& [i, r] : readers_) {
          io::ReadCloser* rc = r.get();
          Status* out = &results[slot++];
          auto t = sync2::Go([rc, out] { *out = rc->Close(); });
          if (t) {
            closers.push_back(std::move(*t));
          } else {
            *out = rc->Close();
          }
        }
        results.back() = stripeReader_->Close();
      }
      std::vector<errs::Error> errs;
      for (auto& st : results)
        if (!st) errs.push_back(st.error());
      closeErrors_ = static_cast<int>(errs.size());
      closeErr_ = errs::CombineAll(errs);
    });
  }

  std::map<int, readcloser::ReadCloserPtr> readers_;
  ErasureSchemePtr scheme_;
  std::unique_ptr<StripeReader> stripeReader_;
  io::Bytes outbuf_;
  size_t outpos_ = 0;
  std::optional<errs::Error> err_;
  int64_t currentStripe_ = 0;
  int64_t expectedStripes_;
  std::once_flag close_;
  Status closeErr_ = Ok();  // set once under close_
  int closeErrors_ = 0;     // set once under close_
  std::atomic<bool> reported_{false};
  Context ctx_ = Context::Background();
  context::CancelFunc cancel_;
  sync2::Task watcher_;
};

class decodedRanger : public ranger::Ranger {
 public:
  decodedRanger(ErasureSchemePtr es, std::map<int, ranger::RangerPtr> rrs, int64_t inSize,
                int64_t size, int64_t mbm)
      : es_(std::move(es)), rrs_(std::move(rrs)), inSize_(inSize), size_(size), mbm_(mbm) {}

  int64_t Size() const override { return size_; }

  Result<readcloser::ReadCloserPtr> Range(const Context& ctx, int64_t offset,
                                          int64_t length) override {
    if (offset < 0) return std::unexpected(Error.New("negative offset"));
    if (length < 0) return std::unexpected(Error.New("negative length"));
    if (offset > size_ || length > size_ - offset)
      return std::unexpected(Error.New("buffer runoff"));
    // An empty range needs no stripe: skipping into the first stripe of no
    // stripes would fail, and no piece needs to be opened for it.
    if (length == 0)
      return readcloser::ReadCloserPtr(std::make_unique<io::BytesReader>(io::Bytes{}));
    const int stripeSize = es_->StripeSize();
    const int64_t s = es_->ErasureShareSize();
    auto [firstStripe, stripeCount] =
        encryption::CalcEncompassingBlocks(offset, length, stripeSize);

    // Open every piece at once; wait for all of them.
    std::vector<std::pair<int, Result<readcloser::ReadCloserPtr>>> opened;
    for (const auto& [i, rr] : rrs_)
      opened.emplace_back(i, std::unexpected(Error.New("not opened")));
    std::optional<errs::Error> startErr;
    {
      std::vector<sync2::Task> openers;
      size_t slot = 0;
      for (const auto& [i, rr] : rrs_) {
        auto* out = &opened[slot++].second;
        ranger::Ranger* r = rr.get();
        auto opener =
            sync2::Go([=, &ctx] { *out = r->Range(ctx, firstStripe * s, stripeCount * s); });
        if (!opener) {
          startErr = opener.error();
          break;
        }
        openers.push_back(std::move(*opener));
      }
    }
    if (startErr) {
      // The pieces that did open are closed again.
      for (auto& [i, res] : opened) {
        if (res) (void)(*res)->Close();
      }
      return std::unexpected(*startErr);
    }
    std::map<int, readcloser::ReadCloserPtr> readers;
    for (auto& [i, res] : opened) {
      readers[i] = res ? std::move(*res) : readcloser::FatalReadCloser(res.error());
    }
    auto r = DecodeReaders(ctx, std::move(readers), es_, stripeCount * stripeSize, mbm_);
    // Skip into the first stripe.
    int64_t skip = offset - firstStripe * stripeSize;
    io::Bytes discard(static_cast<size_t>(std::min<int64_t>(skip, 32 * 1024)));
    while (skip > 0) {
      auto n = r->Read(io::ByteSpan(discard).first(
          static_cast<size_t>(std::min<int64_t>(skip, discard.size()))));
      if (!n) {
        auto e = n.error().Is(io::Eof()) ? io::UnexpectedEof() : n.error();
        (void)r->Close();
        return std::unexpected(Error.Wrap(e));
      }
      skip -= static_cast<int64_t>(*n);
    }
    (void)inSize_;
    return readcloser::LimitReadCloser(std::move(r), length);
  }

 private:
  ErasureSchemePtr es_;
  std::map<int, ranger::RangerPtr> rrs_;
  int64_t inSize_;
  int64_t size_;
  int64_t mbm_;
};

}  // namespace

readcloser::ReadCloserPtr DecodeReaders(const Context& ctx,
                                        std::map<int, readcloser::ReadCloserPtr> rs,
                                        ErasureSchemePtr es, int64_t expectedSize,
                                        int64_t maxBufferMemory) {
  const int64_t stripeSize = es->StripeSize();
  auto refuse = [&](errs::Error e) {
    for (auto& [i, r] : rs) (void)r->Close();
    return readcloser::FatalReadCloser(std::move(e));
  };
  if (expectedSize < 0) return refuse(Error.New("negative expected size"));
  if (stripeSize <= 0 || es->ErasureShareSize() <= 0) {
    return refuse(Error.Newf("invalid erasure share size {}", es->ErasureShareSize()));
  }
  if (expectedSize % stripeSize != 0) {
    return refuse(Error.Newf("expected size ({}) not a factor decoded block size ({})",
                             expectedSize, stripeSize));
  }
  if (maxBufferMemory < 0) return refuse(Error.New("negative max buffer memory"));
  const int shareSize = es->ErasureShareSize();
  try {
    return std::make_unique<decodedReader>(ctx, std::move(rs), std::move(es),
                                           expectedSize / stripeSize, maxBufferMemory);
  } catch (const std::bad_alloc&) {
    // The readers were closed by the decoder's constructor.
    return readcloser::FatalReadCloser(
        Error.Newf("not enough memory for erasure share size {}", shareSize));
  }
}

Result<ranger::RangerPtr> Decode(std::map<int, ranger::RangerPtr> rrs, ErasureSchemePtr es,
                                 int64_t maxBufferMemory) {
  if (maxBufferMemory < 0) return std::unexpected(Error.New("negative max buffer memory"));
  if (static_cast<int>(rrs.size()) < es->RequiredCount()) {
    return std::unexpected(Error.New("not enough readers to reconstruct data!"));
  }
  // The first ranger sets the size, -1 meaning not yet set, and the others must match it.
  int64_t size = -1;
  for (const auto& [i, rr] : rrs) {
    if (size < 0) {
      size = rr->Size();
    } else if (rr->Size() != size) {
      return std::unexpected(Error.New("decode failure: range reader sizes don't all match"));
    }
  }
  const int64_t s = es->ErasureShareSize();
  if (s <= 0) return std::unexpected(Error.Newf("invalid erasure share size {}", s));
  if (size % s != 0) {
    return std::unexpected(Error.Newf(
        "invalid erasure decoder and range reader combo. range reader size ({}) must be a multiple "
        "of erasure encoder block size ({})",
        size, s));
  }
  int64_t decoded = 0;
  // Pieces of 160 bytes with 16-byte shares hold 10 stripes; at 48 bytes a stripe that is 480
  // decoded bytes. The product is checked since large pieces could overflow it.
  if (__builtin_mul_overflow(size / s, static_cast<int64_t>(es->StripeSize()), &decoded)) {
    return std::unexpected(Error.New("decoded size out of range"));
  }
  return ranger::RangerPtr(std::make_shared<decodedRanger>(std::move(es), std::move(rrs), size,
                                                           decoded, maxBufferMemory));
}

}  // namespace nyrda::eestream
