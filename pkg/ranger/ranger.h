// Range readers: sources of a known size that open a reader over any range.
//
// A Ranger has a Size and opens a read-closer over [offset, offset + length)
// with Range; the caller reads and closes that reader. Rangers are shared
// (RangerPtr) because joined and windowed rangers keep their sources.
//
//   ByteRanger   bytes held in memory (shared ownership: a reader opened
//                over them keeps them alive).
//   Concat       rangers end to end, as a balanced tree; a range that crosses
//                a seam opens the later part only when the reading reaches it.
//   Subrange     a window of a ranger.
//
// Thread safety: no type here locks. Size may be called from several threads;
// whether Range may be depends on the leaves (ByteRanger allows it). Each
// opened reader belongs to the one task that reads it.
#pragma once

#include <cstdint>
#include <memory>
#include <string_view>
#include <vector>

#include "internal/readcloser/readcloser.h"
#include "platform/context/context.h"
#include "platform/errs/errs.h"
#include "platform/io/io.h"
#include "platform/time/time.h"

namespace nyrda::ranger {

using readcloser::ReadCloserPtr;

// The error class of this module: "ranger error".
inline constexpr errs::ErrorClass Error{"ranger error"};

// Values for serving ranges over HTTP: the error "invalid range: failed to
// overlap" and the Unix epoch as a modification time.
const errs::Error& ErrInvalidRange();
Time UnixEpoch();

class Ranger {
 public:
  virtual ~Ranger() = default;
  // A reader over the bytes [offset, offset + length) of the source.
  virtual Result<ReadCloserPtr> Range(const Context& ctx, int64_t offset, int64_t length) = 0;
  // The total length of the source in bytes.
  virtual int64_t Size() const = 0;
};

using RangerPtr = std::shared_ptr<Ranger>;

// A ranger over bytes in memory.
class ByteRanger final : public Ranger {
 public:
  explicit ByteRanger(std::shared_ptr<const io::Bytes> data);
  explicit ByteRanger(io::Bytes data);
  explicit ByteRanger(std::string_view data);

  // Fails with "negative offset", "negative length" or "buffer runoff".
  Result<ReadCloserPtr> Range(const Context& ctx, int64_t offset, int64_t length) override;
  int64_t Size() const override { return static_cast<int64_t>(data_->size()); }

  const io::Bytes& Data() const { return *data_; }

 private:
  std::shared_ptr<const io::Bytes> data_;
};

// Convenience makers of shared byte rangers.
RangerPtr NewByteRanger(io::Bytes data);
RangerPtr NewByteRanger(std::string_view data);

// Two rangers end to end (made by Concat).
class concatReader final : public Ranger {
 public:
  concatReader(RangerPtr r1, RangerPtr r2) : r1_(std::move(r1)), r2_(std::move(r2)) {}

  // A range inside one part is that part's range; a range across the seam
  // opens the first part now and the second on the first read that reaches it.
  Result<ReadCloserPtr> Range(const Context& ctx, int64_t offset, int64_t length) override;
  // The sum of the parts' sizes, asked afresh at each call.
  int64_t Size() const override;

  const RangerPtr& R1() const { return r1_; }
  const RangerPtr& R2() const { return r2_; }

 private:
  RangerPtr r1_;
  RangerPtr r2_;
};

// Joins rangers end to end: none gives an empty ByteRanger, one gives that
// ranger itself, more give a balanced binary tree of two-part joins.
RangerPtr Concat(std::vector<RangerPtr> rangers);

// A window [offset, offset + length) of r. Fails with "invalid offset" when
// offset is negative or beyond r's size and with "invalid length" when the
// window does not fit (a negative length included). The window's Range is
// passed to r shifted by offset, without a check of its own.
Result<RangerPtr> Subrange(RangerPtr r, int64_t offset, int64_t length);

}  // namespace nyrda::ranger
