// Fixtures for the erasure stream tests.
#pragma once

#include <condition_variable>
#include <mutex>
#include <optional>
#include <random>

#include "pkg/eestream/rs.h"
#include "platform/io/io.h"

namespace nyrda::eestream::testutil {

// The standard fixes the sequence of mt19937, so one seed gives the same bytes on every platform.
inline io::Bytes RandomBytes(size_t n, uint32_t seed) {
  std::mt19937 rng(seed);
  io::Bytes b(n);
  for (auto& x : b) x = static_cast<std::byte>(rng() & 0xff);
  return b;
}

inline ErasureSchemePtr MustScheme(int k, int n, int s) {
  auto fc = fec::FEC::New(k, n);
  return NewRSScheme(*fc, s);
}

// The n pieces of data (whole stripes), encoded stripe by stripe.
inline std::vector<io::Bytes> EncodePieces(const ErasureScheme& es, io::ConstByteSpan data) {
  std::vector<io::Bytes> pieces(static_cast<size_t>(es.TotalCount()));
  // Each pass appends one share to every piece, so piece i is the run of its shares in stripe
  // order. With 2 of 4 and 8-byte shares, 48 bytes make 3 stripes and each piece ends up 24 bytes
  // long.
  for (size_t off = 0; off < data.size(); off += es.StripeSize()) {
    auto st = es.Encode(data.subspan(off, es.StripeSize()), [&](int num, io::ConstByteSpan b) {
      pieces[num].insert(pieces[num].end(), b.begin(), b.end());
    });
    (void)st;
  }
  return pieces;
}

// A reader that delivers its bytes, then (optionally) fails; while gated it
// blocks until opened or closed. Close may come from another thread.
class ScriptedReader : public io::ReadCloser {
 public:
  ScriptedReader(io::Bytes data, std::optional<errs::Error> failAtEnd = std::nullopt,
                 bool gated = false)
      : data_(std::move(data)), fail_(std::move(failAtEnd)), gated_(gated) {}

  void Open() {
    std::lock_guard<std::mutex> g(mu_);
    gated_ = false;
    cv_.notify_all();
  }

  Result<size_t> Read(io::ByteSpan buf) override {
    std::unique_lock<std::mutex> lk(mu_);
    // Waiting on both flags lets Close end a read that is still gated. The closed flag is tested
    // next, so a closed reader gives ClosedPipe even when bytes are left.
    cv_.wait(lk, [&] { return !gated_ || closed_; });
    if (closed_) return std::unexpected(io::ClosedPipe());
    // The end shows only once all bytes are delivered, and again on each later read. With empty
    // data the first read already reports it.
    if (pos_ == data_.size()) return std::unexpected(fail_ ? *fail_ : io::Eof());
    size_t n = std::min(buf.size(), data_.size() - pos_);
    std::copy(data_.begin() + static_cast<long>(pos_), data_.begin() + static_cast<long>(pos_ + n),
              buf.begin());
    pos_ += n;
    return n;
  }

  Status Close() override {
    std::lock_guard<std::mutex> g(mu_);
    // The flag is set under the mutex before the wake-up, so a blocked Read cannot miss it. Each
    // call is counted, which lets a test tell one close from two.
    closed_ = true;
    closes_++;
    cv_.notify_all();
    if (closeErr_) return std::unexpected(*closeErr_);
    return Ok();
  }

  void SetCloseError(errs::Error e) { closeErr_ = std::move(e); }
  int Closes() {
    std::lock_guard<std::mutex> g(mu_);
    return closes_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  io::Bytes data_;
  size_t pos_ = 0;
  std::optional<errs::Error> fail_;
  bool gated_;
  bool closed_ = false;
  int closes_ = 0;
  std::optional<errs::Error> closeErr_;
};

}  // namespace nyrda::eestream::testutil
