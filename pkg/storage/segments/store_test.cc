/*
 * Tests the store from two sides. SegmentStoreNetwork runs it against a test network with ten
 * storage nodes, where recordingMetainfo passes each call on to the real client and notes it; the
 * tests damage, remove or refuse pieces and then read back. The later tests use Scripted, in which
 * recordingMetainfo and fakeEC give prepared answers, so a single step can be made to fail or send
 * odd values. In both, InfoCallback records when Put asks for the path, and ReadRange reads a
 * range and closes it, so that a close failure counts as a failed read.
 */
#include "pkg/storage/segments/store.h"

#include <cstdio>
#include <fstream>
#include <iterator>
#include <limits>
#include <map>
#include <mutex>
#include <random>
#include <set>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "pkg/pb/ids.h"
#include "pkg/pb/rpc.h"
#include "pkg/pb/timestamp.h"
#include "pkg/storage/segments/needed.h"
#include "pkg/storage/segments/test_util.h"
#include "platform/log/log.h"
#include "platform/monitor/monitor.h"
#include "storage/storage.h"
#include "testing/support/status_matchers.h"
#include "testing/support/strategy.h"
#include "testing/support/suite_scoped.h"
#include "testing/testnet/network.h"

namespace nyrda::segments {
namespace {

using testsupport::Strategy;
using testutil::ChoppyReader;
using testutil::RandomData;

Context Bg() { return Context::Background(); }

::pointerdb::RedundancyScheme Scheme(int32_t k, int32_t success, int32_t n) {
  ::pointerdb::RedundancyScheme s;
  s.set_min_req(k);
  // The repair threshold is tied to k, and the share size is fixed, so a stripe is k * 256 bytes:
  // 512 for k = 2.
  s.set_repair_threshold(k);
  s.set_success_threshold(success);
  s.set_total(n);
  s.set_erasure_share_size(256);
  return s;
}

// The bytes of a range; the close's failure fails it too.
Result<std::string> ReadRange(ranger::Ranger& r, int64_t off, int64_t len) {
  auto rc = NY_TRY(r.Range(Bg(), off, len));
  // Close runs before either result is looked at, so the reader is closed after a failed read too.
  // When both fail, the read's error is the one returned.
  auto data = testutil::ReadAll(*rc);
  auto closed = rc->Close();
  if (!data) return data;
  if (!closed) return std::unexpected(errs::Error("close: " + closed.error().Text()));
  return data;
}

// A segmentInfo callback that counts its calls and, at each, notes whether
// the segment's data had been read to its end.
struct InfoCallback {
  std::string path;
  std::string metadata;
  // Not owned. While it is null, endedAtCall records false whatever the reader's state.
  const ChoppyReader* data = nullptr;
  std::vector<bool> endedAtCall;
  std::optional<errs::Error> fail;

  // The function holds this object by pointer, so the callback must stay in place and outlive the
  // Put that uses it.
  SegmentInfoFunc Func() {
    return [this]() -> Result<SegmentInfo> {
      endedAtCall.push_back(data && data->Ended());
      if (fail) return std::unexpected(*fail);
      return SegmentInfo{path, metadata};
    };
  }
};

// ---------------------------------------------------------------------------
// A metainfo client that passes calls on to an inner one (the test
// network's) or answers from a script, and records them.

class recordingMetainfo final : public metainfo::Client {
 public:
  struct Create {
    std::string bucket, path;
    int64_t index;
    std::optional<::pointerdb::RedundancyScheme> redundancy;
    int64_t maxSize;
    Time expiration;
  };
  struct Commit {
    std::string bucket, path;
    int64_t index;
    ::pointerdb::Pointer pointer;
    std::vector<metainfo::OrderLimit> limits;
  };
  struct Named {
    std::string bucket, path;
    int64_t index;
  };

  // When set, calls go to it and the prepared answers below are not used.
  std::shared_ptr<metainfo::Client> inner;
  // Guards the records below while several tasks use one client. The tests read the vectors
  // directly, without the lock, once the calls have returned.
  std::mutex mu;
  std::map<std::string, int> calls;
  std::vector<Create> creates;
  std::vector<Commit> commits;
  std::vector<Named> named;  // SegmentInfo, ReadSegment, DeleteSegment
  std::vector<std::tuple<std::string, std::string, int32_t>> lists;

  // Returned as they stand when inner is null, except that CommitSegment fills in for a
  // commitAnswer without a creation date.
  Result<metainfo::CreateSegmentResult> createAnswer;
  Result<::pointerdb::Pointer> commitAnswer;
  Result<metainfo::AddressedLimits> deleteAnswer;
  Result<metainfo::ListSegmentsResult> listAnswer;
  Result<metainfo::ReadSegmentResult> readAnswer;
  Result<::pointerdb::Pointer> infoAnswer;

  int Calls(const std::string& op) {
    std::lock_guard<std::mutex> g(mu);
    // The lookup adds a zero entry for an operation not called yet, so it changes the map and
    // needs the lock.
    return calls[op];
  }

  Result<::pointerdb::Pointer> CommitSegment(
      const Context& ctx, std::string_view bucket, std::string_view path, int64_t index,
      const ::pointerdb::Pointer& pointer,
      const std::vector<metainfo::OrderLimit>& limits) override {
    {
      // The lock covers only the recording and is released before the inner call, so slow calls of
      // several tasks can overlap. A commit that fails later is already recorded.
      std::lock_guard<std::mutex> g(mu);
      calls["CommitSegment"]++;
      commits.push_back({std::string(bucket), std::string(path), index, pointer, limits});
    }
    if (inner) return inner->CommitSegment(ctx, bucket, path, index, pointer, limits);
    // An answer without a creation date stands for a satellite that accepts: the pointer sent
    // comes back with a date of 1700000000 seconds. A failure, or an answer that has a date, goes
    // back unchanged.
    if (commitAnswer && !commitAnswer->has_creation_date()) {
      auto saved = pointer;
      saved.mutable_creation_date()->set_seconds(1700000000);
      return saved;
    }
    return commitAnswer;
  }
  Result<metainfo::CreateSegmentResult> CreateSegment(
      const Context& ctx, std::string_view bucket, std::string_view path, int64_t index,
      const ::pointerdb::RedundancyScheme* redundancy, int64_t maxSize, Time expiration) override {
    {
      std::lock_guard<std::mutex> g(mu);
      calls["CreateSegment"]++;
      // redundancy is only borrowed for the call, so its value is copied; null is recorded as no
      // scheme.
      creates.push_back({std::string(bucket), std::string(path), index,
                         redundancy ? std::optional(*redundancy) : std::nullopt, maxSize,
                         expiration});
    }
    if (inner)
      return inner->CreateSegment(ctx, bucket, path, index, redundancy, maxSize, expiration);
    return createAnswer;
  }
  Result<metainfo::AddressedLimits> DeleteSegment(const Context& ctx, std::string_view bucket,
                                                  std::string_view path, int64_t index) override {
    note("DeleteSegment", bucket, path, index);
    if (inner) return inner->DeleteSegment(ctx, bucket, path, index);
    return deleteAnswer;
  }
  Result<metainfo::ListSegmentsResult> ListSegments(const Context& ctx, std::string_view bucket,
                                                    std::string_view prefix,
                                                    std::string_view startAfter,
                                                    std::string_view endBefore, bool recursive,
                                                    int32_t limit, uint32_t metaFlags) override {
    {
      std::lock_guard<std::mutex> g(mu);
      calls["ListSegments"]++;
      lists.emplace_back(std::string(bucket), std::string(prefix), limit);
    }
    if (inner)
      return inner->ListSegments(ctx, bucket, prefix, startAfter, endBefore, recursive, limit,
                                 metaFlags);
    return listAnswer;
  }
  Result<metainfo::ReadSegmentResult> ReadSegment(const Context& ctx, std::string_view bucket,
                                                  std::string_view path, int64_t index) override {
    note("ReadSegment", bucket, path, index);
    if (inner) return inner->ReadSegment(ctx, bucket, path, index);
    return readAnswer;
  }
  Result<::pointerdb::Pointer> SegmentInfo(const Context& ctx, std::string_view bucket,
                                           std::string_view path, int64_t index) override {
    note("SegmentInfo", bucket, path, index);
    if (inner) return inner->SegmentInfo(ctx, bucket, path, index);
    return infoAnswer;
  }

 private:
  // Shared by the three calls that name one segment. It takes mu itself, so a caller must not hold
  // it.
  void note(const char* op, std::string_view bucket, std::string_view path, int64_t index) {
    std::lock_guard<std::mutex> g(mu);
    calls[op]++;
    named.push_back({std::string(bucket), std::string(path), index});
  }
};

// A ranger that only knows its size.
class sizeOnlyRanger final : public ranger::Ranger {
 public:
  explicit sizeOnlyRanger(int64_t size) : size_(size) {}
  Result<ranger::ReadCloserPtr> Range(const Context&, int64_t, int64_t) override {
    return std::unexpected(errs::Error("not read"));
  }
  int64_t Size() const override { return size_; }

 private:
  int64_t size_;
};

// A segment client that answers from a script and records its calls.
class fakeEC final : public ec::Client {
 public:
  int puts = 0, gets = 0, deletes = 0;
  ec::PutResult putAnswer;
  std::optional<errs::Error> putFail;
  std::string putData;
  // Delete, Get and Put all write this, so it holds the limits of the latest call.
  ec::AddressedLimits gotLimits;
  int64_t gotSize = -1;
  eestream::ErasureSchemePtr gotScheme;

  Status Delete(const Context&, const ec::AddressedLimits& limits) override {
    deletes++;
    gotLimits = limits;
    return Ok();
  }
  Result<ranger::RangerPtr> Get(const Context&, const ec::AddressedLimits& limits,
                                eestream::ErasureSchemePtr es, int64_t size) override {
    gets++;
    gotLimits = limits;
    gotScheme = std::move(es);
    gotSize = size;
    // Above 1 MiB no bytes are made, only a size. Sizes near the int64_t maximum, which the size
    // tests let through, could not be allocated.
    if (size > (1 << 20)) return ranger::RangerPtr(std::make_shared<sizeOnlyRanger>(size));
    return ranger::NewByteRanger(std::string(static_cast<size_t>(size), 'r'));
  }
  Result<ec::PutResult> Put(const Context&, const ec::AddressedLimits& limits,
                            const eestream::RedundancyStrategy&, io::Reader& data, Time) override {
    puts++;
    gotLimits = limits;
    // The data is read to its end before putFail is looked at, so the failure comes after the
    // whole segment was taken.
    auto all = testutil::ReadAll(data);
    if (!all) return std::unexpected(all.error());
    putData = *all;
    if (putFail) return std::unexpected(*putFail);
    return putAnswer;
  }
  Result<ec::PutResult> Repair(const Context&, const ec::AddressedLimits&,
                               const eestream::RedundancyStrategy&, io::Reader&, Time,
                               std::chrono::nanoseconds) override {
    return std::unexpected(errs::Error("not used"));
  }
};

// ---------------------------------------------------------------------------
// Against the test network.

class SegmentStoreNetwork : public ::testing::Test {
 protected:
  static constexpr int kNodes = 10;
  static constexpr int64_t kThreshold = 4096;

  // The network starts once for the whole suite, so segments stored by one test are still there in
  // the next. The tests keep apart by using a bucket name of their own.
  static void SetUpTestSuite() {
    net_.Start([] { return testnet::Network::Start({.StorageNodes = kNodes}); });
  }
  static void TearDownTestSuite() { net_.Stop(); }

  void SetUp() override {
    ASSERT_TRUE(net_.Ready());
    auto tc = transport::NewClient(net_->UplinkTLSOptions());
    auto m = metainfo::NewClient(Bg(), *tc, net_->SatelliteAddress(), net_->APIKey());
    ASSERT_OK(m);
    // A new recorder for each test starts its call counts at zero, which tests rely on when they
    // compare with 0 or 1.
    rec_ = std::make_shared<recordingMetainfo>();
    rec_->inner = *m;
    // Four of ten pieces are required, with repair at 6, success at 8 and shares of 256 bytes. A
    // stripe is thus 1024 bytes, and a download starts with five pieces.
    store_ = NewSegmentStore(rec_, ec::NewClient(tc, 8 << 20), Strategy(4, 6, 8, 10, 256),
                             kThreshold, 1 << 20);
  }
  void TearDown() override {
    // Faults are set on nodes of the shared network and would reach the next test. The guard
    // covers a network that did not start.
    if (net_.get()) net_->ClearFaults();
  }

  // Puts data under path with the callback, checking it worked.
  Meta MustPut(const std::string& path, const std::string& data, const std::string& metadata = "m",
               Time expiration = Time(), InfoCallback* cb = nullptr) {
    InfoCallback local;
    if (!cb) cb = &local;
    ChoppyReader src(data, 5000);
    cb->path = path;
    cb->metadata = metadata;
    // src lives only as long as this call, so afterwards a caller may look at cb->endedAtCall but
    // must set cb->data again before reusing the callback.
    cb->data = &src;
    auto meta = store_->Put(Bg(), src, expiration, cb->Func());
    EXPECT_OK(meta) << path;
    return meta ? *meta : Meta{};
  }

  Result<::pointerdb::Pointer> Stored(const std::string& bucket, const std::string& path,
                                      int64_t index) {
    // Goes to the inner client directly, so a test's own look at a pointer does not show up in the
    // recorded calls.
    return rec_->inner->SegmentInfo(Bg(), bucket, path, index);
  }

  static inline testsupport::SuiteScoped<testnet::Network> net_;
  std::shared_ptr<recordingMetainfo> rec_;
  std::shared_ptr<Store> store_;
};

TEST_F(SegmentStoreNetwork, SegmentsUpToTheThresholdStayInline) {
  for (size_t size : {size_t{0}, size_t{1}, size_t{kThreshold}}) {
    std::string data = RandomData(size, unsigned(size));
    std::string path = "l/inline/obj" + std::to_string(size);
    InfoCallback cb;
    Meta meta = MustPut(path, data, "meta" + std::to_string(size), Time(), &cb);
    // One call only, made when the look-ahead had already met the end of the data.
    EXPECT_EQ(cb.endedAtCall, std::vector<bool>{true}) << size;
    EXPECT_EQ(meta.Size, int64_t(size));
    EXPECT_EQ(meta.Data, "meta" + std::to_string(size));
    EXPECT_FALSE(meta.Modified.IsZero());
    EXPECT_TRUE(meta.Expiration.IsZero());

    auto p = Stored("inline", "obj" + std::to_string(size), -1);
    ASSERT_OK(p);
    EXPECT_EQ(p->type(), ::pointerdb::Pointer::INLINE);
    EXPECT_EQ(p->inline_segment(), data);
    EXPECT_EQ(p->segment_size(), int64_t(size));
    EXPECT_FALSE(p->has_remote());

    auto got = store_->Get(Bg(), path);
    ASSERT_OK(got);
    EXPECT_EQ(got->Ranger->Size(), int64_t(size));
    EXPECT_EQ(got->Meta.Data, meta.Data);
    EXPECT_EQ(got->Meta.Modified, meta.Modified);
    auto back = ReadRange(*got->Ranger, 0, int64_t(size));
    ASSERT_OK(back);
    EXPECT_EQ(*back, data);
  }
  EXPECT_EQ(rec_->Calls("CreateSegment"), 0);
}

TEST_F(SegmentStoreNetwork, LargerSegmentsGoToStorageNodes) {
  for (size_t size : {size_t{kThreshold + 1}, size_t{100000}}) {
    std::string data = RandomData(size, unsigned(size));
    std::string path = "s3/remote/dir/obj" + std::to_string(size);
    Time expiration = Time::Unix(4102444800, 0);  // 2100-01-01
    InfoCallback cb;
    int createsBefore = rec_->Calls("CreateSegment");
    Meta meta = MustPut(path, data, "rm", expiration, &cb);
    // The first call comes after the look-ahead, which does not meet the end: even for 4097 bytes
    // it stops once the last byte is in, without asking again. The second comes after the upload.
    EXPECT_EQ(cb.endedAtCall, (std::vector<bool>{false, true})) << size;
    EXPECT_EQ(meta.Size, int64_t(size));
    EXPECT_EQ(meta.Data, "rm");
    EXPECT_EQ(meta.Expiration, expiration);

    // The limits were asked for under the bucket alone.
    ASSERT_EQ(rec_->Calls("CreateSegment"), createsBefore + 1);
    const auto& create = rec_->creates.back();
    EXPECT_EQ(create.bucket, "remote");
    EXPECT_EQ(create.path, "");
    EXPECT_EQ(create.index, -1);
    EXPECT_EQ(create.maxSize, 1 << 20);
    ASSERT_TRUE(create.redundancy);
    EXPECT_EQ(create.redundancy->min_req(), 4);
    EXPECT_EQ(create.redundancy->repair_threshold(), 6);
    EXPECT_EQ(create.redundancy->success_threshold(), 8);
    EXPECT_EQ(create.redundancy->total(), 10);
    EXPECT_EQ(create.redundancy->erasure_share_size(), 256);

    const auto& commit = rec_->commits.back();
    EXPECT_EQ(commit.bucket, "remote");
    EXPECT_EQ(commit.path, "dir/obj" + std::to_string(size));
    EXPECT_EQ(commit.index, 3);
    EXPECT_EQ(commit.limits.size(), 10u);

    auto p = Stored("remote", "dir/obj" + std::to_string(size), 3);
    ASSERT_OK(p);
    EXPECT_EQ(p->type(), ::pointerdb::Pointer::REMOTE);
    EXPECT_TRUE(p->inline_segment().empty());
    EXPECT_EQ(p->segment_size(), int64_t(size));
    // The number placed may vary, so only a lower bound is tested, equal to the repair threshold.
    EXPECT_GE(p->remote().remote_pieces_size(), 6);
    EXPECT_EQ(p->remote().redundancy().total(), 10);
    auto root = pb::ToPieceID(p->remote().root_piece_id());
    ASSERT_TRUE(root);
    for (const auto& piece : p->remote().remote_pieces()) {
      auto node = pb::ToNodeID(piece.node_id());
      ASSERT_TRUE(node);
      auto* sn = net_->NodeByID(*node);
      ASSERT_NE(sn, nullptr);
      // A node keeps its piece under an id derived from the root id and its own node id, so the
      // pointer needs to store only the root.
      EXPECT_TRUE(sn->HasPiece(root->Derive(*node)));
    }

    auto got = store_->Get(Bg(), path);
    ASSERT_OK(got);
    EXPECT_EQ(got->Ranger->Size(), int64_t(size));
    EXPECT_EQ(got->Meta.Expiration, expiration);
    // Whole, within a stripe (4 x 256 bytes), across stripes and at the end.
    struct R {
      int64_t off, len;
    };
    int64_t n = int64_t(size);
    // {1023, 2} takes the last byte of the first stripe and the first of the second. {1000, 3000}
    // ends at byte 3999, in the fourth stripe. {n, 0} is an empty range at the very end.
    for (R r : std::vector<R>{
             {0, n}, {1, 100}, {1023, 2}, {1000, 3000}, {n - 1, 1}, {n, 0}, {n / 2, n - n / 2}}) {
      auto back = ReadRange(*got->Ranger, r.off, r.len);
      ASSERT_OK(back) << size << " " << r.off << "+" << r.len;
      EXPECT_EQ(*back, data.substr(size_t(r.off), size_t(r.len)))
          << size << " " << r.off << "+" << r.len;
    }
  }
}

// A download starts with one piece more than it needs (4 of 10 required,
// optimal 8): one node that refuses is covered, too many fail the read.
TEST_F(SegmentStoreNetwork, ReadsWhileANodeRefuses) {
  std::string data = RandomData(50000, 9);
  MustPut("l/faulty/obj", data);
  auto p = Stored("faulty", "obj", -1);
  ASSERT_OK(p);
  std::vector<testnet::StorageNode*> holders;
  for (const auto& piece : p->remote().remote_pieces())
    holders.push_back(net_->NodeByID(*pb::ToNodeID(piece.node_id())));
  ASSERT_GE(holders.size(), 6u);
  testnet::Faults refuse;
  refuse.RefuseDownloads = true;
  holders[0]->SetFaults(refuse);
  // The pieces are chosen at random for each Get, so the refusing node may or may not be among
  // them; several rounds make it likely that it takes part.
  for (int round = 0; round < 3; round++) {
    auto got = store_->Get(Bg(), "l/faulty/obj");
    ASSERT_OK(got);
    auto back = ReadRange(*got->Ranger, 0, int64_t(data.size()));
    ASSERT_OK(back);
    EXPECT_EQ(*back, data);
  }

  // The last three holders keep working, one fewer than the four pieces required: with eight
  // holders, 0 to 4 refuse and 5 to 7 remain.
  for (size_t i = 0; i + 3 < holders.size(); i++) holders[i]->SetFaults(refuse);
  auto got = store_->Get(Bg(), "l/faulty/obj");
  ASSERT_OK(got);
  auto back = ReadRange(*got->Ranger, 0, int64_t(data.size()));
  EXPECT_FALSE(back);
}

// When every piece of a segment takes part in its download, one refusing
// node is still covered: a read to the end of its range succeeds, closing
// included, so a caller that closes what it read (every download does) sees
// the data and no failure.
TEST_F(SegmentStoreNetwork, ARefusalCoveredByTheOtherPiecesIsNoFailure) {
  auto tc = transport::NewClient(net_->UplinkTLSOptions());
  // With success and total both 5, each piece has to be placed, and a download starts with all
  // five: four required and one spare. No limit is left over, so the fallback has nothing to add
  // and the spare piece alone covers the refusal.
  auto all = NewSegmentStore(rec_, ec::NewClient(tc, 8 << 20), Strategy(4, 5, 5, 5, 256),
                             kThreshold, 1 << 20);
  std::string data = RandomData(30000, 11);
  InfoCallback cb{"l/spare/obj", "m"};
  ChoppyReader src(data, 5000);
  cb.data = &src;
  ASSERT_TRUE(all->Put(Bg(), src, Time(), cb.Func()));
  auto p = Stored("spare", "obj", -1);
  ASSERT_OK(p);
  // The rest of the test needs all five stored, or holders[4] would not exist and the spare would
  // be missing.
  ASSERT_EQ(p->remote().remote_pieces_size(), 5);
  std::vector<testnet::StorageNode*> holders;
  for (const auto& piece : p->remote().remote_pieces())
    holders.push_back(net_->NodeByID(*pb::ToNodeID(piece.node_id())));
  testnet::Faults refuse;
  refuse.RefuseDownloads = true;
  holders[2]->SetFaults(refuse);

  struct R {
    int64_t off, len;
  };
  const int64_t n = int64_t(data.size());
  // The whole segment, a range inside it and the last byte: the close must succeed after a short
  // range as well as after a full one.
  for (R r : std::vector<R>{{0, n}, {1000, 3000}, {n - 1, 1}}) {
    auto got = all->Get(Bg(), "l/spare/obj");
    ASSERT_OK(got);
    auto back = ReadRange(*got->Ranger, r.off, r.len);
    ASSERT_OK(back) << r.off << "+" << r.len;
    EXPECT_EQ(*back, data.substr(size_t(r.off), size_t(r.len)));
  }

  // Two refusals leave too few pieces: the read fails.
  holders[4]->SetFaults(refuse);
  auto got = all->Get(Bg(), "l/spare/obj");
  ASSERT_OK(got);
  EXPECT_FALSE(ReadRange(*got->Ranger, 0, n));
}

// Erasure coding is there so that a segment reads back with pieces gone or
// damaged, up to what the code corrects (4 of 10 needed: erasures plus twice
// the damaged pieces at most what remains beyond 4). The pieces chosen at
// random mostly cannot give the data then; the read goes on over every
// piece and gives the segment exactly. Past what the code corrects the read
// fails (or finds the undamaged pieces it needs): never wrong bytes. Damage lies at different
// offsets in each piece, so that no byte position has two wrong shares.
TEST_F(SegmentStoreNetwork, ReadsBackFromEveryPieceUpToWhatTheCodeCorrects) {
  const std::string data = RandomData(200000, 21);
  MustPut("l/damaged/obj", data);
  auto p = Stored("damaged", "obj", -1);
  ASSERT_OK(p);
  auto root = pb::ToPieceID(p->remote().root_piece_id());
  ASSERT_TRUE(root);
  std::vector<std::string> files;
  std::vector<std::string> original;
  for (const auto& piece : p->remote().remote_pieces()) {
    auto id = pb::ToNodeID(piece.node_id());
    ASSERT_TRUE(id);
    files.push_back(net_->NodeByID(*id)->PiecePath(root->Derive(*id)));
    std::ifstream in(files.back(), std::ios::binary);
    original.emplace_back(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    ASSERT_FALSE(original.back().empty());
  }
  const int stored = int(files.size());
  // The cases subtract up to 6 from this count to get the number of files to remove, which must
  // not be negative.
  ASSERT_GE(stored, 6);

  struct Case {
    std::string name;
    int removed, damaged;
    bool reads;  // else it may fail, but never give wrong bytes
  };
  // With six pieces left, two stand beyond the required four, just what one damaged piece costs.
  // With five left only one does, so that read may fail.
  const Case cases[] = {
      {"only the required pieces left", stored - 4, 0, true},
      {"two damaged", 0, 2, true},
      {"one damaged among six", stored - 6, 1, true},
      {"one damaged among five", stored - 5, 1, false},
      {"fewer than required", stored - 3, 0, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The case before may have removed or changed files, so each case rewrites all of them first.
    for (int i = 0; i < stored; i++) {
      std::ofstream out(files[size_t(i)], std::ios::binary | std::ios::trunc);
      out << original[size_t(i)];
    }
    // Removed files are the first ones and damaged files follow them, starting at index c.removed,
    // so no piece is counted both ways.
    for (int i = 0; i < c.removed; i++) std::remove(files[size_t(i)].c_str());
    for (int d = 0; d < c.damaged; d++) {
      std::string bytes = original[size_t(c.removed + d)];
      // Inverting 64 bytes changes each of them for certain. The first damaged piece is hit at
      // 1000 to 1063 and the second at 1300 to 1363, so the two ranges do not meet.
      for (size_t j = 0; j < 64; j++) bytes[1000 + 300 * size_t(d) + j] ^= char(0xff);
      std::ofstream out(files[size_t(c.removed + d)], std::ios::binary | std::ios::trunc);
      out << bytes;
    }
    // Each Get chooses its pieces anew, so repeating it can cover choices with and without the
    // damaged pieces.
    for (int round = 0; round < 4; round++) {
      auto got = store_->Get(Bg(), "l/damaged/obj");
      ASSERT_OK(got);
      for (auto [off, len] :
           std::vector<std::pair<int64_t, int64_t>>{{0, int64_t(data.size())}, {1500, 70000}}) {
        auto back = ReadRange(*got->Ranger, off, len);
        if (c.reads) {
          ASSERT_OK(back) << off << "+" << len;
          EXPECT_TRUE(*back == data.substr(size_t(off), size_t(len)))
              << "wrong bytes in " << off << "+" << len;
        } else if (back) {
          // Exactly the required pieces left undamaged may still be chosen.
          EXPECT_TRUE(*back == data.substr(size_t(off), size_t(len)))
              << "wrong bytes in " << off << "+" << len;
        }
      }
    }
  }
  // The network is shared with the other tests, so the files are left as they were uploaded.
  for (int i = 0; i < stored; i++) {
    std::ofstream out(files[size_t(i)], std::ios::binary | std::ios::trunc);
    out << original[size_t(i)];
  }
}

TEST_F(SegmentStoreNetwork, MetaAsksForNoDownload) {
  MustPut("l/meta/obj", RandomData(10000), "hello");
  int reads = rec_->Calls("ReadSegment");
  auto m = store_->Meta(Bg(), "l/meta/obj");
  ASSERT_OK(m);
  EXPECT_EQ(m->Size, 10000);
  EXPECT_EQ(m->Data, "hello");
  EXPECT_FALSE(m->Modified.IsZero());
  EXPECT_EQ(rec_->Calls("ReadSegment"), reads);
  // Put does not call SegmentInfo, so the only one is Meta's.
  EXPECT_EQ(rec_->Calls("SegmentInfo"), 1);
}

TEST_F(SegmentStoreNetwork, DeleteRemovesPointerAndPieces) {
  MustPut("s0/del/obj", RandomData(20000));
  MustPut("l/del/obj", RandomData(10));
  // The pointer is fetched before the deletion, since afterwards nothing would tell which nodes
  // held pieces or under which ids.
  auto p = Stored("del", "obj", 0);
  ASSERT_OK(p);
  auto root = *pb::ToPieceID(p->remote().root_piece_id());

  ASSERT_TRUE(store_->Delete(Bg(), "s0/del/obj"));
  ASSERT_TRUE(store_->Delete(Bg(), "l/del/obj"));
  for (const auto& piece : p->remote().remote_pieces()) {
    auto node = *pb::ToNodeID(piece.node_id());
    EXPECT_FALSE(net_->NodeByID(node)->HasPiece(root.Derive(node)));
  }
  // Both kinds of segment must look the same once gone: Meta, Get and a second Delete each report
  // the missing key, and the store's wrap keeps that class testable.
  for (std::string path : {"s0/del/obj", "l/del/obj"}) {
    auto m = store_->Meta(Bg(), path);
    ASSERT_FALSE(m);
    EXPECT_TRUE(m.error().Has(storage::ErrKeyNotFound)) << m.error().Text();
    EXPECT_TRUE(m.error().Has(Error));
    EXPECT_TRUE(m.error().Text().starts_with("segment error: key not found: ")) << m.error().Text();
    auto g = store_->Get(Bg(), path);
    ASSERT_FALSE(g);
    EXPECT_TRUE(g.error().Has(storage::ErrKeyNotFound));
    auto d = store_->Delete(Bg(), path);
    ASSERT_FALSE(d);
    EXPECT_TRUE(d.error().Has(storage::ErrKeyNotFound));
  }
}

TEST_F(SegmentStoreNetwork, ListsLastSegmentsBelowAPrefix) {
  MustPut("l/list/dir/a", "aa", "ma");
  MustPut("l/list/dir/b", RandomData(5000), "mb");
  MustPut("l/list/dir/sub/c", "c", "mc");
  // Same path as the first object but segment 0, so it must not appear in a list of last segments.
  MustPut("s0/list/dir/a", "first");

  // Without recursion, sub/c is folded into the prefix sub/. A limit of 0 does not cut the list
  // short here.
  auto r = store_->List(Bg(), "l/list/dir", "", "", false, 0, 0xffffffff);
  ASSERT_OK(r);
  ASSERT_EQ(r->Items.size(), 3u);
  EXPECT_EQ(r->Items[0].Path, "a");
  EXPECT_EQ(r->Items[0].Meta.Data, "ma");
  EXPECT_EQ(r->Items[0].Meta.Size, 2);
  EXPECT_FALSE(r->Items[0].Meta.Modified.IsZero());
  EXPECT_EQ(r->Items[1].Path, "b");
  EXPECT_EQ(r->Items[1].Meta.Size, 5000);
  EXPECT_EQ(r->Items[2].Path, "sub/");
  EXPECT_TRUE(r->Items[2].IsPrefix);
  EXPECT_FALSE(r->More);

  // Recursive, starting after a with at most one item: b comes back, and the remaining sub/c sets
  // the more flag.
  auto rec = store_->List(Bg(), "l/list/dir", "a", "", true, 1, 0);
  ASSERT_OK(rec);
  ASSERT_EQ(rec->Items.size(), 1u);
  EXPECT_EQ(rec->Items[0].Path, "b");
  EXPECT_TRUE(rec->More);

  // The segment part is missing, so list is taken for it and refused before the satellite is
  // called.
  auto bad = store_->List(Bg(), "list/dir", "", "", false, 0, 0);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Text(), "segment error: invalid segment component: list");
}

// One store serves several tasks at once on different segments.
TEST_F(SegmentStoreNetwork, ConcurrentSegments) {
  constexpr int kTasks = 4;
  // Each task writes only its own slot, so no lock is needed, and the slots are checked after the
  // joins.
  std::vector<std::string> failures(kTasks);
  {
    // The std::jthread destructors join at the end of this block; without it the failures could be
    // read while tasks still run.
    std::vector<std::jthread> tasks;
    for (int t = 0; t < kTasks; t++) {
      // t is captured by value because the loop goes on changing it while the task runs.
      tasks.emplace_back([&, t] {
        for (size_t size : {size_t{100}, size_t{30000}}) {
          std::string data = RandomData(size, unsigned(t * 100 + size));
          std::string path = "s" + std::to_string(t) + "/concurrent/obj" + std::to_string(size);
          ChoppyReader src(data, 4000);
          InfoCallback cb{path, "m"};
          auto put = store_->Put(Bg(), src, Time(), cb.Func());
          if (!put) {
            failures[size_t(t)] = "put: " + put.error().Text();
            return;
          }
          auto got = store_->Get(Bg(), path);
          if (!got) {
            failures[size_t(t)] = "get: " + got.error().Text();
            return;
          }
          auto back = ReadRange(*got->Ranger, 0, int64_t(size));
          if (!back || *back != data) {
            failures[size_t(t)] =
                "read back: " + (back ? std::string("other bytes") : back.error().Text());
            return;
          }
          if (auto d = store_->Delete(Bg(), path); !d) {
            failures[size_t(t)] = "delete: " + d.error().Text();
            return;
          }
        }
      });
    }
  }
  for (int t = 0; t < kTasks; t++) EXPECT_EQ(failures[size_t(t)], "") << t;
}

// ---------------------------------------------------------------------------
// Against scripted clients.

struct Scripted {
  // No inner client is set, so each answer comes from the script. Tests may change meta and ec
  // after the store is made, as the store shares ownership of the same objects.
  std::shared_ptr<recordingMetainfo> meta = std::make_shared<recordingMetainfo>();
  std::shared_ptr<fakeEC> ec = std::make_shared<fakeEC>();
  std::shared_ptr<Store> store;

  explicit Scripted(int64_t threshold = 4096) {
    // Two of four pieces are required, so a stripe is 512 bytes; the default threshold of 4096 is
    // the one that the tests' sizes are chosen around.
    store = NewSegmentStore(meta, ec, Strategy(2, 3, 4, 4, 256), threshold, 1 << 20);
  }
};

metainfo::AddressedLimit Limit(int tag) {
  auto l = std::make_shared<::metainfo::AddressedOrderLimit>();
  // The tag marks the limit so that a test can recognise it later. Calling mutable_limit creates
  // the inner message, so has_limit is true even for tag 0.
  l->mutable_limit()->set_limit(tag);
  l->mutable_limit()->set_storage_node_id(std::string(32, char(tag)));
  return l;
}

::node::Node NodeWithID(int i) {
  ::node::Node n;
  // The id's bytes are i + 1, so node 0 does not get an all-zero id, and a piece's node can be
  // worked out from its number.
  n.set_id(std::string(32, char(i + 1)));
  return n;
}

TEST(SegmentStorePut, RemotePointerFromWhatTheSegmentClientPlaced) {
  Scripted s;
  s.meta->createAnswer =
      metainfo::CreateSegmentResult{{Limit(0), Limit(1), Limit(2), Limit(3)}, PieceID{}};
  // One byte set in the root id, to see that the satellite's id reaches the pointer.
  s.meta->createAnswer->RootPieceID.raw[0] = std::byte(9);
  s.meta->commitAnswer = ::pointerdb::Pointer{};
  ec::PutResult placed;
  // Slot 2 stayed empty. The pointer must list pieces 0, 1 and 3 under these numbers and not close
  // the gap to 0, 1, 2.
  placed.nodes = {NodeWithID(0), NodeWithID(1), std::nullopt, NodeWithID(3)};
  placed.hashes.resize(4);
  for (int i : {0, 1, 3}) {
    placed.hashes[size_t(i)].emplace();
    placed.hashes[size_t(i)]->set_hash("h" + std::to_string(i));
  }
  s.ec->putAnswer = placed;

  std::string data = RandomData(4097);
  ChoppyReader src(data, 1000);
  InfoCallback cb{"s7/bkt/enc/path", "md"};
  cb.data = &src;
  auto meta = s.store->Put(Bg(), src, Time(), cb.Func());
  ASSERT_OK(meta);
  EXPECT_EQ(s.ec->putData, data);
  EXPECT_EQ(cb.endedAtCall, (std::vector<bool>{false, true}));

  ASSERT_EQ(s.meta->creates.size(), 1u);
  EXPECT_EQ(s.meta->creates[0].bucket, "bkt");
  EXPECT_EQ(s.meta->creates[0].path, "");
  EXPECT_EQ(s.meta->creates[0].index, -1);
  ASSERT_EQ(s.meta->commits.size(), 1u);
  const auto& c = s.meta->commits[0];
  EXPECT_EQ(c.bucket, "bkt");
  EXPECT_EQ(c.path, "enc/path");
  EXPECT_EQ(c.index, 7);
  ASSERT_EQ(c.limits.size(), 4u);
  for (int i = 0; i < 4; i++) EXPECT_EQ(c.limits[size_t(i)]->limit(), i);
  const auto& p = c.pointer;
  EXPECT_EQ(p.type(), ::pointerdb::Pointer::REMOTE);
  EXPECT_EQ(p.segment_size(), 4097);
  EXPECT_EQ(p.metadata(), "md");
  EXPECT_FALSE(p.has_expiration_date());
  EXPECT_EQ(p.remote().root_piece_id()[0], '\x09');
  ASSERT_EQ(p.remote().remote_pieces_size(), 3);
  std::vector<int> nums;
  for (const auto& piece : p.remote().remote_pieces()) {
    nums.push_back(piece.piece_num());
    EXPECT_EQ(piece.node_id(), std::string(32, char(piece.piece_num() + 1)));
    EXPECT_EQ(piece.hash().hash(), "h" + std::to_string(piece.piece_num()));
  }
  EXPECT_EQ(nums, (std::vector<int>{0, 1, 3}));
  EXPECT_EQ(p.remote().redundancy().min_req(), 2);
  EXPECT_EQ(p.remote().redundancy().success_threshold(), 4);
  EXPECT_TRUE(p.remote().merkle_root().empty());
  // The date that recordingMetainfo put into the saved pointer, so Meta comes from the satellite's
  // answer and not from the pointer sent.
  EXPECT_EQ(meta->Modified, Time::Unix(1700000000, 0));
}

TEST(SegmentStorePut, FailureRows) {
  errs::Error boom("boom");
  struct Case {
    const char* name;
    // Changes one thing in a set-up that would otherwise succeed, so each row shows the failure of
    // a single step.
    std::function<void(Scripted&, InfoCallback&, std::optional<errs::Error>& readErr)> setup;
    std::string wantText;  // prefix
    bool wrapped;          // carries the segment class
    bool ecCalled;
    // Whether CommitSegment was called, not whether it succeeded; the last row calls it and fails.
    bool committed;
  };
  std::vector<Case> cases = {
      {"reader fails during the look-ahead",
       [&](Scripted&, InfoCallback&, std::optional<errs::Error>& e) { e = boom; }, "boom", false,
       false, false},
      {"callback fails",
       [&](Scripted&, InfoCallback& cb, std::optional<errs::Error>&) { cb.fail = boom; },
       "segment error: boom", true, false, false},
      {"callback fails with the segment class already",
       [&](Scripted&, InfoCallback& cb, std::optional<errs::Error>&) {
         // An error already in the class must not be wrapped twice, which would give the text a
         // second prefix.
         cb.fail = Error.New("own");
       },
       "segment error: own", true, false, false},
      {"bad segment component",
       [&](Scripted&, InfoCallback& cb, std::optional<errs::Error>&) { cb.path = "x/bkt/p"; },
       "segment error: invalid segment component: x", true, false, false},
      {"create fails",
       [&](Scripted& s, InfoCallback&, std::optional<errs::Error>&) {
         s.meta->createAnswer =
             std::unexpected(metainfo::Error.Wrap(pb::RPCError(grpc::StatusCode::INTERNAL, "x")));
       },
       "segment error: metainfo error: rpc error: code = Internal desc = x", true, false, false},
      {"limit without order limit",
       [&](Scripted& s, InfoCallback&, std::optional<errs::Error>&) {
         // The entry is present but holds no inner message, so has_limit is false. The refusal
         // comes before the segment client sees anything.
         s.meta->createAnswer->Limits[2] = std::make_shared<::metainfo::AddressedOrderLimit>();
       },
       "segment error: addressed limit 2 carries no order limit", true, false, false},
      {"segment client fails",
       [&](Scripted& s, InfoCallback&, std::optional<errs::Error>&) {
         s.ec->putFail = ec::Error.New("down");
       },
       "segment error: ecclient error: down", true, true, false},
      {"lists of different lengths",
       [&](Scripted& s, InfoCallback&, std::optional<errs::Error>&) {
         // Leaves four nodes and three hashes. The pieces are placed by then, so the client was
         // called but nothing is committed.
         s.ec->putAnswer.hashes.pop_back();
       },
       "segment error: unable to make pointer: size of nodes != size of hashes", true, true, false},
      {"commit fails",
       [&](Scripted& s, InfoCallback&, std::optional<errs::Error>&) {
         s.meta->commitAnswer = std::unexpected(metainfo::Error.New("refused"));
       },
       "segment error: metainfo error: refused", true, true, true},
  };
  for (const auto& c : cases) {
    Scripted s;
    s.meta->createAnswer =
        metainfo::CreateSegmentResult{{Limit(0), Limit(1), Limit(2), Limit(3)}, PieceID{}};
    s.meta->commitAnswer = ::pointerdb::Pointer{};
    s.ec->putAnswer.nodes = {NodeWithID(0), NodeWithID(1), NodeWithID(2), NodeWithID(3)};
    s.ec->putAnswer.hashes.resize(4);
    InfoCallback cb{"l/bkt/p", "md"};
    std::optional<errs::Error> readErr;
    // Has to run before the readers are made, because they take readErr at construction.
    c.setup(s, cb, readErr);
    ChoppyReader src(RandomData(5000), 1000, readErr);
    // A reader failure must come during the look-ahead: make it short.
    ChoppyReader shortSrc("abc", 1000, readErr);
    // With a read error the three-byte source is used: it fails well before the 4097 bytes that
    // the look-ahead wants. The 5000-byte source takes the other rows down the remote path.
    io::Reader& data = readErr ? static_cast<io::Reader&>(shortSrc) : src;
    auto r = s.store->Put(Bg(), data, Time(), cb.Func());
    ASSERT_FALSE(r) << c.name;
    EXPECT_TRUE(r.error().Text().starts_with(c.wantText)) << c.name << ": " << r.error().Text();
    EXPECT_EQ(r.error().Text().find("segment error: segment error"), std::string::npos) << c.name;
    EXPECT_EQ(r.error().Has(Error), c.wrapped) << c.name;
    EXPECT_EQ(s.ec->puts > 0, c.ecCalled) << c.name;
    EXPECT_EQ(s.meta->Calls("CommitSegment") > 0, c.committed) << c.name;
  }
}

TEST(SegmentStorePut, InlineSegmentsAndExpiration) {
  Scripted s;
  s.meta->commitAnswer = ::pointerdb::Pointer{};
  // The 42 nanoseconds show that the date is kept in full on its way into the pointer and back.
  Time exp = Time::Unix(1800000000, 42);
  InfoCallback cb{"l/bkt/x", "md"};
  ChoppyReader src("", 10);
  cb.data = &src;
  auto r = s.store->Put(Bg(), src, exp, cb.Func());
  ASSERT_OK(r);
  ASSERT_EQ(s.meta->commits.size(), 1u);
  const auto& p = s.meta->commits[0].pointer;
  EXPECT_EQ(p.type(), ::pointerdb::Pointer::INLINE);
  EXPECT_EQ(p.inline_segment(), "");
  EXPECT_EQ(p.segment_size(), 0);
  EXPECT_EQ(p.expiration_date().seconds(), 1800000000);
  EXPECT_EQ(p.expiration_date().nanos(), 42);
  EXPECT_TRUE(s.meta->commits[0].limits.empty());
  EXPECT_EQ(s.meta->Calls("CreateSegment"), 0);
  EXPECT_EQ(r->Expiration, exp);

  // An expiration a timestamp cannot hold.
  ChoppyReader src2("abc", 10);
  // A protobuf timestamp ends with the year 9999. Put refuses the date before it reads or commits,
  // so the commit count stays at 1.
  auto bad = s.store->Put(Bg(), src2, Time::Date(10000, 1, 1), cb.Func());
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().Has(Error));
  EXPECT_EQ(s.meta->commits.size(), 1u);
}

TEST(SegmentStoreGet, UnsupportedPointerType) {
  Scripted s;
  metainfo::ReadSegmentResult read;
  read.Pointer.set_type(static_cast<::pointerdb::Pointer::DataType>(7));
  s.meta->readAnswer = read;
  auto r = s.store->Get(Bg(), "l/b/p");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), "segment error: unsupported pointer type: 7");
}

TEST(SegmentStoreGet, BadSchemeIsRefusedUnwrapped) {
  Scripted s;
  metainfo::ReadSegmentResult read;
  read.Pointer.set_type(::pointerdb::Pointer::REMOTE);
  *read.Pointer.mutable_remote()->mutable_redundancy() = Scheme(0, 0, 4);
  // The slots are empty, but the scheme, with no required pieces, is refused before the segment
  // client could be asked.
  read.Limits.resize(4);
  s.meta->readAnswer = read;
  auto r = s.store->Get(Bg(), "l/b/p");
  ASSERT_FALSE(r);
  EXPECT_FALSE(r.error().Has(Error)) << r.error().Text();
  EXPECT_EQ(s.ec->gets, 0);
}

// A remote segment's size from the satellite is padded to whole stripes
// before it sizes the pieces: one that is negative or leaves no room for the
// padding is refused before the segment client sees it.
TEST(SegmentStoreGet, SegmentSizesThatCannotBePaddedAreRefused) {
  const int64_t max = std::numeric_limits<int64_t>::max();
  const int64_t stripe = 2 * 256;
  struct Case {
    int64_t size;
    bool ok;
  };
  // With a stripe of 512, the maximum less 511 leaves one byte too little for the padding and is
  // refused; the maximum less 512 just fits. A size of 0 is valid.
  for (auto c : std::vector<Case>{{-1, false},
                                  {std::numeric_limits<int64_t>::min(), false},
                                  {max, false},
                                  {max - stripe + 1, false},
                                  {max - stripe, true},
                                  {0, true}}) {
    Scripted s;
    metainfo::ReadSegmentResult read;
    read.Pointer.set_type(::pointerdb::Pointer::REMOTE);
    read.Pointer.set_segment_size(c.size);
    *read.Pointer.mutable_remote()->mutable_redundancy() = Scheme(2, 3, 4);
    read.Limits = {Limit(0), Limit(1), Limit(2), Limit(3)};
    s.meta->readAnswer = read;
    auto r = s.store->Get(Bg(), "l/b/p");
    EXPECT_EQ(r.has_value(), c.ok) << c.size;
    EXPECT_EQ(s.ec->gets, c.ok ? 1 : 0) << c.size;
    if (!r) {
      EXPECT_EQ(r.error().Text(), fmt::format("segment error: invalid segment size {}", c.size));
    }
  }
}

TEST(SegmentStoreGet, StartsWithTheNeededPiecesAtTheirNumbers) {
  struct Case {
    int filled;
    int want;
  };
  // The scheme is 29 of 95 with success at 80, so 34 pieces are wanted. With 60 limits given, 34
  // are chosen; with 10, all of them, although that is below the 29 required; with none, Get still
  // passes on an empty choice.
  for (auto c : std::vector<Case>{{60, 34}, {10, 10}, {34, 34}, {0, 0}}) {
    Scripted s;
    metainfo::ReadSegmentResult read;
    read.Pointer.set_type(::pointerdb::Pointer::REMOTE);
    read.Pointer.set_segment_size(1234);
    *read.Pointer.mutable_remote()->mutable_redundancy() = Scheme(29, 80, 95);
    read.Limits.resize(95);
    // Every third slot first, then the rest, until filled.
    int n = 0;
    // The first pass fills slots 0, 3 and so on up to 93, which makes 32, so 34 needs the second
    // pass for slots 1 and 4. Empty slots between full ones show whether positions are kept.
    for (int pass = 0; pass < 3 && n < c.filled; pass++)
      for (int i = pass; i < 95 && n < c.filled; i += 3, n++) read.Limits[size_t(i)] = Limit(i);
    s.meta->readAnswer = read;
    auto r = s.store->Get(Bg(), "s2/b/p");
    ASSERT_OK(r);
    ASSERT_EQ(s.ec->gets, 1);
    // The list keeps its 95 slots, with null where a limit was not chosen, because a slot's index
    // is the piece number.
    ASSERT_EQ(s.ec->gotLimits.size(), 95u);
    EXPECT_EQ(s.ec->gotSize, 1234);
    EXPECT_EQ(s.ec->gotScheme->RequiredCount(), 29);
    int chosen = 0;
    for (size_t i = 0; i < 95; i++) {
      if (!s.ec->gotLimits[i]) continue;
      chosen++;
      EXPECT_EQ(s.ec->gotLimits[i], read.Limits[i]) << i;  // the same limit, in its own slot
    }
    EXPECT_EQ(chosen, c.want) << c.filled;
    EXPECT_EQ(r->Ranger->Size(), 1234);
  }
}

TEST(SegmentStoreGet, ChoiceIsRandom) {
  metainfo::AddressedLimits limits;
  for (int i = 0; i < 20; i++) limits.push_back(Limit(i));
  std::set<std::vector<bool>> seen;
  for (int round = 0; round < 20; round++) {
    auto chosen = detail::chooseLimits(limits, 5);
    std::vector<bool> pattern;
    for (const auto& l : chosen) pattern.push_back(l != nullptr);
    seen.insert(pattern);
  }
  // 20 draws of 5 out of 20 (15504 choices) all alike would be a broken source.
  EXPECT_GT(seen.size(), 1u);
}

// Pointers and limits of every shape a satellite could send reach the real
// segment client: each read is refused with an error or gives a ranger of
// exactly the pointer's segment size; nothing crashes, overflows or sizes a
// buffer by a peer's number. (No node is dialled: a download only starts
// when a range is read.)
TEST(SegmentStoreGet, RandomPointersAreRefusedOrReadSafely) {
  // The fixed seed makes the rounds repeat from run to run, so a failing round can be found again.
  std::mt19937 rng(1226);
  auto pick = [&](const std::vector<int64_t>& v) { return v[rng() % v.size()]; };
  const int64_t i32min = std::numeric_limits<int32_t>::min(),
                i32max = std::numeric_limits<int32_t>::max();
  const int64_t i64min = std::numeric_limits<int64_t>::min(),
                i64max = std::numeric_limits<int64_t>::max();
  auto meta = std::make_shared<recordingMetainfo>();
  auto store = NewSegmentStore(meta, ec::NewClient(nullptr, 1 << 20), Strategy(2, 3, 4, 4, 256),
                               4096, 1 << 20);
  int ranged = 0;
  for (int round = 0; round < 2000; round++) {
    metainfo::ReadSegmentResult read;
    auto& p = read.Pointer;
    // 1 is listed four times among the eight entries to give it about half the draws; 7 and -1
    // have no case in the store.
    p.set_type(static_cast<::pointerdb::Pointer::DataType>(pick({0, 1, 1, 1, 1, 2, 7, -1})));
    p.set_segment_size(
        pick({i64min, -1, 0, 1, 255, 256, 1000, 1 << 20, i64max - 1000, i64max, int64_t(rng())}));
    if (rng() % 4 == 0) p.set_inline_segment(RandomData(rng() % 64, unsigned(round)));
    // About one round in eight leaves the remote part unset here, though the block for sensible
    // schemes may still add it.
    if (rng() % 8 != 0) {
      auto* rs = p.mutable_remote()->mutable_redundancy();
      rs->set_min_req(int32_t(pick({i32min, -1, 0, 1, 2, 4, 29, 255, 256, 257, i32max})));
      rs->set_total(int32_t(pick({i32min, -1, 0, 1, 2, 4, 10, 95, 256, 257, i32max})));
      rs->set_repair_threshold(int32_t(pick({i32min, -1, 0, 1, 3, 35, i32max})));
      rs->set_success_threshold(int32_t(pick({i32min, -1, 0, 1, 4, 80, i32max})));
      rs->set_erasure_share_size(int32_t(pick({i32min, -1, 0, 1, 256, 1 << 20, 1 << 30, i32max})));
    }
    size_t slots = size_t(pick({0, 1, 2, 4, 10, 95, 256, int64_t(rng() % 300)}));
    // Random numbers seldom make a valid scheme, so about half the rounds get one with 1 to 8
    // required pieces and up to 7 more, and as many slots as pieces.
    if (rng() % 2 == 0) {
      // A scheme that makes sense, with its numbers near their edges.
      int32_t k = int32_t(1 + rng() % 8), n = k + int32_t(rng() % 8);
      auto* rs = p.mutable_remote()->mutable_redundancy();
      rs->set_min_req(k);
      rs->set_total(n);
      rs->set_repair_threshold(k);
      rs->set_success_threshold(int32_t(pick({0, k, n, n + 1, -1})));
      rs->set_erasure_share_size(int32_t(pick({1, 256, 4096})));
      slots = size_t(n);
    }
    // About a quarter of the slots are null, as for pieces without a limit.
    for (size_t i = 0; i < slots; i++)
      read.Limits.push_back(rng() % 4 == 0 ? nullptr : Limit(int(i % 100)));
    meta->readAnswer = read;

    auto got = store->Get(Bg(), "l/b/p");
    if (!got) continue;
    ASSERT_TRUE(got->Ranger);
    if (p.type() == ::pointerdb::Pointer::INLINE) {
      // An inline ranger is sized by the bytes present, whereas Meta.Size repeats the pointer's
      // segment_size, and here the two may differ.
      EXPECT_EQ(got->Ranger->Size(), int64_t(p.inline_segment().size()));
      auto back = ReadRange(*got->Ranger, 0, got->Ranger->Size());
      ASSERT_OK(back);
      EXPECT_EQ(*back, p.inline_segment());
    } else {
      EXPECT_EQ(got->Ranger->Size(), p.segment_size());
      ranged++;
    }
    EXPECT_EQ(got->Meta.Size, p.segment_size());
  }
  EXPECT_GT(ranged, 10);  // the generator reaches the segment client, not only the refusals
}

TEST(SegmentStoreDelete, InlineSegmentNeedsNoSegmentClient) {
  Scripted s;
  s.meta->deleteAnswer = metainfo::AddressedLimits{};
  ASSERT_TRUE(s.store->Delete(Bg(), "s4/b/p"));
  EXPECT_EQ(s.ec->deletes, 0);
  ASSERT_EQ(s.meta->named.size(), 1u);
  EXPECT_EQ(s.meta->named[0].bucket, "b");
  EXPECT_EQ(s.meta->named[0].path, "p");
  EXPECT_EQ(s.meta->named[0].index, 4);

  s.meta->deleteAnswer = metainfo::AddressedLimits{Limit(1), Limit(2)};
  ASSERT_TRUE(s.store->Delete(Bg(), "l/b/p"));
  EXPECT_EQ(s.ec->deletes, 1);
  EXPECT_EQ(s.ec->gotLimits.size(), 2u);
}

TEST(SegmentStoreMeta, TimestampsOutOfRangeAreTakenWithAWarning) {
  auto [logger, logs] = log::NewObserver(log::Level::Debug);
  // The logger is replaced for the whole process, so restore runs before the first ASSERT, which
  // could leave the test early.
  auto restore = log::ReplaceGlobals(logger);
  Scripted s;
  ::pointerdb::Pointer p;
  p.mutable_creation_date()->set_seconds(pb::kMaxTimestampSeconds + 10);
  p.mutable_expiration_date()->set_seconds(std::numeric_limits<int64_t>::max());
  // Valid nanoseconds stop at 999999999, so this date is out of range in both parts.
  p.mutable_expiration_date()->set_nanos(2000000000);
  p.set_segment_size(5);
  p.set_metadata("x");
  s.meta->infoAnswer = p;
  auto m = s.store->Meta(Bg(), "l/b/p");
  restore();
  ASSERT_OK(m);
  // The seconds come through unchanged, neither cut to the allowed range nor dropped.
  EXPECT_EQ(m->Modified.UnixSeconds(), pb::kMaxTimestampSeconds + 10);
  EXPECT_EQ(m->Expiration.UnixSeconds(), std::numeric_limits<int64_t>::max());
  EXPECT_EQ(m->Size, 5);
  EXPECT_EQ(m->Data, "x");
  int warnings = 0;
  for (const auto& e : logs->All())
    if (e.message.starts_with("Failed converting timestamp ")) warnings++;
  EXPECT_EQ(warnings, 2);
}

TEST(SegmentStoreList, PrefixAndLimit) {
  Scripted s;
  metainfo::ListSegmentsResult answer;
  answer.Items.push_back({"a", std::make_shared<::pointerdb::Pointer>(), false});
  // A prefix has no pointer; the store must give it an empty Meta and not follow the null.
  answer.Items.push_back({"d/", nullptr, true});
  answer.More = true;
  s.meta->listAnswer = answer;
  // The limit is 2^32 + 5; its low 32 bits are 5, which is what the satellite client receives.
  auto r = s.store->List(Bg(), "l/bkt/enc/pre", "", "", false, (int64_t{1} << 32) + 5, 0);
  ASSERT_OK(r);
  ASSERT_EQ(s.meta->lists.size(), 1u);
  EXPECT_EQ(std::get<0>(s.meta->lists[0]), "bkt");
  EXPECT_EQ(std::get<1>(s.meta->lists[0]), "enc/pre");
  EXPECT_EQ(std::get<2>(s.meta->lists[0]), 5);
  ASSERT_EQ(r->Items.size(), 2u);
  EXPECT_EQ(r->Items[1].Path, "d/");
  EXPECT_TRUE(r->Items[1].IsPrefix);
  EXPECT_TRUE(r->More);
}

TEST(SegmentStoreMonitoring, EveryOperationOpensATask) {
  auto& scope = monitor::Package("pkg/storage/segments");
  std::map<std::string, monitor::FuncStats> before;
  // The counters belong to the process and earlier tests may have raised them, so only the
  // difference is compared.
  for (const char* op : {"Delete", "Get", "List", "Meta", "Put"})
    before[op] = scope.FuncNamed(op).Stats();
  Scripted s;
  s.meta->deleteAnswer = metainfo::AddressedLimits{};
  s.meta->readAnswer = metainfo::ReadSegmentResult{};
  s.meta->listAnswer = metainfo::ListSegmentsResult{};
  s.meta->infoAnswer = ::pointerdb::Pointer{};
  s.meta->commitAnswer = ::pointerdb::Pointer{};
  EXPECT_TRUE(s.store->Delete(Bg(), "l/b/p"));
  EXPECT_TRUE(s.store->Get(Bg(), "l/b/p"));
  EXPECT_TRUE(s.store->List(Bg(), "l/b", "", "", true, 0, 0));
  // The bad segment part fails inside the task, so the call is counted along with an error under
  // the class name segment error.
  EXPECT_FALSE(s.store->Meta(Bg(), "bad/b/p"));
  ChoppyReader src("x", 1);
  InfoCallback cb{"l/b/p", ""};
  EXPECT_TRUE(s.store->Put(Bg(), src, Time(), cb.Func()));
  for (const char* op : {"Delete", "Get", "List", "Meta", "Put"}) {
    auto now = scope.FuncNamed(op).Stats();
    EXPECT_EQ(now.calls, before[op].calls + 1) << op;
  }
  auto meta = scope.FuncNamed("Meta").Stats();
  EXPECT_EQ(meta.errors["segment error"], before["Meta"].errors["segment error"] + 1);
}

TEST(CalcNeededNodes, Vectors) {
  struct Case {
    int32_t k, success, n, want;
  };
  // In 29/80/95 five pieces are added to the 29 required. In 2/4/4 one extra piece is taken
  // although the threshold equals the total; in 4/0/4 and 10/10/10 the total leaves no room for
  // one. A threshold of 0 gives 5 for 4 of 10, the same as a threshold of 8.
  for (auto c : std::vector<Case>{{29, 80, 95, 34},
                                  {20, 40, 50, 25},
                                  {4, 8, 10, 5},
                                  {4, 0, 10, 5},
                                  {4, 0, 4, 4},
                                  {1, 1, 1, 1},
                                  {2, 4, 4, 3},
                                  {10, 10, 10, 10},
                                  {29, 95, 95, 30}}) {
    auto s = Scheme(c.k, c.success, c.n);
    EXPECT_EQ(CalcNeededNodes(&s), c.want) << c.k << "/" << c.success << "/" << c.n;
  }
  // With no scheme the total reads as zero, and that upper bound wins over the minimum of one.
  EXPECT_EQ(CalcNeededNodes(nullptr), 0);
  // Hostile numbers wrap as 32-bit arithmetic does, without overflow.
  auto big = Scheme(std::numeric_limits<int32_t>::max(), 1, std::numeric_limits<int32_t>::max());
  (void)CalcNeededNodes(&big);
  auto neg = Scheme(std::numeric_limits<int32_t>::min(), 1, std::numeric_limits<int32_t>::min());
  (void)CalcNeededNodes(&neg);
}

}  // namespace
}  // namespace nyrda::segments
