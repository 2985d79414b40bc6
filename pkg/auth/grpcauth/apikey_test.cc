#include "pkg/auth/grpcauth/apikey.h"

#include <map>
#include <mutex>

#include <grpcpp/create_channel.h>
#include <grpcpp/support/client_interceptor.h>
#include <gtest/gtest.h>

#include "pkg/pb/metainfo_client.h"
#include "testing/support/status_matchers.h"
#include "testing/support/suite_scoped.h"
#include "testing/testnet/network.h"

namespace nyrda::grpcauth {
namespace {

using grpc::experimental::ClientRpcInfo;
using grpc::experimental::InterceptionHookPoints;
using grpc::experimental::InterceptorBatchMethods;

using Metadata = std::multimap<std::string, std::string>;

// Records the metadata a call sends, as the interceptors before it left it.
struct Recorded {
  // Guards calls, which the interceptor fills and the tests read.
  std::mutex mu;
  std::vector<Metadata> calls;
};

class recorder final : public grpc::experimental::Interceptor {
 public:
  explicit recorder(std::shared_ptr<Recorded> r) : r_(std::move(r)) {}
  void Intercept(InterceptorBatchMethods* m) override {
    if (m->QueryInterceptionHookPoint(InterceptionHookPoints::PRE_SEND_INITIAL_METADATA)) {
      // The copy is made before the lock is taken, so the lock covers only the append. It also
      // outlives the call, whose own map does not.
      Metadata md(m->GetSendInitialMetadata()->begin(), m->GetSendInitialMetadata()->end());
      std::lock_guard<std::mutex> g(r_->mu);
      r_->calls.push_back(std::move(md));
    }
    // Needed for every batch, not only those with the metadata hook: gRPC holds the batch until
    // Proceed is called, so the call would hang without it.
    m->Proceed();
  }

 private:
  std::shared_ptr<Recorded> r_;
};

class recorderFactory final : public grpc::experimental::ClientInterceptorFactoryInterface {
 public:
  explicit recorderFactory(std::shared_ptr<Recorded> r) : r_(std::move(r)) {}
  grpc::experimental::Interceptor* CreateClientInterceptor(ClientRpcInfo*) override {
    return new recorder(r_);
  }

 private:
  std::shared_ptr<Recorded> r_;
};

class APIKeyInjector : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    net_.Start([] { return testnet::Network::Start({.StorageNodes = 1}); });
  }
  static void TearDownTestSuite() { net_.Stop(); }
  void SetUp() override { ASSERT_TRUE(net_.Ready()); }

  // A satellite connection with the injector followed by the recorder.
  std::unique_ptr<pb::MetainfoClient> Connect(transport::InterceptorMaker injector) {
    std::vector<transport::InterceptorFactory> factories;
    factories.push_back(injector());
    factories.push_back(std::make_unique<recorderFactory>(rec_));
    auto creds = net_->UplinkTLSOptions()->DialUnverifiedIDOption().Credentials;
    auto ch = grpc::experimental::CreateCustomChannelWithInterceptors(
        net_->SatelliteAddress(), creds, grpc::ChannelArguments(), std::move(factories));
    return pb::NewMetainfoClient(ch);
  }

  static Status List(pb::MetainfoClient& c, const pb::CallOptions& opts = {}) {
    ::metainfo::ListSegmentsRequest req;
    req.set_bucket("bucket");
    NY_RETURN_IF_ERROR(c.ListSegments(Context::Background(), req, opts));
    return Ok();
  }

  // Returns a copy of the latest call's metadata, taken under the lock, or an empty map when
  // nothing was recorded. In the latter case the count checks fail instead of reading past the
  // end.
  Metadata Last() {
    std::lock_guard<std::mutex> g(rec_->mu);
    return rec_->calls.empty() ? Metadata{} : rec_->calls.back();
  }

  std::shared_ptr<Recorded> rec_ = std::make_shared<Recorded>();
  static inline testsupport::SuiteScoped<testnet::Network> net_;
};

TEST_F(APIKeyInjector, EveryCallCarriesTheKeyOnce) {
  auto c = Connect(NewAPIKeyInjector(net_->APIKey()));
  for (int i = 0; i < 3; i++) {
    auto st = List(*c);
    ASSERT_OK(st);
    auto md = Last();
    ASSERT_EQ(md.count("apikey"), 1u);
    EXPECT_EQ(md.find("apikey")->second, net_->APIKey());
  }
  std::lock_guard<std::mutex> g(rec_->mu);
  EXPECT_EQ(rec_->calls.size(), 3u);
}

TEST_F(APIKeyInjector, AddsToTheCallsOwnMetadata) {
  auto c = Connect(NewAPIKeyInjector(net_->APIKey()));
  pb::CallOptions own = {[](grpc::ClientContext* ctx) { ctx->AddMetadata("x-own", "1"); }};
  auto st = List(*c, own);
  ASSERT_OK(st);
  auto md = Last();
  EXPECT_EQ(md.count("apikey"), 1u);
  EXPECT_EQ(md.count("x-own"), 1u);

  // The key is appended, not put in place of one the call already carries:
  // the satellite sees two and refuses.
  auto twice = List(*c, net_->APIKeyCallOptions());
  ASSERT_FALSE(twice);
  EXPECT_EQ(Last().count("apikey"), 2u);
  EXPECT_EQ(twice.error().Code(), static_cast<int>(grpc::StatusCode::UNAUTHENTICATED));
}

TEST_F(APIKeyInjector, ExtraOptionsFollowTheCallsOwn) {
  std::vector<std::string> order;
  std::mutex mu;
  pb::CallOptions extra = {[&](grpc::ClientContext* ctx) {
    std::lock_guard<std::mutex> g(mu);
    order.push_back("extra");
    ctx->AddMetadata("x-extra", "2");
  }};
  pb::CallOptions own = {[&](grpc::ClientContext*) {
    std::lock_guard<std::mutex> g(mu);
    order.push_back("own");
  }};
  auto c = Connect(NewAPIKeyInjector(net_->APIKey(), extra));
  auto st = List(*c, own);
  ASSERT_OK(st);
  EXPECT_EQ(Last().count("x-extra"), 1u);
  EXPECT_EQ(order, (std::vector<std::string>{"own", "extra"}));
}

TEST_F(APIKeyInjector, TheCallsErrorPassesUnchanged) {
  auto c = Connect(NewAPIKeyInjector("wrong key"));
  auto st = List(*c);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Code(), static_cast<int>(grpc::StatusCode::UNAUTHENTICATED));
  EXPECT_EQ(st.error().Class(), nullptr);
  EXPECT_TRUE(st.error().Text().starts_with("rpc error: code = Unauthenticated desc = "))
      << st.error().Text();
}

}  // namespace
}  // namespace nyrda::grpcauth
