/*
 * Tracks pending uploads in a map keyed by upload ID, and hands one posted result to the threads
 * that wait for an upload. Create puts an upload into the map; removing, completing or aborting
 * takes it out, while shared pointers held elsewhere keep it alive. Aborting reaches only the
 * upload's stream, so Wait still blocks until fail or complete posts a result. Registry methods
 * hold one lock from the search to the change, so two callers cannot both take out the same
 * pending upload.
 */
#include "pkg/s3gw/multipart_uploads.h"

#include "pkg/s3gw/errors.h"
#include "platform/format/format.h"
#include "platform/s3/errors.h"

namespace nyrda::s3gw {

void MultipartUpload::addCompletedPart(const s3::PartInfo& part) {
  sync::MutexLock g(mu_);
  completed_.push_back(part);
}

std::vector<s3::PartInfo> MultipartUpload::getCompletedParts() const {
  sync::MutexLock g(mu_);
  return completed_;
}

void MultipartUpload::fail(const nyrda::Error& err) {
  sync::MutexLock g(mu_);
  // The first result wins: a later fail or complete stops here, so every waiter reads the same
  // outcome.
  if (done_) return;
  done_ = MultipartUploadResult{err, {}};
  doneCV_.NotifyAll();
}

void MultipartUpload::complete(const s3::ObjectInfo& info) {
  sync::MutexLock g(mu_);
  if (done_) return;
  done_ = MultipartUploadResult{std::nullopt, info};
  doneCV_.NotifyAll();
}

MultipartUploadResult MultipartUpload::Wait() const {
  sync::UniqueLock l(mu_);
  // The predicate covers a result posted before the wait began as well as a spurious wakeup. done_
  // is never reset, so late callers return at once, each with its own copy.
  doneCV_.Wait(l, [this]() NY_REQUIRES(mu_) { return done_.has_value(); });
  return *done_;
}

std::vector<std::shared_ptr<MultipartUpload>> MultipartUpload::TakeReplaced() {
  sync::MutexLock g(mu_);
  return std::move(replaced_);
}

std::shared_ptr<MultipartUploads> NewMultipartUploads() {
  return std::make_shared<MultipartUploads>();
}

std::vector<std::shared_ptr<MultipartUpload>> MultipartUploads::abortWhereLocked(
    const std::function<bool(const MultipartUpload&)>& match, const nyrda::Error& err) {
  std::vector<std::shared_ptr<MultipartUpload>> out;
  for (auto it = pending_.begin(); it != pending_.end();) {
    if (match(*it->second)) {
      // Runs under the registry lock, so Abort must not call back into the registry.
      it->second->Stream->Abort(err);
      // Moved out first, because erase destroys the map node that holds the pointer.
      out.push_back(std::move(it->second));
      it = pending_.erase(it);
    } else {
      ++it;
    }
  }
  return out;
}

std::vector<std::shared_ptr<MultipartUpload>> MultipartUploads::abortAtLocked(
    const std::string& bucket, const std::string& object, const nyrda::Error& err) {
  return abortWhereLocked(
      [&](const MultipartUpload& u) { return u.Bucket == bucket && u.Object == object; }, err);
}

Result<std::shared_ptr<MultipartUpload>> MultipartUploads::Create(const std::string& bucket,
                                                                  const std::string& object,
                                                                  const s3::Metadata& metadata) {
  sync::MutexLock g(mu_);
  size_t others = 0;
  // Counts only uploads at other locations, since those at this one are about to be replaced. With
  // maxPending_ 2 and uploads pending for b/x and b/y, a new b/x counts 1 and goes on, while b/z
  // counts 2 and is refused.
  for (const auto& [id, u] : pending_) others += u->Bucket != bucket || u->Object != object;
  if (others >= maxPending_) {
    return Unexpected(s3::SlowDown(fmt::format(
        "the gateway holds {} pending multipart uploads, its most; complete or abort one",
        pending_.size())));
  }
  // Comes after the limit check, so a refused Create aborts nothing and uses up no ID.
  auto replaced =
      abortAtLocked(bucket, object, Error.New("aborted by another upload to the same location"));
  lastID_++;
  auto upload = std::make_shared<MultipartUpload>(fmt::format("Upload{}", lastID_), bucket, object,
                                                  metadata, idle_);
  upload->replaced_ = std::move(replaced);
  pending_[upload->ID] = upload;
  return upload;
}

Result<std::shared_ptr<MultipartUpload>> MultipartUploads::lookup(const std::string& bucket,
                                                                  const std::string& object,
                                                                  const std::string& upload_id) {
  auto it = pending_.find(upload_id);
  if (it == pending_.end()) {
    return Unexpected(Error.Newf("pending upload {} missing", format::Quote(upload_id)));
  }
  if (it->second->Bucket != bucket || it->second->Object != object) {
    return Unexpected(
        Error.Newf("pending upload {} bucket/object name mismatch", format::Quote(upload_id)));
  }
  return it->second;
}

Result<std::shared_ptr<MultipartUpload>> MultipartUploads::Get(const std::string& bucket,
                                                               const std::string& object,
                                                               const std::string& upload_id) {
  sync::MutexLock g(mu_);
  return lookup(bucket, object, upload_id);
}

Result<std::shared_ptr<MultipartUpload>> MultipartUploads::Remove(const std::string& bucket,
                                                                  const std::string& object,
                                                                  const std::string& upload_id) {
  sync::MutexLock g(mu_);
  auto upload = NY_TRY(lookup(bucket, object, upload_id));
  // Reached only when the lookup succeeded; a wrong bucket or object leaves the upload pending.
  pending_.erase(upload_id);
  return upload;
}

Result<std::shared_ptr<MultipartUpload>> MultipartUploads::Complete(const std::string& bucket,
                                                                    const std::string& object,
                                                                    const std::string& upload_id) {
  sync::MutexLock g(mu_);
  // Searched first, as a completed upload is no longer in pending_. A finished ID given with
  // another bucket or object matches nothing here and then fails as missing, not as a mismatch.
  for (const auto& u : completed_) {
    if (u->ID == upload_id && u->Bucket == bucket && u->Object == object) return u;
  }
  auto upload = NY_TRY(lookup(bucket, object, upload_id));
  pending_.erase(upload_id);
  // New entries go in at the back and the oldest leave at the front. With completedKept_ 0 the
  // entry is dropped at once: this caller still gets the upload, but a repeated call fails as
  // missing.
  completed_.push_back(upload);
  while (completed_.size() > completedKept_) completed_.pop_front();
  return upload;
}

size_t MultipartUploads::Pending() {
  sync::MutexLock g(mu_);
  return pending_.size();
}

// Does not abort the stream or touch completed_; an unknown ID changes nothing.
void MultipartUploads::RemoveByID(const std::string& upload_id) {
  sync::MutexLock g(mu_);
  pending_.erase(upload_id);
}

std::vector<std::shared_ptr<MultipartUpload>> MultipartUploads::AbortAt(const std::string& bucket,
                                                                        const std::string& object,
                                                                        const nyrda::Error& err) {
  sync::MutexLock g(mu_);
  return abortAtLocked(bucket, object, err);
}

std::vector<std::shared_ptr<MultipartUpload>> MultipartUploads::AbortIn(const std::string& bucket,
                                                                        const nyrda::Error& err) {
  sync::MutexLock g(mu_);
  return abortWhereLocked([&](const MultipartUpload& u) { return u.Bucket == bucket; }, err);
}

// Leaves completed_ alone, so a repeated Complete still finds its upload. Unlike AbortAt and
// AbortIn, it gives the caller no uploads to wait for.
void MultipartUploads::AbortAll(const nyrda::Error& err) {
  sync::MutexLock g(mu_);
  for (auto& [id, upload] : pending_) upload->Stream->Abort(err);
  pending_.clear();
}

}  // namespace nyrda::s3gw
