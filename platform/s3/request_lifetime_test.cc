// What bounds a request of the REST API: the limit on requests in flight and
// threads that cannot be started (both answer 503 SlowDown, and the server
// goes on serving), and the request's Context, which a layer sees end when
// the client's connection closes or the server stops.
#include <arpa/inet.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <future>
#include <mutex>
#include <string>

#include <gtest/gtest.h>

#include "platform/s3/api_server.h"
#include "platform/s3/auth/sigv4.h"
#include "testing/s3mem/memory_layer.h"
#include "testing/support/loopback.h"
#include "testing/support/status_matchers.h"

namespace nyrda::s3 {
namespace {

const Credentials kCreds{"lifetime-access-key", "lifetime-secret-key-0123456789"};

// The in-memory layer, with a key whose GetObjectInfo waits for the test (or
// for the request's Context to end) and a CopyObject that waits likewise.
class WaitingLayer : public s3mem::MemoryLayer {
 public:
  std::promise<void> entered;        // a waiting call has started
  std::promise<bool> context_ended;  // what it saw: true when its Context ended

  // Ends the wait without the Context.
  void Release() {
    std::lock_guard<std::mutex> g(mu_);
    released_ = true;
    cv_.notify_all();
  }

  Result<ObjectInfo> GetObjectInfo(const Context& ctx, const std::string& b,
                                   const std::string& o) override {
    if (o == "wait") return Wait(ctx, b, o);
    return MemoryLayer::GetObjectInfo(ctx, b, o);
  }
  Result<ObjectInfo> CopyObject(const Context& ctx, const std::string& sb, const std::string& so,
                                const std::string& db, const std::string& dobj,
                                const ObjectInfo& info) override {
    if (dobj == "wait") {
      auto r = Wait(ctx, db, dobj);
      if (!r) return r;
    }
    return MemoryLayer::CopyObject(ctx, sb, so, db, dobj, info);
  }

 private:
  Result<ObjectInfo> Wait(const Context& ctx, const std::string& b, const std::string& o) {
    entered.set_value();
    // Registered before the lock is taken: a Context that has ended already
    // runs the callback at once, on this thread.
    auto reg = ctx.OnDone([this] {
      std::lock_guard<std::mutex> g(mu_);
      cv_.notify_all();
    });
    std::unique_lock<std::mutex> l(mu_);
    cv_.wait(l, [&] { return released_ || ctx.Done(); });
    bool ended = ctx.Done();
    l.unlock();
    context_ended.set_value(ended);
    if (ended) return std::unexpected(ctx.Err().error());
    return ObjectInfo{b, o};
  }

  std::mutex mu_;
  std::condition_variable cv_;
  bool released_ = false;
};

class Lifetime : public ::testing::Test {
 protected:
  void Start(APIConfig cfg) {
    layer_ = std::make_shared<WaitingLayer>();
    cfg.credentials = kCreds;
    auto s = APIServer::New(cfg, layer_);
    ASSERT_OK(s);
    server_ = std::move(*s);
    server_->Start();
  }
  void TearDown() override {
    if (server_) server_->Stop();
  }

  // A signed request as it goes on the wire.
  std::string Wire(const std::string& method, const std::string& path,
                   std::vector<std::pair<std::string, std::string>> headers = {},
                   const std::string& body = "") {
    auth::Request req;
    req.method = method;
    req.raw_path = path;
    req.headers.push_back({"host", "127.0.0.1:" + std::to_string(server_->Port())});
    for (auto& h : headers) req.headers.push_back(h);
    auth::SignRequest(req, {kCreds.access_key, kCreds.secret_key}, "us-east-1",
                      std::chrono::system_clock::now(), "UNSIGNED-PAYLOAD");
    std::string raw = method + " " + path + " HTTP/1.1\r\n";
    for (auto& [k, v] : req.headers) raw += k + ": " + v + "\r\n";
    return raw + "content-length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
  }

  int Connect() {
    int fd = testsupport::ConnectLoopback(server_->Port());
    EXPECT_GE(fd, 0) << "no connection to the server";
    return fd;
  }
  static void SendAll(int fd, std::string_view s) {
    while (!s.empty()) {
      ssize_t n = ::send(fd, s.data(), s.size(), MSG_NOSIGNAL);
      if (n <= 0) return;
      s.remove_prefix(static_cast<size_t>(n));
    }
  }
  // One answer on fd: head and a Content-Length body (or up to the close).
  static std::string ReadAnswer(int fd) {
    std::string out;
    char buf[4096];
    for (;;) {
      auto end = out.find("\r\n\r\n");
      if (end != std::string::npos) {
        auto cl = out.find("Content-Length: ");
        if (cl != std::string::npos && cl < end) {
          size_t n = std::stoul(out.substr(cl + 16));
          if (out.size() >= end + 4 + n) return out;
        }
      }
      ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      if (n <= 0) return out;
      out.append(buf, static_cast<size_t>(n));
    }
  }
  std::string Exchange(const std::string& wire) {
    int fd = Connect();
    SendAll(fd, wire);
    std::string answer = ReadAnswer(fd);
    ::close(fd);
    return answer;
  }
  static int Status(const std::string& answer) {
    return answer.size() > 12 ? std::atoi(answer.c_str() + 9) : 0;
  }
  static std::string Code(const std::string& answer) {
    auto a = answer.find("<Code>"), b = answer.find("</Code>");
    return a == std::string::npos || b == std::string::npos ? "" : answer.substr(a + 6, b - a - 6);
  }

  std::shared_ptr<WaitingLayer> layer_;
  std::unique_ptr<APIServer> server_;
};

TEST_F(Lifetime, RequestsBeyondTheLimitAreToldToSlowDown) {
  APIConfig cfg;
  cfg.max_requests_in_flight = 1;
  Start(cfg);
  // Made in the layer: a request's answer may reach its client a moment
  // before the request has left the count, so no request comes first.
  ASSERT_TRUE(layer_->MakeBucketWithLocation(Context::Background(), "lifetime", ""));
  auto waiting =
      std::async(std::launch::async, [&] { return Exchange(Wire("HEAD", "/lifetime/wait")); });
  layer_->entered.get_future().get();
  for (const char* method : {"GET", "PUT"}) {
    std::string answer = Exchange(Wire(method, "/lifetime/other", {}, "body"));
    EXPECT_EQ(Status(answer), 503) << method << "\n" << answer;
    EXPECT_EQ(Code(answer), "SlowDown") << method << "\n" << answer;
  }
  layer_->Release();
  EXPECT_EQ(Status(waiting.get()), 200);
  EXPECT_FALSE(layer_->context_ended.get_future().get());
  // The slot is free again once the waiting request has left the count
  // (which it does just after its answer went out).
  int status = 503;
  for (int i = 0; i < 1000 && status == 503; i++) {
    status = Status(Exchange(Wire("PUT", "/lifetime/other", {}, "body")));
  }
  EXPECT_EQ(status, 200);
}

TEST_F(Lifetime, ThreadsThatCannotStartAnswerSlowDown) {
  auto fail_next = std::make_shared<std::atomic<int>>(0);
  APIConfig cfg;
  cfg.http.start_thread = [fail_next](std::function<void()> fn) -> Result<std::jthread> {
    if (fail_next->load() > 0) {
      fail_next->fetch_sub(1);
      return std::unexpected(Error("Resource temporarily unavailable"));
    }
    return http::StartThread(std::move(fn));
  };
  Start(cfg);
  ASSERT_EQ(Status(Exchange(Wire("PUT", "/lifetime"))), 200);
  ASSERT_EQ(Status(Exchange(Wire("PUT", "/lifetime/src", {}, "source"))), 200);

  // A connection whose thread cannot be started.
  *fail_next = 1;
  std::string refused = Exchange(Wire("GET", "/lifetime/src"));
  EXPECT_EQ(Status(refused), 503) << refused;
  EXPECT_EQ(Code(refused), "SlowDown") << refused;

  // A copy whose worker cannot be started, on a connection that has its thread.
  int fd = Connect();
  SendAll(fd, Wire("GET", "/lifetime/src"));
  ASSERT_EQ(Status(ReadAnswer(fd)), 200);
  *fail_next = 1;
  SendAll(fd, Wire("PUT", "/lifetime/copy", {{"x-amz-copy-source", "/lifetime/src"}}));
  std::string copy = ReadAnswer(fd);
  ::close(fd);
  EXPECT_EQ(Status(copy), 503) << copy;
  EXPECT_EQ(Code(copy), "SlowDown") << copy;

  // And the server goes on serving.
  EXPECT_EQ(
      Status(Exchange(Wire("PUT", "/lifetime/copy", {{"x-amz-copy-source", "/lifetime/src"}}))),
      200);
  std::string got = Exchange(Wire("GET", "/lifetime/copy"));
  EXPECT_EQ(Status(got), 200);
  EXPECT_NE(got.find("source"), std::string::npos);
}

TEST_F(Lifetime, ALayerSeesItsContextEndWhenTheClientLeaves) {
  struct Case {
    const char* what;
    bool copy;  // the layer call runs on the request's worker
  };
  for (const Case c : {Case{"GetObjectInfo", false}, Case{"CopyObject", true}}) {
    Start(APIConfig{});
    ASSERT_EQ(Status(Exchange(Wire("PUT", "/lifetime"))), 200);
    ASSERT_EQ(Status(Exchange(Wire("PUT", "/lifetime/src", {}, "source"))), 200);
    int fd = Connect();
    SendAll(fd, c.copy ? Wire("PUT", "/lifetime/wait", {{"x-amz-copy-source", "/lifetime/src"}})
                       : Wire("GET", "/lifetime/wait"));
    layer_->entered.get_future().get();
    ::close(fd);
    EXPECT_TRUE(layer_->context_ended.get_future().get()) << c.what;
    server_->Stop();
  }
}

TEST_F(Lifetime, ALayerSeesItsContextEndWhenTheServerStops) {
  Start(APIConfig{});
  ASSERT_EQ(Status(Exchange(Wire("PUT", "/lifetime"))), 200);
  int fd = Connect();
  SendAll(fd, Wire("GET", "/lifetime/wait"));
  layer_->entered.get_future().get();
  auto stopped = std::async(std::launch::async, [&] { server_->Stop(); });
  EXPECT_TRUE(layer_->context_ended.get_future().get());
  stopped.get();
  ::close(fd);
}

}  // namespace
}  // namespace nyrda::s3
