// Objects up to and back from a local network through the stream store
// (encryption, padding, the segment store with its satellite calls, the
// segment client), beside the same bytes through the segment client alone.
//
// One iteration runs three roads on the same object size, in an order that
// rotates, so that a machine whose speed drifts does not spoil the ratios:
// the stream store; the segment store alone with the plain bytes cut into
// segments (its satellite calls included); the segment client alone under
// limits signed by the satellite, downloading from as many pieces as the
// segment store would. The iteration time is the stream store's;
// counters give the three rates in MB/s (10^6 bytes per second), the
// stream store's rate over each of the others, and the CPU seconds of the
// whole process per operation on each road (nodes and satellite included,
// since they run in this process).
//
// The network: 10 in-process storage nodes and a satellite (gRPC with mutual
// TLS on loopback, pieces as files). Redundancy 4 / 6 / 8 / 10 with 1 KiB
// shares, 64 MiB segments, AES-GCM with 1 KiB blocks, inline up to 4 KiB.
#include <sys/resource.h>

#include <chrono>
#include <cstring>
#include <random>

#include <benchmark/benchmark.h>

#include "pkg/encryption/encryption.h"
#include "pkg/storage/ec/client.h"
#include "pkg/storage/streams/store.h"
#include "testing/support/testnet_clients.h"
#include "uplink/datapath/datapath.h"

namespace {

using namespace nyrda;
using Clock = std::chrono::steady_clock;

constexpr int64_t kSegmentSize = 64 << 20;
constexpr int kBlock = 1024;
constexpr int64_t kInline = 4096;

struct Bench {
  std::unique_ptr<testsupport::TestnetClients> net;  // the network, transport, satellite client
  std::shared_ptr<ec::Client> ec;
  datapath::DataPath path;  // strategy, segment store, stream store
};

Bench& TheBench() {
  static Bench* b = [] {
    auto* out = new Bench;
    auto net = testsupport::TestnetClients::Start({.StorageNodes = 10});
    if (!net) {
      fprintf(stderr, "network: %s\n", net.error().Text().c_str());
      std::abort();
    }
    out->net = std::move(*net);
    out->ec = ec::NewClient(out->net->Transport, 32 << 20);
    auto key = std::make_shared<Key>();
    key->Raw()[0] = std::byte(1);
    datapath::Settings settings{
        .RS = {.RequiredShares = 4,
               .RepairShares = 6,
               .OptimalShares = 8,
               .TotalShares = 10,
               .ShareSize = 1024},
        .Encryption = {.Cipher = AESGCM, .BlockSize = kBlock},
        .SegmentSize = kSegmentSize,
        .MaxInlineSize = kInline,
    };
    auto path = datapath::Build(out->net->Metainfo, out->ec, settings, key);
    if (!path) {
      fprintf(stderr, "data path: %s\n", path.error().error.Text().c_str());
      std::abort();
    }
    out->path = std::move(*path);
    return out;
  }();
  return *b;
}

const io::Bytes& Data(int64_t size) {
  static io::Bytes* data = [] {
    auto* d = new io::Bytes(size_t(256) << 20);
    std::mt19937_64 rng(1);
    for (size_t i = 0; i + 8 <= d->size(); i += 8) {
      uint64_t v = rng();
      std::memcpy(d->data() + i, &v, 8);
    }
    return d;
  }();
  if (size > int64_t(data->size())) std::abort();
  return *data;
}

// A reader over bytes [begin, end) of a buffer, without a copy.
class View final : public io::Reader {
 public:
  View(const io::Bytes& b, int64_t begin, int64_t end)
      : b_(b), n_(size_t(end)), pos_(size_t(begin)) {}
  Result<size_t> Read(io::ByteSpan buf) override {
    if (pos_ >= n_) return std::unexpected(io::Eof());
    size_t k = std::min(buf.size(), n_ - pos_);
    std::memcpy(buf.data(), b_.data() + pos_, k);
    pos_ += k;
    return k;
  }

 private:
  const io::Bytes& b_;
  size_t n_;
  size_t pos_;
};

// The segment client alone: the object's bytes cut into segments, each
// uploaded under limits signed by the satellite for fresh pieces.
struct SegmentRoad {
  Bench& b;
  std::mt19937 rng{7};
  struct Stored {
    std::vector<PieceID> pieces;
    ec::PutResult put;
    int64_t size;
  };

  ec::AddressedLimits Limits(const std::vector<PieceID>& pieces, ::orders::PieceAction action) {
    ec::AddressedLimits out;
    for (size_t i = 0; i < pieces.size(); i++) {
      auto l = b.net->Net->satellite().NewAddressedLimit(b.net->Transport->Identity().ID,
                                                         b.net->Net->Node(i).ID(), pieces[i],
                                                         action, kSegmentSize + (16 << 20));
      out.push_back(std::make_shared<::metainfo::AddressedOrderLimit>(*l));
    }
    return out;
  }
  ec::AddressedLimits Placed(const ec::AddressedLimits& all, const ec::PutResult& r) {
    ec::AddressedLimits out(all.size());
    for (size_t i = 0; i < all.size(); i++)
      if (r.hashes[i]) out[i] = all[i];
    return out;
  }

  Result<std::vector<Stored>> Put(int64_t size) {
    std::vector<Stored> out;
    for (int64_t off = 0; off < size; off += kSegmentSize) {
      const int64_t n = std::min(kSegmentSize, size - off);
      Stored s{std::vector<PieceID>(10), {}, n};
      for (auto& p : s.pieces)
        for (auto& x : p.raw) x = std::byte(rng());
      View src(Data(size), off, off + n);
      auto put = b.ec->Put(Context::Background(), Limits(s.pieces, ::orders::PUT), b.path.Strategy,
                           src, Time());
      if (!put) return std::unexpected(put.error());
      s.put = std::move(*put);
      out.push_back(std::move(s));
    }
    return out;
  }

  // As many pieces as the segment store starts a download with.
  ec::AddressedLimits Needed(ec::AddressedLimits limits) {
    ::pointerdb::RedundancyScheme scheme;
    scheme.set_min_req(b.path.Strategy.RequiredCount());
    scheme.set_total(b.path.Strategy.TotalCount());
    scheme.set_success_threshold(b.path.Strategy.OptimalThreshold());
    int32_t needed = segments::CalcNeededNodes(&scheme);
    for (auto& l : limits) {
      if (!l) continue;
      if (needed > 0) {
        needed--;
      } else {
        l.reset();
      }
    }
    return limits;
  }

  Status Get(const std::vector<Stored>& stored) {
    for (const auto& s : stored) {
      auto rr =
          b.ec->Get(Context::Background(), Needed(Placed(Limits(s.pieces, ::orders::GET), s.put)),
                    b.path.Strategy.Scheme(), s.size);
      if (!rr) return std::unexpected(rr.error());
      auto r = NY_TRY((*rr)->Range(Context::Background(), 0, s.size));
      io::DiscardWriter discard;
      auto n = io::Copy(discard, *r);
      NY_RETURN_IF_ERROR(r->Close());
      if (!n || *n != s.size) return std::unexpected(Error("short segment read"));
    }
    return Ok();
  }

  void Delete(const std::vector<Stored>& stored) {
    for (const auto& s : stored) {
      (void)b.ec->Delete(Context::Background(), Placed(Limits(s.pieces, ::orders::DELETE), s.put));
    }
  }
};

// The segment store alone: the object's plain bytes cut into segments and
// stored under segment paths of their own (satellite calls included).
struct SegmentStoreRoad {
  Bench& b;
  std::vector<std::string> Paths(const std::string& name, int64_t size) {
    std::vector<std::string> out;
    const int64_t count = (size + kSegmentSize - 1) / kSegmentSize;
    for (int64_t i = 0; i < count; i++) {
      out.push_back((i == count - 1 ? std::string("l") : "s" + std::to_string(i)) + "/bench/" +
                    name);
    }
    return out;
  }
  Status Put(const std::string& name, int64_t size) {
    auto paths = Paths(name, size);
    for (size_t i = 0; i < paths.size(); i++) {
      const int64_t off = int64_t(i) * kSegmentSize;
      View src(Data(size), off, std::min(size, off + kSegmentSize));
      const std::string path = paths[i];
      auto info = [&]() -> Result<segments::SegmentInfo> {
        return segments::SegmentInfo{path, ""};
      };
      NY_TRY(b.path.Segments->Put(Context::Background(), src, Time{}, info));
    }
    return Ok();
  }
  Status Get(const std::string& name, int64_t size) {
    for (const auto& path : Paths(name, size)) {
      auto got = NY_TRY(b.path.Segments->Get(Context::Background(), path));
      const int64_t n = got.Ranger->Size();
      auto r = NY_TRY(got.Ranger->Range(Context::Background(), 0, n));
      io::DiscardWriter discard;
      auto copied = io::Copy(discard, *r);
      NY_RETURN_IF_ERROR(r->Close());
      if (!copied || *copied != n) return std::unexpected(Error("short segment read"));
    }
    return Ok();
  }
  void Delete(const std::string& name, int64_t size) {
    for (const auto& path : Paths(name, size)) {
      (void)b.path.Segments->Delete(Context::Background(), path);
    }
  }
};

Status StreamGet(Bench& b, const std::string& path, int64_t size) {
  auto got = NY_TRY(b.path.Streams->Get(Context::Background(), path, AESGCM));
  auto r = NY_TRY(got.Ranger->Range(Context::Background(), 0, size));
  io::DiscardWriter discard;
  auto n = io::Copy(discard, *r);
  NY_RETURN_IF_ERROR(r->Close());
  if (!n || *n != size) return std::unexpected(Error("short object read"));
  return Ok();
}

double Seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

// The CPU seconds of the whole process (every thread, the in-process
// storage nodes and satellite included).
double CPUSeconds() {
  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  auto sec = [](const timeval& t) { return double(t.tv_sec) + double(t.tv_usec) / 1e6; };
  return sec(ru.ru_utime) + sec(ru.ru_stime);
}

// Seconds per road (stream store, segment store, segment client): wall time
// and process CPU time.
struct Legs {
  double sec[3] = {0, 0, 0};
  double cpu[3] = {0, 0, 0};
};

void Report(benchmark::State& st, int64_t size, const Legs& legs) {
  const double bytes = double(size) * double(st.iterations());
  st.counters["stream_MBps"] = bytes / legs.sec[0] / 1e6;
  st.counters["segstore_MBps"] = bytes / legs.sec[1] / 1e6;
  st.counters["segclient_MBps"] = bytes / legs.sec[2] / 1e6;
  st.counters["stream_per_segstore"] = legs.sec[1] / legs.sec[0];
  st.counters["stream_per_segclient"] = legs.sec[2] / legs.sec[0];
  const double n = double(st.iterations());
  st.counters["stream_cpu_s"] = legs.cpu[0] / n;
  st.counters["segstore_cpu_s"] = legs.cpu[1] / n;
  st.counters["segclient_cpu_s"] = legs.cpu[2] / n;
}

// Runs the three roads in an order that rotates with the round; gives false
// (after marking the benchmark) on a failure.
template <typename Fn>
bool RunLegs(benchmark::State& st, int round, Legs& legs, Fn&& leg) {
  double took[3] = {0, 0, 0};
  for (int k = 0; k < 3; k++) {
    const int which = (k + round) % 3;
    const auto start = Clock::now();
    const double cpuStart = CPUSeconds();
    Status ok = leg(which);
    took[which] = Seconds(Clock::now() - start);
    legs.cpu[which] += CPUSeconds() - cpuStart;
    if (!ok) {
      st.SkipWithError(ok.error().Text().c_str());
      return false;
    }
  }
  st.SetIterationTime(took[0]);
  for (int k = 0; k < 3; k++) legs.sec[k] += took[k];
  return true;
}

void BM_Put(benchmark::State& st) {
  Bench& b = TheBench();
  const int64_t size = st.range(0);
  SegmentRoad client{b};
  SegmentStoreRoad store{b};
  Legs legs;
  int round = 0;
  for (auto _ : st) {
    const std::string name = "put-" + std::to_string(round);
    std::vector<SegmentRoad::Stored> stored;
    bool ok = RunLegs(st, round, legs, [&](int which) -> Status {
      if (which == 0) {
        View body(Data(size), 0, size);
        NY_TRY(
            b.path.Streams->Put(Context::Background(), "bench/" + name, AESGCM, body, "", Time{}));
        return Ok();
      }
      if (which == 1) return store.Put("segstore-" + name, size);
      stored = NY_TRY(client.Put(size));
      return Ok();
    });
    (void)b.path.Streams->Delete(Context::Background(), "bench/" + name, AESGCM);
    store.Delete("segstore-" + name, size);
    client.Delete(stored);
    if (!ok) return;
    round++;
  }
  st.SetBytesProcessed(st.iterations() * size);
  Report(st, size, legs);
}

void BM_Get(benchmark::State& st) {
  Bench& b = TheBench();
  const int64_t size = st.range(0);
  SegmentRoad client{b};
  SegmentStoreRoad store{b};
  const std::string name = "get-" + std::to_string(size);
  View body(Data(size), 0, size);
  if (auto put =
          b.path.Streams->Put(Context::Background(), "bench/" + name, AESGCM, body, "", Time{});
      !put) {
    return st.SkipWithError(put.error().Text().c_str());
  }
  if (auto put = store.Put("segstore-" + name, size); !put) {
    return st.SkipWithError(put.error().Text().c_str());
  }
  auto stored = client.Put(size);
  if (!stored) return st.SkipWithError(stored.error().Text().c_str());
  Legs legs;
  int round = 0;
  for (auto _ : st) {
    bool ok = RunLegs(st, round, legs, [&](int which) -> Status {
      if (which == 0) return StreamGet(b, "bench/" + name, size);
      if (which == 1) return store.Get("segstore-" + name, size);
      return client.Get(*stored);
    });
    if (!ok) break;
    round++;
  }
  (void)b.path.Streams->Delete(Context::Background(), "bench/" + name, AESGCM);
  store.Delete("segstore-" + name, size);
  client.Delete(*stored);
  st.SetBytesProcessed(st.iterations() * size);
  Report(st, size, legs);
}

#define OBJECT_SIZES ->Arg(1 << 20)->Arg(256 << 20)->Unit(benchmark::kMillisecond)->UseManualTime()

BENCHMARK(BM_Put) OBJECT_SIZES;
BENCHMARK(BM_Get) OBJECT_SIZES;

}  // namespace

BENCHMARK_MAIN();
