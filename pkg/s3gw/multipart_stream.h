// The byte stream of a multipart upload: the parts' bodies, read strictly in
// ascending part ID order 1, 2, 3, ... as they arrive.
//
// A part's request adds its body (AddPart) and waits (WaitReleased) until
// the stream has read that body to its end, or until the stream failed. A
// part is released exactly once: without error when its body was read in
// full, or with the stream's error when the stream failed, was aborted or
// ended first. Every request waiting for one part (a part ID sent twice
// while it waits shares one part) sees the same release.
//
// States: open (parts may come) -> closed (Close: the reader drains the
// parts with consecutive IDs, then meets the end) -> finished. Abort goes
// straight to closed and finished and latches its error: from then on Read
// gives that error (in class Error) and AddPart fails with it. Abort cancels
// the body being read (the reader of the upload task then stops and lets go
// of it; Abort itself never drops a body the task may be reading). When the
// upload task ends, End releases every part still waiting with the task's
// error (or, after a clean end, an error naming the missing part ID), and
// AddPart fails from then on.
//
// Idle time: a stream whose reader waits for the next part while no part
// has been added for the idle time given to the constructor aborts itself
// (the upload's task then ends, and with it its threads); a body being read
// is never idle.
//
// Each part's body is digested (MD5) as it is read; a released part gives
// that digest as its ETag. Taken gives a part the reader has taken already,
// for a request that sends such a part again.
//
// Thread safety: one upload task calls Read; AddPart, WaitReleased, Close,
// Abort and End may be called from any thread. Lock order: a registry's lock
// may be held while calling in here; nothing here calls out while holding
// the stream's lock except PutReader::Cancel.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <vector>

#include <openssl/evp.h>

#include "platform/digest/digest.h"
#include "platform/errs/errs.h"
#include "platform/io/io.h"
#include "platform/s3/object_layer.h"
#include "platform/sync/cond_var.h"
#include "platform/sync/mutex.h"
#include "platform/time/time.h"

namespace nyrda::s3gw {

class StreamPart {
 public:
  StreamPart(int number, int id, std::shared_ptr<s3::PutReader> reader)
      : Number(number), ID(id), reader_(std::move(reader)) {}

  // Arrival number: the count of distinct parts added before this one.
  const int Number;
  // The client's part ID.
  const int ID;
  // Bytes read from the body so far; final once the part is released.
  int64_t Size() const { return size_.load(); }

 private:
  friend class MultipartStream;
  std::atomic<int64_t> size_{0};
  // The body's digest, kept by the upload task alone while it reads.
  digest::Digest md5_{EVP_md5()};
  // The rest is guarded by the stream's lock (the MultipartStream's mu_,
  // which the analysis cannot name from here).
  std::shared_ptr<s3::PutReader> reader_;
  bool released_ = false;
  std::optional<nyrda::Error> err_;
  std::string etag_;     // hex MD5 of the body, set when read in full
  Time readAt_;          // when it was read in full
  bool inRead_ = false;  // the upload task is inside the body's Read
  // Requests waiting for this part only: those that need the release, and
  // those that also need the upload task out of the body. Each is woken
  // only when its wait is over, never by another part or by a chunk read.
  sync::CondVar releasedCV_;
  sync::CondVar idleCV_;
};

class MultipartStream : public io::Reader {
 public:
  using Clock = std::chrono::steady_clock;
  explicit MultipartStream(Clock::duration idle = std::chrono::hours(24 * 365))
      : idle_(idle), lastPart_(Clock::now()) {}
  MultipartStream(const MultipartStream&) = delete;
  MultipartStream& operator=(const MultipartStream&) = delete;

  // Adds a part's body. A part ID below the next one to be read fails with
  // "part %d already uploaded, next part ID is %d"; a part ID that already
  // waits gets the new body and the same part back; a stream that is
  // closed, finished or failed refuses at once.
  Result<std::shared_ptr<StreamPart>> AddPart(int id, std::shared_ptr<s3::PutReader> reader)
      NY_EXCLUDES(mu_);

  // Ok when the part's body was read in full, else the error it was
  // released with. With wait_idle, also waits until the upload task no
  // longer reads the body (for bodies the caller must keep alive itself).
  Status WaitReleased(const std::shared_ptr<StreamPart>& part, bool wait_idle) NY_EXCLUDES(mu_);
  // The part record of a part read in full: its arrival number, the time it
  // was read, its MD5 as ETag and its size. Only after WaitReleased gave Ok.
  s3::PartInfo Info(const StreamPart& part) const NY_EXCLUDES(mu_);
  // The part with this ID that the reader has taken already, if any, while
  // the stream has not failed.
  std::shared_ptr<StreamPart> Taken(int id) const NY_EXCLUDES(mu_);

  Result<size_t> Read(io::ByteSpan buf) override NY_EXCLUDES(mu_);

  // No more parts will come.
  void Close() NY_EXCLUDES(mu_);
  // Fails the stream with err (kept unless an error is kept already) and
  // releases every part not yet released. Nothing happens once finished.
  void Abort(const nyrda::Error& err) NY_EXCLUDES(mu_);
  // Called by the upload task when it has ended (task_err: its failure).
  void End(const std::optional<nyrda::Error>& task_err) NY_EXCLUDES(mu_);

  // The latched error, if any.
  std::optional<nyrda::Error> Err() const NY_EXCLUDES(mu_);
  // Whether the stream failed by Abort or its idle time (the upload was
  // taken away) rather than by a body's or the task's own failure.
  bool Removed() const NY_EXCLUDES(mu_);

 private:
  void release(StreamPart& p, const std::optional<nyrda::Error>& err) NY_REQUIRES(mu_);
  void abortLocked(const nyrda::Error& err) NY_REQUIRES(mu_);
  // Waits for the next part or the idle time; false when idle.
  bool waitForParts(sync::UniqueLock& l) NY_REQUIRES(mu_);

  mutable sync::Mutex mu_;
  // The next part ID came, or the stream closed or failed.
  sync::CondVar moreParts_;
  std::optional<nyrda::Error> err_ NY_GUARDED_BY(mu_);
  bool closed_ NY_GUARDED_BY(mu_) = false;
  bool finished_ NY_GUARDED_BY(mu_) = false;
  bool ended_ NY_GUARDED_BY(mu_) = false;    // the upload task has ended
  bool removed_ NY_GUARDED_BY(mu_) = false;  // failed by Abort or idleness
  int nextID_ NY_GUARDED_BY(mu_) = 1;
  int nextNumber_ NY_GUARDED_BY(mu_) = 0;
  std::shared_ptr<StreamPart> currentPart_ NY_GUARDED_BY(mu_);
  // Waiting, ascending ID.
  std::vector<std::shared_ptr<StreamPart>> parts_ NY_GUARDED_BY(mu_);
  // By ID, taken by the reader.
  std::map<int, std::shared_ptr<StreamPart>> taken_ NY_GUARDED_BY(mu_);
  const Clock::duration idle_;
  Clock::time_point lastPart_ NY_GUARDED_BY(mu_);  // when a part was last added
};

}  // namespace nyrda::s3gw
