#include "pkg/storage/streams/segment_chain.h"

#include <algorithm>
#include <map>

#include "pkg/pb/codec.h"
#include "pkg/storage/streams/path.h"
#include "pkg/storage/streams/stream_info.h"
#include "pkg/storage/streams/stream_store.h"

namespace nyrda::streams {

Result<readcloser::ReadCloserPtr> lazySegmentRanger::Range(const Context& ctx, int64_t offset,
                                                           int64_t length) {
  if (!ranger_) {
    auto got = NY_TRY(segments_->Get(ctx, path_));
    ::streams::SegmentMeta segmentMeta;
    NY_RETURN_IF_ERROR(pb::Unmarshal(got.Meta.Data, &segmentMeta));
    auto keyAndNonce = getEncryptedKeyAndNonce(&segmentMeta);
    ranger_ =
        NY_TRY(decryptRanger(ctx, std::move(got.Ranger), size_, cipher_, derivedKey_,
                             keyAndNonce.Key, keyAndNonce.KeyNonce, startingNonce_, encBlockSize_));
  }
  return ranger_->Range(ctx, offset, length);
}

namespace {

class chainRanger;

// Reads [pos, end) of the chain segment by segment; a segment is opened when
// the reading reaches it and closed as soon as its part has been read.
class chainReader final : public io::ReadCloser {
 public:
  chainReader(std::shared_ptr<chainRanger> chain, Context ctx, int64_t pos, int64_t end)
      : chain_(std::move(chain)), ctx_(std::move(ctx)), pos_(pos), end_(end) {}

  // Opens the segment that holds pos.
  Status openNext();
  Result<size_t> Read(io::ByteSpan buf) override;
  Status Close() override {
    if (!cur_) return Ok();
    Status closed = cur_->Close();
    cur_.reset();
    return closed;
  }

 private:
  std::shared_ptr<chainRanger> chain_;
  Context ctx_;
  int64_t pos_;  // where the next segment's part starts
  int64_t end_;
  readcloser::ReadCloserPtr cur_;
  int64_t curLeft_ = 0;  // bytes of the open part not read yet
};

class chainRanger final : public ranger::Ranger, public std::enable_shared_from_this<chainRanger> {
 public:
  explicit chainRanger(SegmentChain chain) : chain_(std::move(chain)) {
    size_ = (chain_.Count - 1) * chain_.SegmentSize + chain_.Last->Size();
  }

  int64_t Size() const override { return size_; }

  Result<readcloser::ReadCloserPtr> Range(const Context& ctx, int64_t offset,
                                          int64_t length) override {
    if (offset < 0) return std::unexpected(ranger::Error.New("negative offset"));
    if (length < 0) return std::unexpected(ranger::Error.New("negative length"));
    if (offset > size_ || length > size_ - offset) {
      return std::unexpected(ranger::Error.New("buffer runoff"));
    }
    auto reader = std::make_unique<chainReader>(shared_from_this(), ctx, offset, offset + length);
    // The first segment is opened now, so that its failure is the range's.
    if (length > 0) NY_RETURN_IF_ERROR(reader->openNext());
    return readcloser::ReadCloserPtr(std::move(reader));
  }

  // The segment that holds the byte at pos, its first byte and its end.
  struct place {
    int64_t index, start, end;
  };
  place locate(int64_t pos) const {
    const int64_t last = chain_.Count - 1;
    const int64_t lastStart = last * chain_.SegmentSize;
    if (chain_.SegmentSize == 0 || pos >= lastStart) return {last, lastStart, size_};
    const int64_t i = pos / chain_.SegmentSize;
    return {i, i * chain_.SegmentSize, (i + 1) * chain_.SegmentSize};
  }

  Result<ranger::RangerPtr> segment(int64_t i) {
    if (i == chain_.Count - 1) return chain_.Last;
    auto& slot = made_[i];
    if (!slot) {
      auto nonce = NY_TRY(ContentNonce(i));
      slot = std::make_shared<lazySegmentRanger>(
          chain_.Segments, getSegmentPath(chain_.EncryptedPath, i), chain_.SegmentSize,
          chain_.DerivedKey, nonce, chain_.EncBlockSize, chain_.Cipher);
    }
    return slot;
  }

 private:
  SegmentChain chain_;
  int64_t size_ = 0;
  std::map<int64_t, ranger::RangerPtr> made_;
};

Status chainReader::openNext() {
  const auto at = chain_->locate(pos_);
  const int64_t stop = std::min(end_, at.end);
  auto seg = NY_TRY(chain_->segment(at.index));
  cur_ = NY_TRY(seg->Range(ctx_, pos_ - at.start, stop - pos_));
  curLeft_ = stop - pos_;
  pos_ = stop;
  return Ok();
}

Result<size_t> chainReader::Read(io::ByteSpan buf) {
  for (;;) {
    if (!cur_) {
      if (pos_ >= end_) return std::unexpected(io::Eof());
      NY_RETURN_IF_ERROR(openNext());
    }
    if (curLeft_ > 0) {
      if (buf.empty()) return size_t{0};
      auto n = cur_->Read(buf.first(std::min<uint64_t>(buf.size(), uint64_t(curLeft_))));
      if (n) {
        curLeft_ -= static_cast<int64_t>(*n);
        return n;
      }
      if (!io::IsEof(n.error())) return n;
      // A segment that ends before its part would shift every later byte.
      return std::unexpected(io::UnexpectedEof());
    }
    NY_RETURN_IF_ERROR(Close());
  }
}

}  // namespace

ranger::RangerPtr NewSegmentChain(SegmentChain chain) {
  return std::make_shared<chainRanger>(std::move(chain));
}

}  // namespace nyrda::streams
