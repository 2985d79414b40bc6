// Reed-Solomon erasure code over GF(2^8) (reduction polynomial 0x11d),
// systematic, with Berlekamp-Welch error correction.
//
// A code for (k, n) cuts a stripe of k x s bytes into k chunks of s bytes and
// makes n shares of s bytes. Share i < k is chunk i. For every byte position j,
// let P be the polynomial of degree below k with P(x_c) = byte j of chunk c,
// with the evaluation points x_0 = 0 and x_i = 2^(i-1) for i >= 1; byte j of
// share i is P(x_i). Equivalently share i is row i of the n x k matrix
// V x inv(V_top) (V the Vandermonde matrix of the points) applied to the
// chunks. Scaling every point by one constant gives the same matrix, so the
// shares are those of the points 0, 2, 4, ... as well.
//
// The multiply-accumulate runs on ISA-L with tables computed once per code;
// Backend::kScalar runs the same algorithms on a plain table-driven loop and
// is the reference the tests compare against.
//
// Thread safety: a FEC is immutable after New (its decode-table cache is
// guarded internally), so one code may be shared by any number of threads.
#pragma once

#include <array>
#include <bitset>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "platform/errs/errs.h"
#include "platform/fec/gf.h"
#include "platform/io/io.h"
#include "platform/sync/mutex.h"

namespace nyrda::fec {

// Sentinels of the decoder, compared with Is.
const Error& NotEnoughShares();  // "not enough shares"
const Error& TooManyErrors();    // "too many errors"

// One share given to the decoder: its number and its bytes. The decoder may
// rewrite bytes that it corrects.
struct Share {
  int number = 0;
  io::ByteSpan data;
};

enum class Backend { kIsal, kScalar };

namespace detail {
class Kernel;
}

class FEC {
 public:
  // Refuses counts outside 1 <= k <= n <= 256 with "requires 1 <= k <= n <= 256".
  static Result<std::shared_ptr<const FEC>> New(int k, int n, Backend backend = Backend::kIsal);
  ~FEC();

  int Required() const { return k_; }
  int Total() const { return n_; }

  // Writes share num of the stripe into output. The stripe must be k x s bytes
  // and output s bytes.
  Status EncodeSingle(io::ConstByteSpan input, io::ByteSpan output, int num) const;

  // Hands every share of the stripe to output in share-number order; the bytes
  // are valid during the call only.
  Status Encode(io::ConstByteSpan input,
                const std::function<void(int, io::ConstByteSpan)>& output) const;

  // Checks that the shares (all of one length) lie on one codeword and corrects
  // up to floor((m - k) / 2) wrong shares per byte position, in place. Fewer than
  // k shares is an error of its own; an inconsistency with fewer than k + 2 shares
  // is NotEnoughShares; more wrong shares than can be corrected is TooManyErrors.
  // With exactly k shares nothing is checked.
  Status Correct(std::span<Share> shares) const;

  // What one correction cost: byte positions off the codeword, and how many of
  // them needed a full Berlekamp-Welch solve (the others were settled by trying
  // known wrong shares as erasures).
  struct CorrectStats {
    size_t bad_positions = 0;
    size_t solves = 0;
  };
  Status Correct(std::span<Share> shares, CorrectStats* stats) const;

  // Corrects the shares as Correct does, then rebuilds the stripe into dst
  // (resized to k x s bytes, its storage reused when large enough).
  Status Decode(io::Bytes& dst, std::span<Share> shares) const;

  // The k coefficients of share num's row of the coding matrix.
  std::span<const uint8_t> Row(int num) const { return {gen_.row(num), static_cast<size_t>(k_)}; }
  // The evaluation point of share num (0, then 2^(num-1)).
  static uint8_t Point(int num) { return num == 0 ? 0 : gf::Exp(num - 1); }

 private:
  FEC(int k, int n, Backend backend);

  // Sorts and checks the shares; gives their length.
  // Sorts the shares into sorted (room for 256) and checks them; gives their length.
  Result<size_t> Prepare(std::span<Share> shares, std::span<Share> sorted) const;
  Status CorrectSorted(std::span<Share> sh, size_t len, CorrectStats* stats) const;
  // Kernel mapping the shares at `base` (k numbers) to the shares `out`.
  std::shared_ptr<const detail::Kernel> MakeKernel(std::span<const int> base,
                                                   std::span<const int> out) const;
  // The same, kept in a small cache of recently used kernels.
  std::shared_ptr<const detail::Kernel> CachedKernel(std::span<const int> base,
                                                     std::span<const int> out) const;

  int k_;
  int n_;
  Backend backend_;
  gf::Matrix gen_;                                // n x k, top k rows the identity
  std::shared_ptr<const detail::Kernel> parity_;  // the rows k .. n-1

  struct CacheEntry {
    std::string key;  // base numbers, a separator, output numbers
    std::shared_ptr<const detail::Kernel> kernel;
  };
  mutable sync::Mutex mu_;
  mutable std::vector<CacheEntry> cache_ NY_GUARDED_BY(mu_);  // most recently used last
};

}  // namespace nyrda::fec
