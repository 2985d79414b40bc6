// The gateway object and its S3 object layer over the client library.
//
//   auto gw = s3gw::NewNyrdaGateway(project, rootKey, pathCipher, encryption,
//                                   redundancy, segmentSize, limits);
//   s3::StartGateway(cli, s3gw::Logging(gw, log::L()));
//
// The framework asks the gateway for its object layer (NewGatewayLayer) and
// calls the layer's operations from its request threads. Every operation
// opens the bucket anew with the gateway's root key and closes what it
// opened before it returns; nothing is cached between calls but the sorted
// folder levels of listings (listing_levels.h), which writes end. Library errors
// become the framework's S3 errors through convertError.
//
// One object at a time per key, within this process: writers of a key
// (PutObject, DeleteObject, the destination of CopyObject, a multipart
// upload's task) run one at a time; PutObject, DeleteObject and a copy onto
// a key with a pending multipart upload abort that upload first; reads
// (GetObject until its last byte is written, GetObjectInfo, the source of
// CopyObject) hold the key shared, so a writer removes the old object only
// once the reads in progress on that key have ended. A read of a key that is
// being written (a writer holds it or waits for it, a multipart upload is
// pending) answers "object not found" at once; a writer waits at most
// Limits::LockWait and then answers 503 SlowDown. Several keys are taken in
// one fixed order (key_locks.h). A GET whose object was replaced between
// the framework's GetObjectInfo and its GetObject fails before its first
// byte (the answer's head is not out yet), so a GET that has sent its head
// serves the object the head describes.
//
// Bounds (limits.h): transfers at once, pending multipart uploads, their
// idle time; a thread the system refuses answers 503 SlowDown.
//
// Tasks: one per pending multipart upload (layer_multipart.cc), joined by
// the gateway's destructor, which first aborts every pending upload.
//
// Thread safety: the gateway is read-only after construction apart from its
// registry, locks and task list, which guard themselves; every operation may
// be called from any number of threads at once. Layers keep the gateway
// alive; the gateway must outlive nothing else.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "internal/memory/size.h"
#include "lib/uplink/bucket.h"
#include "lib/uplink/project.h"
#include "pkg/nyrda/encryption.h"
#include "pkg/nyrda/redundancy.h"
#include "pkg/s3gw/key_locks.h"
#include "pkg/s3gw/limits.h"
#include "pkg/s3gw/listing_levels.h"
#include "pkg/s3gw/multipart_uploads.h"
#include "pkg/s3gw/transfer_slots.h"
#include "pkg/s3gw/upload_tasks.h"
#include "platform/s3/object_layer.h"

namespace nyrda::s3gw {

class Gateway : public s3::Gateway, public std::enable_shared_from_this<Gateway> {
 public:
  Gateway(libuplink::Project project, const Key& rootEncKey, CipherSuite pathCipher,
          EncryptionParameters encryption, RedundancyScheme redundancy, memory::Size segmentSize,
          std::shared_ptr<MultipartUploads> multipart, const Limits& limits = {});
  ~Gateway() override;
  Gateway(const Gateway&) = delete;
  Gateway& operator=(const Gateway&) = delete;

  // "nyrda".
  std::string Name() override;
  // A new layer on this gateway; the credentials are not used (the
  // framework checks request signatures itself).
  Result<std::shared_ptr<s3::ObjectLayer>> NewGatewayLayer(const s3::Credentials& creds) override;
  bool Production() override { return false; }

  // The bucket opened with the root key (no encrypted path prefix); errors
  // converted with the bucket.
  Result<libuplink::Bucket> openBucket(const Context& ctx, const std::string& bucket) const;
  // The cache of sorted folder levels of the listings.
  const ListingLevels& listingLevels() const { return levels_; }

 private:
  friend class gatewayLayer;
  // Uploads reader under path and reads the object back; the caller holds
  // the key exclusively.
  Result<s3::ObjectInfo> putObject(const Context& ctx, const std::string& bucket,
                                   const std::string& path, io::Reader& reader,
                                   libuplink::UploadOptions options) const;
  // putObject into a bucket the caller opened (and closes).
  Result<s3::ObjectInfo> putObjectIn(const Context& ctx, const libuplink::Bucket& b,
                                     const std::string& bucket, const std::string& path,
                                     io::Reader& reader, libuplink::UploadOptions options) const;
  Result<bool> bucketEmpty(const Context& ctx, const std::string& bucket) const;
  // Aborts the pending multipart uploads to the key ("aborted by another
  // upload to the same location").
  void abortPendingUploads(const std::string& bucket, const std::string& object);
  // The task of a pending multipart upload.
  void runUpload(Context ctx, const std::shared_ptr<MultipartUpload>& upload);

  const libuplink::Project project_;
  const Key rootEncKey_;
  const CipherSuite pathCipher_;
  const EncryptionParameters encryption_;
  const RedundancyScheme redundancy_;
  const memory::Size segmentSize_;
  const std::shared_ptr<MultipartUploads> multipart_;
  const Limits limits_;
  KeyLocks locks_;
  TransferSlots transfers_;
  // Sorted folder levels kept between the pages of a listing; writers end
  // the levels of the keys they write.
  ListingLevels levels_;
  // Last, so that the tasks are joined before anything they use goes away.
  UploadTasks tasks_;
};

// The gateway with a new, empty registry of pending multipart uploads
// bounded by limits.
std::shared_ptr<Gateway> NewNyrdaGateway(libuplink::Project project, const Key& rootEncKey,
                                         CipherSuite pathCipher, EncryptionParameters encryption,
                                         RedundancyScheme redundancy, memory::Size segmentSize,
                                         const Limits& limits = {});

}  // namespace nyrda::s3gw
