// Objects up to and back from a local network through the stream store
// (encryption, padding, the segment store with its satellite calls, the
// segment client), beside the same bytes through the segment client alone.
//
// One iteration of a paired benchmark runs both roads on the same object
// size, alternating which goes first, so that a machine whose speed drifts
// does not spoil the ratio. The iteration time is the stream store's;
// counters give both rates in MB/s (10^6 bytes per second) and
// stream / segment client.
//
// The network: 10 in-process storage nodes and a satellite (gRPC with mutual
// TLS on loopback, pieces as files). Redundancy 4 / 6 / 8 / 10 with 1 KiB
// shares, 64 MiB segments, AES-GCM with 1 KiB blocks, inline up to 4 KiB.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstring>
#include <random>

#include "pkg/encryption/encryption.h"
#include "pkg/storage/streams/store.h"
#include "pkg/storage/streams/testnet_util.h"

namespace {

using namespace nyrda;
using Clock = std::chrono::steady_clock;

constexpr int64_t kSegmentSize = 64 << 20;
constexpr int kBlock = 1024;
constexpr int64_t kInline = 4096;

struct Bench {
  std::unique_ptr<testnet::Network> net;
  streams::testing::TestnetChain chain;
  streams::StorePtr store;
  std::shared_ptr<const Key> key;
};

Bench& TheBench() {
  static Bench* b = [] {
    auto* out = new Bench;
    auto net = testnet::Network::Start({.StorageNodes = 10});
    if (!net) {
      fprintf(stderr, "network: %s\n", net.error().Text().c_str());
      std::abort();
    }
    out->net = std::move(*net);
    auto maxEncrypted = encryption::CalcEncryptedSize(kSegmentSize, {AESGCM, kBlock});
    auto chain = streams::testing::NewTestnetChain(*out->net, {}, kInline, *maxEncrypted);
    if (!chain) {
      fprintf(stderr, "chain: %s\n", chain.error().Text().c_str());
      std::abort();
    }
    out->chain = std::move(*chain);
    auto key = std::make_shared<Key>();
    key->Raw()[0] = std::byte(1);
    out->key = key;
    out->store = *streams::NewStreamStore(out->chain.Segments, kSegmentSize, key, kBlock, AESGCM);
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
      auto l = b.net->satellite().NewAddressedLimit(b.chain.Transport->Identity().ID,
                                                    b.net->Node(i).ID(), pieces[i], action,
                                                    kSegmentSize + (16 << 20));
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
      auto put = b.chain.EC->Put(Context::Background(), Limits(s.pieces, ::orders::PUT),
                                 b.chain.Strategy, src, Time());
      if (!put) return std::unexpected(put.error());
      s.put = std::move(*put);
      out.push_back(std::move(s));
    }
    return out;
  }

  Status Get(const std::vector<Stored>& stored) {
    for (const auto& s : stored) {
      auto rr = b.chain.EC->Get(Context::Background(),
                                Placed(Limits(s.pieces, ::orders::GET), s.put),
                                b.chain.Strategy.Scheme(), s.size);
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
      (void)b.chain.EC->Delete(Context::Background(),
                               Placed(Limits(s.pieces, ::orders::DELETE), s.put));
    }
  }
};

Status StreamGet(Bench& b, const std::string& path, int64_t size) {
  auto got = NY_TRY(b.store->Get(Context::Background(), path, AESGCM));
  auto r = NY_TRY(got.Ranger->Range(Context::Background(), 0, size));
  io::DiscardWriter discard;
  auto n = io::Copy(discard, *r);
  NY_RETURN_IF_ERROR(r->Close());
  if (!n || *n != size) return std::unexpected(Error("short object read"));
  return Ok();
}

double Seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

void Report(benchmark::State& st, int64_t size, double streamSec, double segmentSec) {
  const double bytes = double(size) * double(st.iterations());
  st.counters["stream_MBps"] = bytes / streamSec / 1e6;
  st.counters["segment_MBps"] = bytes / segmentSec / 1e6;
  st.counters["stream_per_segment"] = segmentSec / streamSec;
}

void BM_PairedPut(benchmark::State& st) {
  Bench& b = TheBench();
  const int64_t size = st.range(0);
  SegmentRoad seg{b};
  double streamSec = 0, segmentSec = 0;
  int round = 0;
  for (auto _ : st) {
    const std::string path = "bench/put-" + std::to_string(round);
    Clock::duration streamTime{}, segmentTime{};
    std::vector<SegmentRoad::Stored> stored;
    for (int leg = 0; leg < 2; leg++) {
      const bool streamLeg = (leg == 0) == (round % 2 == 0);
      const auto start = Clock::now();
      if (streamLeg) {
        View body(Data(size), 0, size);
        auto put = b.store->Put(Context::Background(), path, AESGCM, body, "", Time{});
        streamTime = Clock::now() - start;
        if (!put) return st.SkipWithError(put.error().Text().c_str());
      } else {
        auto put = seg.Put(size);
        segmentTime = Clock::now() - start;
        if (!put) return st.SkipWithError(put.error().Text().c_str());
        stored = std::move(*put);
      }
    }
    st.SetIterationTime(Seconds(streamTime));
    streamSec += Seconds(streamTime);
    segmentSec += Seconds(segmentTime);
    (void)b.store->Delete(Context::Background(), path, AESGCM);
    seg.Delete(stored);
    round++;
  }
  st.SetBytesProcessed(st.iterations() * size);
  Report(st, size, streamSec, segmentSec);
}

void BM_PairedGet(benchmark::State& st) {
  Bench& b = TheBench();
  const int64_t size = st.range(0);
  SegmentRoad seg{b};
  const std::string path = "bench/get-" + std::to_string(size);
  View body(Data(size), 0, size);
  if (auto put = b.store->Put(Context::Background(), path, AESGCM, body, "", Time{}); !put) {
    return st.SkipWithError(put.error().Text().c_str());
  }
  auto stored = seg.Put(size);
  if (!stored) return st.SkipWithError(stored.error().Text().c_str());
  double streamSec = 0, segmentSec = 0;
  int round = 0;
  for (auto _ : st) {
    Clock::duration streamTime{}, segmentTime{};
    for (int leg = 0; leg < 2; leg++) {
      const bool streamLeg = (leg == 0) == (round % 2 == 0);
      const auto start = Clock::now();
      Status ok = streamLeg ? StreamGet(b, path, size) : seg.Get(*stored);
      (streamLeg ? streamTime : segmentTime) = Clock::now() - start;
      if (!ok) return st.SkipWithError(ok.error().Text().c_str());
    }
    st.SetIterationTime(Seconds(streamTime));
    streamSec += Seconds(streamTime);
    segmentSec += Seconds(segmentTime);
    round++;
  }
  (void)b.store->Delete(Context::Background(), path, AESGCM);
  seg.Delete(*stored);
  st.SetBytesProcessed(st.iterations() * size);
  Report(st, size, streamSec, segmentSec);
}

#define OBJECT_SIZES ->Arg(1 << 20)->Arg(256 << 20)->Unit(benchmark::kMillisecond)->UseManualTime()

BENCHMARK(BM_PairedPut) OBJECT_SIZES;
BENCHMARK(BM_PairedGet) OBJECT_SIZES;

}  // namespace

BENCHMARK_MAIN();
