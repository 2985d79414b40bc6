// One 64 MiB segment up to and back from a local network through the
// erasure-coded segment client and the real piecestore client: gRPC with
// mutual TLS on loopback, pieces stored as files by in-process storage nodes.
//
// Arguments: nodes, k, repair threshold, optimal threshold, n (= nodes).
// Counters: bytes per second of segment data, and the process's peak memory
// growth over the resident size before the operation ("peak_MiB"; the nodes
// run in the same process, so their buffers are included, as is nothing of
// the 64 MiB source, which is allocated beforehand).
#include <cstring>
#include <fstream>
#include <map>
#include <memory>
#include <random>
#include <string>

#include <benchmark/benchmark.h>

#include "bench/common/process_stats.h"
#include "pkg/pb/ids.h"
#include "pkg/storage/ec/client.h"
#include "testing/support/strategy.h"
#include "testing/support/testnet_clients.h"

namespace {

using namespace nyrda;

// Times one segment on its way out to storage nodes and back, with the nodes living in the same
// process. Both benchmarks share the networks kept by NetworkOf and the source bytes kept by
// Segment. NewPieces draws the IDs, Limits gets an order limit per piece for the wanted action,
// and Placed narrows later GET or DELETE limits to the pieces that Put returned a hash for. The
// memory figure depends on order: read VmRSS, reset the peak, run, then read VmHWM.
constexpr int64_t kSegmentSize = 64 << 20;

using bench::ResetPeak;
using bench::StatusKiB;

// One network (and the uplink's clients to it) per node count, kept (never
// destroyed) for the whole run.
testsupport::TestnetClients& NetworkOf(int nodes) {
  static auto* nets = new std::map<int, std::unique_ptr<testsupport::TestnetClients>>;
  auto& slot = (*nets)[nodes];
  if (!slot) {
    auto net = testsupport::TestnetClients::Start({.StorageNodes = nodes});
    if (!net) {
      fprintf(stderr, "network: %s\n", net.error().Text().c_str());
      std::abort();
    }
    slot = std::move(*net);
  }
  return *slot;
}

// Filled on the first call from a fixed seed, so all runs send the same bytes. The length is a
// multiple of 8, so the word-wise loop leaves no tail.
const io::Bytes& Segment() {
  static const io::Bytes* data = [] {
    auto* d = new io::Bytes(size_t(kSegmentSize));
    std::mt19937_64 rng(1);
    for (size_t i = 0; i + 8 <= d->size(); i += 8) {
      uint64_t v = rng();
      std::memcpy(d->data() + i, &v, 8);
    }
    return d;
  }();
  return *data;
}

struct Args {
  int nodes, k, repair, optimal, n;
  explicit Args(const benchmark::State& st)
      : nodes(int(st.range(0))),
        k(int(st.range(1))),
        repair(int(st.range(2))),
        optimal(int(st.range(3))),
        n(int(st.range(4))) {}
  eestream::RedundancyStrategy Strategy() const {
    return testsupport::Strategy(k, repair, optimal, n, 1024);
  }
};

ec::AddressedLimits Limits(testsupport::TestnetClients& net, const std::vector<PieceID>& pieces,
                           ::orders::PieceAction action) {
  ec::AddressedLimits out;
  for (size_t i = 0; i < pieces.size(); i++) {
    auto l = net.Net->satellite().NewAddressedLimit(
        net.Transport->Identity().ID, net.Net->Node(i).ID(), pieces[i], action, kSegmentSize);
    out.push_back(std::make_shared<::metainfo::AddressedOrderLimit>(*l));
  }
  return out;
}

std::vector<PieceID> NewPieces(int n, std::mt19937& rng) {
  std::vector<PieceID> out(static_cast<size_t>(n));
  for (auto& p : out)
    for (auto& b : p.raw) b = std::byte(rng());
  return out;
}

// Keeps positions: the result is as long as the input, and a piece without a hash leaves a null
// entry. If pieces 3 and 7 of 10 were not stored, slots 3 and 7 are null and slot 8 still means
// piece 8.
ec::AddressedLimits Placed(const ec::AddressedLimits& all, const ec::PutResult& r) {
  ec::AddressedLimits out(all.size());
  for (size_t i = 0; i < all.size(); i++)
    if (r.hashes[i]) out[i] = all[i];
  return out;
}

void BM_SegmentPut(benchmark::State& st) {
  Args a(st);
  auto& net = NetworkOf(a.nodes);
  auto rs = a.Strategy();
  auto client = ec::NewClient(net.Transport, 32 << 20);
  const io::Bytes& data = Segment();
  std::mt19937 rng(7);
  int64_t peak = 0;
  for (auto _ : st) {
    st.PauseTiming();
    auto pieces = NewPieces(a.n, rng);
    auto limits = Limits(net, pieces, ::orders::PUT);
    io::BytesReader src(data);
    const int64_t base = StatusKiB("VmRSS");
    ResetPeak();
    st.ResumeTiming();
    auto put = client->Put(Context::Background(), limits, rs, src, Time());
    st.PauseTiming();
    peak = std::max(peak, StatusKiB("VmHWM") - base);
    if (!put) {
      st.SkipWithError(put.error().Text().c_str());
      break;
    }
    (void)client->Delete(Context::Background(),
                         Placed(Limits(net, pieces, ::orders::DELETE), *put));
    st.ResumeTiming();
  }
  st.SetBytesProcessed(st.iterations() * kSegmentSize);
  st.counters["peak_MiB"] = double(peak) / 1024;
}

void BM_SegmentGet(benchmark::State& st) {
  Args a(st);
  auto& net = NetworkOf(a.nodes);
  auto rs = a.Strategy();
  auto client = ec::NewClient(net.Transport, 32 << 20);
  std::mt19937 rng(9);
  auto pieces = NewPieces(a.n, rng);
  io::BytesReader src(Segment());
  auto put =
      client->Put(Context::Background(), Limits(net, pieces, ::orders::PUT), rs, src, Time());
  if (!put) {
    st.SkipWithError(put.error().Text().c_str());
    return;
  }
  int64_t peak = 0;
  for (auto _ : st) {
    st.PauseTiming();
    auto limits = Placed(Limits(net, pieces, ::orders::GET), *put);
    const int64_t base = StatusKiB("VmRSS");
    ResetPeak();
    st.ResumeTiming();
    auto rr = client->Get(Context::Background(), limits, rs.Scheme(), kSegmentSize);
    if (!rr) {
      st.SkipWithError(rr.error().Text().c_str());
      break;
    }
    auto r = (*rr)->Range(Context::Background(), 0, kSegmentSize);
    if (!r) {
      st.SkipWithError(r.error().Text().c_str());
      break;
    }
    io::DiscardWriter discard;
    auto n = io::Copy(discard, **r);
    (void)(*r)->Close();
    st.PauseTiming();
    peak = std::max(peak, StatusKiB("VmHWM") - base);
    if (!n || *n != kSegmentSize) {
      st.SkipWithError("short read");
      break;
    }
    st.ResumeTiming();
  }
  (void)client->Delete(Context::Background(), Placed(Limits(net, pieces, ::orders::DELETE), *put));
  st.SetBytesProcessed(st.iterations() * kSegmentSize);
  st.counters["peak_MiB"] = double(peak) / 1024;
}

// nodes, k, repair, optimal, n
#define EC_ARGS                       \
  ->Args({10, 4, 6, 8, 10})           \
      ->Args({40, 29, 35, 40, 40})    \
      ->Unit(benchmark::kMillisecond) \
      ->UseRealTime()

// UseRealTime in the macro bases rates on wall time; CPU time would by default cover only the
// benchmark's own thread, not those of the nodes.
BENCHMARK(BM_SegmentPut) EC_ARGS;
BENCHMARK(BM_SegmentGet) EC_ARGS;

}  // namespace

BENCHMARK_MAIN();
