// The registry of pending multipart uploads and the upload record.
//
// Upload IDs are "Upload1", "Upload2", ... counted anew in every process.
// Create first aborts every pending upload to the same bucket and object
// ("aborted by another upload to the same location") and takes it out of
// the registry; the new upload keeps the aborted ones (Replaced) so that its
// task can wait until their tasks have ended before it writes. Get and
// Remove fail with "pending upload %q missing" for an unknown ID and with
// "pending upload %q bucket/object name mismatch" for an ID of another
// bucket or object.
//
// An upload's result is posted once by its task (fail or complete); Wait
// blocks until then and may be called by any number of threads.
//
// Thread safety: every method may be called from any thread. Lock order:
// registry lock, then a stream's lock; an upload's own lock is taken alone.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "pkg/s3gw/multipart_stream.h"
#include "platform/errs/errs.h"
#include "platform/s3/object_layer.h"

namespace nyrda::s3gw {

struct MultipartUploadResult {
  std::optional<nyrda::Error> Error;
  s3::ObjectInfo Info;
};

class MultipartUpload {
 public:
  MultipartUpload(std::string id, std::string bucket, std::string object, s3::Metadata metadata)
      : ID(std::move(id)),
        Bucket(std::move(bucket)),
        Object(std::move(object)),
        Metadata(std::move(metadata)),
        Stream(std::make_shared<MultipartStream>()) {}

  const std::string ID;
  const std::string Bucket;
  const std::string Object;
  // The request's metadata ("content-type" and the user metadata); never
  // changed, so readers need no lock.
  const s3::Metadata Metadata;
  const std::shared_ptr<MultipartStream> Stream;

  void addCompletedPart(const s3::PartInfo& part);
  // A copy of the completed parts, in the order their requests finished.
  std::vector<s3::PartInfo> getCompletedParts() const;

  void fail(const nyrda::Error& err);
  void complete(const s3::ObjectInfo& info);
  // Blocks until the task has posted its result.
  MultipartUploadResult Wait() const;

  // Older uploads to the same location that this one replaced; taken once
  // by the task.
  std::vector<std::shared_ptr<MultipartUpload>> TakeReplaced();

 private:
  friend class MultipartUploads;
  mutable std::mutex mu_;
  mutable std::condition_variable done_cv_;
  std::vector<s3::PartInfo> completed_;
  std::optional<MultipartUploadResult> done_;
  std::vector<std::shared_ptr<MultipartUpload>> replaced_;
};

class MultipartUploads {
 public:
  MultipartUploads() = default;
  MultipartUploads(const MultipartUploads&) = delete;
  MultipartUploads& operator=(const MultipartUploads&) = delete;

  // Never fails.
  Result<std::shared_ptr<MultipartUpload>> Create(const std::string& bucket,
                                                  const std::string& object,
                                                  const s3::Metadata& metadata);
  Result<std::shared_ptr<MultipartUpload>> Get(const std::string& bucket,
                                               const std::string& object,
                                               const std::string& upload_id);
  Result<std::shared_ptr<MultipartUpload>> Remove(const std::string& bucket,
                                                  const std::string& object,
                                                  const std::string& upload_id);
  void RemoveByID(const std::string& upload_id);
  // Aborts with err and removes every pending upload to the location; gives
  // them back.
  std::vector<std::shared_ptr<MultipartUpload>> AbortAt(const std::string& bucket,
                                                        const std::string& object,
                                                        const nyrda::Error& err);
  // Aborts with err and removes every pending upload to the bucket; gives
  // them back.
  std::vector<std::shared_ptr<MultipartUpload>> AbortIn(const std::string& bucket,
                                                        const nyrda::Error& err);
  // Aborts with err and removes every pending upload.
  void AbortAll(const nyrda::Error& err);

 private:
  Result<std::shared_ptr<MultipartUpload>> lookup(const std::string& bucket,
                                                  const std::string& object,
                                                  const std::string& upload_id);
  // Aborts with err and removes the pending uploads that match.
  std::vector<std::shared_ptr<MultipartUpload>> abortWhereLocked(
      const std::function<bool(const MultipartUpload&)>& match, const nyrda::Error& err);
  std::vector<std::shared_ptr<MultipartUpload>> abortAtLocked(const std::string& bucket,
                                                              const std::string& object,
                                                              const nyrda::Error& err);

  std::mutex mu_;
  int64_t lastID_ = 0;
  std::map<std::string, std::shared_ptr<MultipartUpload>> pending_;
};

// A fresh, empty registry.
std::shared_ptr<MultipartUploads> NewMultipartUploads();

}  // namespace nyrda::s3gw
