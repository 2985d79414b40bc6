// A bound on the object transfers (PUT, GET, copy) that run at once: each
// starts a few dozen threads while it moves data, so the bound keeps a busy
// gateway within the threads the system gives it. A request past the bound
// is turned away at once (the layer answers 503 SlowDown) instead of
// waiting.
//
//   auto slot = gateway.transfers.TryTake();
//   if (!slot) return SlowDown(...);
//   ...  // the slot is given back when it goes
//
// Thread safety: every method may be called from any thread; a Slot is
// given back from whichever thread destroys it.
#pragma once

#include <cstddef>
#include <optional>

#include "platform/sync/mutex.h"

namespace nyrda::s3gw {

class TransferSlots {
 public:
  class Slot {
   public:
    Slot(Slot&& o) noexcept : slots_(o.slots_) { o.slots_ = nullptr; }
    Slot& operator=(Slot&&) = delete;
    Slot(const Slot&) = delete;
    ~Slot() {
      if (slots_) slots_->giveBack();
    }

   private:
    friend class TransferSlots;
    explicit Slot(TransferSlots* slots) : slots_(slots) {}
    TransferSlots* slots_;
  };

  explicit TransferSlots(size_t max) : max_(max) {}
  TransferSlots(const TransferSlots&) = delete;
  TransferSlots& operator=(const TransferSlots&) = delete;

  // A slot, or nullopt when max are taken.
  std::optional<Slot> TryTake() NY_EXCLUDES(mu_) {
    sync::MutexLock g(mu_);
    if (taken_ >= max_) return std::nullopt;
    taken_++;
    return Slot(this);
  }
  // For tests: slots taken now.
  size_t Taken() const NY_EXCLUDES(mu_) {
    sync::MutexLock g(mu_);
    return taken_;
  }

 private:
  void giveBack() NY_EXCLUDES(mu_) {
    sync::MutexLock g(mu_);
    taken_--;
  }

  const size_t max_;
  mutable sync::Mutex mu_;
  size_t taken_ NY_GUARDED_BY(mu_) = 0;
};

}  // namespace nyrda::s3gw
