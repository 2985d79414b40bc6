#include "pkg/storage/segments/needed.h"

#include <algorithm>
#include <numeric>
#include <random>
#include <vector>

#include "pkg/storage/segments/store.h"
#include "platform/sync/mutex.h"

namespace nyrda::segments {
namespace {

// 32-bit arithmetic that wraps as the protocol's numbers do, without the
// undefined behaviour of a signed overflow.
int32_t wrap32(int64_t v) {
  return static_cast<int32_t>(static_cast<uint32_t>(static_cast<uint64_t>(v)));
}

// The process-wide random source and its lock.
struct randomSource {
  sync::Mutex mu;
  std::mt19937_64 rng NY_GUARDED_BY(mu){std::random_device{}()};
};

// A random permutation of 0..n-1 from the process-wide source.
std::vector<size_t> permutation(size_t n) {
  static auto* source = new randomSource();
  std::vector<size_t> perm(n);
  std::iota(perm.begin(), perm.end(), size_t{0});
  sync::MutexLock lock(source->mu);
  std::shuffle(perm.begin(), perm.end(), source->rng);
  return perm;
}

}  // namespace

int32_t CalcNeededNodes(const ::pointerdb::RedundancyScheme* scheme) {
  int32_t minReq = scheme ? scheme->min_req() : 0;
  int32_t total = scheme ? scheme->total() : 0;
  int32_t success = scheme ? scheme->success_threshold() : 0;
  int32_t extra = 1;
  if (success > 0) {
    extra = wrap32(int64_t{minReq} * wrap32(int64_t{total} - success)) / success;
    if (extra == 0) extra = 1;
  }
  int32_t needed = wrap32(int64_t{minReq} + extra);
  return std::min(needed, total);
}

namespace detail {

metainfo::AddressedLimits chooseLimits(const metainfo::AddressedLimits& limits, int32_t needed) {
  metainfo::AddressedLimits selected(limits.size());
  for (size_t i : permutation(limits.size())) {
    if (needed <= 0) break;
    if (!limits[i]) continue;
    selected[i] = limits[i];
    needed--;
  }
  return selected;
}

int limitCount(const metainfo::AddressedLimits& limits) {
  int n = 0;
  for (const auto& l : limits) n += l ? 1 : 0;
  return n;
}

}  // namespace detail
}  // namespace nyrda::segments
