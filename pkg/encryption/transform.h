// Block transforms: a stream encrypted or decrypted block by block, every
// block with a nonce of its own (the starting nonce plus the block number,
// little-endian, wrapping), and readers and rangers over transformed streams.
//
// The encrypted block size is what the constructors take; an input block of
// an encrypter is 16 bytes smaller (the authentication tag).
//
// Thread safety: a Transformer keeps no state between calls; its const
// methods may be called from several threads at once. A reader made by
// TransformReader belongs to the one task that reads it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

#include "pkg/encryption/encryption.h"
#include "pkg/ranger/ranger.h"

namespace nyrda::encryption {

class Transformer {
 public:
  virtual ~Transformer() = default;
  // The size of one input block.
  virtual size_t InBlockSize() const = 0;
  // The size of one output block.
  virtual size_t OutBlockSize() const = 0;
  // Appends the transform of the one input block `in`, which is block
  // blockNum of its stream, to out. out is left as it was on failure.
  Status Transform(io::Bytes& out, io::ConstByteSpan in, int64_t blockNum) const;

  // The length of the transform of n input bytes (the most it can be).
  virtual size_t OutputSize(size_t n) const = 0;
  // Writes the transform of `in` to the front of dst, which holds at least
  // OutputSize(in.size()) bytes; gives the count written.
  virtual Result<size_t> TransformTo(io::ByteSpan dst, io::ConstByteSpan in,
                                     int64_t blockNum) const = 0;
};

using TransformerPtr = std::shared_ptr<const Transformer>;

// Hands every block on unchanged; blocks of one byte.
class NoopTransformer final : public Transformer {
 public:
  size_t InBlockSize() const override { return 1; }
  size_t OutBlockSize() const override { return 1; }
  size_t OutputSize(size_t n) const override { return n; }
  Result<size_t> TransformTo(io::ByteSpan dst, io::ConstByteSpan in,
                             int64_t blockNum) const override;
};

// Cipher 0: a NoopTransformer (the block size is not looked at); 1: AES-GCM
// with the first 12 bytes of the starting nonce; 2: the secret box. Any other
// cipher fails with ErrInvalidConfig.
Result<TransformerPtr> NewEncrypter(Cipher cipher, const Key& key, const Nonce& startingNonce,
                                    int encryptedBlockSize);
Result<TransformerPtr> NewDecrypter(Cipher cipher, const Key& key, const Nonce& startingNonce,
                                    int encryptedBlockSize);

// The encrypted block size must exceed 16 ("encrypted block size %d too small").
// The transformers keep their own copies of the key and the starting nonce.
Result<TransformerPtr> NewAESGCMEncrypter(const Key& key, const AESGCMNonce& startingNonce,
                                          int encryptedBlockSize);
Result<TransformerPtr> NewAESGCMDecrypter(const Key& key, const AESGCMNonce& startingNonce,
                                          int encryptedBlockSize);
Result<TransformerPtr> NewSecretboxEncrypter(const Key& key, const Nonce& startingNonce,
                                             int encryptedBlockSize);
Result<TransformerPtr> NewSecretboxDecrypter(const Key& key, const Nonce& startingNonce,
                                             int encryptedBlockSize);

// A reader of the transformed blocks of r, the first block numbered
// startingBlockNum. The source is read one whole input block at a time; a
// source that ends inside a block fails with io::UnexpectedEof. Closing the
// reader closes the source.
readcloser::ReadCloserPtr TransformReader(readcloser::ReadCloserPtr r, TransformerPtr t,
                                          int64_t startingBlockNum);
// As TransformReader; a source that ends at a block boundary before
// expectedSize input bytes fails with io::UnexpectedEof as well.
readcloser::ReadCloserPtr TransformReaderSize(readcloser::ReadCloserPtr r, TransformerPtr t,
                                              int64_t startingBlockNum, int64_t expectedSize);

// A ranger of the transformed blocks of rr. rr's size must be a multiple of
// the transformer's input block. A range decrypts the whole blocks that cover
// it, with the nonces of their places in the whole stream.
Result<ranger::RangerPtr> Transform(ranger::RangerPtr rr, TransformerPtr t);

}  // namespace nyrda::encryption
