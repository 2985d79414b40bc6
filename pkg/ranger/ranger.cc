/*
 * Answers range requests by passing them down a chain of rangers until a leaf opens a reader. A
 * concatReader picks a side or splits the request at its seam, a subrange shifts the offset, and a
 * ByteRanger checks the bounds and opens a byteReader on its shared bytes. Joined and windowed
 * rangers hold shared pointers to their sources, so a source lives as long as whatever was built
 * on it.
 */
#include "pkg/ranger/ranger.h"

#include <algorithm>
#include <cstring>

namespace nyrda::ranger {
namespace {

// A reader over a window of shared bytes; it keeps the bytes alive.
class byteReader final : public io::ReadCloser {
 public:
  byteReader(std::shared_ptr<const io::Bytes> data, size_t begin, size_t end)
      : data_(std::move(data)), pos_(begin), end_(end) {}

  // The end is tested before the buffer size, so an empty buffer yields 0 before the end and Eof
  // at it. A window of 5 bytes read with a 3-byte buffer gives 3, then 2, then Eof.
  Result<size_t> Read(io::ByteSpan buf) override {
    if (pos_ >= end_) return std::unexpected(io::Eof());
    size_t n = std::min(buf.size(), end_ - pos_);
    // An empty span may have a null pointer, which memcpy must not be given even for zero bytes.
    if (n > 0) std::memcpy(buf.data(), data_->data() + pos_, n);
    pos_ += n;
    return n;
  }
  Status Close() override { return Ok(); }

 private:
  std::shared_ptr<const io::Bytes> data_;
  size_t pos_;
  size_t end_;
};

class subrange final : public Ranger {
 public:
  subrange(RangerPtr r, int64_t offset, int64_t length)
      : r_(std::move(r)), offset_(offset), length_(length) {}

  int64_t Size() const override { return length_; }

  Result<ReadCloserPtr> Range(const Context& ctx, int64_t offset, int64_t length) override {
    int64_t shifted = 0;
    // Signed overflow is undefined in C++, so the sum is checked as it is made: the largest int64
    // plus a window offset of 3 is refused here.
    if (__builtin_add_overflow(offset, offset_, &shifted)) {
      return std::unexpected(Error.New("invalid offset"));
    }
    return r_->Range(ctx, shifted, length);
  }

 private:
  RangerPtr r_;
  int64_t offset_;
  int64_t length_;
};

}  // namespace

int64_t concatReader::Size() const { return r1_->Size() + r2_->Size(); }

Result<ReadCloserPtr> concatReader::Range(const Context& ctx, int64_t offset, int64_t length) {
  const int64_t s1 = r1_->Size();
  // offset + length <= s1, written so that it cannot overflow; bad offsets
  // and lengths are refused by the leaves.
  if (offset < 0 || (offset <= s1 && length <= s1 - offset)) {
    return r1_->Range(ctx, offset, length);
  }
  // With a first part of 4 bytes, offset 6 becomes 2 in the second part. Offset 4 with a positive
  // length also lands here, as 0, so the first part is not opened for nothing.
  if (offset >= s1) return r2_->Range(ctx, offset - s1, length);
  auto first = r1_->Range(ctx, offset, s1 - offset);
  if (!first) return std::unexpected(first.error());
  // The second part is opened only when the reading reaches it.
  const int64_t rest = length - (s1 - offset);
  std::vector<ReadCloserPtr> parts;
  parts.push_back(std::move(*first));
  // The lambda holds its own copies of the pointer and the context, so the reader may outlive this
  // concatReader.
  parts.push_back(
      readcloser::LazyReadCloser([r2 = r2_, ctx, rest]() { return r2->Range(ctx, 0, rest); }));
  return readcloser::MultiReadCloser(std::move(parts));
}

const errs::Error& ErrInvalidRange() {
  // Never deleted, so the reference stays valid even while other static objects are destroyed at
  // exit.
  static const errs::Error* e = new errs::Error("invalid range: failed to overlap");
  return *e;
}

Time UnixEpoch() { return Time::Unix(0); }

// A null pointer is replaced by empty bytes, because Size and Data dereference data_ unchecked.
ByteRanger::ByteRanger(std::shared_ptr<const io::Bytes> data)
    : data_(data ? std::move(data) : std::make_shared<const io::Bytes>()) {}
ByteRanger::ByteRanger(io::Bytes data)
    : data_(std::make_shared<const io::Bytes>(std::move(data))) {}
ByteRanger::ByteRanger(std::string_view data)
    : data_(std::make_shared<const io::Bytes>(io::ToBytes(data))) {}

Result<ReadCloserPtr> ByteRanger::Range(const Context&, int64_t offset, int64_t length) {
  if (offset < 0) return std::unexpected(Error.New("negative offset"));
  if (length < 0) return std::unexpected(Error.New("negative length"));
  const int64_t size = Size();
  // The order matters: once offset is at most size, the subtraction cannot go negative, and offset
  // + length below cannot overflow. An offset equal to size with length 0 passes and opens an
  // empty reader.
  if (offset > size || length > size - offset) {
    return std::unexpected(Error.New("buffer runoff"));
  }
  return std::make_unique<byteReader>(data_, static_cast<size_t>(offset),
                                      static_cast<size_t>(offset + length));
}

RangerPtr NewByteRanger(io::Bytes data) { return std::make_shared<ByteRanger>(std::move(data)); }
RangerPtr NewByteRanger(std::string_view data) { return std::make_shared<ByteRanger>(data); }

RangerPtr Concat(std::vector<RangerPtr> rangers) {
  switch (rangers.size()) {
    case 0:
      return std::make_shared<ByteRanger>(io::Bytes{});
    case 1:
      return std::move(rangers.front());
    case 2:
      return std::make_shared<concatReader>(std::move(rangers[0]), std::move(rangers[1]));
    default: {
      // Five rangers split into 2 and 3, and the 3 into 1 and 2. Halving keeps the depth
      // logarithmic, so a request passes through few joins.
      const size_t half = rangers.size() / 2;
      std::vector<RangerPtr> left(std::make_move_iterator(rangers.begin()),
                                  std::make_move_iterator(rangers.begin() + half));
      std::vector<RangerPtr> right(std::make_move_iterator(rangers.begin() + half),
                                   std::make_move_iterator(rangers.end()));
      return std::make_shared<concatReader>(Concat(std::move(left)), Concat(std::move(right)));
    }
  }
}

Result<RangerPtr> Subrange(RangerPtr r, int64_t offset, int64_t length) {
  const int64_t size = r->Size();
  if (offset < 0 || offset > size) return std::unexpected(Error.New("invalid offset"));
  if (length < 0 || length > size - offset) return std::unexpected(Error.New("invalid length"));
  return RangerPtr(std::make_shared<subrange>(std::move(r), offset, length));
}

}  // namespace nyrda::ranger
