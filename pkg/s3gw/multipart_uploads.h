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
// Bounds: Create refuses a new upload with 503 SlowDown while the registry
// holds its maximum of pending uploads (uploads to the same location, which
// the new one replaces, do not count); each upload's stream aborts itself
// after the idle time (multipart_stream.h).
//
// Completion: Complete takes a pending upload out of the registry as Remove
// does, and keeps it among the last completions (at most the number given
// to the constructor), so that a repeated CompleteMultipartUpload of the
// same upload (a client whose first answer was lost) waits for, and gets,
// the same result.
//
// An upload's result is posted once by its task (fail or complete); Wait
// blocks until then and may be called by any number of threads. An upload
// whose task never started gets its result from whoever failed to start
// it, so that nobody waits for it for ever.
//
// Thread safety: every method may be called from any thread. Lock order:
// registry lock, then a stream's lock; an upload's own lock is taken alone.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/s3gw/multipart_stream.h"
#include "platform/errs/errs.h"
#include "platform/s3/object_layer.h"
#include "platform/sync/cond_var.h"
#include "platform/sync/mutex.h"

namespace nyrda::s3gw {

struct MultipartUploadResult {
  std::optional<nyrda::Error> Error;
  s3::ObjectInfo Info;
};

class MultipartUpload {
 public:
  MultipartUpload(std::string id, std::string bucket, std::string object, s3::Metadata metadata,
                  MultipartStream::Clock::duration idle = std::chrono::hours(24 * 365))
      : ID(std::move(id)),
        Bucket(std::move(bucket)),
        Object(std::move(object)),
        Metadata(std::move(metadata)),
        Stream(std::make_shared<MultipartStream>(idle)) {}

  const std::string ID;
  const std::string Bucket;
  const std::string Object;
  // The request's metadata ("content-type" and the user metadata); never
  // changed, so readers need no lock.
  const s3::Metadata Metadata;
  const std::shared_ptr<MultipartStream> Stream;

  void addCompletedPart(const s3::PartInfo& part) NY_EXCLUDES(mu_);
  // A copy of the completed parts, in the order their requests finished.
  std::vector<s3::PartInfo> getCompletedParts() const NY_EXCLUDES(mu_);

  void fail(const nyrda::Error& err) NY_EXCLUDES(mu_);
  void complete(const s3::ObjectInfo& info) NY_EXCLUDES(mu_);
  // Blocks until the task has posted its result.
  MultipartUploadResult Wait() const NY_EXCLUDES(mu_);

  // Older uploads to the same location that this one replaced; taken once
  // by the task.
  std::vector<std::shared_ptr<MultipartUpload>> TakeReplaced() NY_EXCLUDES(mu_);

 private:
  friend class MultipartUploads;
  mutable sync::Mutex mu_;
  mutable sync::CondVar doneCV_;
  std::vector<s3::PartInfo> completed_ NY_GUARDED_BY(mu_);
  std::optional<MultipartUploadResult> done_ NY_GUARDED_BY(mu_);
  // Set by the registry before the upload is shared, then taken under mu_;
  // guarded by that order rather than by the lock alone.
  std::vector<std::shared_ptr<MultipartUpload>> replaced_;
};

class MultipartUploads {
 public:
  using Clock = MultipartStream::Clock;
  // Unbounded, for tests of the registry alone.
  MultipartUploads() : MultipartUploads(SIZE_MAX, std::chrono::hours(24 * 365), 256) {}
  MultipartUploads(size_t maxPending, Clock::duration idle, size_t completedKept)
      : maxPending_(maxPending), idle_(idle), completedKept_(completedKept) {}
  MultipartUploads(const MultipartUploads&) = delete;
  MultipartUploads& operator=(const MultipartUploads&) = delete;

  // 503 SlowDown when the registry is full; never fails otherwise.
  Result<std::shared_ptr<MultipartUpload>> Create(const std::string& bucket,
                                                  const std::string& object,
                                                  const s3::Metadata& metadata) NY_EXCLUDES(mu_);
  Result<std::shared_ptr<MultipartUpload>> Get(const std::string& bucket, const std::string& object,
                                               const std::string& upload_id) NY_EXCLUDES(mu_);
  Result<std::shared_ptr<MultipartUpload>> Remove(const std::string& bucket,
                                                  const std::string& object,
                                                  const std::string& upload_id) NY_EXCLUDES(mu_);
  // Remove for CompleteMultipartUpload: the pending upload, or the same
  // upload again when it was completed a short while ago.
  Result<std::shared_ptr<MultipartUpload>> Complete(const std::string& bucket,
                                                    const std::string& object,
                                                    const std::string& upload_id) NY_EXCLUDES(mu_);
  void RemoveByID(const std::string& upload_id) NY_EXCLUDES(mu_);
  // For tests: pending uploads.
  size_t Pending() NY_EXCLUDES(mu_);
  // Aborts with err and removes every pending upload to the location; gives
  // them back.
  std::vector<std::shared_ptr<MultipartUpload>> AbortAt(const std::string& bucket,
                                                        const std::string& object,
                                                        const nyrda::Error& err) NY_EXCLUDES(mu_);
  // Aborts with err and removes every pending upload to the bucket; gives
  // them back.
  std::vector<std::shared_ptr<MultipartUpload>> AbortIn(const std::string& bucket,
                                                        const nyrda::Error& err) NY_EXCLUDES(mu_);
  // Aborts with err and removes every pending upload.
  void AbortAll(const nyrda::Error& err) NY_EXCLUDES(mu_);

 private:
  Result<std::shared_ptr<MultipartUpload>> lookup(const std::string& bucket,
                                                  const std::string& object,
                                                  const std::string& upload_id) NY_REQUIRES(mu_);
  // Aborts with err and removes the pending uploads that match.
  std::vector<std::shared_ptr<MultipartUpload>> abortWhereLocked(
      const std::function<bool(const MultipartUpload&)>& match, const nyrda::Error& err)
      NY_REQUIRES(mu_);
  std::vector<std::shared_ptr<MultipartUpload>> abortAtLocked(const std::string& bucket,
                                                              const std::string& object,
                                                              const nyrda::Error& err)
      NY_REQUIRES(mu_);

  const size_t maxPending_;
  const Clock::duration idle_;
  const size_t completedKept_;
  sync::Mutex mu_;
  int64_t lastID_ NY_GUARDED_BY(mu_) = 0;
  std::map<std::string, std::shared_ptr<MultipartUpload>> pending_ NY_GUARDED_BY(mu_);
  std::deque<std::shared_ptr<MultipartUpload>> completed_ NY_GUARDED_BY(mu_);  // oldest first
};

// A fresh, empty registry without bounds.
std::shared_ptr<MultipartUploads> NewMultipartUploads();

}  // namespace nyrda::s3gw
