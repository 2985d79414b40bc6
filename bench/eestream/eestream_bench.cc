// The erasure streams end to end: a segment through EncodeReader with every
// piece read by its own task, and back through DecodeReaders. Arguments: k,
// n, share size; the segment is 64 stripes.
#include <random>
#include <thread>

#include <benchmark/benchmark.h>

#include "pkg/eestream/decode.h"
#include "pkg/eestream/encode.h"
#include "testing/support/strategy.h"

namespace {

using namespace nyrda;

// Times erasure encoding and decoding of in-memory data, with no network or disk. Both benchmarks
// build a Setup from the run's arguments before the timed loop. The encoding one makes new piece
// readers in each iteration and drains them on threads, while the decoding one first encodes the
// data stripe by stripe into one buffer per piece and then wraps those buffers in new readers on
// each pass.
struct Setup {
  eestream::RedundancyStrategy rs;
  io::Bytes data;
  explicit Setup(const benchmark::State& st) {
    const int k = static_cast<int>(st.range(0)), n = static_cast<int>(st.range(1));
    const int s = static_cast<int>(st.range(2));
    rs = testsupport::Strategy(k, 0, 0, n, s);  // thresholds at their default (n)
    // A whole number of stripes, so that BM_DecodeReaders can cut the data evenly with no short
    // stripe at the end.
    data.resize(static_cast<size_t>(rs.StripeSize()) * 64);
    std::mt19937 rng(1);
    for (auto& b : data) b = static_cast<std::byte>(rng());
  }
};

void BM_EncodeReader(benchmark::State& st) {
  Setup su(st);
  for (auto _ : st) {
    auto pieces = eestream::EncodeReader(Context::Background(),
                                         std::make_shared<io::BytesReader>(su.data), su.rs);
    if (!pieces) {
      st.SkipWithError(pieces.error().Text().c_str());
      break;
    }
    // Declared after `pieces`, so it is destroyed first: the jthreads join before the readers they
    // use go away, and the iteration's time covers the slowest piece.
    std::vector<std::jthread> tasks;
    for (auto& p : *pieces) {
      tasks.emplace_back([&p] {
        io::DiscardWriter d;
        (void)io::Copy(d, *p);
        (void)p->Close();
      });
    }
  }
  // Counts segment bytes, not the larger total of the pieces, so rates for different n compare
  // directly.
  st.SetBytesProcessed(static_cast<int64_t>(st.iterations() * su.data.size()));
}

void BM_DecodeReaders(benchmark::State& st) {
  Setup su(st);
  std::vector<io::Bytes> pieces(static_cast<size_t>(su.rs.TotalCount()));
  for (size_t off = 0; off < su.data.size(); off += su.rs.StripeSize()) {
    (void)su.rs.Encode(io::ConstByteSpan(su.data).subspan(off, su.rs.StripeSize()),
                       [&](int num, io::ConstByteSpan b) {
                         pieces[num].insert(pieces[num].end(), b.begin(), b.end());
                       });
  }
  for (auto _ : st) {
    // Rebuilt on each pass, since the map is moved into DecodeReaders and the readers are used up
    // by reading.
    std::map<int, readcloser::ReadCloserPtr> readers;
    for (size_t i = 0; i < pieces.size(); i++)
      readers[static_cast<int>(i)] = std::make_unique<io::BytesReader>(pieces[i]);
    auto r = eestream::DecodeReaders(Context::Background(), std::move(readers), su.rs.Scheme(),
                                     static_cast<int64_t>(su.data.size()), 4 << 20);
    io::DiscardWriter d;
    auto n = io::Copy(d, *r);
    if (!n) st.SkipWithError(n.error().Text().c_str());
    (void)r->Close();
  }
  st.SetBytesProcessed(static_cast<int64_t>(st.iterations() * su.data.size()));
}

BENCHMARK(BM_EncodeReader)->Args({4, 10, 1024})->Args({29, 95, 1024})->UseRealTime();
BENCHMARK(BM_DecodeReaders)->Args({4, 10, 1024})->Args({29, 95, 1024})->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
