// Erasure decoding and stripe reading.
//
// Decode turns the rangers of a segment's pieces into one ranger of its
// stripes. A range read opens the needed part of every piece at once and feeds
// the pieces into a StripeReader, which buffers each one in a bounded ring
// (PieceBuffer) and decodes a stripe as soon as it holds one share more than
// the required count, so that a wrong share is seen and, with more shares,
// corrected. Failed pieces are dropped for the rest of the read; the read
// fails only when too few pieces are left.
//
// Tasks per range read: one opener per piece (ended before Range returns), one
// fill task per piece, a watcher that closes the reader when its context ends,
// and the reading task. Closing the reader (or ending its context) closes every
// piece and buffer, which ends the fill tasks; they and the watcher are joined
// when the reader is destroyed.
//
// Lock order: the stripe reader's mutex before a piece buffer's, never the
// other way round; a fill task takes the stripe reader's mutex only to notify,
// after releasing its buffer's.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "internal/readcloser/readcloser.h"
#include "internal/sync2/workers.h"
#include "pkg/eestream/rs.h"
#include "pkg/ranger/ranger.h"
#include "platform/context/context.h"
#include "platform/io/io.h"
#include "platform/sync/cond_var.h"
#include "platform/sync/mutex.h"

namespace nyrda::eestream {

// The stripe reader's wake-up: its mutex and condition, shared with the
// piece buffers that announce new data through it.
// The mutex guards no member: the stripe reader holds it while it looks at
// the buffers (each under its own lock), so that an announcement between its
// look and its wait is not lost. It stays a std::mutex, as the decoder's
// tests wait on it with the standard types.
struct NewDataCond {
  std::mutex mu;
  std::condition_variable cv;
  void Broadcast() {
    std::lock_guard<std::mutex> g(mu);
    cv.notify_all();
  }
};

// A ring buffer of one piece's bytes, written by its fill task and read share
// by share by the stripe reader. Buffered bytes are always delivered before a
// stored error (end of stream included).
class PieceBuffer : public io::Reader, public io::Writer {
 public:
  PieceBuffer(size_t ringBytes, int shareSize, std::shared_ptr<NewDataCond> newData);

  // Blocks while the ring is full; fails once it is full and an error is stored.
  Result<size_t> Write(io::ConstByteSpan b) override;
  // Blocks while the ring is empty; fails once it is empty and an error is stored.
  Result<size_t> Read(io::ByteSpan p) override;
  Status Skip(int64_t n);
  // True when share num is buffered or the piece has ended; discards older
  // shares on the way.
  bool HasShare(int64_t num);
  Status ReadShare(int64_t num, io::ByteSpan data);
  void SetError(const errs::Error& err);
  // Stores the closed-pipe error.
  Status Close();

 private:
  size_t bufferedLocked() const NY_REQUIRES(mu_);
  Status skipLocked(sync::UniqueLock& lock, int64_t n) NY_REQUIRES(mu_);
  // Wakes the writer once the room it waits for is free.
  void notifyWriterLocked() NY_REQUIRES(mu_);

  // Left uninitialised: only the bytes a piece writes are ever touched, so a
  // ring larger than its piece costs no page faults.
  // Its bytes are read and written with mu_ held (the analysis cannot
  // attach a guard to a unique_ptr's pointee).
  std::unique_ptr<std::byte[]> buf_;
  size_t size_;
  int shareSize_;
  sync::Mutex mu_;
  sync::CondVar cond_;
  std::shared_ptr<NewDataCond> newData_;
  size_t rpos_ NY_GUARDED_BY(mu_) = 0;
  size_t wpos_ NY_GUARDED_BY(mu_) = 0;
  bool full_ NY_GUARDED_BY(mu_) = false;
  // A writer that finds the ring (nearly) full waits for this much room, a
  // quarter of the ring at most, so that it and the stripe reader do not wake
  // each other for every share; 0 while no writer waits.
  size_t writerWaits_ NY_GUARDED_BY(mu_) = 0;
  int64_t currentShare_ = 0;          // touched by the stripe reader only
  int64_t totalwr_ = 0, lastwr_ = 0;  // touched by the writer (the fill task) only
  std::optional<errs::Error> err_ NY_GUARDED_BY(mu_);
};

class StripeReader {
 public:
  // readers must stay valid until the stripe reader is destroyed; closing
  // them ends the fill tasks.
  StripeReader(const std::map<int, io::Reader*>& readers, ErasureSchemePtr scheme,
               int64_t maxBufferMemory);
  ~StripeReader();
  StripeReader(const StripeReader&) = delete;
  StripeReader& operator=(const StripeReader&) = delete;

  // The bytes of stripe num, built in p.
  Result<io::Bytes> ReadStripe(int64_t num, io::Bytes p);
  // Closes every piece buffer.
  Status Close();

 private:
  int pendingReaders() const;
  bool hasEnoughShares() const;
  int readAvailableShares(int64_t num);
  errs::Error combineErrs(int64_t num) const;

  ErasureSchemePtr scheme_;
  std::shared_ptr<NewDataCond> cond_;
  int readerCount_;
  std::map<int, std::unique_ptr<PieceBuffer>> bufs_;
  // One share each, left uninitialised like the rings: the share size comes
  // from a stored pointer, so memory is touched only as shares arrive.
  std::map<int, std::unique_ptr<std::byte[]>> inbufs_;
  std::map<int, io::ByteSpan> inmap_;
  std::map<int, errs::Error> errmap_;
  std::vector<sync2::Task> fills_;
  std::optional<errs::Error> startErr_;  // a fill task that could not start
};

std::unique_ptr<StripeReader> NewStripeReader(const std::map<int, io::Reader*>& readers,
                                              ErasureSchemePtr scheme, int64_t maxBufferMemory);

// A ranger of the stripes decoded from the piece rangers.
Result<ranger::RangerPtr> Decode(std::map<int, ranger::RangerPtr> rrs, ErasureSchemePtr es,
                                 int64_t maxBufferMemory);

// One read-closer of the bytes decoded from the piece readers, expectedSize
// bytes long. A refused argument gives a reader whose every read fails.
readcloser::ReadCloserPtr DecodeReaders(const Context& ctx,
                                        std::map<int, readcloser::ReadCloserPtr> rs,
                                        ErasureSchemePtr es, int64_t expectedSize,
                                        int64_t maxBufferMemory);

}  // namespace nyrda::eestream
