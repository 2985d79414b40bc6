// The library end to end against the in-process test network: projects,
// buckets and objects over real gRPC, mutual TLS and pieces on disk.
#include <algorithm>
#include <map>
#include <random>
#include <set>

#include <gtest/gtest.h>

#include "lib/uplink/uplink.h"
#include "pkg/nyrda/errors.h"
#include "platform/monitor/monitor.h"
#include "testing/support/status_matchers.h"
#include "testing/support/suite_scoped.h"
#include "testing/testnet/network.h"
#include "uplink/metainfo/metainfo.h"

namespace nyrda::libuplink {
namespace {

Context Bg() { return Context::Background(); }

// Equal fill values give equal keys, which is how projectKey_ and access_ below come to match.
Key TestKey(uint8_t fill) {
  Key k;
  std::fill(k.Raw().begin(), k.Raw().end(), std::byte{fill});
  return k;
}

// The generator is seeded by the caller, so a failing test sees the same bytes on each run; the
// cast keeps the low 8 bits of each number.
io::Bytes RandomBytes(size_t n, uint32_t seed) {
  std::mt19937 rng(seed);
  io::Bytes b(n);
  for (auto& x : b) x = std::byte(rng());
  return b;
}

// Gives n bytes of data, then fails.
class FailingReader : public io::Reader {
 public:
  FailingReader(io::Bytes data, nyrda::Error err) : data_(std::move(data)), err_(std::move(err)) {}
  Result<size_t> Read(io::ByteSpan buf) override {
    // The error comes only on the read after the last data byte, so with empty data the first read
    // already fails. It is repeated on further reads, since pos_ no longer moves.
    if (pos_ == data_.size()) return std::unexpected(err_);
    size_t n = std::min(buf.size(), data_.size() - pos_);
    std::copy_n(data_.begin() + static_cast<std::ptrdiff_t>(pos_), n, buf.begin());
    pos_ += n;
    return n;
  }

 private:
  io::Bytes data_;
  size_t pos_ = 0;
  nyrda::Error err_;
};

// The reader is closed whether or not the reading worked. When both fail, the read error is the
// one returned, as it came first.
Result<io::Bytes> ReadAllAndClose(std::unique_ptr<io::ReadCloser> r) {
  auto data = io::ReadAll(*r);
  auto closed = r->Close();
  if (!data) return data;
  if (!closed) return std::unexpected(closed.error());
  return data;
}

// A bucket with the development redundancy and small segments, so that a few
// hundred KiB make several remote segments.
BucketConfig DevBucket(CipherSuite pathCipher) {
  BucketConfig cfg;
  cfg.PathCipher = pathCipher;
  // A null path cipher leaves only the paths plain; the contents still get AES-GCM, so the
  // parameter never turns off encryption of the data.
  cfg.EncryptionParameters = {pathCipher == EncNull ? EncAESGCM : pathCipher, 1024};
  // Ten shares in all match the ten storage nodes the fixture starts. The stripe is 1024 x 4 =
  // 4096 bytes, a whole number of the 1024-byte blocks, so creation accepts it.
  cfg.Volatile.RedundancyScheme = {ReedSolomon, 1024, 4, 6, 8, 10};
  cfg.Volatile.SegmentsSize = memory::Size(64 << 10);
  return cfg;
}

// Gives each test its own uplink and project on a test network shared by the suite. Since the
// network is shared, buckets outlive a test unless it deletes them, and names must not clash with
// those of other tests.
class Library : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    net_.Start([] { return testnet::Network::Start({.StorageNodes = 10}); });
  }
  static void TearDownTestSuite() { net_.Stop(); }

  void SetUp() override {
    // A network that did not start fails each test here, before net_ is dereferenced below.
    ASSERT_TRUE(net_.Ready());
    // The network's peers are not signed by the built-in whitelist's CA.
    Config cfg;
    cfg.Volatile.TLS.SkipPeerCAWhitelist = true;
    auto up = NewUplink(Bg(), &cfg);
    ASSERT_OK(up);
    uplink_ = std::make_unique<Uplink>(*up);
    ProjectOptions opts;
    // The options hold a pointer to the member. projectKey_ is declared before project_, so it is
    // destroyed after it.
    opts.Volatile.EncryptionKey = &projectKey_;
    auto p = uplink_->OpenProject(Bg(), net_->SatelliteAddress(), APIKey(net_->APIKey()), &opts);
    ASSERT_OK(p);
    project_ = std::make_unique<Project>(*p);
  }

  static inline testsupport::SuiteScoped<testnet::Network> net_;
  // An opened bucket reads its record again with the access key, so the
  // project protects bucket records with the same key (as the gateway does).
  Key projectKey_ = TestKey(9);
  EncryptionAccess access_{TestKey(9), ""};
  std::unique_ptr<Uplink> uplink_;
  std::unique_ptr<Project> project_;
};

// A null configuration must come out as the library defaults, first in the record returned by the
// creation and then in the one read back. No object is uploaded, so the 95 shares are never asked
// of the network's ten nodes.
TEST_F(Library, CreateBucketWithDefaults) {
  auto b = project_->CreateBucket(Bg(), "defaults", nullptr);
  ASSERT_OK(b);
  EXPECT_EQ(b->Name, "defaults");
  // The record names the cipher by a Cipher value, while the configuration below uses the
  // CipherSuite value EncAESGCM; the pair checks the conversion in both directions.
  EXPECT_EQ(b->PathCipher, AESGCM);
  EXPECT_EQ(b->EncryptionParameters, (EncryptionParameters{EncAESGCM, 1024}));
  EXPECT_EQ(b->RedundancyScheme, (RedundancyScheme{ReedSolomon, 1024, 29, 35, 80, 95}));
  EXPECT_EQ(b->SegmentsSize, 64 << 20);

  auto info = project_->GetBucketInfo(Bg(), "defaults");
  ASSERT_OK(info);
  const auto& [record, cfg] = *info;
  EXPECT_EQ(record.Name, "defaults");
  EXPECT_EQ(cfg.PathCipher, EncAESGCM);
  EXPECT_EQ(cfg.EncryptionParameters, (EncryptionParameters{EncAESGCM, 1024}));
  EXPECT_EQ(cfg.Volatile.RedundancyScheme, (RedundancyScheme{ReedSolomon, 1024, 29, 35, 80, 95}));
  EXPECT_EQ(cfg.Volatile.SegmentsSize.Int64(), 64 << 20);
  ASSERT_TRUE(project_->DeleteBucket(Bg(), "defaults"));
  auto gone = project_->GetBucketInfo(Bg(), "defaults");
  ASSERT_FALSE(gone);
  EXPECT_TRUE(gone.error().Has(ErrBucketNotFound)) << gone.error().Text();
}

TEST_F(Library, CreateBucketChecksTheBlockSize) {
  // Only these three settings are given; setDefaults fills the rest before the check. The negative
  // block size is refused for its sign alone, as 3072 would divide evenly by -1024.
  struct Case {
    int32_t shareSize;
    int16_t required;
    int32_t blockSize;
    bool ok;
  } cases[] = {
      {1024, 3, 2048, false},  // 3072 leaves 1024 over
      {1024, 3, 512, true},
      {1024, 29, 1024, true},
      // 3 x 2^30 overflows 32 bits; in 64 bits it is a multiple of 3.
      {1 << 30, 3, 3, true},
      {1024, 3, -1024, false},
  };
  int n = 0;
  for (const auto& tc : cases) {
    SCOPED_TRACE(n);
    BucketConfig cfg;
    cfg.Volatile.RedundancyScheme.ShareSize = tc.shareSize;
    cfg.Volatile.RedundancyScheme.RequiredShares = tc.required;
    cfg.EncryptionParameters.BlockSize = tc.blockSize;
    // The number is raised only here, so the trace above and the bucket name carry the same one,
    // and each case gets a bucket of its own.
    std::string name = "block-size-" + std::to_string(n++);
    auto b = project_->CreateBucket(Bg(), name, &cfg);
    EXPECT_EQ(cfg.EncryptionParameters.CipherSuite,
              EncUnspecified);  // the caller's record stays as it was
    if (tc.ok) {
      EXPECT_OK(b);
      EXPECT_TRUE(project_->DeleteBucket(Bg(), name));
    } else {
      ASSERT_FALSE(b);
      EXPECT_TRUE(b.error().Has(Error));
    }
  }
  BucketConfig bad;
  // The zero share counts do not matter to the check: the stripe is 1024 x 3 = 3072, which leaves
  // 1024 over when divided by 2048.
  bad.Volatile.RedundancyScheme = {ReedSolomon, 1024, 3, 0, 0, 0};
  bad.EncryptionParameters.BlockSize = 2048;
  auto b = project_->CreateBucket(Bg(), "bad", &bad);
  ASSERT_FALSE(b);
  EXPECT_EQ(b.error().Text(),
            "libuplink: EncryptionParameters.BlockSize must be a multiple of RS ShareSize * RS "
            "RequiredShares");
}

// Both records pass the check at creation, because -1024 x 1 divides by 1024 and 3 x 2^30 divides
// by 3. They are refused only on opening: one share size is negative, and the other gives a stripe
// of 3221225472 bytes, beyond the 2147483647 of a 32-bit int.
TEST_F(Library, OpenBucketRefusesRecordsItCannotServe) {
  struct Case {
    const char* name;
    RedundancyScheme rs;
    int32_t blockSize;
  } cases[] = {
      {"negative-share-size", {ReedSolomon, -1024, 1, 1, 1, 1}, 1024},
      {"stripe-beyond-int", {ReedSolomon, 1 << 30, 3, 3, 3, 3}, 3},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    BucketConfig cfg;
    cfg.Volatile.RedundancyScheme = tc.rs;
    cfg.EncryptionParameters.BlockSize = tc.blockSize;
    ASSERT_TRUE(project_->CreateBucket(Bg(), tc.name, &cfg));
    auto b = project_->OpenBucket(Bg(), tc.name, &access_);
    ASSERT_FALSE(b);
    // The message names the share size and not the product, also in the case where only the
    // product is too large.
    EXPECT_EQ(b.error().Text(),
              fmt::format("libuplink: invalid erasure share size {}", tc.rs.ShareSize));
    EXPECT_TRUE(project_->DeleteBucket(Bg(), tc.name));
  }
}

TEST_F(Library, BucketKeepsItsOwnKey) {
  BucketConfig cfg = DevBucket(EncAESGCM);
  ASSERT_TRUE(project_->CreateBucket(Bg(), "own-key", &cfg));
  auto access = std::make_unique<EncryptionAccess>(access_);
  auto b = project_->OpenBucket(Bg(), "own-key", access.get());
  ASSERT_OK(b);
  // The key is overwritten and its holder freed after the bucket was opened. The upload and
  // download below can then only work if the opened bucket kept what it needs.
  access->Key = Key{};
  access.reset();
  // At 64 KiB a segment this is cut in two, 65536 and 34464 bytes.
  const io::Bytes data = RandomBytes(100000, 11);
  io::BytesReader r(data);
  ASSERT_TRUE(b->UploadObject(Bg(), "x", r, nullptr));
  auto obj = b->OpenObject(Bg(), "x");
  ASSERT_OK(obj);
  auto dl = obj->DownloadRange(Bg(), 0, -1);
  ASSERT_OK(dl);
  auto got = ReadAllAndClose(std::move(*dl));
  ASSERT_OK(got);
  // Compared inside EXPECT_TRUE, so that a mismatch does not print 100000 bytes.
  EXPECT_TRUE(*got == data);
  EXPECT_TRUE(b->DeleteObject(Bg(), "x"));
  EXPECT_TRUE(project_->DeleteBucket(Bg(), "own-key"));
}

// Null options are replaced by default-constructed ones, whose direction is 0. No listing accepts
// that, so callers have to choose a direction; the same holds for buckets and for objects.
TEST_F(Library, ListingWithoutOptionsFails) {
  auto buckets = project_->ListBuckets(Bg(), nullptr);
  ASSERT_FALSE(buckets);
  EXPECT_EQ(buckets.error().Text(), "kvmetainfo: invalid direction 0");

  BucketConfig cfg = DevBucket(EncAESGCM);
  ASSERT_TRUE(project_->CreateBucket(Bg(), "nolist", &cfg));
  auto bucket = project_->OpenBucket(Bg(), "nolist", &access_);
  ASSERT_OK(bucket);
  auto objects = bucket->ListObjects(Bg(), nullptr);
  ASSERT_FALSE(objects);
  EXPECT_EQ(objects.error().Text(), "kvmetainfo: invalid direction 0");
  EXPECT_TRUE(project_->DeleteBucket(Bg(), "nolist"));
}

TEST_F(Library, OpenBucketErrors) {
  auto missing = project_->OpenBucket(Bg(), "missing", &access_);
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().Has(ErrBucketNotFound)) << missing.error().Text();

  ASSERT_TRUE(project_->CreateBucket(Bg(), "nokey", nullptr));
  EncryptionAccess zero;
  // An absent access and a default-constructed one must fail alike, with the same message. The
  // bucket exists, so the error cannot come from a missing record.
  for (const EncryptionAccess* a : {static_cast<const EncryptionAccess*>(nullptr),
                                    static_cast<const EncryptionAccess*>(&zero)}) {
    auto b = project_->OpenBucket(Bg(), "nokey", a);
    ASSERT_FALSE(b);
    EXPECT_EQ(b.error().Text(), "libuplink: No encryption key chosen");
  }
  EXPECT_TRUE(project_->DeleteBucket(Bg(), "nokey"));
}

TEST_F(Library, BucketRecordsAreProtectedWithTheProjectKey) {
  // Without options the project uses the all-zero key, under which records
  // written with another key do not read back.
  auto p = uplink_->OpenProject(Bg(), net_->SatelliteAddress(), APIKey(net_->APIKey()), nullptr);
  ASSERT_OK(p);
  ASSERT_TRUE(p->CreateBucket(Bg(), "zero-key", nullptr));
  ProjectOptions opts;
  Key zero;
  opts.Volatile.EncryptionKey = &zero;
  auto same = uplink_->OpenProject(Bg(), net_->SatelliteAddress(), APIKey(net_->APIKey()), &opts);
  ASSERT_TRUE(same);
  EXPECT_TRUE(same->GetBucketInfo(Bg(), "zero-key"));
  // This project uses the same satellite and API key, so only the different encryption key
  // accounts for the failure.
  EXPECT_FALSE(project_->GetBucketInfo(Bg(), "zero-key"));
  EXPECT_TRUE(p->DeleteBucket(Bg(), "zero-key"));
}

TEST_F(Library, WrongAPIKey) {
  auto p = uplink_->OpenProject(Bg(), net_->SatelliteAddress(), APIKey("not-a-key"), nullptr);
  ASSERT_OK(p);  // the key travels with each call
  // A valid direction is given so that the call gets as far as the satellite; default options
  // would fail on the direction and hide the answer looked for here.
  BucketListOptions opts{"", After, 0};
  auto list = p->ListBuckets(Bg(), &opts);
  ASSERT_FALSE(list);
  EXPECT_EQ(list.error().Code(), 16) << list.error().Text();  // UNAUTHENTICATED
  auto created = p->CreateBucket(Bg(), "never", nullptr);
  ASSERT_FALSE(created);
  EXPECT_EQ(created.error().Code(), 16) << created.error().Text();
}

TEST_F(Library, StoppedSatellite) {
  // No storage nodes are needed, since the test makes only calls to the satellite. A network of
  // its own is used because stopping the shared one would break the tests that follow.
  auto other = testnet::Network::Start({.StorageNodes = 0});
  ASSERT_OK(other);
  std::string addr = (*other)->SatelliteAddress();
  // Opened while the satellite still runs, so that the later failure belongs to the listing and
  // not to the opening.
  auto p = uplink_->OpenProject(Bg(), addr, APIKey((*other)->APIKey()), nullptr);
  ASSERT_OK(p);
  (*other)->Close();
  BucketListOptions opts{"", After, 0};
  auto list = p->ListBuckets(Bg(), &opts);
  ASSERT_FALSE(list);
  EXPECT_EQ(list.error().Code(), 14) << list.error().Text();  // UNAVAILABLE
  // Opening contacts the satellite too and fails by itself once it is stopped, unlike the opening
  // with a wrong API key above. The closed network object still exists and can be asked for its
  // key.
  auto again = uplink_->OpenProject(Bg(), addr, APIKey((*other)->APIKey()), nullptr);
  ASSERT_FALSE(again);
  EXPECT_TRUE(again.error().Has(metainfo::Error)) << again.error().Text();
}

TEST_F(Library, PublicOperationsOpenMonitoringTasks) {
  // Takes a snapshot of the call counts by name. Counts are kept for the whole process and other
  // tests raise them, so only the growth between two snapshots says something about this test.
  auto calls = [] {
    std::map<std::string, int64_t> m;
    for (const monitor::Func* f : monitor::Package("lib/uplink").Funcs())
      m[f->Name()] = f->Stats().calls;
    return m;
  };
  const auto before = calls();
  ASSERT_TRUE(
      uplink_->OpenProject(Bg(), net_->SatelliteAddress(), APIKey(net_->APIKey()), nullptr));
  BucketConfig cfg = DevBucket(EncAESGCM);
  ASSERT_TRUE(project_->CreateBucket(Bg(), "monitored", &cfg));
  BucketListOptions bopts{"", After, 0};
  ASSERT_TRUE(project_->ListBuckets(Bg(), &bopts));
  auto b = project_->OpenBucket(Bg(), "monitored", &access_);
  ASSERT_OK(b);
  io::BytesReader r(std::string_view("data"));
  ASSERT_TRUE(b->UploadObject(Bg(), "o", r, nullptr));
  auto obj = b->OpenObject(Bg(), "o");
  ASSERT_TRUE(obj);
  auto dl = obj->DownloadRange(Bg(), 0, -1);
  ASSERT_TRUE(dl);
  ASSERT_TRUE(ReadAllAndClose(std::move(*dl)));
  ListOptions lopts;
  lopts.Direction = After;
  ASSERT_TRUE(b->ListObjects(Bg(), &lopts));
  ASSERT_TRUE(b->DeleteObject(Bg(), "o"));
  ASSERT_TRUE(project_->DeleteBucket(Bg(), "monitored"));

  auto after = calls();
  // GetBucketInfo is not called directly in this test, so its count has to grow from within
  // another of these calls.
  for (const char* f :
       {"OpenProject", "CreateBucket", "ListBuckets", "GetBucketInfo", "OpenBucket", "UploadObject",
        "OpenObject", "ListObjects", "DeleteObject", "DeleteBucket"}) {
    // A function without calls so far may be absent from the first snapshot and then counts as 0.
    // Indexing after can insert a name, but only one from this list, which leaves the two checks
    // below unaffected.
    EXPECT_GT(after[f], before.contains(f) ? before.at(f) : 0) << f;
  }
  // These open no task under their names although both have run by now, NewUplink in SetUp and
  // DownloadRange above.
  EXPECT_FALSE(after.contains("DownloadRange"));
  EXPECT_FALSE(after.contains("NewUplink"));
}

// Sizes from empty through inline to several remote segments.
const std::vector<size_t>& ObjectSizes() {
  // With segments of 65536 bytes, 64 << 10 fills exactly one and one byte more starts a second;
  // 200000 makes three full segments and a rest of 3392 bytes.
  static const std::vector<size_t> sizes = {0,     1,        1000,           4096,
                                            20000, 64 << 10, (64 << 10) + 1, 200000};
  return sizes;
}

// Runs each object test once per path cipher, against a freshly created and opened bucket. The
// bucket is removed again in TearDown, so the tests can share one bucket name.
class Objects : public Library, public ::testing::WithParamInterface<CipherSuite> {
 protected:
  void SetUp() override {
    Library::SetUp();
    // A failed ASSERT in the base SetUp only returns from that function. Without this test the
    // code below would go on and dereference a project_ that was never set.
    if (HasFatalFailure()) return;
    name_ = "objects-" + std::to_string(int(GetParam()));
    BucketConfig cfg = DevBucket(GetParam());
    auto created = project_->CreateBucket(Bg(), name_, &cfg);
    ASSERT_OK(created);
    EXPECT_EQ(created->PathCipher, ToCipher(GetParam()));
    auto b = project_->OpenBucket(Bg(), name_, &access_);
    ASSERT_OK(b);
    // Set last, so a non-null bucket_ tells TearDown that the bucket was both created and opened.
    bucket_ = std::make_unique<Bucket>(*b);
  }
  void TearDown() override {
    if (bucket_) {
      // Whatever a test left behind goes, then the bucket.
      ListOptions opts;
      // A recursive listing gives the objects themselves instead of collapsed prefixes, and with
      // no prefix set their paths can be passed straight to DeleteObject.
      opts.Recursive = true;
      opts.Direction = After;
      auto list = bucket_->ListObjects(Bg(), &opts);
      if (list) {
        for (const auto& o : list->Items) EXPECT_TRUE(bucket_->DeleteObject(Bg(), o.Path));
      }
      EXPECT_TRUE(project_->DeleteBucket(Bg(), name_));
    }
  }

  // An ASSERT in here ends only this helper, so callers wrap it in ASSERT_NO_FATAL_FAILURE to stop
  // as well.
  void Upload(const std::string& path, const io::Bytes& data, UploadOptions* opts = nullptr) {
    io::BytesReader r(data);
    auto st = bucket_->UploadObject(Bg(), path, r, opts);
    ASSERT_OK(st) << path;
  }

  std::string name_;
  std::unique_ptr<Bucket> bucket_;
};

TEST_P(Objects, UploadOpenDownloadDelete) {
  uint32_t seed = 1;
  for (size_t size : ObjectSizes()) {
    SCOPED_TRACE(size);
    const std::string path = "dir/object-" + std::to_string(size);
    // The seed moves on with each size, so data left over from another object would not pass for
    // the expected bytes.
    const io::Bytes data = RandomBytes(size, seed++);
    UploadOptions opts;
    opts.ContentType = "application/x-test";
    opts.Metadata = {{"color", "blue"}};
    ASSERT_NO_FATAL_FAILURE(Upload(path, data, &opts));

    auto obj = bucket_->OpenObject(Bg(), path);
    ASSERT_OK(obj);
    EXPECT_EQ(obj->Meta.Bucket, name_);
    EXPECT_EQ(obj->Meta.Path, path);
    EXPECT_EQ(obj->Meta.Size, int64_t(size));
    EXPECT_EQ(obj->Meta.ContentType, "application/x-test");
    EXPECT_EQ(obj->Meta.Metadata, (nyrda::Metadata{{"color", "blue"}}));
    EXPECT_TRUE(obj->Meta.Checksum.empty());
    // The options name no segment size; the 65536 comes from the bucket's settings.
    EXPECT_EQ(obj->Meta.Volatile.SegmentsSize, 64 << 10);

    auto whole = obj->DownloadRange(Bg(), 0, -1);
    ASSERT_OK(whole);
    auto got = ReadAllAndClose(std::move(*whole));
    ASSERT_OK(got);
    EXPECT_TRUE(*got == data);

    // Deleting inside the loop also shows, for each size, that opening a deleted object reports it
    // as not found.
    ASSERT_TRUE(bucket_->DeleteObject(Bg(), path));
    auto gone = bucket_->OpenObject(Bg(), path);
    ASSERT_FALSE(gone);
    EXPECT_TRUE(gone.error().Has(ErrObjectNotFound)) << gone.error().Text();
  }
}

TEST_P(Objects, DownloadRanges) {
  const int64_t size = 200000;
  const io::Bytes data = RandomBytes(size, 42);
  ASSERT_NO_FATAL_FAILURE(Upload("ranges", data));
  auto obj = bucket_->OpenObject(Bg(), "ranges");
  ASSERT_OK(obj);
  // A length of -1 reads to the end, while -5 gives nothing. The range 65530+20 takes 6 bytes from
  // the first segment and 14 from the second. Reading beyond the end is cut short: from size - 10
  // only 10 of the 100 bytes come.
  struct Case {
    int64_t offset, length;
    int64_t wantFrom, wantLen;
  } cases[] = {
      {0, -1, 0, size},
      {1000, -1, 1000, size - 1000},
      {70000, -1, 70000, size - 70000},
      {5, 0, 5, 0},
      {0, 10, 0, 10},
      {65530, 20, 65530, 20},           // across a segment boundary
      {size - 10, 100, size - 10, 10},  // beyond the end
      {size, -1, size, 0},
      {100, -5, 100, 0},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(testing::Message() << tc.offset << "+" << tc.length);
    auto r = obj->DownloadRange(Bg(), tc.offset, tc.length);
    ASSERT_OK(r);
    auto got = ReadAllAndClose(std::move(*r));
    ASSERT_OK(got);
    io::Bytes want(data.begin() + tc.wantFrom, data.begin() + tc.wantFrom + tc.wantLen);
    EXPECT_TRUE(*got == want) << got->size();
  }
  // An offset equal to the size is a valid empty range, as in the table; one byte further is an
  // error from DownloadRange itself.
  auto past = obj->DownloadRange(Bg(), size + 1, -1);
  EXPECT_FALSE(past);
}

TEST_P(Objects, UploadWithoutOptionsUsesTheBucketSettings) {
  ASSERT_NO_FATAL_FAILURE(Upload("plain", RandomBytes(100000, 3)));
  auto obj = bucket_->OpenObject(Bg(), "plain");
  ASSERT_OK(obj);
  EXPECT_EQ(obj->Meta.ContentType, "");
  EXPECT_TRUE(obj->Meta.Metadata.empty());
  EXPECT_TRUE(obj->Meta.Expires.IsZero());
  // The upload passed no options, so these values can only come from the completion with the
  // bucket's settings, recorded with the object and read back on opening.
  EXPECT_EQ(obj->Meta.Volatile.RedundancyScheme,
            (RedundancyScheme{ReedSolomon, 1024, 4, 6, 8, 10}));
  EXPECT_EQ(obj->Meta.Volatile.EncryptionParameters, DevBucket(GetParam()).EncryptionParameters);
}

TEST_P(Objects, UploadOptionsAreCompletedFromTheBucket) {
  UploadOptions opts;
  // Only the required shares are given. The invalid algorithm has the value 0 and so counts as
  // unset.
  opts.Volatile.RedundancyScheme = {InvalidRedundancyAlgorithm, 0, 10, 0, 0, 0};
  ASSERT_NO_FATAL_FAILURE(Upload("completed", RandomBytes(10, 4), &opts));
  // The caller's own options carry the completed values after the call. Ten required shares next
  // to 6 for repair do no harm here, since the data is coded with the bucket's scheme and this one
  // is only recorded.
  EXPECT_EQ(opts.Volatile.RedundancyScheme, (RedundancyScheme{ReedSolomon, 1024, 10, 6, 8, 10}));
  EXPECT_EQ(opts.Volatile.EncryptionParameters, DevBucket(GetParam()).EncryptionParameters);
}

TEST_P(Objects, FailedUploadLeavesNoObject) {
  // An object is stored first at the same path. That it is gone afterwards, even when the source
  // fails before its first byte, shows that a failed upload does not bring the earlier object
  // back.
  ASSERT_NO_FATAL_FAILURE(Upload("failing", RandomBytes(1000, 5)));
  const nyrda::Error readErr("the source broke");
  // The failure comes at once, after 100 bytes, and after 150000 bytes, which is more than two
  // segments of 65536.
  for (size_t before : {size_t{0}, size_t{100}, size_t{150000}}) {
    SCOPED_TRACE(before);
    FailingReader r(RandomBytes(before, 6), readErr);
    auto st = bucket_->UploadObject(Bg(), "failing", r, nullptr);
    ASSERT_FALSE(st);
    // Searched for within the text, because the upload may join the read error with one from
    // aborting.
    EXPECT_NE(st.error().Text().find("the source broke"), std::string::npos) << st.error().Text();
    auto gone = bucket_->OpenObject(Bg(), "failing");
    ASSERT_FALSE(gone);
    EXPECT_TRUE(gone.error().Has(ErrObjectNotFound)) << gone.error().Text();
  }
}

// The path of a listed entry, with a collapsed prefix's slash.
std::string Listed(const nyrda::Object& o) {
  // A collapsed "b" and a collapsed "b/" both become "b/", so the expected sets need only one
  // spelling.
  return o.Path + (o.IsPrefix && !o.Path.ends_with("/") ? "/" : "");
}

TEST_P(Objects, ListPageByPage) {
  const std::vector<std::string> paths = {"a", "b/1", "b/2", "b/c/3", "b/c/4", "d", "e/5", "f"};
  for (const auto& p : paths) ASSERT_NO_FATAL_FAILURE(Upload(p, RandomBytes(10, 7)));

  // Without recursion all that lies below a further slash collapses into one entry: b/1, b/2,
  // b/c/3 and b/c/4 become "b/". Paths are given relative to the prefix, so under "b/" the object
  // b/c/3 is listed as "c/3", or collapsed as "c/".
  struct Case {
    std::string prefix;
    bool recursive;
    std::set<std::string> want;
  } cases[] = {
      {"", true, {"a", "b/1", "b/2", "b/c/3", "b/c/4", "d", "e/5", "f"}},
      {"", false, {"a", "b/", "d", "e/", "f"}},
      {"b/", true, {"1", "2", "c/3", "c/4"}},
      {"b/", false, {"1", "2", "c/"}},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(testing::Message() << "prefix \"" << tc.prefix << "\" recursive " << tc.recursive);
    auto list = [&](ListDirection dir, const std::string& cursor, int limit) {
      ListOptions opts;
      opts.Prefix = tc.prefix;
      opts.Recursive = tc.recursive;
      opts.Direction = dir;
      opts.Cursor = cursor;
      opts.Limit = limit;
      return bucket_->ListObjects(Bg(), &opts);
    };

    // Everything at once, in the satellite's order (that of the stored,
    // possibly encrypted, paths).
    auto all = list(After, "", 0);
    ASSERT_OK(all);
    EXPECT_FALSE(all->More);
    EXPECT_EQ(all->Bucket, name_);
    EXPECT_EQ(all->Prefix, tc.prefix);
    std::vector<std::string> full;
    for (const auto& o : all->Items) {
      full.push_back(Listed(o));
      EXPECT_EQ(o.Created, o.Modified);
      // Listed entries carry no redundancy scheme, unlike an opened object.
      EXPECT_TRUE(o.RedundancyScheme::IsZero());
    }
    EXPECT_EQ(std::set<std::string>(full.begin(), full.end()), tc.want);
    // The set comparison would hide an entry listed twice; the count brings it out.
    ASSERT_EQ(full.size(), tc.want.size());

    for (ListDirection dir : {After, Forward, Before, Backward}) {
      for (int limit : {1, 2, 3}) {
        SCOPED_TRACE(testing::Message() << "direction " << int(dir) << " limit " << limit);
        auto first = list(dir, "", limit);
        ASSERT_OK(first);
        EXPECT_LE(first->Items.size(), size_t(limit));
        if (dir == Before || dir == Backward) {
          // The end marker of an empty cursor lies above every unencrypted
          // path; encrypted, it lies somewhere among the entries.
          if (GetParam() == EncNull) {
            EXPECT_EQ(first->Items.size(), std::min<size_t>(limit, full.size()));
            EXPECT_EQ(first->More, full.size() > size_t(limit));
          }
          for (const auto& o : first->Items) EXPECT_TRUE(tc.want.contains(Listed(o))) << Listed(o);
          continue;
        }
        EXPECT_EQ(first->Items.size(), std::min<size_t>(limit, full.size()));
        // More is set only when entries are really left: "b/" without recursion has three, so a
        // limit of 2 sets it and a limit of 3 does not.
        EXPECT_EQ(first->More, full.size() > size_t(limit));
        // Forwards, page after page: every entry once, in order.
        std::vector<std::string> got;
        ListOptions opts;
        opts.Prefix = tc.prefix;
        opts.Direction = dir;
        opts.Limit = limit;
        // The largest case needs 8 pages at a limit of 1. The bound of 20 ends the loop should
        // More stay set, and the comparison below then fails.
        for (int page = 0; page < 20; page++) {
          opts.Recursive = tc.recursive;  // not carried over by NextPage
          auto l = bucket_->ListObjects(Bg(), &opts);
          ASSERT_OK(l);
          EXPECT_LE(l->Items.size(), size_t(limit));
          for (const auto& o : l->Items) got.push_back(Listed(o));
          if (!l->More) break;
          opts = opts.NextPage(*l);
        }
        // Compared with the full listing and not with a sorted list, since encrypted paths are
        // ordered by their stored form.
        EXPECT_EQ(got, full);
      }
    }

    // A cursor naming an object: Before and After leave it out, Backward and
    // Forward take it in. The markers of the last two are made from the
    // plain cursor and only keep their place among unencrypted paths.
    for (size_t i = 0; i < full.size(); i++) {
      // A collapsed prefix is not an object and so cannot serve as the cursor here.
      if (full[i].ends_with("/")) continue;
      SCOPED_TRACE(full[i]);
      struct Dir {
        ListDirection dir;
        // Half-open ranges of positions in the full listing. For i = 2, Before expects entries 0
        // and 1, Backward 0 to 2, Forward 2 to the end and After 3 to the end; Before and Backward
        // also list in ascending order.
        size_t from, to;
      } dirs[] = {{Before, 0, i},
                  {Backward, 0, i + 1},
                  {Forward, i, full.size()},
                  {After, i + 1, full.size()}};
      for (const auto& d : dirs) {
        // With encrypted paths these two directions are left out, so Before and After alone are
        // checked there.
        if ((d.dir == Backward || d.dir == Forward) && GetParam() != EncNull) continue;
        auto l = list(d.dir, full[i], 0);
        ASSERT_OK(l);
        std::vector<std::string> got;
        for (const auto& o : l->Items) got.push_back(Listed(o));
        EXPECT_EQ(got, std::vector<std::string>(full.begin() + d.from, full.begin() + d.to))
            << int(d.dir);
      }
    }
  }
}

INSTANTIATE_TEST_SUITE_P(PathCiphers, Objects, ::testing::Values(EncNull, EncAESGCM, EncSecretBox),
                         [](const auto& info) {
                           // The names end up in the test names and must differ from each other.
                           // The default branch stands for EncSecretBox, the one value left in the
                           // list above; a further cipher needs a case of its own.
                           switch (info.param) {
                             case EncNull:
                               return std::string("None");
                             case EncAESGCM:
                               return std::string("AESGCM");
                             default:
                               return std::string("SecretBox");
                           }
                         });

}  // namespace
}  // namespace nyrda::libuplink
