/*
 * Runs the same revocation tests against a bolt file and a Redis database, chosen by the test
 * parameter. The fixture opens an empty store and makes a fresh identity for each test; RevExt
 * then builds signed records to put into it. Tests that need an accepted record make their own CA,
 * because the fixture's FullIdentity carries only the leaf's key and Put demands the CA's
 * signature. Some tests reach through the public DB member to plant, inspect or delete raw values.
 */
#include "pkg/identity/revocation.h"

#include <sys/stat.h>

#include <filesystem>
#include <random>
#include <thread>

#include <gtest/gtest.h>

#include "pkg/identity/identity.h"
#include "storage/boltdb/client.h"
#include "storage/redis/client.h"
#include "testing/support/redis_server.h"
#include "testing/support/status_matchers.h"
#include "testing/support/suite_scoped.h"
#include "testing/support/temp_dir.h"

namespace nyrda::identity {
namespace {

namespace fs = std::filesystem;
using extensions::Revocation;

// The Redis database this test binary uses, apart from other users of a shared server.
constexpr int kRedisDB = 4;

testsupport::SuiteScoped<testsupport::RedisServer> server;
[[maybe_unused]] ::testing::Environment* const env = testsupport::AddGlobalEnvironment(
    server, [] { return std::make_unique<testsupport::RedisServer>(); });

// Signer and revoked certificate are separate arguments, so a test can sign with the wrong key on
// purpose. The key hash always comes from the revoked certificate.
pkcrypto::Extension RevExt(const pkcrypto::PrivateKey& signer, const Certificate& revoked,
                           int64_t ts) {
  Revocation r;
  r.Timestamp = ts;
  r.KeyHash = *peertls::DoubleSHA256PublicKey(revoked.public_key);
  EXPECT_TRUE(r.Sign(signer));
  auto bytes = r.Marshal();
  EXPECT_TRUE(bytes);
  return pkcrypto::Extension{std::string(extensions::RevocationExtID), false, *bytes};
}

// SetUp leaves an empty store in db_ and a self-signed identity in id_. The fatal checks there
// stop a test body from running on a half-built fixture.
class RevocationTest : public ::testing::TestWithParam<std::string> {
 protected:
  void SetUp() override {
    std::string url;
    if (GetParam() == "bolt") {
      url = "bolt://" + (fs::path(dir_) / "revocations.db").string();
    } else {
      ASSERT_FALSE(server->Addr().empty());
      url = fmt::format("redis://{}?db={}", server->Addr(), kRedisDB);
      // The Redis database outlives a single test, so it is emptied first. The bolt file needs no
      // such step, as it sits in a new temporary directory each time.
      auto flush = redis::Client::NewClientFrom(url);
      ASSERT_TRUE(flush);
      ASSERT_TRUE((*flush)->FlushDB());
    }
    auto db = NewRevocationDB(url);
    ASSERT_OK(db);
    db_ = *db;
    auto id = NewFullIdentity(Context::Background(), {});
    ASSERT_TRUE(id);
    id_ = *id;
  }
  void TearDown() override {
    // TearDown also runs after SetUp has failed, when db_ may still be null.
    if (db_) {
      EXPECT_TRUE(db_->Close());
    }
  }
  // Declared first, so that it is removed after everything that uses it.
  testsupport::TempDir tmp_{"revocation_test_"};
  // Initialised from tmp_, so it has to stay declared after it.
  std::string dir_ = tmp_.String();
  std::shared_ptr<RevocationDB> db_;
  FullIdentity id_;
};

TEST_P(RevocationTest, PutGetList) {
  auto chain = id_.Chain();
  auto none = db_->Get(chain);
  ASSERT_OK(none);
  // Success with an empty optional: an unknown CA is not an error.
  EXPECT_FALSE(none->has_value());
  auto empty = db_->List();
  ASSERT_OK(empty);
  EXPECT_TRUE(empty->empty());

  auto ext1 = RevExt(id_.Key, id_.Leaf, 1000);
  // Signed by the leaf key, not the CA key: refused, nothing written.
  auto wrong = db_->Put(chain, ext1);
  ASSERT_FALSE(wrong);
  EXPECT_TRUE(wrong.error().Has(pkcrypto::ErrVerifySignature)) << wrong.error().Text();
  EXPECT_FALSE(db_->Get(chain)->has_value());
}

TEST_P(RevocationTest, TimestampOrder) {
  // A CA whose key we hold, so that it can sign revocations.
  auto ca = NewCA(Context::Background(), {});
  ASSERT_TRUE(ca);
  auto id = ca->NewIdentity();
  ASSERT_TRUE(id);
  auto chain = id->Chain();

  // The record names the leaf's key as revoked, but it is signed by the CA and filed under the
  // CA's node ID.
  ASSERT_TRUE(db_->Put(chain, RevExt(ca->Key, id->Leaf, 1000)));
  auto got = db_->Get(chain);
  ASSERT_TRUE(got && got->has_value());
  EXPECT_EQ((*got)->Timestamp, 1000);

  // The stored time must be strictly older than the new one, so 1000 after 1000 is refused, just
  // like 10.
  auto same = db_->Put(chain, RevExt(ca->Key, id->Leaf, 1000));
  ASSERT_FALSE(same);
  EXPECT_TRUE(same.error().Is(extensions::ErrRevocationTimestamp()));
  auto older = db_->Put(chain, RevExt(ca->Key, id->Leaf, 10));
  EXPECT_FALSE(older);

  auto later = RevExt(ca->Key, id->Leaf, 2000);
  ASSERT_TRUE(db_->Put(chain, later));
  got = db_->Get(chain);
  ASSERT_TRUE(got && got->has_value());
  EXPECT_EQ((*got)->Timestamp, 2000);
  Revocation want;
  ASSERT_TRUE(want.Unmarshal(later.value));
  EXPECT_EQ(**got, want);

  // Stored under the CA's raw node ID, value exactly as received.
  auto raw = db_->DB->Get(storage::Key::FromBytes(ca->ID.raw));
  ASSERT_TRUE(raw);
  EXPECT_EQ(raw->MarshalBinary(), later.value);

  auto list = db_->List();
  ASSERT_TRUE(list);
  // Two puts were accepted, yet there is one record: the second replaced the first under the same
  // key.
  ASSERT_EQ(list->size(), 1u);
  EXPECT_EQ((*list)[0].Timestamp, 2000);
}

TEST_P(RevocationTest, ShortChains) {
  auto g = db_->Get({id_.Leaf});
  ASSERT_FALSE(g);
  EXPECT_EQ(g.error().Text(), "revocation processing error: invalid certificate chain");
  // This record is also signed by the wrong key. The error names the chain, which shows that the
  // length is checked before the signature.
  auto p = db_->Put({id_.Leaf}, RevExt(id_.Key, id_.Leaf, 5));
  ASSERT_FALSE(p);
  EXPECT_EQ(p.error().Text(), "revocation processing error: invalid certificate chain");
}

TEST_P(RevocationTest, BrokenStoredValue) {
  auto chain = id_.Chain();
  // Written straight to the store, since Put would refuse bytes that do not decode.
  ASSERT_TRUE(db_->DB->Put(storage::Key::FromBytes(id_.ID.raw), storage::Value("garbage")));
  auto g = db_->Get(chain);
  ASSERT_FALSE(g);
  EXPECT_TRUE(g.error().Has(extensions::ErrRevocationDB));
  auto l = db_->List();
  // A single bad record makes List fail instead of being skipped.
  ASSERT_FALSE(l);
  EXPECT_TRUE(l.error().Has(extensions::ErrRevocationDB));
}

TEST_P(RevocationTest, ConcurrentPutsKeepTheNewest) {
  auto ca = NewCA(Context::Background(), {});
  ASSERT_TRUE(ca);
  auto id = ca->NewIdentity();
  ASSERT_TRUE(id);
  auto chain = id->Chain();
  std::vector<pkcrypto::Extension> exts;
  // Sixteen records with times 100 to 1600, where exts[i] has time (i + 1) * 100.
  for (int i = 1; i <= 16; ++i) exts.push_back(RevExt(ca->Key, id->Leaf, i * 100));
  {
    // The inner block ends by joining the jthreads, so every put is finished before the result is
    // read.
    std::vector<std::jthread> ts;
    for (int t = 0; t < 4; ++t) {
      ts.emplace_back([&, t] {
        // Thread 0 puts indexes 15, 11, 7, 3 and thread 1 puts 14, 10, 6, 2, so the four threads
        // cover all sixteen. Each starts with its newest, so later puts should lose. Refusals are
        // expected, which is why the results are dropped.
        for (int i = 15 - t; i >= 0; i -= 4) (void)db_->Put(chain, exts[i]);
      });
    }
  }
  auto got = db_->Get(chain);
  ASSERT_TRUE(got && got->has_value());
  EXPECT_EQ((*got)->Timestamp, 1600);
}

// Revocation extensions from a peer's chain, damaged or random: refused with
// an error and never a crash, unless the record decodes to the signed one.
TEST_P(RevocationTest, DamagedExtensionsAreRefused) {
  auto ca = NewCA(Context::Background(), {});
  ASSERT_TRUE(ca);
  auto id = ca->NewIdentity();
  ASSERT_TRUE(id);
  auto chain = id->Chain();
  auto good = RevExt(ca->Key, id->Leaf, 1000);
  Revocation want;
  ASSERT_TRUE(want.Unmarshal(good.value));
  int accepted = 0;
  // The fixed seed gives the same damage on every run, so a failing i can be repeated.
  std::mt19937 rng(5);
  for (int i = 0; i < 1500; ++i) {
    auto ext = good;
    switch (i % 3) {
      case 0:
        // Makes one to three changes; the limit is drawn anew on each pass. The XOR value is 1 to
        // 255, never 0, so each step really changes its byte.
        for (int k = 0; k < 1 + static_cast<int>(rng() % 3); ++k) {
          ext.value[rng() % ext.value.size()] ^= std::byte(1 + rng() % 255);
        }
        break;
      case 1:
        // The new length is below the old one, so at least one byte is always cut off.
        ext.value.resize(rng() % ext.value.size());
        break;
      default:
        // Pure noise of 0 to 95 bytes; the empty value is included.
        ext.value.resize(rng() % 96);
        for (auto& b : ext.value) b = std::byte(rng());
        break;
    }
    if (!db_->Put(chain, ext)) continue;
    // Accepted only when the change left the record as signed (the encoding
    // names its record type, and a changed name decodes the same).
    ++accepted;
    auto got = db_->Get(chain);
    ASSERT_TRUE(got && got->has_value());
    EXPECT_EQ(**got, want) << i;
    // Without this, the next acceptable variant would be refused for having the same timestamp,
    // and the later checks would not see it.
    ASSERT_TRUE(db_->DB->Delete(storage::Key::FromBytes(ca->ID.raw)));
  }
  // Keeps the test meaningful: if damaged records were accepted often, the equality check alone
  // would not show it.
  EXPECT_LT(accepted, 50);
  auto got = db_->Get(chain);
  ASSERT_TRUE(got);
  // Accepted records were deleted, so anything found now would have been written by a refused put.
  EXPECT_FALSE(got->has_value());
}

INSTANTIATE_TEST_SUITE_P(Stores, RevocationTest, ::testing::Values("bolt", "redis"));

TEST(NewRevocationDB, URLs) {
  struct C {
    std::string url, want;
  } cases[] = {
      {"", "revocation database error: Could not parse DB URL "},
      {"nothing", "revocation database error: Could not parse DB URL nothing"},
      {"postgres://u@h/db", "revocation database error: database scheme not supported: postgres"},
      {"mysql://x", "revocation database error: database scheme not supported: mysql"},
      {"redis://127.0.0.1:1",
       "revocation database error: strconv.Atoi: parsing \"\": invalid syntax"},
  };
  // Covers three kinds of failure: text that does not split into scheme and rest, schemes without
  // a backend, and a redis URL whose missing database number fails to parse. All carry the same
  // error class.
  for (const auto& c : cases) {
    auto r = NewRevocationDB(c.url);
    ASSERT_FALSE(r) << c.url;
    EXPECT_EQ(r.error().Text(), c.want);
    EXPECT_TRUE(r.error().Has(extensions::ErrRevocationDB));
  }
}

TEST(NewRevocationDB, BoltCreatesTheFile) {
  testsupport::TempDir tmp("revocation_file_");
  fs::path path = tmp.Path() / "rev.db";
  {
    auto db = NewRevocationDB("bolt://" + path.string());
    ASSERT_OK(db);
    // Opening is enough to create the file; nothing has been put yet.
    EXPECT_TRUE(fs::exists(path));
    // DB is typed as the general store, so the cast is needed to prove which backend the scheme
    // chose and to read its bucket name.
    auto* bolt = dynamic_cast<boltdb::Client*>((*db)->DB.get());
    ASSERT_NE(bolt, nullptr);
    EXPECT_EQ(bolt->Bucket(), "revocations");
    EXPECT_TRUE((*db)->Close());
  }
}

}  // namespace
}  // namespace nyrda::identity
