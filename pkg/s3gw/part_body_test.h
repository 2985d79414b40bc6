// A part body for tests: yields its bytes in small reads, can hold each read
// until the test lets it go, and can fail its last read (as a body whose
// checksum does not match does).
#pragma once

#include <condition_variable>
#include <mutex>
#include <optional>
#include <string>

#include "platform/io/io.h"
#include "platform/s3/object_layer.h"

namespace nyrda::s3gw::test {

class PartBody : public s3::PutReader, public std::enable_shared_from_this<PartBody> {
 public:
  explicit PartBody(std::string data, std::optional<nyrda::Error> fail_at_end = std::nullopt,
                    bool gated = false)
      : data_(std::move(data)), fail_(std::move(fail_at_end)), gated_(gated) {}

  Result<size_t> Read(io::ByteSpan buf) override {
    std::unique_lock<std::mutex> l(mu_);
    entered_ = true;
    cv_.notify_all();
    if (gated_) cv_.wait(l, [&] { return opened_ || cancel_; });
    if (cancel_) return std::unexpected(*cancel_);
    if (pos_ == data_.size()) {
      if (fail_) return std::unexpected(*fail_);
      return std::unexpected(io::Eof());
    }
    size_t n = std::min({buf.size(), data_.size() - pos_, size_t{3}});
    std::memcpy(buf.data(), data_.data() + pos_, n);
    pos_ += n;
    return n;
  }
  std::string SHA256HexString() const override { return sha_; }
  std::string MD5HexString() const override { return ""; }
  int64_t Size() const override { return static_cast<int64_t>(data_.size()); }
  void Cancel(const nyrda::Error& err) override {
    std::lock_guard<std::mutex> g(mu_);
    cancel_ = err;
    cancels_++;
    cv_.notify_all();
  }
  std::shared_ptr<s3::PutReader> Share() override { return shared_from_this(); }

  // Lets every read through from now on.
  void Open() {
    std::lock_guard<std::mutex> g(mu_);
    opened_ = true;
    cv_.notify_all();
  }
  // Waits until a read has begun.
  void WaitEntered() {
    std::unique_lock<std::mutex> l(mu_);
    cv_.wait(l, [&] { return entered_; });
  }
  int Cancels() const {
    std::lock_guard<std::mutex> g(mu_);
    return cancels_;
  }
  void SetSHA256(std::string hex) { sha_ = std::move(hex); }

 private:
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::string data_;
  size_t pos_ = 0;
  std::optional<nyrda::Error> fail_;
  bool gated_;
  bool opened_ = false;
  bool entered_ = false;
  std::optional<nyrda::Error> cancel_;
  int cancels_ = 0;
  std::string sha_;
};

}  // namespace nyrda::s3gw::test
