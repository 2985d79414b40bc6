

#include "platform/fec/fec.h"

#include <algorithm>
#include <climits>
#include <cstring>
#include <string>

#include <isa-l/erasure_code.h>

namespace nyrda::fec {

const Error& NotEnoughShares() {
  static const Error* e = new Error("not enough shares");
  return *e;
}

const Error& TooManyErrors() {
  static const Error* e = new Error("too many errors");
  return *e;
}

namespace detail {

// A coefficient matrix (rows x k) applied to k input vectors, on ISA-L or on
// the scalar loop. Immutable after construction.
class Kernel {
 public:
  Kernel(gf::Matrix m, Backend backend) : m_(std::move(m)), backend_(backend) {
    if (backend_ == Backend::kIsal && m_.rows > 0) {
      tables_.resize(static_cast<size_t>(32) * m_.cols * m_.rows);
      ec_init_tables(m_.cols, m_.rows, m_.v.data(), tables_.data());
    }
  }

  int Rows() const { return m_.rows; }
  const gf::Matrix& M() const { return m_; }

  // out[r] = sum over c of m[r][c] * in[c], for every row r.
  void Apply(const uint8_t* const* in, uint8_t* const* out, size_t len) const {
    ApplyRows(0, m_.rows, in, out, len);
  }

  // The same for the rows [first, first + count).
  void ApplyRows(int first, int count, const uint8_t* const* in, uint8_t* const* out,
                 size_t len) const {
    if (count <= 0 || len == 0) return;
    const int k = m_.cols;
    if (backend_ == Backend::kScalar) {
      for (int r = 0; r < count; r++) {
        std::memset(out[r], 0, len);
        const uint8_t* coef = m_.row(first + r);
        for (int c = 0; c < k; c++) gf::MulAddRow(coef[c], in[c], out[r], len);
      }
      return;
    }
    auto* tbl = const_cast<uint8_t*>(tables_.data()) + static_cast<size_t>(32) * k * first;
    auto** src = const_cast<uint8_t**>(in);
    auto** dst = const_cast<uint8_t**>(out);
    // ISA-L takes an int length; longer vectors go in pieces.
    constexpr size_t kMaxLen = static_cast<size_t>(INT_MAX) & ~static_cast<size_t>(63);
    if (len <= kMaxLen) {
      ec_encode_data(static_cast<int>(len), k, count, tbl, src, dst);
      return;
    }
    std::vector<uint8_t*> s(src, src + k), d(dst, dst + count);
    for (size_t off = 0; off < len; off += kMaxLen) {
      size_t n = std::min(kMaxLen, len - off);
      std::vector<uint8_t*> s2(k), d2(count);
      for (int c = 0; c < k; c++) s2[c] = s[c] + off;
      for (int r = 0; r < count; r++) d2[r] = d[r] + off;
      ec_encode_data(static_cast<int>(n), k, count, tbl, s2.data(), d2.data());
    }
  }

 private:
  gf::Matrix m_;
  Backend backend_;
  std::vector<uint8_t> tables_;
};

}  // namespace detail

using detail::Kernel;

namespace {

uint8_t* U8(std::byte* p) { return reinterpret_cast<uint8_t*>(p); }

// Room for the sorted share list, kept per thread so that a decode allocates
// nothing once warm (neither Decode nor Correct calls itself).
std::vector<Share>& SortScratch() {
  thread_local std::vector<Share> scratch(256);
  return scratch;
}
const uint8_t* U8(const std::byte* p) { return reinterpret_cast<const uint8_t*>(p); }

// Evaluates a polynomial (coefficients from the lowest degree) at x.
uint8_t Eval(const std::vector<uint8_t>& p, uint8_t x) {
  uint8_t acc = 0;
  for (size_t i = p.size(); i-- > 0;) acc = static_cast<uint8_t>(gf::Mul(acc, x) ^ p[i]);
  return acc;
}

// Berlekamp-Welch decoding of one byte position. ys[i] is the byte of the
// share at point xs[i]; up to e of them may be wrong. On success the corrected
// bytes are written back into ys and the positions that were wrong are listed
// in errors. Needs xs.size() >= k + 2e.
Status SolveColumn(int k, int e, std::span<const uint8_t> xs, std::span<uint8_t> ys,
                   std::vector<int>* errors) {
  const int m = static_cast<int>(xs.size());
  const int nq = k + e;    // coefficients of Q, degree < k + e
  const int u = nq + e;    // unknowns: Q, then E without its leading 1
  gf::Matrix a(m, u + 1);  // augmented system
  for (int i = 0; i < m; i++) {
    uint8_t x = xs[i], y = ys[i];
    uint8_t p = 1;  // x^j
    for (int j = 0; j < nq; j++) {
      a.at(i, j) = p;
      if (j < e) a.at(i, nq + j) = gf::Mul(y, p);
      p = gf::Mul(p, x);
    }
    // Q(x) + y E(x) = 0 with E monic of degree e: the y x^e term goes right.
    a.at(i, u) = gf::Mul(y, gf::Pow(x, e));
  }
  // Gauss-Jordan elimination; free unknowns are left at zero.
  std::vector<int> pivot_col;
  int row = 0;
  for (int col = 0; col < u && row < m; col++) {
    int piv = -1;
    for (int r = row; r < m; r++) {
      if (a.at(r, col) != 0) {
        piv = r;
        break;
      }
    }
    if (piv < 0) continue;
    if (piv != row) {
      for (int c = 0; c <= u; c++) std::swap(a.at(piv, c), a.at(row, c));
    }
    uint8_t s = gf::Inv(a.at(row, col));
    for (int c = 0; c <= u; c++) a.at(row, c) = gf::Mul(a.at(row, c), s);
    for (int r = 0; r < m; r++) {
      if (r == row) continue;
      uint8_t f = a.at(r, col);
      if (f != 0) gf::MulAddRow(f, a.row(row), a.row(r), static_cast<size_t>(u + 1));
    }
    pivot_col.push_back(col);
    row++;
  }
  for (int r = row; r < m; r++) {
    if (a.at(r, u) != 0) return std::unexpected(TooManyErrors());
  }
  std::vector<uint8_t> sol(u, 0);
  for (int r = 0; r < row; r++) sol[pivot_col[r]] = a.at(r, u);

  // P = Q / E by long division; the remainder must vanish.
  std::vector<uint8_t> q(sol.begin(), sol.begin() + nq);
  std::vector<uint8_t> ep(sol.begin() + nq, sol.end());
  ep.push_back(1);
  std::vector<uint8_t> p(static_cast<size_t>(k), 0);
  for (int d = nq - 1; d >= e; d--) {
    uint8_t c = q[d];  // E is monic
    if (c == 0) continue;
    p[d - e] = c;
    for (int j = 0; j <= e; j++) q[d - e + j] ^= gf::Mul(c, ep[j]);
  }
  for (int d = 0; d < e; d++) {
    if (q[d] != 0) return std::unexpected(TooManyErrors());
  }
  errors->clear();
  for (int i = 0; i < m; i++) {
    uint8_t v = Eval(p, xs[i]);
    if (v != ys[i]) {
      errors->push_back(i);
      ys[i] = v;
    }
  }
  if (static_cast<int>(errors->size()) > e) return std::unexpected(TooManyErrors());
  return Ok();
}

}  // namespace

FEC::FEC(int k, int n, Backend backend) : k_(k), n_(n), backend_(backend), gen_(n, k) {
  gf::Matrix v(n, k);
  for (int r = 0; r < n; r++) {
    uint8_t x = Point(r);
    for (int c = 0; c < k; c++) v.at(r, c) = gf::Pow(x, c);
  }
  gf::Matrix top(k, k);
  std::copy(v.v.begin(), v.v.begin() + static_cast<long>(k) * k, top.v.begin());
  gf::Matrix inv;
  gf::Invert(top, &inv);  // distinct points: never singular
  gen_ = gf::Multiply(v, inv);
  gf::Matrix parity(n - k, k);
  std::copy(gen_.v.begin() + static_cast<long>(k) * k, gen_.v.end(), parity.v.begin());
  parity_ = std::make_shared<const Kernel>(std::move(parity), backend_);
}

FEC::~FEC() = default;

Result<std::shared_ptr<const FEC>> FEC::New(int k, int n, Backend backend) {
  if (k <= 0 || n <= 0 || k > 256 || n > 256 || k > n) {
    return std::unexpected(Error("requires 1 <= k <= n <= 256"));
  }
  return std::shared_ptr<const FEC>(new FEC(k, n, backend));
}

Status FEC::EncodeSingle(io::ConstByteSpan input, io::ByteSpan output, int num) const {
  if (num < 0 || num >= n_)
    return std::unexpected(Error(fmt::format("share number {} out of range", num)));
  if (input.size() % static_cast<size_t>(k_) != 0) {
    return std::unexpected(Error("input length must be a multiple of k"));
  }
  const size_t s = input.size() / static_cast<size_t>(k_);
  if (output.size() != s) return std::unexpected(Error("output length must be the share size"));
  if (num < k_) {
    if (s > 0) std::memcpy(output.data(), input.data() + static_cast<size_t>(num) * s, s);
    return Ok();
  }
  std::array<const uint8_t*, 256> in;  // k <= 256: no allocation per share
  for (int c = 0; c < k_; c++) in[c] = U8(input.data()) + static_cast<size_t>(c) * s;
  uint8_t* out = U8(output.data());
  parity_->ApplyRows(num - k_, 1, in.data(), &out, s);
  return Ok();
}

Status FEC::Encode(io::ConstByteSpan input,
                   const std::function<void(int, io::ConstByteSpan)>& output) const {
  if (input.size() % static_cast<size_t>(k_) != 0) {
    return std::unexpected(Error("input length must be a multiple of k"));
  }
  const size_t s = input.size() / static_cast<size_t>(k_);
  for (int c = 0; c < k_; c++) output(c, input.subspan(static_cast<size_t>(c) * s, s));
  if (n_ == k_) return Ok();
  // The parity goes to a per-thread scratch buffer that is kept between
  // calls; every byte of it is written by the kernel.
  thread_local std::vector<uint8_t> scratch;
  const size_t need = static_cast<size_t>(n_ - k_) * s;
  if (scratch.size() < need) scratch.resize(need);
  std::array<const uint8_t*, 256> in;
  std::array<uint8_t*, 256> out;
  for (int c = 0; c < k_; c++) in[c] = U8(input.data()) + static_cast<size_t>(c) * s;
  for (int r = 0; r < n_ - k_; r++) out[r] = scratch.data() + static_cast<size_t>(r) * s;
  parity_->Apply(in.data(), out.data(), s);
  for (int r = 0; r < n_ - k_; r++) {
    output(k_ + r, io::ConstByteSpan(reinterpret_cast<const std::byte*>(out[r]), s));
  }
  return Ok();
}

std::shared_ptr<const Kernel> FEC::MakeKernel(std::span<const int> base,
                                              std::span<const int> out) const {
  gf::Matrix b(k_, k_);
  for (int i = 0; i < k_; i++) std::memcpy(b.row(i), gen_.row(base[i]), static_cast<size_t>(k_));
  gf::Matrix inv;
  gf::Invert(b, &inv);  // any k rows of the coding matrix are independent
  gf::Matrix rows(static_cast<int>(out.size()), k_);
  for (size_t i = 0; i < out.size(); i++) {
    std::memcpy(rows.row(static_cast<int>(i)), gen_.row(out[i]), static_cast<size_t>(k_));
  }
  return std::make_shared<const Kernel>(gf::Multiply(rows, inv), backend_);
}

std::shared_ptr<const Kernel> FEC::CachedKernel(std::span<const int> base,
                                                std::span<const int> out) const {
  thread_local std::string key;  // reused, so a cache hit allocates nothing
  key.clear();
  for (int b : base) key.push_back(static_cast<char>(b));
  // base always holds k numbers, so the key is unambiguous without a separator.
  for (int o : out) key.push_back(static_cast<char>(o));
  {
    sync::MutexLock g(mu_);
    for (size_t i = cache_.size(); i-- > 0;) {
      if (cache_[i].key == key) {
        auto kernel = cache_[i].kernel;
        if (i + 1 != cache_.size()) {
          auto e = std::move(cache_[i]);
          cache_.erase(cache_.begin() + static_cast<long>(i));
          cache_.push_back(std::move(e));
        }
        return kernel;
      }
    }
  }
  auto kernel = MakeKernel(base, out);
  sync::MutexLock g(mu_);
  constexpr size_t kCacheSize = 16;
  if (cache_.size() >= kCacheSize) cache_.erase(cache_.begin());
  cache_.push_back({key, kernel});
  return kernel;
}

Result<size_t> FEC::Prepare(std::span<Share> shares, std::span<Share> sorted) const {
  if (static_cast<int>(shares.size()) < k_) {
    return std::unexpected(Error("must specify at least the number of required shares"));
  }
  if (static_cast<int>(shares.size()) > n_)
    return std::unexpected(Error("more shares than the code makes"));
  std::copy(shares.begin(), shares.end(), sorted.begin());
  sorted = sorted.first(shares.size());
  std::sort(sorted.begin(), sorted.end(),
            [](const Share& a, const Share& b) { return a.number < b.number; });
  const size_t len = sorted[0].data.size();
  for (size_t i = 0; i < sorted.size(); i++) {
    if (sorted[i].number < 0 || sorted[i].number >= n_) {
      return std::unexpected(Error(fmt::format("invalid share number {}", sorted[i].number)));
    }
    if (i > 0 && sorted[i].number == sorted[i - 1].number) {
      return std::unexpected(Error(fmt::format("duplicate share number {}", sorted[i].number)));
    }
    if (sorted[i].data.size() != len)
      return std::unexpected(Error("shares must all have the same length"));
  }
  return len;
}

Status FEC::Correct(std::span<Share> shares) const { return Correct(shares, nullptr); }

Status FEC::Correct(std::span<Share> shares, CorrectStats* stats) const {
  auto& buf = SortScratch();
  size_t len = NY_TRY(Prepare(shares, buf));
  return CorrectSorted(std::span<Share>(buf).first(shares.size()), len, stats);
}

Status FEC::CorrectSorted(std::span<Share> sh, size_t len, CorrectStats* stats) const {
  const int m = static_cast<int>(sh.size());
  if (m == k_ || len == 0) return Ok();

  // Which byte positions are off one codeword: rebuild the extra shares from
  // the first k and compare.
  std::vector<int> base(static_cast<size_t>(k_)), rest;
  for (int i = 0; i < k_; i++) base[i] = sh[i].number;
  for (int i = k_; i < m; i++) rest.push_back(sh[i].number);
  auto check = CachedKernel(base, rest);
  std::array<const uint8_t*, 256> in;
  std::array<uint8_t*, 256> out;
  for (int i = 0; i < k_; i++) in[i] = U8(sh[i].data.data());
  std::unique_ptr<uint8_t[]> pred(new uint8_t[rest.size() * len]);
  for (size_t r = 0; r < rest.size(); r++) out[r] = pred.get() + r * len;
  check->Apply(in.data(), out.data(), len);
  std::vector<uint8_t> mark(len, 0);
  bool any = false;
  for (size_t r = 0; r < rest.size(); r++) {
    const uint8_t* got = U8(sh[k_ + r].data.data());
    const uint8_t* want = out[r];
    if (std::memcmp(got, want, len) == 0) continue;
    any = true;
    for (size_t j = 0; j < len; j++) mark[j] |= static_cast<uint8_t>(got[j] != want[j]);
  }
  if (!any) return Ok();
  if (m < k_ + 2) return std::unexpected(NotEnoughShares());

  const int e = (m - k_) / 2;
  std::vector<uint32_t> bad;
  for (size_t j = 0; j < len; j++) {
    if (mark[j]) bad.push_back(static_cast<uint32_t>(j));
  }
  if (stats) stats->bad_positions = bad.size();
  std::vector<uint8_t> xs(static_cast<size_t>(m));
  for (int i = 0; i < m; i++) xs[i] = Point(sh[i].number);

  // Known wrong shares (positions in sh). While there are at most e of them,
  // treating them as erasures gives the same answer as a full solve: a codeword
  // that agrees with every other share is within distance e of what was
  // received, and there is only one such codeword.
  std::vector<int> erased;
  std::shared_ptr<const Kernel> ek;  // good base -> other good shares, then erased
  std::vector<int> ebase, echeck;
  auto build_erasure_kernel = [&] {
    ebase.clear();
    echeck.clear();
    std::vector<bool> is_erased(static_cast<size_t>(m), false);
    for (int p : erased) is_erased[p] = true;
    for (int i = 0; i < m; i++) {
      if (is_erased[i]) continue;
      if (static_cast<int>(ebase.size()) < k_) {
        ebase.push_back(i);
      } else {
        echeck.push_back(i);
      }
    }
    std::vector<int> bnum, onum;
    for (int p : ebase) bnum.push_back(sh[p].number);
    for (int p : echeck) onum.push_back(sh[p].number);
    for (int p : erased) onum.push_back(sh[p].number);
    ek = CachedKernel(bnum, onum);
  };
  // Tries the erasures on the given columns (ascending): fixes those that the
  // other shares agree on and gives back the rest.
  auto trial = [&](std::span<const uint32_t> cols) {
    const size_t L = cols.size();
    const bool all = L == len;  // then cols[t] == t: work on the shares in place
    const int rows = ek->Rows();
    std::vector<uint8_t> gin(all ? 0 : static_cast<size_t>(k_) * L);
    std::unique_ptr<uint8_t[]> gout(new uint8_t[static_cast<size_t>(rows) * L]);
    std::array<const uint8_t*, 256> ip;
    std::array<uint8_t*, 256> op;
    for (int b = 0; b < k_; b++) {
      const uint8_t* src = U8(sh[ebase[b]].data.data());
      if (all) {
        ip[b] = src;
        continue;
      }
      uint8_t* dst = gin.data() + static_cast<size_t>(b) * L;
      for (size_t t = 0; t < L; t++) dst[t] = src[cols[t]];
      ip[b] = dst;
    }
    for (int r = 0; r < rows; r++) op[r] = gout.get() + static_cast<size_t>(r) * L;
    ek->Apply(ip.data(), op.data(), L);
    std::vector<uint8_t> mismatch(L, 0);
    for (size_t r = 0; r < echeck.size(); r++) {
      const uint8_t* got = U8(sh[echeck[r]].data.data());
      const uint8_t* want = op[r];
      if (all) {
        for (size_t t = 0; t < L; t++) mismatch[t] |= static_cast<uint8_t>(got[t] != want[t]);
      } else {
        for (size_t t = 0; t < L; t++) mismatch[t] |= static_cast<uint8_t>(got[cols[t]] != want[t]);
      }
    }
    std::vector<uint32_t> left;
    for (size_t t = 0; t < L; t++) {
      if (mismatch[t]) left.push_back(cols[t]);
    }
    for (size_t r = 0; r < erased.size(); r++) {
      uint8_t* dst = U8(sh[erased[r]].data.data());
      const uint8_t* fix = op[echeck.size() + r];
      if (all && left.empty()) {
        std::memcpy(dst, fix, L);
        continue;
      }
      for (size_t t = 0; t < L; t++) {
        if (!mismatch[t]) dst[cols[t]] = fix[t];
      }
    }
    return left;
  };

  // A vectorised trial over every remaining column after each change of the
  // erasures, a bounded number of times; then column by column, so that shares
  // that are wrong in ever different places cost no more than a solve each.
  constexpr int kMaxPasses = 8;
  int passes = 0;
  bool all_tried = false;
  size_t pos = 0;
  std::vector<uint8_t> ys(static_cast<size_t>(m));
  std::vector<int> errors;
  while (pos < bad.size()) {
    if (!erased.empty() && !all_tried) {
      if (passes < kMaxPasses) {
        bad = trial(std::span<const uint32_t>(bad).subspan(pos));
        pos = 0;
        passes++;
        all_tried = true;
        if (bad.empty()) break;
      } else if (trial(std::span<const uint32_t>(bad).subspan(pos, 1)).empty()) {
        pos++;
        continue;
      }
    }
    const size_t j = bad[pos++];
    for (int i = 0; i < m; i++) ys[i] = U8(sh[i].data.data())[j];
    if (stats) stats->solves++;
    NY_RETURN_IF_ERROR(SolveColumn(k_, e, xs, ys, &errors));
    for (int p : errors) U8(sh[p].data.data())[j] = ys[p];
    bool changed = false;
    for (int p : errors) {
      if (std::find(erased.begin(), erased.end(), p) == erased.end()) changed = true;
    }
    if (changed) {
      std::vector<int> merged = erased;
      for (int p : errors) {
        if (std::find(merged.begin(), merged.end(), p) == merged.end()) merged.push_back(p);
      }
      erased = static_cast<int>(merged.size()) <= e ? merged : errors;
      std::sort(erased.begin(), erased.end());
      build_erasure_kernel();
      all_tried = false;
      // The solved column joins the next trial (it now agrees), so that a
      // trial over every column can work on the shares in place.
      pos--;
    }
  }
  return Ok();
}

Status FEC::Decode(io::Bytes& dst, std::span<Share> shares) const {
  auto& buf = SortScratch();
  const size_t len = NY_TRY(Prepare(shares, buf));
  std::span<Share> sh = std::span<Share>(buf).first(shares.size());
  NY_RETURN_IF_ERROR(CorrectSorted(sh, len, nullptr));
  dst.resize(static_cast<size_t>(k_) * len);
  if (len == 0) return Ok();
  // Any k consistent shares rebuild the data; the first k hold the most data shares.
  std::array<int, 256> base;
  std::array<const uint8_t*, 256> in;
  std::array<bool, 256> given{};
  for (int i = 0; i < k_; i++) {
    base[i] = sh[i].number;
    in[i] = U8(sh[i].data.data());
    if (base[i] < k_) {
      given[base[i]] = true;
      std::memcpy(dst.data() + static_cast<size_t>(base[i]) * len, in[i], len);
    }
  }
  if (base[k_ - 1] == k_ - 1) return Ok();  // every data share was given
  std::array<int, 256> missing;
  std::array<uint8_t*, 256> out;
  int nmissing = 0;
  for (int c = 0; c < k_; c++) {
    if (given[c]) continue;
    out[nmissing] = U8(dst.data()) + static_cast<size_t>(c) * len;
    missing[nmissing++] = c;
  }
  auto kernel = CachedKernel(std::span<const int>(base.data(), static_cast<size_t>(k_)),
                             std::span<const int>(missing.data(), static_cast<size_t>(nmissing)));
  kernel->Apply(in.data(), out.data(), len);
  return Ok();
}

}  // namespace nyrda::fec
