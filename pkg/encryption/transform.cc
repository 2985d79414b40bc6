/*
 * Applies a block cipher layer to byte streams and to random-access ranges. A transformer seals or
 * opens one block under the starting nonce advanced by the block number, and holds no stream
 * position, so several readers can share one. The reader pulls whole input blocks from its source,
 * keeps the block count and hands out the transformed bytes. The ranger turns a range of output
 * bytes into whole source blocks, puts a reader over them and trims both ends. Block number and
 * source offset have to move together, or blocks are opened under the wrong nonce.
 */
#include "pkg/encryption/transform.h"

#include <algorithm>
#include <array>
#include <cstring>

#include <openssl/crypto.h>

#include "pkg/encryption/cipher_impl.h"

namespace nyrda::encryption {
namespace {

using readcloser::ReadCloserPtr;

unsigned char* U(io::ByteSpan s) { return reinterpret_cast<unsigned char*>(s.data()); }
// An empty span may hold a null pointer, so the address of a static byte is passed on instead.
const unsigned char* U(io::ConstByteSpan s) {
  static const unsigned char empty = 0;
  return s.empty() ? &empty : reinterpret_cast<const unsigned char*>(s.data());
}

Status CheckBlockSize(int encryptedBlockSize) {
  // A block no larger than the tag would leave zero plain bytes, and Transform and the ranger
  // divide by the block size. Casting the tag size to int keeps the comparison signed, so negative
  // sizes are refused too.
  if (encryptedBlockSize <= static_cast<int>(detail::kTagSize)) {
    return std::unexpected(
        ErrInvalidConfig.Newf("encrypted block size {} too small", encryptedBlockSize));
  }
  return Ok();
}

Status CheckRoom(io::ByteSpan dst, size_t need) {
  // Has to run before the cipher call, which gets a bare pointer and cannot see where dst ends.
  if (dst.size() < need) return std::unexpected(Error.New("output buffer too small"));
  return Ok();
}

// The nonce of block blockNum: the starting nonce plus blockNum, with a carry
// past the last byte lost.
template <size_t N>
Result<std::array<unsigned char, N>> BlockNonce(const std::array<unsigned char, N>& start,
                                                int64_t blockNum) {
  // Works on a copy, so the starting nonce stays as it was and blocks can be processed in any
  // order, as random access needs.
  std::array<unsigned char, N> nonce = start;
  auto r = incrementBytes(io::ByteSpan(reinterpret_cast<std::byte*>(nonce.data()), N), blockNum);
  if (!r) return std::unexpected(r.error());
  return nonce;
}

// blockSize is the plain size. With a 16-byte tag and an encrypted block size of 1024, the factory
// passes 1008, so blocks go in as 1008 bytes and come out as 1024.
class aesgcmEncrypter final : public Transformer {
 public:
  aesgcmEncrypter(int blockSize, const AESGCMNonce& startingNonce,
                  std::unique_ptr<detail::GCMKey> aesgcm)
      : blockSize_(static_cast<size_t>(blockSize)), aesgcm_(std::move(aesgcm)) {
    std::memcpy(startingNonce_.data(), startingNonce.data(), AESGCMNonceSize);
  }
  size_t InBlockSize() const override { return blockSize_; }
  size_t OutBlockSize() const override { return blockSize_ + detail::kTagSize; }
  // Takes any length, not just a full block, so Transformer::Transform can size its buffer for a
  // short input.
  size_t OutputSize(size_t n) const override { return n + detail::kTagSize; }
  Result<size_t> TransformTo(io::ByteSpan dst, io::ConstByteSpan in,
                             int64_t blockNum) const override {
    NY_RETURN_IF_ERROR(CheckRoom(dst, OutputSize(in.size())));
    auto nonce = NY_TRY(BlockNonce(startingNonce_, blockNum));
    NY_RETURN_IF_ERROR(aesgcm_->Seal(U(dst), U(in), in.size(), nonce.data()));
    return in.size() + detail::kTagSize;
  }

 private:
  size_t blockSize_;
  std::array<unsigned char, AESGCMNonceSize> startingNonce_;
  std::unique_ptr<detail::GCMKey> aesgcm_;
};

// The mirror of the encrypter: blockSize is again the plain size, so the tag is added on the input
// side.
class aesgcmDecrypter final : public Transformer {
 public:
  aesgcmDecrypter(int blockSize, const AESGCMNonce& startingNonce,
                  std::unique_ptr<detail::GCMKey> aesgcm)
      : blockSize_(static_cast<size_t>(blockSize)), aesgcm_(std::move(aesgcm)) {
    std::memcpy(startingNonce_.data(), startingNonce.data(), AESGCMNonceSize);
  }
  size_t InBlockSize() const override { return blockSize_ + detail::kTagSize; }
  size_t OutBlockSize() const override { return blockSize_; }
  size_t OutputSize(size_t n) const override {
    // Without the test an input shorter than the tag would wrap around to a huge size_t.
    return n >= detail::kTagSize ? n - detail::kTagSize : 0;
  }
  Result<size_t> TransformTo(io::ByteSpan dst, io::ConstByteSpan in,
                             int64_t blockNum) const override {
    NY_RETURN_IF_ERROR(CheckRoom(dst, OutputSize(in.size())));
    auto nonce = NY_TRY(BlockNonce(startingNonce_, blockNum));
    NY_RETURN_IF_ERROR(aesgcm_->Open(U(dst), U(in), in.size(), nonce.data()));
    return in.size() - detail::kTagSize;
  }

 private:
  size_t blockSize_;
  std::array<unsigned char, AESGCMNonceSize> startingNonce_;
  std::unique_ptr<detail::GCMKey> aesgcm_;
};

// The secret-box transformers keep copies of the key and the starting nonce,
// so nothing the caller does later can change or free them under a reader.
class secretboxTransformer : public Transformer {
 public:
  secretboxTransformer(int blockSize, const Key& key, const Nonce& startingNonce)
      : blockSize_(static_cast<size_t>(blockSize)) {
    std::memcpy(key_.data(), detail::KeyData(key), key_.size());
    std::memcpy(startingNonce_.data(), detail::NonceData(startingNonce), startingNonce_.size());
  }
  // OPENSSL_cleanse is used because the compiler may drop a plain memset on memory that is about
  // to be released.
  ~secretboxTransformer() override { OPENSSL_cleanse(key_.data(), key_.size()); }

 protected:
  size_t blockSize_;
  std::array<unsigned char, KeySize> key_;
  std::array<unsigned char, NonceSize> startingNonce_;
};

class secretboxEncrypter final : public secretboxTransformer {
 public:
  using secretboxTransformer::secretboxTransformer;
  size_t InBlockSize() const override { return blockSize_; }
  size_t OutBlockSize() const override { return blockSize_ + detail::kTagSize; }
  size_t OutputSize(size_t n) const override { return n + detail::kTagSize; }
  Result<size_t> TransformTo(io::ByteSpan dst, io::ConstByteSpan in,
                             int64_t blockNum) const override {
    NY_RETURN_IF_ERROR(CheckRoom(dst, OutputSize(in.size())));
    auto nonce = NY_TRY(BlockNonce(startingNonce_, blockNum));
    // Nothing is checked after this call, so the room and the nonce have to be settled first.
    detail::SecretboxSeal(U(dst), U(in), in.size(), nonce.data(), key_.data());
    return in.size() + detail::kTagSize;
  }
};

class secretboxDecrypter final : public secretboxTransformer {
 public:
  using secretboxTransformer::secretboxTransformer;
  size_t InBlockSize() const override { return blockSize_ + detail::kTagSize; }
  size_t OutBlockSize() const override { return blockSize_; }
  size_t OutputSize(size_t n) const override {
    return n >= detail::kTagSize ? n - detail::kTagSize : 0;
  }
  Result<size_t> TransformTo(io::ByteSpan dst, io::ConstByteSpan in,
                             int64_t blockNum) const override {
    // OutputSize gives 0 for a short input, which would pass the room check, and the subtraction
    // in the return value would wrap. Short input is therefore refused first, with the same error
    // as a failed authentication.
    if (in.size() < detail::kTagSize) return std::unexpected(ErrDecryptFailed.New());
    NY_RETURN_IF_ERROR(CheckRoom(dst, OutputSize(in.size())));
    auto nonce = NY_TRY(BlockNonce(startingNonce_, blockNum));
    // An input that is a tag alone has no plain text, so dst may be empty with a null pointer;
    // sink supplies a valid address. CheckRoom has already ensured that an empty dst is accepted
    // only when there is nothing to write.
    static unsigned char sink = 0;
    unsigned char* out = dst.empty() ? &sink : U(dst);
    if (!detail::SecretboxOpen(out, U(in), in.size(), nonce.data(), key_.data())) {
      return std::unexpected(ErrDecryptFailed.New());
    }
    return in.size() - detail::kTagSize;
  }
};

// Owns the source and shares the transformer. Transformed bytes wait in outbuf_ between outPos_
// and outLen_, and a new block is fetched only when the two are equal, which is also the starting
// state.
class transformedReader final : public io::ReadCloser {
 public:
  transformedReader(ReadCloserPtr r, TransformerPtr t, int64_t blockNum, int64_t expectedSize)
      : r_(std::move(r)),
        t_(std::move(t)),
        blockNum_(blockNum),
        expectedSize_(expectedSize),
        passThrough_(dynamic_cast<const NoopTransformer*>(t_.get()) != nullptr) {
    // Blocks of one byte would make each read fetch a single byte, so the unchanged transform
    // skips the buffers.
    if (!passThrough_) {
      inbuf_.resize(t_->InBlockSize());
      outbuf_.resize(t_->OutBlockSize());
    }
  }

  Result<size_t> Read(io::ByteSpan p) override {
    if (passThrough_) return ReadPassThrough(p);
    if (outPos_ == outLen_) {
      size_t n = 0;
      // Gathers a whole input block even if the source returns it in small pieces, since a tag can
      // be checked only over its complete block.
      Status st = io::ReadFullCount(*r_, inbuf_, &n);
      bytesRead_ += static_cast<int64_t>(n);
      if (!st) {
        // The end of the source is a clean end only on a block boundary, when n is 0. A block cut
        // in the middle passes on the error of the helper.
        if (st.error().Is(io::Eof()) && n == 0) {
          // expectedSize_ counts source bytes. With 3072 expected and 2048 read, the end is
          // reported as unexpected; with 0 expected this test can never be true.
          if (bytesRead_ < expectedSize_) return std::unexpected(io::UnexpectedEof());
          return std::unexpected(io::Eof());
        }
        return std::unexpected(st.error());
      }
      // A caller's buffer that holds a whole output block takes it directly.
      const bool direct = p.size() >= outbuf_.size();
      // blockNum_ selects the nonce and moves on only after success. In the direct case one block
      // is delivered even if p could hold several, and outPos_ and outLen_ stay equal so the next
      // call fetches again.
      auto w = t_->TransformTo(direct ? p : io::ByteSpan(outbuf_), inbuf_, blockNum_);
      if (!w) return std::unexpected(Error.Wrap(w.error()));
      blockNum_++;
      if (direct) return *w;
      outPos_ = 0;
      outLen_ = *w;
    }
    // A small p takes part of the block and the rest waits for later calls. With 1008 bytes ready
    // and a p of 600, two calls return 600 and 408.
    const size_t n = std::min(p.size(), outLen_ - outPos_);
    // An empty p may have a null pointer, which memcpy must not be given even for zero bytes.
    if (n > 0) std::memcpy(p.data(), outbuf_.data() + outPos_, n);
    outPos_ += n;
    return n;
  }

  Status Close() override { return r_->Close(); }

 private:
  // The unchanged transform has blocks of one byte, so any number of whole
  // blocks can go straight through.
  Result<size_t> ReadPassThrough(io::ByteSpan p) {
    auto n = r_->Read(p);
    if (!n) {
      // The same early-end rule as in Read, needed here because this path never reaches that code.
      if (n.error().Is(io::Eof()) && bytesRead_ < expectedSize_) {
        return std::unexpected(io::UnexpectedEof());
      }
      return n;
    }
    bytesRead_ += static_cast<int64_t>(*n);
    blockNum_ += static_cast<int64_t>(*n);
    return n;
  }

  ReadCloserPtr r_;
  TransformerPtr t_;
  // The number of the next block to transform, not of the one held in outbuf_.
  int64_t blockNum_;
  io::Bytes inbuf_;
  io::Bytes outbuf_;
  size_t outPos_ = 0;
  size_t outLen_ = 0;
  int64_t expectedSize_;
  int64_t bytesRead_ = 0;
  bool passThrough_;
};

class transformedRanger final : public ranger::Ranger {
 public:
  transformedRanger(ranger::RangerPtr rr, TransformerPtr t)
      : rr_(std::move(rr)), t_(std::move(t)) {}

  int64_t Size() const override {
    // Divides before multiplying. Transform has checked that the division leaves no remainder and
    // that the product fits, so 2048 source bytes in blocks of 1024 give 2 * 1008 = 2016.
    return rr_->Size() / static_cast<int64_t>(t_->InBlockSize()) *
           static_cast<int64_t>(t_->OutBlockSize());
  }

  Result<ReadCloserPtr> Range(const Context& ctx, int64_t offset, int64_t length) override {
    // A negative offset would otherwise be read from the start of the
    // stream and give wrong bytes.
    if (offset < 0) return std::unexpected(ranger::Error.New("negative offset"));
    const int64_t in = static_cast<int64_t>(t_->InBlockSize());
    const int64_t out = static_cast<int64_t>(t_->OutBlockSize());
    // Take source blocks of 1024 that open to 1008 bytes, offset 1500 and length 1000. The wanted
    // bytes 1500 to 2499 lie in blocks 1 and 2, so the source is read from 1024 for 2048 bytes and
    // 1500 - 1008 = 492 bytes are skipped.
    auto [firstBlock, blockCount] = CalcEncompassingBlocks(offset, length, static_cast<int>(out));
    // A range that touches no block is answered without opening the source.
    if (blockCount == 0) return ReadCloserPtr(std::make_unique<io::BytesReader>(io::Bytes{}));
    int64_t srcOffset = 0, srcLength = 0;
    if (__builtin_mul_overflow(firstBlock, in, &srcOffset) ||
        __builtin_mul_overflow(blockCount, in, &srcLength)) {
      return std::unexpected(ranger::Error.New("buffer runoff"));
    }
    auto src = rr_->Range(ctx, srcOffset, srcLength);
    if (!src) return std::unexpected(src.error());
    // Starting at firstBlock gives each block the nonce it has in the full stream. Passing
    // srcLength lets the reader tell a truncated source from a finished one.
    ReadCloserPtr r = TransformReaderSize(std::move(*src), t_, firstBlock, srcLength);
    // Skip into the first block.
    int64_t skip = offset - firstBlock * out;
    std::array<std::byte, 4096> scratch;
    while (skip > 0) {
      const size_t want = static_cast<size_t>(std::min<int64_t>(skip, scratch.size()));
      auto n = r->Read(io::ByteSpan(scratch.data(), want));
      if (!n) {
        // A source that ends early gives the unexpected end, unwrapped.
        errs::Error err = n.error().Is(io::Eof())                 ? io::UnexpectedEof()
                          : n.error().SameAs(io::UnexpectedEof()) ? n.error()
                                                                  : Error.Wrap(n.error());
        (void)r->Close();
        return std::unexpected(err);
      }
      skip -= static_cast<int64_t>(*n);
    }
    // The last block may reach past the range, and the limit cuts that tail off.
    return readcloser::LimitReadCloser(std::move(r), length);
  }

 private:
  ranger::RangerPtr rr_;
  TransformerPtr t_;
};

}  // namespace

Status Transformer::Transform(io::Bytes& out, io::ConstByteSpan in, int64_t blockNum) const {
  // Appends to out and leaves its earlier content alone. The resize may move the storage, so in
  // must not be a view into out. A failure restores the old length, so no partly written block
  // remains visible.
  const size_t old = out.size();
  out.resize(old + OutputSize(in.size()));
  auto n = TransformTo(io::ByteSpan(out).subspan(old), in, blockNum);
  if (!n) {
    out.resize(old);
    return std::unexpected(n.error());
  }
  out.resize(old + *n);
  return Ok();
}

Result<size_t> NoopTransformer::TransformTo(io::ByteSpan dst, io::ConstByteSpan in, int64_t) const {
  NY_RETURN_IF_ERROR(CheckRoom(dst, in.size()));
  if (!in.empty()) std::memcpy(dst.data(), in.data(), in.size());
  return in.size();
}

Result<TransformerPtr> NewAESGCMEncrypter(const Key& key, const AESGCMNonce& startingNonce,
                                          int encryptedBlockSize) {
  // The key is set up before the block size is checked, so if both are bad the key error is the
  // one returned.
  auto gcm = detail::GCMKey::New(key, /*encrypt=*/true);
  if (!gcm) return std::unexpected(Error.Wrap(gcm.error()));
  NY_RETURN_IF_ERROR(CheckBlockSize(encryptedBlockSize));
  // The size handed in includes the tag. Callers pass the same number for encrypting and
  // decrypting, and the plain block sizes then agree.
  return std::make_shared<aesgcmEncrypter>(encryptedBlockSize - static_cast<int>(detail::kTagSize),
                                           startingNonce, std::move(*gcm));
}

Result<TransformerPtr> NewAESGCMDecrypter(const Key& key, const AESGCMNonce& startingNonce,
                                          int encryptedBlockSize) {
  auto gcm = detail::GCMKey::New(key, /*encrypt=*/false);
  if (!gcm) return std::unexpected(Error.Wrap(gcm.error()));
  NY_RETURN_IF_ERROR(CheckBlockSize(encryptedBlockSize));
  // The decrypter also receives the plain size and adds the tag back for its input blocks.
  return std::make_shared<aesgcmDecrypter>(encryptedBlockSize - static_cast<int>(detail::kTagSize),
                                           startingNonce, std::move(*gcm));
}

Result<TransformerPtr> NewSecretboxEncrypter(const Key& key, const Nonce& startingNonce,
                                             int encryptedBlockSize) {
  NY_RETURN_IF_ERROR(CheckBlockSize(encryptedBlockSize));
  // No key object is prepared here: the transformer copies the raw key and wipes its copy when
  // destroyed.
  return std::make_shared<secretboxEncrypter>(
      encryptedBlockSize - static_cast<int>(detail::kTagSize), key, startingNonce);
}

Result<TransformerPtr> NewSecretboxDecrypter(const Key& key, const Nonce& startingNonce,
                                             int encryptedBlockSize) {
  NY_RETURN_IF_ERROR(CheckBlockSize(encryptedBlockSize));
  return std::make_shared<secretboxDecrypter>(
      encryptedBlockSize - static_cast<int>(detail::kTagSize), key, startingNonce);
}

Result<TransformerPtr> NewEncrypter(Cipher cipher, const Key& key, const Nonce& startingNonce,
                                    int encryptedBlockSize) {
  // The unencrypted case ignores key, nonce and block size, so even a size that CheckBlockSize
  // would refuse is accepted there.
  switch (cipher) {
    case Cipher::Unencrypted:
      return std::make_shared<NoopTransformer>();
    case Cipher::AESGCM:
      return NewAESGCMEncrypter(key, ToAESGCMNonce(startingNonce), encryptedBlockSize);
    case Cipher::SecretBox:
      return NewSecretboxEncrypter(key, startingNonce, encryptedBlockSize);
    default:
      return std::unexpected(ErrInvalidConfig.Newf("encryption type {} is not supported",
                                                   detail::CipherNumber(cipher)));
  }
}

Result<TransformerPtr> NewDecrypter(Cipher cipher, const Key& key, const Nonce& startingNonce,
                                    int encryptedBlockSize) {
  // Has to be given the same cipher, key, starting nonce and encrypted block size as the
  // encrypter, or the blocks do not open.
  switch (cipher) {
    case Cipher::Unencrypted:
      return std::make_shared<NoopTransformer>();
    case Cipher::AESGCM:
      return NewAESGCMDecrypter(key, ToAESGCMNonce(startingNonce), encryptedBlockSize);
    case Cipher::SecretBox:
      return NewSecretboxDecrypter(key, startingNonce, encryptedBlockSize);
    default:
      return std::unexpected(ErrInvalidConfig.Newf("encryption type {} is not supported",
                                                   detail::CipherNumber(cipher)));
  }
}

ReadCloserPtr TransformReader(ReadCloserPtr r, TransformerPtr t, int64_t startingBlockNum) {
  // An expected size of 0 turns the early-end check off, so a source that stops on a block
  // boundary ends normally.
  return TransformReaderSize(std::move(r), std::move(t), startingBlockNum, 0);
}

ReadCloserPtr TransformReaderSize(ReadCloserPtr r, TransformerPtr t, int64_t startingBlockNum,
                                  int64_t expectedSize) {
  return std::make_unique<transformedReader>(std::move(r), std::move(t), startingBlockNum,
                                             expectedSize);
}

Result<ranger::RangerPtr> Transform(ranger::RangerPtr rr, TransformerPtr t) {
  const int64_t in = static_cast<int64_t>(t->InBlockSize());
  const int64_t size = rr->Size();
  // A partial last block could not be transformed, so it is refused here rather than at the end of
  // a read: 2050 bytes in blocks of 1024 leave 2 over.
  if (size % in != 0) {
    return std::unexpected(
        Error.New("invalid transformer and range reader combination.the range reader size is not a "
                  "multiple of the block size"));
  }
  int64_t outSize = 0;
  // outSize serves only this check. It guarantees that the product in transformedRanger::Size fits
  // as long as the source keeps its size.
  if (__builtin_mul_overflow(size / in, static_cast<int64_t>(t->OutBlockSize()), &outSize)) {
    return std::unexpected(Error.New("range reader size too large"));
  }
  return ranger::RangerPtr(std::make_shared<transformedRanger>(std::move(rr), std::move(t)));
}

}  // namespace nyrda::encryption
