// Reed-Solomon encode and decode beside raw ISA-L on the same matrix and
// buffers. Arguments: k, n, share size.
#include <chrono>
#include <functional>
#include <random>
#include <vector>

#include <benchmark/benchmark.h>
#include <isa-l/erasure_code.h>

#include "platform/fec/fec.h"

namespace {

using nyrda::fec::FEC;
using nyrda::fec::Share;
using nyrda::io::Bytes;

// Compares an erasure coder's encode and decode calls with direct ISA-L calls whose coding rows
// come from the same FEC object. Setup makes one pseudo-random stripe of k shares and encodes it
// once; the decoders rely on shares[i] being share i. Some benchmarks time a single side, while
// those built on Paired time both within one loop and report their ratio. Matrices, tables and
// pointer lists for the raw side are prepared before the timed loop. Rates count the stripe's k *
// s data bytes for encoding and decoding alike.
struct Setup {
  int k, n;
  size_t s;
  std::shared_ptr<const FEC> f;
  Bytes stripe;
  std::vector<Bytes> shares;

  explicit Setup(const benchmark::State& st)
      : k(static_cast<int>(st.range(0))),
        n(static_cast<int>(st.range(1))),
        s(static_cast<size_t>(st.range(2))) {
    f = *FEC::New(k, n);
    std::mt19937 rng(1);
    stripe.resize(s * k);
    for (auto& b : stripe) b = static_cast<std::byte>(rng());
    (void)f->Encode(
        stripe, [&](int, nyrda::io::ConstByteSpan b) { shares.emplace_back(b.begin(), b.end()); });
  }
};

// The stripe size is passed in both directions, so parity bytes do not count: k=29 with 1024-byte
// shares is 29,696 bytes per iteration, whatever n is.
void SetBytes(benchmark::State& st, size_t perIter) {
  st.SetBytesProcessed(static_cast<int64_t>(st.iterations() * perIter));
}

// All parity shares of one stripe through FEC::Encode.
void BM_Encode(benchmark::State& st) {
  Setup su(st);
  const std::function<void(int, nyrda::io::ConstByteSpan)> consume =
      [](int, nyrda::io::ConstByteSpan) {};
  for (auto _ : st) {
    (void)su.f->Encode(su.stripe, consume);
    // Makes the compiler treat memory as read here, so that it cannot drop stores whose results
    // the benchmark does not use.
    benchmark::ClobberMemory();
  }
  SetBytes(st, su.stripe.size());
}

// The same work as one raw ec_encode_data call on the same matrix.
void BM_EncodeRawIsal(benchmark::State& st) {
  Setup su(st);
  const int k = su.k, p = su.n - su.k;
  // The p parity rows of the coding matrix, row after row with k coefficients each. They start at
  // row k, since the first k shares are the data itself.
  std::vector<unsigned char> rows(static_cast<size_t>(p) * k);
  for (int r = 0; r < p; r++) {
    auto row = su.f->Row(k + r);
    std::copy(row.begin(), row.end(), rows.begin() + static_cast<long>(r) * k);
  }
  // ISA-L expands each coefficient into a 32-byte table: k=29 and p=101 take 32 * 29 * 101 =
  // 93,728 bytes.
  std::vector<unsigned char> tables(static_cast<size_t>(32) * k * p);
  ec_init_tables(k, p, rows.data(), tables.data());
  std::vector<unsigned char*> in(k), out(p);
  std::vector<unsigned char> parity(static_cast<size_t>(p) * su.s);
  // Points straight into the stripe, where data share c starts at c * s, so nothing is copied.
  for (int c = 0; c < k; c++) in[c] = reinterpret_cast<unsigned char*>(su.stripe.data()) + c * su.s;
  for (int r = 0; r < p; r++) out[r] = parity.data() + r * su.s;
  for (auto _ : st) {
    ec_encode_data(static_cast<int>(su.s), k, p, tables.data(), in.data(), out.data());
    benchmark::ClobberMemory();
  }
  SetBytes(st, su.stripe.size());
}

// Every parity share one at a time, as the piece streams compute them.
void BM_EncodeSingleAll(benchmark::State& st) {
  Setup su(st);
  Bytes out(su.s);
  for (auto _ : st) {
    // The output buffer holds a single share and is overwritten p times per stripe.
    for (int i = su.k; i < su.n; i++) (void)su.f->EncodeSingle(su.stripe, out, i);
    benchmark::ClobberMemory();
  }
  SetBytes(st, su.stripe.size());
}

// The raw counterpart of BM_EncodeSingleAll: one library call per parity row, so ISA-L cannot work
// on several outputs in one pass as it can in BM_EncodeRawIsal.
void BM_EncodeSingleRawIsal(benchmark::State& st) {
  Setup su(st);
  const int k = su.k, p = su.n - su.k;
  std::vector<unsigned char> rows(static_cast<size_t>(p) * k);
  for (int r = 0; r < p; r++) {
    auto row = su.f->Row(k + r);
    std::copy(row.begin(), row.end(), rows.begin() + static_cast<long>(r) * k);
  }
  std::vector<unsigned char> tables(static_cast<size_t>(32) * k * p);
  ec_init_tables(k, p, rows.data(), tables.data());
  std::vector<unsigned char*> in(k);
  std::vector<unsigned char> out(su.s);
  unsigned char* o = out.data();
  for (int c = 0; c < k; c++) in[c] = reinterpret_cast<unsigned char*>(su.stripe.data()) + c * su.s;
  for (auto _ : st) {
    for (int r = 0; r < p; r++) {
      // The tables lie row by row, so those of row r begin 32 * k * r bytes in: byte 256 for k=4
      // and r=2.
      ec_encode_data(static_cast<int>(su.s), k, 1, tables.data() + static_cast<size_t>(32) * k * r,
                     in.data(), &o);
    }
    benchmark::ClobberMemory();
  }
  SetBytes(st, su.stripe.size());
}

// Decode from `extra` shares beyond k (the last ones, so parity is used),
// with `wrong` of them corrupted in every byte.
void Decode(benchmark::State& st, int extra, int wrong) {
  Setup su(st);
  const int m = su.k + extra;
  // The last m shares are copied, so su.shares keeps its contents.
  std::vector<Bytes> held(su.shares.end() - m, su.shares.end());
  std::vector<Share> given;
  // The number must be the share's place in the full code, not in `held`. With n=130 and m=33 the
  // shares given are 97 to 129.
  for (int i = 0; i < m; i++) given.push_back({su.n - m + i, held[i]});
  Bytes out;
  for (auto _ : st) {
    for (int w = 0; w < wrong; w++) {
      for (auto& b : held[w]) b ^= std::byte{0x5a};
    }
    auto r = su.f->Decode(out, given);
    if (!r) st.SkipWithError(r.error().Text().c_str());
  }
  SetBytes(st, su.stripe.size());
}

// Exactly k shares leave no redundancy, so a wrong share could not be noticed from them.
void BM_DecodeExactK(benchmark::State& st) { Decode(st, 0, 0); }
void BM_DecodeKPlus4(benchmark::State& st) { Decode(st, 4, 0); }
// Correcting a wrong share at an unknown place takes two spare shares in a Reed-Solomon code, so 4
// spares cover at most these 2.
void BM_DecodeKPlus4TwoCorrupted(benchmark::State& st) { Decode(st, 4, 2); }

// Raw ISA-L decode of the data chunks from the last k shares.
void BM_DecodeRawIsal(benchmark::State& st) {
  Setup su(st);
  const int k = su.k;
  // `sub` collects the matrix rows of the shares held. Multiplying those shares by its inverse
  // gives the data shares back.
  std::vector<unsigned char> sub(static_cast<size_t>(k) * k), inv(static_cast<size_t>(k) * k);
  std::vector<unsigned char*> in(k), out(k);
  std::vector<unsigned char> dst(static_cast<size_t>(k) * su.s);
  for (int i = 0; i < k; i++) {
    int num = su.n - k + i;
    auto row = su.f->Row(num);
    std::copy(row.begin(), row.end(), sub.begin() + static_cast<long>(i) * k);
    in[i] = reinterpret_cast<unsigned char*>(su.shares[num].data());
    out[i] = dst.data() + i * su.s;
  }
  // ISA-L overwrites its input matrix while inverting, so `sub` is of no use after this call.
  gf_invert_matrix(sub.data(), inv.data(), k);
  // The count of data chunks missing from the last k shares.
  const int missing = std::min(k, su.n - k);
  std::vector<unsigned char> tables(static_cast<size_t>(32) * k * missing);
  // Only the first `missing` rows of the inverse are needed. The shares held are n-k to n-1, so
  // the missing data shares are the lowest ones: for k=4 and n=10 shares 6 to 9 are held, and data
  // shares 0 to 3 are computed.
  ec_init_tables(k, missing, inv.data(), tables.data());
  for (auto _ : st) {
    ec_encode_data(static_cast<int>(su.s), k, missing, tables.data(), in.data(), out.data());
    benchmark::ClobberMemory();
  }
  SetBytes(st, su.stripe.size());
}

void Codes(benchmark::internal::Benchmark* b) {
  for (auto s : {1024, 65536}) {
    b->Args({29, 130, s});
    b->Args({4, 10, s});
  }
  b->ArgNames({"k", "n", "s"});
}

BENCHMARK(BM_Encode)->Apply(Codes);
BENCHMARK(BM_EncodeRawIsal)->Apply(Codes);
BENCHMARK(BM_EncodeSingleAll)->Apply(Codes);
BENCHMARK(BM_EncodeSingleRawIsal)->Apply(Codes);
BENCHMARK(BM_DecodeExactK)->Apply(Codes);
BENCHMARK(BM_DecodeRawIsal)->Apply(Codes);
BENCHMARK(BM_DecodeKPlus4)->Apply(Codes);
BENCHMARK(BM_DecodeKPlus4TwoCorrupted)->Apply(Codes);

// Ours and raw ISA-L in rotation within one run, so that a machine whose speed
// drifts does not spoil the ratio. Counters: MB/s of each and ours / raw.
struct RawEncoder {
  int k, p;
  size_t s;
  std::vector<unsigned char> tables;
  std::vector<unsigned char*> in, out;
  std::vector<unsigned char> parity;
  // Keeps pointers into su.stripe, so the Setup must outlive this object and its stripe must not
  // be resized. `out` points into this object's own parity buffer, which a copy would go on
  // sharing.
  explicit RawEncoder(Setup& su) : k(su.k), p(su.n - su.k), s(su.s) {
    std::vector<unsigned char> rows(static_cast<size_t>(p) * k);
    for (int r = 0; r < p; r++) {
      auto row = su.f->Row(k + r);
      std::copy(row.begin(), row.end(), rows.begin() + static_cast<long>(r) * k);
    }
    tables.resize(static_cast<size_t>(32) * k * p);
    ec_init_tables(k, p, rows.data(), tables.data());
    in.resize(k);
    out.resize(p);
    parity.resize(static_cast<size_t>(p) * s);
    for (int c = 0; c < k; c++) in[c] = reinterpret_cast<unsigned char*>(su.stripe.data()) + c * s;
    for (int r = 0; r < p; r++) out[r] = parity.data() + r * s;
  }
  void All() { ec_encode_data(static_cast<int>(s), k, p, tables.data(), in.data(), out.data()); }
  // Computes parity row r alone, into the first s bytes of `parity` whatever r is, so each call
  // overwrites the last.
  void One(int r) {
    unsigned char* o = parity.data();
    ec_encode_data(static_cast<int>(s), k, 1, tables.data() + static_cast<size_t>(32) * k * r,
                   in.data(), &o);
  }
};

// Times two callables that do the same work on `bytes` bytes per call. Both run once in each
// iteration.
template <typename Ours, typename Raw>
void Paired(benchmark::State& st, size_t bytes, Ours ours, Raw raw) {
  using Clock = std::chrono::steady_clock;
  Clock::duration tOurs{}, tRaw{};
  unsigned flip = 0;
  for (auto _ : st) {
    // Alternate which one goes first, so that neither always runs on caches
    // the other has just warmed.
    const bool oursFirst = (flip++ & 1) == 0;
    auto t0 = Clock::now();
    if (oursFirst)
      ours();
    else
      raw();
    auto t1 = Clock::now();
    if (oursFirst)
      raw();
    else
      ours();
    auto t2 = Clock::now();
    // The middle timestamp ends one side and starts the other. In the first iteration ours is t1 -
    // t0; in the second, where raw goes first, it is t2 - t1.
    tOurs += oursFirst ? t1 - t0 : t2 - t1;
    tRaw += oursFirst ? t2 - t1 : t1 - t0;
    benchmark::ClobberMemory();
  }
  const double total = static_cast<double>(bytes) * static_cast<double>(st.iterations());
  const double so = std::chrono::duration<double>(tOurs).count();
  const double sr = std::chrono::duration<double>(tRaw).count();
  st.counters["ours_MBps"] = total / so / 1e6;
  st.counters["raw_MBps"] = total / sr / 1e6;
  // Above 1 means ours is faster: 1 s for raw against 2 s for ours gives 0.5.
  st.counters["ratio"] = sr / so;
}

void BM_EncodePaired(benchmark::State& st) {
  Setup su(st);
  RawEncoder raw(su);
  // The consumer is made once and does nothing, so that only Encode is timed.
  const std::function<void(int, nyrda::io::ConstByteSpan)> consume =
      [](int, nyrda::io::ConstByteSpan) {};
  Paired(
      st, su.stripe.size(), [&] { (void)su.f->Encode(su.stripe, consume); }, [&] { raw.All(); });
}

void BM_EncodeSinglePaired(benchmark::State& st) {
  Setup su(st);
  RawEncoder raw(su);
  Bytes out(su.s);
  Paired(
      st, su.stripe.size(),
      [&] {
        for (int i = su.k; i < su.n; i++) (void)su.f->EncodeSingle(su.stripe, out, i);
      },
      [&] {
        // Computes the same p parity shares as the other side, one call per share.
        for (int r = 0; r < su.n - su.k; r++) raw.One(r);
      });
}

BENCHMARK(BM_EncodePaired)->Apply(Codes);
BENCHMARK(BM_EncodeSinglePaired)->Apply(Codes);

// Gives both sides the same last k shares. The raw side has its matrix inverted and its tables
// built beforehand, so its time is that of the multiplication alone.
void BM_DecodeExactKPaired(benchmark::State& st) {
  Setup su(st);
  const int k = su.k;
  std::vector<Share> given;
  for (int i = 0; i < k; i++) given.push_back({su.n - k + i, su.shares[su.n - k + i]});
  std::vector<unsigned char> sub(static_cast<size_t>(k) * k), inv(static_cast<size_t>(k) * k);
  std::vector<unsigned char*> in(k), out(k);
  std::vector<unsigned char> dst(static_cast<size_t>(k) * su.s);
  for (int i = 0; i < k; i++) {
    auto row = su.f->Row(su.n - k + i);
    std::copy(row.begin(), row.end(), sub.begin() + static_cast<long>(i) * k);
    in[i] = reinterpret_cast<unsigned char*>(su.shares[su.n - k + i].data());
    out[i] = dst.data() + i * su.s;
  }
  gf_invert_matrix(sub.data(), inv.data(), k);
  const int missing = std::min(k, su.n - k);
  std::vector<unsigned char> tables(static_cast<size_t>(32) * k * missing);
  ec_init_tables(k, missing, inv.data(), tables.data());
  // Reused by each Decode call in the loop rather than made anew for each.
  Bytes mine;
  Paired(
      st, su.stripe.size(), [&] { (void)su.f->Decode(mine, given); },
      [&] {
        ec_encode_data(static_cast<int>(su.s), k, missing, tables.data(), in.data(), out.data());
      });
}

BENCHMARK(BM_DecodeExactKPaired)->Apply(Codes);

}  // namespace

BENCHMARK_MAIN();
