// The implementation of the stream store, shared by the files that hold its
// operations (upload.cc, get.cc, delete.cc, list.cc). Not part of the
// module's contract.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "pkg/pb/streams.pb.h"
#include "pkg/ranger/ranger.h"
#include "pkg/storage/segments/store.h"
#include "pkg/storage/streams/store.h"
#include "platform/monitor/monitor.h"

namespace nyrda::streams {

monitor::Scope& Mon();

class streamStore final : public Store {
 public:
  streamStore(std::shared_ptr<segments::Store> segments, int64_t segmentSize,
              std::shared_ptr<const Key> rootKey, int encBlockSize, Cipher cipher)
      : segments_(std::move(segments)),
        segmentSize_(segmentSize),
        rootKey_(std::move(rootKey)),
        encBlockSize_(encBlockSize),
        cipher_(cipher) {}

  Status Delete(const Context& ctx, std::string_view path, Cipher pathCipher) override;
  Result<GetResult> Get(const Context& ctx, std::string_view path, Cipher pathCipher) override;
  Result<ListResult> List(const Context& ctx, std::string_view prefix, std::string_view startAfter,
                          std::string_view endBefore, Cipher pathCipher, bool recursive, int limit,
                          uint32_t metaFlags) override;
  Result<::nyrda::streams::Meta> Meta(const Context& ctx, std::string_view path,
                                      Cipher pathCipher) override;
  Result<::nyrda::streams::Meta> Put(const Context& ctx, std::string_view path, Cipher pathCipher,
                                     io::Reader& data, std::string_view metadata,
                                     Time expiration) override;

 private:
  // Writes the segments; on failure `committed` tells how many "s" segments
  // were stored.
  Result<::nyrda::streams::Meta> upload(const Context& ctx, std::string_view path,
                                        Cipher pathCipher, io::Reader& data,
                                        std::string_view metadata, Time expiration,
                                        int64_t& committed);
  // Deletes s0 to s(count-1); failures are logged.
  void cancelHandler(const Context& ctx, int64_t count, std::string_view path, Cipher pathCipher);
  Result<::nyrda::streams::Meta> meta(const Context& ctx, std::string_view path, Cipher pathCipher);
  Status deleteStream(const Context& ctx, std::string_view path, Cipher pathCipher);

  std::shared_ptr<segments::Store> segments_;
  int64_t segmentSize_;
  std::shared_ptr<const Key> rootKey_;
  int encBlockSize_;
  Cipher cipher_;
};

// The plain ranger of one stored segment of the given plain size.
Result<ranger::RangerPtr> decryptRanger(const Context& ctx, ranger::RangerPtr rr, int64_t size,
                                        Cipher cipher, const Key& derivedKey,
                                        const EncryptedPrivateKey& encryptedKey,
                                        const Nonce& keyNonce, const Nonce& startingNonce,
                                        int encBlockSize);

// The stream's Meta from the last segment's Meta and the stream information;
// fails when the stream information's sizes are invalid.
Result<::nyrda::streams::Meta> convertMeta(const segments::Meta& lastSegmentMeta,
                                           const ::streams::StreamInfo& info);

}  // namespace nyrda::streams
