/*
 * Implements four read-closers and the factories that return them as owning pointers to the common
 * interface. One holds just an error, one opens its source when first read, one counts down a byte
 * budget and one works through a queue of sources. A wrapper owns its source and passes Close on
 * to it; the queue also closes and destroys each source that ends during reading.
 */
#include "internal/readcloser/readcloser.h"

#include <algorithm>
#include <deque>

namespace nyrda::readcloser {
namespace {

class fatalReadCloser final : public io::ReadCloser {
 public:
  explicit fatalReadCloser(errs::Error err) : Err(std::move(err)) {}
  Result<size_t> Read(io::ByteSpan) override { return std::unexpected(Err); }
  Status Close() override { return Ok(); }

 private:
  errs::Error Err;
};

class lazyReadCloser final : public io::ReadCloser {
 public:
  explicit lazyReadCloser(Opener fn) : fn_(std::move(fn)) {}

  Result<size_t> Read(io::ByteSpan buf) override {
    if (!r_) {
      auto opened = fn_();
      if (!opened) return std::unexpected(opened.error());
      r_ = std::move(*opened);
      // Frees what the opener captured. This comes after success, because a failed opening needs
      // fn_ again on the next read.
      fn_ = nullptr;
    }
    return r_->Read(buf);
  }

  Status Close() override {
    if (!r_) return Ok();
    return r_->Close();
  }

 private:
  Opener fn_;
  ReadCloserPtr r_;
};

class limitedReadCloser final : public io::ReadCloser {
 public:
  limitedReadCloser(ReadCloserPtr r, int64_t n) : C(std::move(r)), left_(n) {}

  Result<size_t> Read(io::ByteSpan buf) override {
    // A zero or negative limit ends here at once, without touching the source.
    if (left_ <= 0) return std::unexpected(io::Eof());
    // left_ is positive at this point, so the unsigned comparison keeps its value. With 5 bytes
    // left, a buffer of 16 is cut to 5.
    if (static_cast<uint64_t>(buf.size()) > static_cast<uint64_t>(left_)) {
      buf = buf.first(static_cast<size_t>(left_));
    }
    auto n = C->Read(buf);
    if (n) left_ -= static_cast<int64_t>(*n);
    return n;
  }

  Status Close() override { return C->Close(); }

 private:
  ReadCloserPtr C;
  int64_t left_;
};

class multiReadCloser final : public io::ReadCloser {
 public:
  explicit multiReadCloser(std::vector<ReadCloserPtr> readers) {
    for (auto& r : readers) readers_.push_back(std::move(r));
  }

  Result<size_t> Read(io::ByteSpan buf) override {
    while (!readers_.empty()) {
      // A list whose only part is another list reads that list directly.
      if (readers_.size() == 1) {
        if (auto* inner = dynamic_cast<multiReadCloser*>(readers_.front().get())) {
          // The inner queue moves to a local first, because the assignment to readers_ destroys
          // the inner list that holds it.
          std::deque<ReadCloserPtr> taken = std::move(inner->readers_);
          readers_ = std::move(taken);
          continue;
        }
      }
      auto n = readers_.front()->Read(buf);
      // Data and errors other than Eof go straight to the caller, and the part stays at the front.
      if (n || !io::IsEof(n.error())) return n;
      // The part has ended: close it at once; its close error (or nothing)
      // takes the place of the end-of-stream mark.
      Status closed = readers_.front()->Close();
      // Removed before the close error is returned, so the next read goes on with the next part.
      readers_.pop_front();
      if (!closed) return std::unexpected(closed.error());
      // Zero bytes without an error is not the end; the caller must read again.
      return size_t{0};
    }
    return std::unexpected(io::Eof());
  }

  Status Close() override {
    std::vector<errs::Error> errors;
    for (auto& r : readers_) {
      Status st = r->Close();
      if (!st) errors.push_back(st.error());
    }
    readers_.clear();
    return errs::CombineAll(errors);
  }

 private:
  std::deque<ReadCloserPtr> readers_;
};

}  // namespace

ReadCloserPtr FatalReadCloser(errs::Error err) {
  return std::make_unique<fatalReadCloser>(std::move(err));
}

ReadCloserPtr LazyReadCloser(Opener fn) { return std::make_unique<lazyReadCloser>(std::move(fn)); }

ReadCloserPtr LimitReadCloser(ReadCloserPtr r, int64_t n) {
  return std::make_unique<limitedReadCloser>(std::move(r), n);
}

ReadCloserPtr MultiReadCloser(std::vector<ReadCloserPtr> readers) {
  return std::make_unique<multiReadCloser>(std::move(readers));
}

}  // namespace nyrda::readcloser
