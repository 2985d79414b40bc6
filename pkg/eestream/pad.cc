/*
 * Adds the padding trailer to a stream whose length is not known beforehand, and cuts it off a
 * ranger again. PadReader chains the data and the trailer and lets them share one counter:
 * countingReader adds up the bytes that pass, and makePadding takes the sum as the data's length.
 */
#include "pkg/eestream/pad.h"

#include "pkg/eestream/rs.h"

namespace nyrda::eestream {

namespace {

// Counts the bytes read through it; closing closes the source.
class countingReader : public io::ReadCloser {
 public:
  countingReader(readcloser::ReadCloserPtr r, std::shared_ptr<int64_t> count)
      : r_(std::move(r)), count_(std::move(count)) {}
  Result<size_t> Read(io::ByteSpan buf) override {
    auto n = r_->Read(buf);
    if (n) *count_ += static_cast<int64_t>(*n);
    return n;
  }
  Status Close() override { return r_->Close(); }

 private:
  readcloser::ReadCloserPtr r_;
  std::shared_ptr<int64_t> count_;
};

}  // namespace

io::Bytes makePadding(int64_t dataLen, int blockSize) {
  const int64_t b = blockSize;
  const int64_t rem = (dataLen + uint32Size) % b;
  // For 13 bytes and blocks of 16, rem is 17 mod 16 = 1 and p is 16 - 1 + 4 = 19, so the total is
  // 32.
  const int64_t p = rem == 0 ? uint32Size : b - rem + uint32Size;
  io::Bytes out(static_cast<size_t>(p), std::byte{0});
  const auto v = static_cast<uint32_t>(p);
  out[p - 4] = static_cast<std::byte>(v >> 24);
  out[p - 3] = static_cast<std::byte>(v >> 16);
  out[p - 2] = static_cast<std::byte>(v >> 8);
  out[p - 1] = static_cast<std::byte>(v);
  return out;
}

readcloser::ReadCloserPtr PadReader(readcloser::ReadCloserPtr data, int blockSize) {
  if (blockSize < 1) {
    (void)data->Close();
    return readcloser::FatalReadCloser(Error.Newf("invalid padding block size {}", blockSize));
  }
  auto count = std::make_shared<int64_t>(0);
  std::vector<readcloser::ReadCloserPtr> parts;
  parts.push_back(std::make_unique<countingReader>(std::move(data), count));
  // Lazy because count is still 0 here; a trailer built now would fit empty data.
  parts.push_back(
      readcloser::LazyReadCloser([count, blockSize]() -> Result<readcloser::ReadCloserPtr> {
        return std::make_unique<io::BytesReader>(makePadding(*count, blockSize));
      }));
  return readcloser::MultiReadCloser(std::move(parts));
}

Result<ranger::RangerPtr> Unpad(ranger::RangerPtr rr, int64_t padding) {
  // Taken before rr is moved into Subrange.
  const int64_t size = rr->Size();
  if (padding < 0) return std::unexpected(ranger::Error.New("invalid length"));
  // Padding beyond the size makes the length negative, which Subrange refuses.
  return ranger::Subrange(std::move(rr), 0, size - padding);
}

}  // namespace nyrda::eestream
