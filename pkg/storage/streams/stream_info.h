// The stream information of an object: how it is filled, encrypted, read
// back and checked.
//
// The last segment's pointer metadata is an encoded streams::StreamMeta; its
// EncryptedStreamInfo is the encoded streams::StreamInfo encrypted with the
// last segment's content key and a nonce of 24 zero bytes, which no
// segment's contents use.
//
// Thread safety: pure functions; callable from any thread.
#pragma once

#include <cstdint>
#include <string_view>

#include "pkg/nyrda/encryption.h"
#include "pkg/pb/streams.pb.h"
#include "platform/context/context.h"
#include "platform/errs/errs.h"
#include "platform/io/io.h"

namespace nyrda::streams {

struct DecryptedStreamInfo {
  io::Bytes StreamInfo;  // the decrypted, still encoded StreamInfo
  ::streams::StreamMeta StreamMeta;
};

// Decodes the last segment's metadata and decrypts the stream information
// with the content key of the last segment, derived from the plain path and
// the root key. A wrong root key fails with encryption::ErrDecryptFailed.
Result<DecryptedStreamInfo> DecryptStreamInfo(const Context& ctx, io::ConstByteSpan streamMetaBytes,
                                              std::string_view path, const Key& rootKey);

// Decodes an encoded StreamInfo.
Result<::streams::StreamInfo> ParseStreamInfo(io::ConstByteSpan streamInfo);

// The plain size of a stream, (segments - 1) x segment size + last segment
// size, once the numbers are checked (ErrStreamInfo): at least one segment,
// no negative size, a segment size above 0 when there is more than one
// segment, a total that fits 63 bits.
Result<int64_t> StreamSize(const ::streams::StreamInfo& info);

// Checks the block settings of a StreamMeta before they size anything: an
// encryption block size of 0 or less fails with ErrStreamInfo.
Status CheckStreamMeta(const ::streams::StreamMeta& streamMeta);

// The encrypted key and the 24-byte key nonce of a segment (the first
// min(24, length) bytes of KeyNonce, the rest zero); an empty key and a zero
// nonce when segmentMeta is null.
struct EncryptedKeyAndNonce {
  EncryptedPrivateKey Key;
  Nonce KeyNonce;
};
EncryptedKeyAndNonce getEncryptedKeyAndNonce(const ::streams::SegmentMeta* segmentMeta);

// The content nonce of segment i: 24 zero bytes plus i + 1, little-endian.
Result<Nonce> ContentNonce(int64_t segmentIndex);

}  // namespace nyrda::streams
