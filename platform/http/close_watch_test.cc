// The request's Context against real sockets: it ends when the client closes
// (or resets) its connection while the handler runs, and when the server
// stops; pipelined requests and clients that read their answer and leave do
// not end it. And a connection whose thread cannot be started gets the busy
// answer while the server goes on serving.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <future>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/http/server.h"
#include "testing/support/status_matchers.h"

namespace nyrda::http {
namespace {

// A raw loopback connection.
class Raw {
 public:
  explicit Raw(uint16_t port) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  }
  ~Raw() { Close(); }
  void Send(std::string_view s) {
    while (!s.empty()) {
      ssize_t n = ::send(fd_, s.data(), s.size(), MSG_NOSIGNAL);
      if (n <= 0) return;
      s.remove_prefix(static_cast<size_t>(n));
    }
  }
  // Everything until the server closes.
  std::string ReadToClose() {
    std::string out;
    char buf[4096];
    for (;;) {
      ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
      if (n <= 0) return out;
      out.append(buf, static_cast<size_t>(n));
    }
  }
  // Reads until the text holds `count` copies of what.
  std::string ReadUntil(std::string_view what, int count) {
    std::string out;
    char buf[4096];
    auto seen = [&] {
      int n = 0;
      for (size_t p = out.find(what); p != std::string::npos; p = out.find(what, p + 1)) n++;
      return n;
    };
    while (seen() < count) {
      ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
      if (n <= 0) break;
      out.append(buf, static_cast<size_t>(n));
    }
    return out;
  }
  void ShutWrite() { ::shutdown(fd_, SHUT_WR); }
  void Reset() {
    linger lg{1, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_LINGER, &lg, sizeof lg);
    Close();
  }
  void Close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_ = -1;
};

std::unique_ptr<Server> Serve(Handler h, ServerOptions opts = {}) {
  auto s = Server::Listen("127.0.0.1:0", std::move(h), opts);
  EXPECT_OK(s);
  (*s)->Start();
  return std::move(*s);
}

// A handler that reads the body, says it is waiting and reports whether its
// Context ended (within a minute, a bound no passing run comes near).
struct Waiter {
  std::promise<void> waiting;
  std::promise<bool> ended;
  Handler Handle() {
    return [this](Request& r, ResponseWriter& w) {
      (void)io::ReadAll(r.Body());
      waiting.set_value();
      bool done = r.Ctx().WaitFor(std::chrono::minutes(1));
      ended.set_value(done);
      WriteResponse(w, 200, "text/plain", done ? "ended" : "running");
    };
  }
};

TEST(RequestContext, EndsWhenTheClientCloses) {
  struct Case {
    const char* what;
    std::string request;
    bool reset;
  };
  const Case cases[] = {
      {"no body, close", "GET /wait HTTP/1.1\r\nHost: h\r\n\r\n", false},
      {"no body, reset", "GET /wait HTTP/1.1\r\nHost: h\r\n\r\n", true},
      {"length body", "PUT /wait HTTP/1.1\r\nHost: h\r\nContent-Length: 5\r\n\r\nhello", false},
      {"chunked body",
       "PUT /wait HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n0\r\n\r\n",
       false},
  };
  for (const auto& c : cases) {
    Waiter waiter;
    auto s = Serve(waiter.Handle());
    Raw client(s->Port());
    client.Send(c.request);
    waiter.waiting.get_future().get();
    if (c.reset) {
      client.Reset();
    } else {
      client.Close();
    }
    EXPECT_TRUE(waiter.ended.get_future().get()) << c.what;
  }
}

TEST(RequestContext, EndsWhenTheServerStops) {
  // Also while the body is still coming, when nothing watches the socket.
  for (bool whole_body : {true, false}) {
    std::promise<void> waiting;
    std::promise<bool> ended;
    auto s = Serve([&](Request& r, ResponseWriter& w) {
      if (whole_body) (void)io::ReadAll(r.Body());
      waiting.set_value();
      ended.set_value(r.Ctx().WaitFor(std::chrono::minutes(1)));
      WriteResponse(w, 200, "text/plain", "stopped");
    });
    Raw client(s->Port());
    client.Send("PUT /wait HTTP/1.1\r\nHost: h\r\nContent-Length: 10\r\n\r\n" +
                std::string(whole_body ? "0123456789" : "01234"));
    waiting.get_future().get();
    auto stopped = std::async(std::launch::async, [&] { s->Stop(); });
    EXPECT_TRUE(ended.get_future().get()) << whole_body;
    stopped.get();
  }
}

// The watch never reads: the pipelined requests behind a waiting one are all
// served, and the client's half-close after them is not taken for leaving
// while a request has bytes of another behind it. (The last one sees the
// end of the stream, which is how a client that has left looks.)
TEST(RequestContext, PipelinedRequestsAreNotTakenForAClose) {
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::mutex mu;
  std::vector<std::string> ended;
  auto s = Serve([&](Request& r, ResponseWriter& w) {
    (void)io::ReadAll(r.Body());
    if (r.Path() == "/first") released.wait();
    if (r.Ctx().Done()) {
      std::lock_guard<std::mutex> g(mu);
      ended.push_back(r.Path());
    }
    WriteResponse(w, 200, "text/plain", r.Path());
  });
  Raw client(s->Port());
  client.Send(
      "GET /first HTTP/1.1\r\nHost: h\r\n\r\nPUT /second HTTP/1.1\r\nHost: h\r\n"
      "Content-Length: 3\r\n\r\nabcGET /third HTTP/1.1\r\nHost: h\r\nConnection: close\r\n\r\n");
  client.ShutWrite();
  release.set_value();
  std::string all = client.ReadToClose();
  EXPECT_NE(all.find("/first"), std::string::npos) << all;
  EXPECT_NE(all.find("/second"), std::string::npos) << all;
  EXPECT_NE(all.find("/third"), std::string::npos) << all;
  std::lock_guard<std::mutex> g(mu);
  for (const auto& path : ended) EXPECT_EQ(path, "/third");
}

// A request that has returned is never cancelled by its client's close: work
// it started with its Context (a layer's upload task) goes on.
TEST(RequestContext, AReturnedRequestIsNotCancelledByALaterClose) {
  std::promise<Context> kept;
  auto s = Serve([&](Request& r, ResponseWriter& w) {
    kept.set_value(r.Ctx());
    WriteResponse(w, 200, "text/plain", "answered");
  });
  Context ctx = Context::Background();
  {
    Raw client(s->Port());
    client.Send("GET / HTTP/1.1\r\nHost: h\r\n\r\n");
    ctx = kept.get_future().get();
    std::string answer = client.ReadUntil("answered", 1);
    EXPECT_NE(answer.find("answered"), std::string::npos);
  }
  s->Stop();  // joins the connection, which has seen the close by now
  EXPECT_FALSE(ctx.Done());
}

TEST(ThreadStarts, AConnectionWithoutAThreadGetsTheBusyAnswer) {
  std::atomic<bool> fail{false};
  ServerOptions opts;
  opts.start_thread = [&](std::function<void()> fn) -> Result<std::jthread> {
    if (fail) return std::unexpected(Error("no thread for you"));
    return StartThread(std::move(fn));
  };
  opts.busy_response =
      "HTTP/1.1 503 Service Unavailable\r\nConnection: close\r\n"
      "Content-Length: 4\r\n\r\nbusy";
  auto s =
      Serve([](Request&, ResponseWriter& w) { WriteResponse(w, 200, "text/plain", "ok"); }, opts);
  ASSERT_FALSE(s->StartError().has_value());
  fail = true;
  {
    Raw refused(s->Port());
    refused.Send("GET / HTTP/1.1\r\nHost: h\r\n\r\n");
    std::string answer = refused.ReadToClose();
    EXPECT_EQ(answer.rfind("HTTP/1.1 503", 0), 0u) << answer;
    EXPECT_NE(answer.find("busy"), std::string::npos) << answer;
  }
  fail = false;
  Raw served(s->Port());
  served.Send("GET / HTTP/1.1\r\nHost: h\r\nConnection: close\r\n\r\n");
  std::string answer = served.ReadToClose();
  EXPECT_EQ(answer.rfind("HTTP/1.1 200", 0), 0u) << answer;
}

TEST(ThreadStarts, AServerWithoutItsThreadsSaysWhy) {
  ServerOptions opts;
  std::atomic<int> started{0};
  opts.start_thread = [&](std::function<void()> fn) -> Result<std::jthread> {
    // The close watch's thread starts; the accept loop's does not.
    if (started++ > 0) return std::unexpected(Error("no thread for you"));
    return StartThread(std::move(fn));
  };
  auto s = Server::Listen(
      "127.0.0.1:0", [](Request&, ResponseWriter&) {}, opts);
  ASSERT_OK(s);
  (*s)->Start();
  ASSERT_TRUE((*s)->StartError().has_value());
  EXPECT_NE((*s)->StartError()->Text().find("no thread for you"), std::string::npos);

  opts.start_thread = [](std::function<void()>) -> Result<std::jthread> {
    return std::unexpected(Error("no thread at all"));
  };
  auto none = Server::Listen(
      "127.0.0.1:0", [](Request&, ResponseWriter&) {}, opts);
  EXPECT_FALSE(none.has_value());
}

}  // namespace
}  // namespace nyrda::http
