// The plain bytes of a stored object: segments 0 to n-2, each fetched from
// the segment store and decrypted only when a reading reaches it, followed by
// the decrypted last segment. Ranges outside the object are refused here,
// also for an object of one segment, whose unpadded ranger would hand out
// its padding.
//
// The chain keeps one decrypting ranger per segment that a reading has
// reached, made on first use and reused by later ranges; nothing is made for
// segments never read, so the chain costs no memory per segment up front.
//
// Thread safety: a chain and every reader it opens belong to one reader at
// a time.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "pkg/nyrda/encryption.h"
#include "pkg/ranger/ranger.h"
#include "pkg/storage/segments/store.h"

namespace nyrda::streams {

struct SegmentChain {
  std::shared_ptr<segments::Store> Segments;
  std::string EncryptedPath;  // the object's path after EncryptAfterBucket
  int64_t Count = 0;          // segments, the last included (at least 1)
  int64_t SegmentSize = 0;    // plain size of every segment but the last
  Key DerivedKey;
  ::nyrda::Cipher Cipher = Unencrypted;
  int EncBlockSize = 0;
  ranger::RangerPtr Last;  // the decrypted last segment
};

ranger::RangerPtr NewSegmentChain(SegmentChain chain);

// The ranger of segment i (not the last), fetched on its first Range: the
// segment store's Get, then decryptRanger with the key in the segment's
// metadata. A failure leaves it unmade, so the next Range tries again.
class lazySegmentRanger final : public ranger::Ranger {
 public:
  lazySegmentRanger(std::shared_ptr<segments::Store> segments, std::string path, int64_t size,
                    Key derivedKey, Nonce startingNonce, int encBlockSize, Cipher cipher)
      : segments_(std::move(segments)),
        path_(std::move(path)),
        size_(size),
        derivedKey_(std::move(derivedKey)),
        startingNonce_(startingNonce),
        encBlockSize_(encBlockSize),
        cipher_(cipher) {}

  Result<readcloser::ReadCloserPtr> Range(const Context& ctx, int64_t offset,
                                          int64_t length) override;
  int64_t Size() const override { return size_; }

 private:
  ranger::RangerPtr ranger_;
  std::shared_ptr<segments::Store> segments_;
  std::string path_;
  int64_t size_;
  Key derivedKey_;
  Nonce startingNonce_;
  int encBlockSize_;
  Cipher cipher_;
};

}  // namespace nyrda::streams
