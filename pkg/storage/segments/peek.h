// Readers that Put wraps around a segment's data.
//
// A PeekThresholdReader tells, once and before any Read, whether its source
// holds more than a threshold of bytes, by reading up to threshold + 1 bytes
// ahead; Read then hands out the look-ahead first and reads the source
// directly after it. A SizedReader reads through and counts the bytes.
//
// Thread safety: each reader belongs to the one task that reads it.
#pragma once

#include <cstdint>
#include <string>

#include "platform/errs/errs.h"
#include "platform/io/io.h"

namespace nyrda::segments {

class PeekThresholdReader final : public io::Reader {
 public:
  explicit PeekThresholdReader(io::Reader& r) : r_(r) {}

  // True when the source holds more than thresholdSize bytes; false (and no
  // error) when it ends at or before them. A failure of the source other
  // than its end comes back as it is. Fails with class Error when called a
  // second time or after Read.
  Result<bool> IsLargerThan(int64_t thresholdSize);
  Result<size_t> Read(io::ByteSpan buf) override;

  // The look-ahead not yet handed out, taken by the caller (an inline
  // segment's bytes, without a copy).
  std::string TakeBuffered();

 private:
  io::Reader& r_;
  std::string thresholdBuf_;
  size_t offset_ = 0;
  bool isLargerCalled_ = false;
  bool readCalled_ = false;
};

class SizedReader final : public io::Reader {
 public:
  explicit SizedReader(io::Reader& r) : r_(r) {}
  Result<size_t> Read(io::ByteSpan buf) override;
  // The bytes read so far.
  int64_t Size() const { return size_; }

 private:
  io::Reader& r_;
  int64_t size_ = 0;
};

inline SizedReader SizeReader(io::Reader& r) { return SizedReader(r); }

}  // namespace nyrda::segments
