// Readers and data for the segment store's tests.
#pragma once

#include <algorithm>
#include <optional>
#include <random>
#include <string>

#include "platform/errs/errs.h"
#include "platform/io/io.h"

namespace nyrda::segments::testutil {

inline std::string RandomData(size_t n, unsigned seed = 1) {
  std::mt19937 rng(seed);
  std::string s(n, '\0');
  for (auto& c : s) c = char(rng());
  return s;
}

// Hands out its bytes at most chunk at a time, with an empty read before
// each chunk, and fails with err (when set) instead of ending.
class ChoppyReader final : public io::Reader {
 public:
  ChoppyReader(std::string data, size_t chunk, std::optional<errs::Error> err = std::nullopt)
      : data_(std::move(data)), chunk_(chunk), err_(std::move(err)) {}

  Result<size_t> Read(io::ByteSpan buf) override {
    if (pos_ == data_.size()) {
      ended_ = true;
      if (err_) return std::unexpected(*err_);
      return std::unexpected(io::Eof());
    }
    if (empty_ = !empty_; empty_) return size_t{0};
    size_t n = std::min({buf.size(), chunk_, data_.size() - pos_});
    std::copy_n(reinterpret_cast<const std::byte*>(data_.data()) + pos_, n, buf.data());
    pos_ += n;
    return n;
  }
  // True once a read found the end (or the failure).
  bool Ended() const { return ended_; }
  size_t Position() const { return pos_; }

 private:
  std::string data_;
  size_t chunk_;
  std::optional<errs::Error> err_;
  size_t pos_ = 0;
  bool empty_ = false;
  bool ended_ = false;
};

// Reads everything a reader gives.
inline Result<std::string> ReadAll(io::Reader& r) {
  auto all = NY_TRY(io::ReadAll(r));
  return std::string(io::AsString(all));
}

}  // namespace nyrda::segments::testutil
