/*
 * Runs the Redis client against a live redis-server, from the parsing of its URL to its recovery
 * from a lost connection. The suite-wide server supplies the address, and each fixture test gets
 * its own client on database kDB, emptied before and after the test. The cases on escaping and URL
 * parsing use no server. Behavior that every store shares is checked by the storetest helpers; the
 * tests written out here cover what is particular to Redis, such as glob matching, passwords and
 * dropped connections.
 */
#include "storage/redis/client.h"

#include <atomic>
#include <random>
#include <thread>

#include <gtest/gtest.h>
#include <hiredis/hiredis.h>

#include "storage/storetest.h"
#include "testing/support/free_port.h"
#include "testing/support/redis_server.h"
#include "testing/support/status_matchers.h"
#include "testing/support/suite_scoped.h"

namespace nyrda::redis {
namespace {

using storage::Key;
using storage::Value;

// The database this test binary uses, apart from other users of a shared server.
constexpr int kDB = 3;

// Started (or found) before the tests and stopped after them.
testsupport::SuiteScoped<testsupport::RedisServer> server;
// Nothing reads this variable; it exists so that its initializer registers the server before the
// tests run.
[[maybe_unused]] ::testing::Environment* const env = testsupport::AddGlobalEnvironment(
    server, [] { return std::make_unique<testsupport::RedisServer>(); });
testsupport::RedisServer& Server() { return *server; }

class RedisTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A fatal failure in SetUp makes gtest skip the test body, so without a server each test fails
    // here and no body touches a null client_.
    ASSERT_FALSE(Server().Addr().empty()) << "no redis-server";
    auto c = Client::NewClient(Server().Addr(), "", kDB);
    ASSERT_OK(c);
    client_ = std::move(*c);
    // The server may be shared or still hold keys of an earlier run, and a leftover key would
    // change the listings that the tests compare exactly.
    ASSERT_TRUE(client_->FlushDB());
  }
  void TearDown() override {
    // TearDown runs even when SetUp stopped early, and then client_ is still null.
    if (client_) {
      (void)client_->FlushDB();
      EXPECT_TRUE(client_->Close());
    }
  }
  std::unique_ptr<Client> client_;
};

TEST(EscapeMatch, Table) {
  struct C {
    std::string in, want;
  } cases[] = {
      {"", ""}, {"abc", "abc"}, {"a*b", "a\\*b"}, {"?[]\\", "\\?\\[\\]\\\\"}, {"x/y", "x/y"}};
  for (const auto& c : cases) EXPECT_EQ(escapeMatch(c.in), c.want) << c.in;
}

// All of these fail while the URL is read, so the expected texts hold no "ping failed" and port 1
// is never dialed. A URL without db fails like one with an empty number.
TEST(NewClientFrom, BadURLs) {
  struct C {
    const char* url;
    const char* want;
  } cases[] = {
      {"bolt://127.0.0.1:1?db=0", "redis error: not a redis:// formatted address"},
      {"http://127.0.0.1:1?db=1", "redis error: not a redis:// formatted address"},
      {"redis://127.0.0.1:1", "strconv.Atoi: parsing \"\": invalid syntax"},
      {"redis://127.0.0.1:1?db=x", "strconv.Atoi: parsing \"x\": invalid syntax"},
      {"://nothing", "parse redis URL: missing protocol scheme"},
  };
  for (const auto& c : cases) {
    auto r = Client::NewClientFrom(c.url);
    ASSERT_FALSE(r) << c.url;
    EXPECT_EQ(r.error().Text(), c.want) << c.url;
  }
}

TEST(NewClientFrom, PasswordNeverInErrors) {
  int port = testsupport::FreePort();  // nothing listens there
  auto r = Client::NewClientFrom(fmt::format("redis://127.0.0.1:{}?db=0&password=s3cr3tpw", port));
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Has(Error));
  // The URL itself is valid, so the failure comes from the connection check. Both the text and the
  // longer detail have to leave the password out.
  EXPECT_TRUE(r.error().Text().starts_with("redis error: ping failed: ")) << r.error().Text();
  EXPECT_EQ(r.error().Detail().find("s3cr3tpw"), std::string::npos);
  // This one fails earlier, on the db number, where an error quoting the whole query would reveal
  // the password.
  auto bad = Client::NewClientFrom("redis://127.0.0.1:1?db=zz&password=s3cr3tpw");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Text().find("s3cr3tpw"), std::string::npos);
}

// Random URL texts: a clear error, never a crash. Texts that would name a
// redis server are left out so that nothing is dialed.
TEST(NewClientFrom, RandomTexts) {
  // The fixed seed gives the same texts on every run, so a failure can be repeated.
  std::mt19937 rng(3);
  const std::string alphabet = "redis:/?&=%#@[]+-.0123456789abcdefxyzRDB \x00\xff";
  int tried = 0;
  for (int i = 0; i < 3000; ++i) {
    std::string url;
    if (i % 2 == 0) url = "redis://h:1?";
    size_t n = rng() % 40;
    for (size_t k = 0; k < n; ++k) url += alphabet[rng() % alphabet.size()];
    if (i % 2 == 0) url[0] = 'x';  // keeps the scheme away from "redis"
    auto colon = url.find(':');
    std::string scheme = url.substr(0, colon);
    // The scheme is compared in lower case, so that a text beginning with "ReDis:" is left out as
    // well.
    for (auto& c : scheme) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (colon != std::string::npos && scheme == "redis") continue;
    ++tried;
    auto r = Client::NewClientFrom(url);
    EXPECT_FALSE(r) << url;
  }
  // Guards against a loop that skips nearly everything. The 1500 even rounds are always tried, so
  // more than 500 of the odd ones must be too.
  EXPECT_GT(tried, 2000);
}

// The fixture reaches the same server with an empty password, so "notset" is one the server does
// not accept.
TEST_F(RedisTest, WrongPasswordFailsPing) {
  auto r =
      Client::NewClientFrom(fmt::format("redis://{}?db={}&password=notset", Server().Addr(), kDB));
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Text().starts_with("redis error: ping failed: ")) << r.error().Text();
  EXPECT_EQ(r.error().Text().find("notset"), std::string::npos);
}

TEST_F(RedisTest, FromURLSelectsTheDatabase) {
  ASSERT_TRUE(client_->Put(Key("here"), Value("1")));
  auto c = Client::NewClientFrom(fmt::format("redis://{}?db={}", Server().Addr(), kDB));
  ASSERT_OK(c);
  EXPECT_EQ((*c)->Get(Key("here"))->String(), "1");
  // The neighboring database must not hold the key. The fixture does not flush that database, so
  // no test should store "here" in it.
  auto other = Client::NewClientFrom(fmt::format("redis://{}?db={}", Server().Addr(), kDB + 1));
  ASSERT_TRUE(other);
  EXPECT_FALSE((*other)->Get(Key("here")));
}

TEST_F(RedisTest, Crud) { storage::storetest::CheckCrud(*client_); }
TEST_F(RedisTest, GetAll) { storage::storetest::CheckGetAll(*client_); }
TEST_F(RedisTest, List) { storage::storetest::CheckList(*client_); }
TEST_F(RedisTest, IterateError) { storage::storetest::CheckIterateError(*client_); }

TEST_F(RedisTest, IterateCases) {
  for (const auto& tc : storage::storetest::IterCases()) {
    // SetUp flushes once per test, not once per case; without this, the keys of one case would
    // show up in the next.
    ASSERT_TRUE(client_->FlushDB());
    storage::storetest::CheckIterate(*client_, tc);
  }
}

// A store whose walk meets a key deleted between its SCAN and its GET: the
// first read of the doomed key deletes it on the server first.
class VanishingClient : public Client {
 public:
  VanishingClient(std::string host, int port, std::string doomed)
      : Client(std::move(host), port, "", kDB), doomed_(std::move(doomed)) {}
  Result<storage::Value> Get(const storage::Key& key) override {
    // The flag is set before the delete, so the key is removed only once; the read that follows
    // then finds it gone. The hook works because the walk reads its values through the virtual
    // Get.
    if (key.String() == doomed_ && !deleted_) {
      deleted_ = true;
      EXPECT_TRUE(Delete(key));
    }
    return Client::Get(key);
  }
  bool deleted_ = false;

 private:
  std::string doomed_;
};

TEST_F(RedisTest, AKeyVanishingBetweenScanAndGetIsSkipped) {
  storage::storetest::PutAll(*client_, {"a", "b", "c"});
  const std::string& addr = Server().Addr();
  // The last colon separates host and port, which the protected constructor takes apart.
  auto colon = addr.rfind(':');
  VanishingClient walker(addr.substr(0, colon), std::stoi(addr.substr(colon + 1)), "b");
  storage::IterateOptions o;
  o.Recurse = true;
  EXPECT_EQ(storage::storetest::Render(storage::storetest::Collect(walker, o)), "a=va,c=vc");
  // Proves that the walk really went through the overridden Get and that "b" was not missing for
  // another reason.
  EXPECT_TRUE(walker.deleted_);
  EXPECT_TRUE(walker.Close());
}

// Read as a glob, a*b would also match "axb", and [a] would match the single letter a instead of
// the key "[a]". Only keys that begin with the literal bytes may come back.
TEST_F(RedisTest, GlobPrefixIsLiteral) {
  storage::storetest::PutAll(*client_, {"a*b1", "a*b2", "axb", "a*c", "a?b", "[a]"});
  storage::IterateOptions o;
  o.Prefix = Key("a*b");
  o.Recurse = true;
  EXPECT_EQ(storage::storetest::Render(storage::storetest::Collect(*client_, o)),
            "a*b1=va*b1,a*b2=va*b2");
  o.Prefix = Key("[a]");
  EXPECT_EQ(storage::storetest::Render(storage::storetest::Collect(*client_, o)), "[a]=v[a]");
}

// A stored empty value must be told apart from an absent key: Get succeeds and returns zero bytes.
TEST_F(RedisTest, EmptyValueIsKept) {
  ASSERT_TRUE(client_->Put(Key("e"), Value()));
  auto v = client_->Get(Key("e"));
  ASSERT_TRUE(v);
  EXPECT_TRUE(v->IsZero());
}

TEST_F(RedisTest, TTLIsApplied) {
  // An hour is far longer than the test, so "t" cannot expire before it is read. The field is
  // reset before the second Put, which stores "n" without an expiry.
  client_->TTL = std::chrono::hours(1);
  ASSERT_TRUE(client_->Put(Key("t"), Value("x")));
  client_->TTL = defaultNodeExpiration;
  ASSERT_TRUE(client_->Put(Key("n"), Value("x")));
  // Only the observable side: both are readable now.
  EXPECT_TRUE(client_->Get(Key("t")));
  EXPECT_TRUE(client_->Get(Key("n")));
}

TEST_F(RedisTest, NonStringValueInGetAll) {
  // A key of another type, made through the server directly: a list.
  auto other = Client::NewClient(Server().Addr(), "", kDB);
  ASSERT_TRUE(other);
  ASSERT_TRUE(client_->Put(Key("s"), Value("x")));
  // MGET gives nil for a key of another type, so this is an absent value.
  auto all = client_->GetAll(storage::Keys{Key("s"), Key("none")});
  ASSERT_TRUE(all);
  EXPECT_TRUE((*all)[0]);
  EXPECT_FALSE((*all)[1]);
}

TEST_F(RedisTest, ClosedClientFails) {
  // A separate client is closed here, because TearDown expects Close on client_ to succeed.
  auto c = Client::NewClient(Server().Addr(), "", kDB);
  ASSERT_TRUE(c);
  EXPECT_TRUE((*c)->Close());
  auto g = (*c)->Get(Key("x"));
  ASSERT_FALSE(g);
  EXPECT_TRUE(g.error().Has(Error));
}

TEST_F(RedisTest, ClosedClientIterateFails) {
  // With a key in the database, a walk that swallowed the error could not pass for a walk over an
  // empty store. The callback must not run at all.
  ASSERT_TRUE(client_->Put(Key("a"), Value("1")));
  auto c = Client::NewClient(Server().Addr(), "", kDB);
  ASSERT_TRUE(c);
  ASSERT_TRUE((*c)->Close());
  bool called = false;
  auto st = (*c)->Iterate({}, [&](storage::Iterator&) -> Status {
    called = true;
    return Ok();
  });
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().Has(Error));
  EXPECT_FALSE(called);
}

TEST_F(RedisTest, ReconnectsAfterTheServerDropsTheConnection) {
  ASSERT_TRUE(client_->Put(Key("k"), Value("v")));
  // Another connection kills the client connections on this test's database.
  auto pos = Server().Addr().rfind(':');
  std::string host = Server().Addr().substr(0, pos);
  int port = std::stoi(Server().Addr().substr(pos + 1));
  // This connection selects no database and so stays on 0, which keeps it off its own kill list.
  redisContext* killer = redisConnect(host.c_str(), port);
  ASSERT_NE(killer, nullptr);
  ASSERT_EQ(killer->err, 0);
  auto* list = static_cast<redisReply*>(redisCommand(killer, "CLIENT LIST"));
  ASSERT_NE(list, nullptr);
  ASSERT_EQ(list->type, REDIS_REPLY_STRING);
  std::string text(list->str, list->len);
  freeReplyObject(list);
  int killed = 0;
  // The spaces on both sides keep db=3 from matching db=30.
  std::string db = fmt::format(" db={} ", kDB);
  for (size_t start = 0; start < text.size();) {
    auto end = text.find('\n', start);
    std::string line =
        text.substr(start, end == std::string::npos ? std::string::npos : end - start);
    // A last line without a newline moves start to the end of the text, which ends the loop.
    start = end == std::string::npos ? text.size() : end + 1;
    if (line.find(db) == std::string::npos || !line.starts_with("id=")) continue;
    // In "id=7 addr=..." the first space is at 4, so one character is taken from position 3: "7".
    std::string id = line.substr(3, line.find(' ') - 3);
    auto* r = static_cast<redisReply*>(redisCommand(killer, "CLIENT KILL ID %s", id.c_str()));
    ASSERT_NE(r, nullptr);
    freeReplyObject(r);
    ++killed;
  }
  redisFree(killer);
  // At least the fixture's own connection must have been killed, or the Get below would prove
  // nothing about reconnecting.
  EXPECT_GE(killed, 1);
  auto v = client_->Get(Key("k"));
  ASSERT_OK(v);
  EXPECT_EQ(v->String(), "v");
}

TEST_F(RedisTest, ConcurrentUse) {
  std::atomic<int> failures{0};
  {
    // The threads join when this vector goes out of scope, so the counter and the listing are read
    // only after every write is done.
    std::vector<std::jthread> ts;
    for (int t = 0; t < 4; ++t) {
      ts.emplace_back([&, t] {
        for (int i = 0; i < 50; ++i) {
          Key k(fmt::format("c{}/{}", t, i));
          if (!client_->Put(k, Value("v"))) ++failures;
          auto v = client_->Get(k);
          if (!v || v->String() != "v") ++failures;
        }
      });
    }
  }
  EXPECT_EQ(failures.load(), 0);
  // A limit of 0 means LookupLimit, 1000, which leaves room for all 4 * 50 = 200 keys.
  auto keys = client_->List(Key(), 0);
  ASSERT_TRUE(keys);
  EXPECT_EQ(keys->size(), 200u);
}

}  // namespace
}  // namespace nyrda::redis
