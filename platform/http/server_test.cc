/*
 * Exercises the HTTP server end to end: every test starts a real server on a free loopback port
 * and talks to it over blocking sockets. Most requests are written as raw bytes, so a test
 * controls exactly where a head or body is cut, malformed or pipelined, while Beast parses the
 * answers that should be whole. Handlers run on the server's connection threads, so promises and
 * atomics carry results and ordering between them and the test thread. Locals that a handler
 * captures by reference are declared before the server, whose destructor joins those threads, so
 * they outlive every use.
 */
#include "platform/http/server.h"

#include <atomic>
#include <future>
#include <string>
#include <thread>

#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include "testing/support/status_matchers.h"

namespace nyrda::http {
namespace {

namespace net = boost::asio;
namespace bhttp = boost::beast::http;
using tcp = net::ip::tcp;

// A plain blocking client connection for the tests.
struct Client {
  // Declared before sock because the socket is built from it; members are constructed in
  // declaration order and destroyed in reverse.
  net::io_context io;
  tcp::socket sock{io};
  // Keeps bytes received beyond the end of one response, so pipelined answers are not lost between
  // Read calls. ReadToClose also starts from it.
  boost::beast::flat_buffer buf;

  explicit Client(uint16_t port) {
    sock.connect(tcp::endpoint(net::ip::make_address("127.0.0.1"), port));
  }
  void Send(std::string_view s) { net::write(sock, net::buffer(s.data(), s.size())); }
  // Pass head = true for the answer to a HEAD request: its head announces a body that never
  // follows, and without skip the parser would wait for it. Errors throw, which fails the running
  // test.
  bhttp::response<bhttp::string_body> Read(bool head = false) {
    bhttp::response_parser<bhttp::string_body> p;
    // Lifts Beast's own limit on body size, so a failing read points to the server and not to the
    // client's parser.
    p.body_limit(std::numeric_limits<std::uint64_t>::max());
    p.skip(head);
    bhttp::read(sock, buf, p);
    return p.release();
  }
  // Reads until the peer closes; returns everything received.
  std::string ReadToClose() {
    // Starts with what an earlier Read left buffered. Without this, extra bytes sent right behind
    // the last response would go unnoticed, and a check for "" would pass wrongly.
    std::string out(static_cast<const char*>(buf.data().data()), buf.size());
    buf.consume(buf.size());
    char tmp[4096];
    boost::system::error_code ec;
    for (;;) {
      size_t n = sock.read_some(net::buffer(tmp), ec);
      // End of stream and connection reset both end the loop, so the result tells what arrived
      // before the close but not how the connection was closed.
      if (ec) break;
      out.append(tmp, n);
    }
    return out;
  }
};

// Reads the body to its end and sends it back, with the parsed method, path and query in X-
// headers. A body read that fails becomes a 500 carrying the error text, which lets a client see
// what the handler saw.
Handler Echo() {
  return [](Request& r, ResponseWriter& w) {
    std::string body;
    io::Bytes buf(1000);
    for (;;) {
      auto n = r.Body().Read(buf);
      // The reader reports its end as an error value too, so Eof has to be told apart from a real
      // failure before the body counts as complete.
      if (!n) {
        if (io::IsEof(n.error())) break;
        WriteResponse(w, 500, "text/plain", n.error().Text());
        return;
      }
      body.append(io::AsString(io::ConstByteSpan(buf).first(*n)));
    }
    w.SetHeader("X-Method", r.Method());
    w.SetHeader("X-Path", r.Path());
    w.SetHeader("X-Query", r.RawQuery());
    WriteResponse(w, 200, "text/plain", body);
  };
}

// Port 0 lets the system pick a free port, which callers get from Port(). The socket already
// listens when Listen returns, so a client may connect at once, even before the accept loop runs.
// Destroying the returned pointer stops the server and waits for its handlers.
std::unique_ptr<Server> Start(Handler h, ServerOptions opts = {}) {
  auto s = Server::Listen("127.0.0.1:0", std::move(h), opts);
  EXPECT_OK(s);
  (*s)->Start();
  return std::move(*s);
}

TEST(Server, EchoKeepAliveAndQuery) {
  auto s = Start(Echo());
  Client c(s->Port());
  c.Send("PUT /a/b%20c?x=1&y HTTP/1.1\r\nHost: h\r\nContent-Length: 5\r\n\r\nhello");
  auto r = c.Read();
  EXPECT_EQ(r.result_int(), 200);
  EXPECT_EQ(r.body(), "hello");
  EXPECT_EQ(r["X-Path"], "/a/b%20c");
  EXPECT_EQ(r["X-Query"], "x=1&y");
  // Same connection, chunked request body.
  c.Send(
      "POST /p HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: "
      "chunked\r\n\r\n3\r\nabc\r\n2\r\nde\r\n0\r\n\r\n");
  // The chunks of 3 and 2 bytes must arrive joined as "abcde", with no trace of the framing.
  r = c.Read();
  EXPECT_EQ(r.body(), "abcde");
  EXPECT_EQ(r["X-Method"], "POST");
}

// Chunked request bodies: extensions and trailers are accepted within their
// caps and dropped; broken framing and anything over a cap fails the body
// read with kMalformedBody (never an exception), and the connection is not
// used for another request.
TEST(Server, ChunkedBodyFramingAndCaps) {
  ServerOptions opts;
  // Small caps let the cases below sit exactly at a limit or one byte past it without large
  // inputs.
  opts.max_chunk_extension_bytes = 64;
  opts.max_trailer_bytes = 256;
  auto s = Start(
      [](Request& r, ResponseWriter& w) {
        std::string body;
        // Smaller than some chunks on purpose: the 11-byte chunk "hello world" needs at least two
        // reads, so the reader must remember its place inside a chunk.
        io::Bytes buf(7);
        for (;;) {
          auto n = r.Body().Read(buf);
          if (!n) {
            if (io::IsEof(n.error())) break;
            // Separates the client's fault (400) from any other failure (500), so a wrong error
            // class shows up as a wrong status.
            WriteResponse(w, n.error().Has(kMalformedBody) ? 400 : 500, "text/plain",
                          n.error().Text());
            return;
          }
          body.append(io::AsString(io::ConstByteSpan(buf).first(*n)));
        }
        WriteResponse(w, 200, "text/plain", body);
      },
      opts);
  const std::string head = "PUT /x HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\n";
  struct Case {
    std::string name, body;
    int status;
    std::string want;
  };
  // An extension of 64 bytes passes and one of 65 fails, so the cap counts the bytes between ';'
  // and CRLF. The "2^64" size is one more than a 64-bit length can hold and must be refused, not
  // wrapped to 0, which would look like the last chunk.
  const std::vector<Case> cases = {
      {"plain", "5\r\nhello\r\n6\r\n world\r\n0\r\n\r\n", 200, "hello world"},
      {"upper-case hex, leading zeros", "000B\r\nhello world\r\n00\r\n\r\n", 200, "hello world"},
      {"extensions and trailers", "5;a=b;c=\"d e\"\r\nhello\r\n0;last\r\nX-T: 1\r\nY:\r\n\r\n", 200,
       "hello"},
      {"extension at its cap", "5;" + std::string(64, 'e') + "\r\nhello\r\n0\r\n\r\n", 200,
       "hello"},
      {"not hex", "zz\r\nhello\r\n0\r\n\r\n", 400, ""},
      {"negative", "-1\r\nhello\r\n0\r\n\r\n", 400, ""},
      {"space after the size", "5 \r\nhello\r\n0\r\n\r\n", 400, ""},
      {"2^64", "10000000000000000\r\nhello\r\n0\r\n\r\n", 400, ""},
      {"empty size", "\r\nhello\r\n0\r\n\r\n", 400, ""},
      {"bare LF", "5\nhello\r\n0\r\n\r\n", 400, ""},
      {"data not followed by CRLF", "5\r\nhelloXX0\r\n\r\n", 400, ""},
      {"extension over its cap", "5;" + std::string(65, 'e') + "\r\nhello\r\n0\r\n\r\n", 400, ""},
      {"control byte in an extension", std::string("5;a\x01\r\nhello\r\n0\r\n\r\n"), 400, ""},
      {"trailer field over the cap", "0\r\nX-Big: " + std::string(70000, 'v') + "\r\n\r\n", 400,
       ""},
      {"many small trailer fields",
       "0\r\n" +
           [] {
             std::string t;
             // Each field is 8 bytes with its CRLF, so 100 of them make 800 bytes against a cap of
             // 256. No single field is too large; the cap has to apply to the whole section.
             for (int i = 0; i < 100; i++) t += "X-F: v\r\n";
             return t;
           }() +
           "\r\n",
       400, ""},
      {"trailer without a colon", "0\r\nnocolon\r\n\r\n", 400, ""},
      {"trailer with an empty name", "0\r\n: v\r\n\r\n", 400, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Client cl(s->Port());
    // The extra request directly behind the body shows where the server thinks the body ended.
    // After a good body it must be answered; after a broken one it must not be, since the boundary
    // is unknown.
    cl.Send(head + c.body + "GET /next HTTP/1.1\r\n\r\n");
    auto r = cl.Read();
    EXPECT_EQ(r.result_int(), c.status) << r.body();
    if (c.status == 200) {
      EXPECT_EQ(r.body(), c.want);
      // The bytes after the body are the next request.
      auto next = cl.Read();
      EXPECT_EQ(next.result_int(), 200);
    } else {
      EXPECT_NE(r.body().find("http: malformed body"), std::string::npos) << r.body();
      EXPECT_EQ(r[bhttp::field::connection], "close");
      EXPECT_EQ(cl.ReadToClose(), "");  // the rest is never taken for a request
    }
  }
}

// A request whose length a proxy and this server could read differently is
// refused and the connection closed, so what follows its head is never
// served as a request of its own.
TEST(Server, AmbiguousFramingIsRefusedAndCloses) {
  // Atomic because the handler increments it on connection threads while the test thread reads it.
  std::atomic<int> served{0};
  auto s = Start([&](Request& r, ResponseWriter& w) {
    served++;
    WriteResponse(w, 200, "text/plain", r.Path());
  });
  // Stands where the first request's body would be. A server that ignored the odd
  // Transfer-Encoding and assumed no body would answer this as a second request.
  const std::string smuggled = "GET /smuggled HTTP/1.1\r\nHost: h\r\n\r\n";
  struct Case {
    std::string headers;
    int status;
  };
  // Codings that do not end in a single final "chunked" leave the body's length undefined and give
  // 400, even beside a Content-Length. "gzip, chunked" is framed properly but asks for a coding
  // that is not supported, hence 501.
  const std::vector<Case> cases = {
      {"Transfer-Encoding: gzip\r\n", 400},
      {"Transfer-Encoding: chunked, gzip\r\n", 400},
      {"Transfer-Encoding: xchunked\r\n", 400},
      {"Transfer-Encoding: chunked\r\nTransfer-Encoding: gzip\r\n", 400},
      {"Transfer-Encoding: \r\n", 400},
      {"Content-Length: 0\r\nTransfer-Encoding: gzip\r\n", 400},
      {"Transfer-Encoding: gzip\r\nContent-Length: 0\r\n", 400},
      {"Transfer-Encoding: gzip, chunked\r\n", 501},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.headers);
    Client cl(s->Port());
    cl.Send("POST /first HTTP/1.1\r\nHost: h\r\n" + c.headers + "\r\n" + smuggled);
    // Returning at all shows that the server closed the connection, as this reads until then.
    std::string all = cl.ReadToClose();
    EXPECT_TRUE(all.starts_with("HTTP/1.1 " + std::to_string(c.status))) << all;
    EXPECT_EQ(all.find("/smuggled"), std::string::npos) << all;
    // The search starts at 1 to skip the status line at position 0; a further match would be a
    // second response.
    EXPECT_EQ(all.find("HTTP/1.1", 1), std::string::npos) << all;
  }
  EXPECT_EQ(served.load(), 0);
}

TEST(Server, PipelinedRequests) {
  auto s = Start(Echo());
  Client c(s->Port());
  // All three requests go out in one write, and "PUT /2" follows the body "a" with no gap. Bytes
  // read past one request's end must therefore be kept for the next.
  c.Send(
      "PUT /1 HTTP/1.1\r\nContent-Length: 1\r\n\r\naPUT /2 HTTP/1.1\r\nContent-Length: 2\r\n\r\nbc"
      "GET /3 HTTP/1.1\r\n\r\n");
  auto r1 = c.Read();
  auto r2 = c.Read();
  auto r3 = c.Read();
  EXPECT_EQ(r1.body(), "a");
  EXPECT_EQ(r2.body(), "bc");
  EXPECT_EQ(r3["X-Path"], "/3");
}

TEST(Server, LargeStreamingBody) {
  std::atomic<size_t> max_read{0};
  auto s = Start([&](Request& r, ResponseWriter& w) {
    io::Bytes buf(64 * 1024);
    uint64_t total = 0, sum = 0;
    for (;;) {
      auto n = r.Body().Read(buf);
      // Ends on a failure as well as on Eof; a body cut short still shows, because the byte count
      // in the answer would be too low.
      if (!n) break;
      for (size_t i = 0; i < *n; i++) sum += static_cast<uint8_t>(buf[i]);
      total += *n;
    }
    WriteResponse(w, 200, "text/plain", fmt::format("{} {}", total, sum));
  });
  Client c(s->Port());
  // 8 MiB, far more than the handler's 64 KiB buffer, so the body has to arrive through many
  // reads.
  std::string body(8 << 20, '\0');
  uint64_t sum = 0;
  for (size_t i = 0; i < body.size(); i++) {
    // Truncating i * 7 to a byte runs through all 256 values before repeating, so lost or altered
    // bytes are likely to change the sum and not just the count.
    body[i] = static_cast<char>(i * 7);
    sum += static_cast<uint8_t>(body[i]);
  }
  c.Send(fmt::format("PUT /x HTTP/1.1\r\nContent-Length: {}\r\n\r\n", body.size()));
  c.Send(body);
  auto r = c.Read();
  EXPECT_EQ(r.body(), fmt::format("{} {}", body.size(), sum));
}

// A body that comes out shorter or longer than the Content-Length already
// sent ends in a failed transfer, never in what looks like a whole answer.
TEST(Server, BodyOfTheWrongLengthAbortsTheConnection) {
  // Every path declares 10 bytes. "/long" writes 10 and then 2, "/long-in-one" writes 12 at once,
  // "/short" writes 5, and any other path writes 5 + 5. The first write of "/long" succeeds
  // because the excess is not known yet; the second must fail.
  auto s = Start([](Request& r, ResponseWriter& w) {
    w.SetHeader("Content-Length", "10");
    if (r.Path() == "/long") {
      EXPECT_TRUE(w.WriteString("0123456789"));
      EXPECT_FALSE(w.WriteString("ab"));
    } else if (r.Path() == "/long-in-one") {
      EXPECT_FALSE(w.WriteString("0123456789ab"));
    } else if (r.Path() == "/short") {
      EXPECT_TRUE(w.WriteString("01234"));
    } else {
      EXPECT_TRUE(w.WriteString("01234"));
      EXPECT_TRUE(w.WriteString("56789"));
    }
  });
  for (const char* path : {"/long", "/long-in-one", "/short"}) {
    SCOPED_TRACE(path);
    Client c(s->Port());
    c.Send(std::string("GET ") + path + " HTTP/1.1\r\n\r\n");
    bhttp::response_parser<bhttp::string_body> p;
    boost::system::error_code ec;
    // The error_code overload is needed because a failed transfer is the expected outcome here,
    // and the other form would throw.
    bhttp::read(c.sock, c.buf, p, ec);
    EXPECT_TRUE(ec) << "a whole answer: " << p.get().body();
    // Even for "/long", whose handler wrote 10 good bytes first, fewer than 10 may arrive: the
    // last byte is held back until the length is known to be right.
    EXPECT_LT(p.get().body().size(), 10u);
  }
  // A body of the declared length is whole, and the connection goes on.
  Client c(s->Port());
  // Two requests at once: the second answer can arrive only if the first one left the connection
  // open.
  c.Send("GET /exact HTTP/1.1\r\n\r\nGET /exact HTTP/1.1\r\n\r\n");
  EXPECT_EQ(c.Read().body(), "0123456789");
  EXPECT_EQ(c.Read().body(), "0123456789");
}

TEST(Server, ChunkedResponseAndHead) {
  // No Content-Length is set, so on HTTP/1.1 the two writes go out chunked. The same handler
  // serves the HEAD request, where the writer has to drop the body bytes.
  auto s = Start([](Request& r, ResponseWriter& w) {
    w.SetHeader("Content-Type", "text/plain");
    (void)w.WriteString("part1,");
    (void)w.WriteString("part2");
  });
  Client c(s->Port());
  c.Send("GET / HTTP/1.1\r\nHost: h\r\n\r\n");
  auto r = c.Read();
  EXPECT_EQ(r.body(), "part1,part2");
  EXPECT_TRUE(r.chunked());
  c.Send("HEAD / HTTP/1.1\r\nHost: h\r\n\r\n");
  r = c.Read(true);
  EXPECT_EQ(r.result_int(), 200);
  EXPECT_EQ(r.body(), "");
  // The connection still works after the HEAD answer.
  c.Send("GET / HTTP/1.1\r\nHost: h\r\n\r\n");
  // Had body bytes followed the HEAD answer, they would be parsed here as the start of this
  // response and break it.
  EXPECT_EQ(c.Read().body(), "part1,part2");
}

TEST(Server, ExpectContinue) {
  auto s = Start(Echo());
  Client c(s->Port());
  c.Send("PUT /x HTTP/1.1\r\nContent-Length: 3\r\nExpect: 100-continue\r\n\r\n");
  char tmp[64];
  // The body has not been sent yet, so the handler is waiting in its first read and these bytes
  // can only be the interim response that this read triggered.
  size_t n = c.sock.read_some(net::buffer(tmp));
  EXPECT_EQ(std::string(tmp, n), "HTTP/1.1 100 Continue\r\n\r\n");
  c.Send("abc");
  EXPECT_EQ(c.Read().body(), "abc");
}

// A client that asked for 100 Continue gets it before the answer also when
// the body is empty and the handler never reads it; the connection goes on.
TEST(Server, ExpectContinueWithEmptyBody) {
  auto s = Start([](Request& r, ResponseWriter& w) { WriteResponse(w, 200, "text/plain", ""); });
  Client c(s->Port());
  c.Send("PUT /x HTTP/1.1\r\nContent-Length: 0\r\nExpect: 100-continue\r\n\r\n");
  std::string got;
  const std::string want = "HTTP/1.1 100 Continue\r\n\r\n";
  while (got.size() < want.size()) {
    char tmp[64];
    // Asks for no more than the missing part of the interim response. The final answer may follow
    // at once, and bytes of it taken here would be lost to Read.
    size_t n = c.sock.read_some(net::buffer(tmp, want.size() - got.size()));
    got.append(tmp, n);
  }
  EXPECT_EQ(got, want);
  auto r = c.Read();
  EXPECT_EQ(r.result_int(), 200);
  EXPECT_NE(r["Connection"], "close");
  c.Send("GET /y HTTP/1.1\r\n\r\n");
  EXPECT_EQ(c.Read().result_int(), 200);
}

TEST(Server, RefusedWithoutReadingBodyClosesConnection) {
  auto s = Start([](Request& r, ResponseWriter& w) { WriteResponse(w, 403, "text/plain", "no"); });
  Client c(s->Port());
  c.Send("PUT /x HTTP/1.1\r\nContent-Length: 100000\r\nExpect: 100-continue\r\n\r\n");
  // Getting 403 as the first response also shows that no 100 Continue was sent: the handler never
  // read the body, so the client was never invited to send it.
  auto r = c.Read();
  EXPECT_EQ(r.result_int(), 403);
  // With 100000 declared bytes unread, the server could not tell body from next request, so the
  // connection must not be reused.
  EXPECT_EQ(r["Connection"], "close");
  EXPECT_EQ(c.ReadToClose(), "");
}

TEST(Server, BadRequests) {
  struct Case {
    std::string request;
    std::string status_line;
  };
  std::vector<Case> cases = {
      {"GARBAGE\r\n\r\n", "HTTP/1.1 400"},
      {"GET nopath HTTP/1.1\r\n\r\n", "HTTP/1.1 400"},
      {"GET / HTTP/1.1\r\nBad Header\r\n\r\n", "HTTP/1.1 400"},
      {"GET / HTTP/1.1\r\nContent-Length: abc\r\n\r\n", "HTTP/1.1 400"},
      {"GET / HTTP/1.1\r\nX-Big: " + std::string(70000, 'a') + "\r\n\r\n", "HTTP/1.1 431"},
  };
  auto s = Start(Echo());
  for (const auto& tc : cases) {
    // A new connection per case, because the server closes it after refusing a malformed head.
    Client c(s->Port());
    c.Send(tc.request);
    std::string got = c.ReadToClose();
    // Compares just the start of the status line and trims the request in the message, so the
    // 70000-byte case does not flood the log.
    EXPECT_EQ(got.substr(0, tc.status_line.size()), tc.status_line) << tc.request.substr(0, 40);
  }
  // Still serving.
  Client c(s->Port());
  c.Send("GET /ok HTTP/1.1\r\n\r\n");
  EXPECT_EQ(c.Read().result_int(), 200);
}

TEST(Server, TruncatedBodyIsAnErrorNotEof) {
  std::promise<std::string> got;
  auto s = Start([&](Request& r, ResponseWriter& w) {
    auto all = io::ReadAll(r.Body());
    got.set_value(all ? "eof" : all.error().Text());
  });
  {
    Client c(s->Port());
    c.Send("PUT /x HTTP/1.1\r\nContent-Length: 100\r\n\r\nshort");
    // Closes the sending direction alone: the server sees the stream end after 5 of 100 bytes
    // while the client stays connected.
    c.sock.shutdown(tcp::socket::shutdown_send);
    // Waits for the handler before the client goes out of scope, so the error comes from the
    // half-close above and not from the socket being destroyed.
    auto text = got.get_future().get();
    EXPECT_NE(text, "eof");
    EXPECT_NE(text.find("unexpected EOF"), std::string::npos) << text;
  }
}

TEST(Server, IdleAndSlowClientsAreClosed) {
  ServerOptions opts;
  // Short enough for a quick test, long enough for a loaded machine to send
  // a head it has ready.
  opts.idle_timeout = std::chrono::milliseconds(300);
  opts.header_timeout = std::chrono::milliseconds(1000);
  opts.io_timeout = std::chrono::milliseconds(300);
  auto s = Start(Echo(), opts);
  {
    Client c(s->Port());  // sends nothing
    // No byte of a request arrived, so the idle time-out closes the connection without any answer.
    EXPECT_EQ(c.ReadToClose(), "");
  }
  {
    Client c(s->Port());  // head never completes
    c.Send("GET / HTTP/1.1\r\n");
    std::string got = c.ReadToClose();
    // Once part of a head has arrived the header time-out applies instead, and the client is told
    // with a 408. The first 12 characters are the version, a space and the status.
    EXPECT_EQ(got.substr(0, 12), "HTTP/1.1 408");
  }
  {
    Client c(s->Port());  // body stalls: the handler sees an error
    c.Send("PUT / HTTP/1.1\r\nContent-Length: 10\r\n\r\nab");
    auto r = c.Read();
    // 2 of 10 body bytes arrive, the read then fails after io_timeout, and Echo turns that into a
    // 500. A stalled read does not prevent the answer from being written.
    EXPECT_EQ(r.result_int(), 500);
    EXPECT_NE(r.body().find("timeout"), std::string::npos) << r.body();
  }
}

TEST(Server, ConnectionCap) {
  ServerOptions opts;
  // With a single slot, whatever holds it decides what happens to the next client.
  opts.max_connections = 1;
  std::promise<void> release;
  std::shared_future<void> rel = release.get_future().share();
  std::promise<void> entered;
  auto s = Start(
      [&](Request& r, ResponseWriter& w) {
        if (r.Path() == "/block") {
          entered.set_value();
          rel.wait();
        }
        WriteResponse(w, 200, "text/plain", "ok");
      },
      opts);
  Client a(s->Port());
  a.Send("GET /block HTTP/1.1\r\n\r\n");
  // The first connection must be inside the handler before the second one connects; if it were
  // idle, it would be closed to make room and no 503 would be sent.
  entered.get_future().wait();
  Client b(s->Port());
  std::string got = b.ReadToClose();
  EXPECT_EQ(got.substr(0, 12), "HTTP/1.1 503");
  // Has to happen before the server is destroyed, because its destructor waits for the running
  // handler.
  release.set_value();
  EXPECT_EQ(a.Read().body(), "ok");
}

TEST(Router, RoutesPrefixesAndRedirects) {
  Router r;
  r.Handle("/health",
           [](Request&, ResponseWriter& w) { WriteResponse(w, 200, "text/plain", "OK\n"); });
  // The prefix has no trailing slash, so the slash stays in the path: "/version/x" reaches the
  // inner handler as "/x" and "/version/" as "/".
  r.Handle("/version/", StripPrefix("/version", [](Request& q, ResponseWriter& w) {
             WriteResponse(w, 200, "text/plain", "v:" + q.Path());
           }));
  // Matches every path, including "/version/x", which still goes to "/version/" because the longer
  // pattern wins.
  r.Handle("/", [](Request& q, ResponseWriter& w) { WriteResponse(w, 200, "text/plain", "root"); });
  auto s = Start(r.AsHandler());
  struct Case {
    std::string path;
    int status;
    std::string body;
  };
  std::vector<Case> cases = {
      {"/health", 200, "OK\n"}, {"/version/", 200, "v:/"}, {"/version/x", 200, "v:/x"},
      {"/version", 301, ""},    {"/other", 200, "root"},
  };
  // One connection serves all cases, so each answer, the redirect included, must also leave it
  // usable for the next request.
  Client c(s->Port());
  for (const auto& tc : cases) {
    c.Send("GET " + tc.path + " HTTP/1.1\r\n\r\n");
    auto resp = c.Read();
    EXPECT_EQ(resp.result_int(), tc.status) << tc.path;
    if (tc.status == 200) {
      EXPECT_EQ(resp.body(), tc.body) << tc.path;
    }
    if (tc.status == 301) {
      EXPECT_EQ(resp["Location"], "/version/");
    }
  }
  // The "/" route above catches everything, so a 404 can be seen only with a router that has no
  // routes.
  Router empty;
  auto s2 = Start(empty.AsHandler());
  Client c2(s2->Port());
  c2.Send("GET /x HTTP/1.1\r\n\r\n");
  auto resp = c2.Read();
  EXPECT_EQ(resp.result_int(), 404);
  EXPECT_EQ(resp.body(), "404 page not found\n");
}

// A self-signed certificate for the TLS test.
SSL_CTX* MakeServerTLS() {
  EVP_PKEY* key = EVP_EC_gen("P-256");
  X509* cert = X509_new();
  ASN1_INTEGER_set(X509_get_serialNumber(cert), 1);
  X509_gmtime_adj(X509_getm_notBefore(cert), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert), 3600);
  X509_set_pubkey(cert, key);
  // Points into the certificate and is not freed separately. The same name is then set as issuer,
  // which together with signing by its own key makes the certificate self-signed.
  X509_NAME* name = X509_get_subject_name(cert);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>("localhost"), -1, -1, 0);
  X509_set_issuer_name(cert, name);
  X509_sign(cert, key, EVP_sha256());
  SSL_CTX* ctx = SSL_CTX_new(TLS_server_method());
  SSL_CTX_use_certificate(ctx, cert);
  SSL_CTX_use_PrivateKey(ctx, key);
  // The context holds its own references to the certificate and key, so the local ones are
  // released here.
  X509_free(cert);
  EVP_PKEY_free(key);
  return ctx;
}

TEST(Server, TLS) {
  SSL_CTX* ctx = MakeServerTLS();
  ServerOptions opts;
  opts.tls = ctx;
  auto s = Start(Echo(), opts);
  SSL_CTX_free(ctx);  // the server keeps its own reference

  net::io_context io;
  net::ssl::context cctx(net::ssl::context::tls_client);
  // The certificate is self-signed and no authority vouches for it, so verification would fail the
  // handshake.
  cctx.set_verify_mode(net::ssl::verify_none);
  net::ssl::stream<tcp::socket> st(io, cctx);
  st.next_layer().connect(tcp::endpoint(net::ip::make_address("127.0.0.1"), s->Port()));
  st.handshake(net::ssl::stream_base::client);
  bhttp::request<bhttp::string_body> req(bhttp::verb::put, "/tls", 11);
  req.body() = "secret";
  // Sets Content-Length from the body (6 bytes), so it has to come after the body is assigned.
  req.prepare_payload();
  bhttp::write(st, req);
  boost::beast::flat_buffer buf;
  bhttp::response<bhttp::string_body> resp;
  bhttp::read(st, buf, resp);
  EXPECT_EQ(resp.body(), "secret");
  boost::system::error_code ec;
  // The error is ignored: how the peer ends the TLS session is not what this test checks.
  st.shutdown(ec);
}

// Waits until n connections of s wait between requests.
void WaitIdle(const Server& s, size_t n) {
  while (s.IdleConnections() != n) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

// At the cap, the idle keep-alive connection that waited longest is closed
// to make room; a connection still sending its head is not, and without an
// idle one the newcomer gets 503.
TEST(Server, IdleConnectionsMakeRoomOldestFirst) {
  ServerOptions opts;
  opts.max_connections = 2;
  // Long enough that a close seen in this test comes from making room and not from the idle
  // time-out.
  opts.idle_timeout = std::chrono::seconds(20);
  std::promise<void> entered;
  auto echo = Echo();
  auto s = Start(
      [&](Request& r, ResponseWriter& w) {
        if (r.Path() == "/slow") entered.set_value();
        echo(r, w);
      },
      opts);
  Client a(s->Port());
  a.Send("GET /a HTTP/1.1\r\n\r\n");
  EXPECT_EQ(a.Read().result_int(), 200);
  Client b(s->Port());
  // The first connection must be idle before the second sends its request, so that it is clearly
  // the one that has waited longest.
  WaitIdle(*s, 1);
  b.Send("GET /b HTTP/1.1\r\n\r\n");
  EXPECT_EQ(b.Read().result_int(), 200);
  WaitIdle(*s, 2);
  // Both idle: c takes a's slot.
  Client c(s->Port());
  c.Send("GET /c HTTP/1.1\r\n\r\n");
  EXPECT_EQ(c.Read().result_int(), 200);
  EXPECT_EQ(a.ReadToClose(), "");
  WaitIdle(*s, 2);
  // Using b again restarts its wait, which leaves c as the oldest idle connection although b was
  // opened earlier.
  b.Send("GET /b2 HTTP/1.1\r\n\r\n");
  EXPECT_EQ(b.Read()["X-Path"], "/b2");
  WaitIdle(*s, 2);
  // Now c is the oldest idle one; d (which sends its head slowly) takes its slot.
  Client d(s->Port());
  d.Send("GET /d HTTP/1.1\r\n");
  EXPECT_EQ(c.ReadToClose(), "");
  // b is busy until its answer is read; d is inside its head: no room.
  b.Send("GET /slow HTTP/1.1\r\nContent-Length: 5\r\n\r\nab");
  entered.get_future().wait();
  Client e(s->Port());
  EXPECT_EQ(e.ReadToClose().substr(0, 12), "HTTP/1.1 503");
  d.Send("\r\n");
  // Both busy connections finish normally, which shows that the refused newcomer cost neither of
  // them its slot.
  EXPECT_EQ(d.Read()["X-Path"], "/d");
  b.Send("cde");
  EXPECT_EQ(b.Read().body(), "abcde");
}

// One client address holds at most its share of the cap; others still get
// in, and the client's own idle connections make room for it first.
TEST(Server, PerClientShareOfTheCap) {
  ServerOptions opts;
  // The total cap is far from reached, so the 503 below can come only from the share of 2 per
  // address.
  opts.max_connections = 10;
  opts.max_connections_per_client = 2;
  opts.idle_timeout = std::chrono::seconds(20);
  opts.header_timeout = std::chrono::seconds(20);
  auto s = Start(Echo(), opts);
  // Two connections dripping their heads use this address's share.
  Client a(s->Port()), b(s->Port());
  a.Send("GET /a HTTP/1.1\r\n");
  b.Send("GET /b HTTP/1.1\r\n");
  Client c(s->Port());
  EXPECT_EQ(c.ReadToClose().substr(0, 12), "HTTP/1.1 503");
  // Another address is served.
  net::io_context io;
  tcp::socket other(io);
  other.open(tcp::v4());
  // Binding before connecting sets the source address, so the server counts this connection under
  // another client although both ends are on loopback.
  other.bind(tcp::endpoint(net::ip::make_address("127.0.0.2"), 0));
  other.connect(tcp::endpoint(net::ip::make_address("127.0.0.1"), s->Port()));
  net::write(other, net::buffer(std::string_view("GET /other HTTP/1.1\r\n\r\n")));
  boost::beast::flat_buffer buf;
  bhttp::response<bhttp::string_body> resp;
  bhttp::read(other, buf, resp);
  EXPECT_EQ(resp["X-Path"], "/other");
  // Once a's answer is out, a is idle and makes room for the address's next one.
  a.Send("\r\n");
  EXPECT_EQ(a.Read()["X-Path"], "/a");
  WaitIdle(*s, 2);  // a and the other address's connection
  Client d(s->Port());
  d.Send("GET /d HTTP/1.1\r\n\r\n");
  EXPECT_EQ(d.Read()["X-Path"], "/d");
  // The other address's connection was answered earlier and is idle too, yet the first client's
  // own idle connection is the one closed.
  EXPECT_EQ(a.ReadToClose(), "");
  b.Send("\r\n");
  EXPECT_EQ(b.Read()["X-Path"], "/b");
}

// The TLS handshake counts against the head time-out: a client that spends
// most of it on the handshake gets only the rest for its head.
TEST(Server, TLSHandshakeCountsAgainstTheHeadTimeout) {
  SSL_CTX* ctx = MakeServerTLS();
  ServerOptions opts;
  opts.tls = ctx;
  // The two pauses of 250 ms add up to 500 ms, past this limit, while each is below it. If the
  // clock restarted after the handshake, the request would be served and the check at the end
  // would fail.
  opts.header_timeout = std::chrono::milliseconds(400);
  auto s = Start(Echo(), opts);
  SSL_CTX_free(ctx);
  net::io_context io;
  net::ssl::context cctx(net::ssl::context::tls_client);
  cctx.set_verify_mode(net::ssl::verify_none);
  net::ssl::stream<tcp::socket> st(io, cctx);
  st.next_layer().connect(tcp::endpoint(net::ip::make_address("127.0.0.1"), s->Port()));
  // Each half alone stays within the time-out; together they exceed it.
  std::this_thread::sleep_for(std::chrono::milliseconds(250));
  st.handshake(net::ssl::stream_base::client);
  net::write(st, net::buffer(std::string_view("GET /late HTTP/1.1\r\n")));
  std::this_thread::sleep_for(std::chrono::milliseconds(250));
  boost::system::error_code ec;
  // The server may have given up already, so a failed write is acceptable here and must not throw.
  net::write(st, net::buffer(std::string_view("\r\n")), ec);
  boost::beast::flat_buffer buf;
  bhttp::response<bhttp::string_body> resp;
  bhttp::read(st, buf, resp, ec);
  // Either outcome counts as a time-out: the connection closed without an answer, or a 408.
  EXPECT_TRUE(ec || resp.result_int() == 408) << resp.result_int() << " " << resp["X-Path"];
}

TEST(Server, InterrupterEndsABlockedBodyRead) {
  std::promise<std::function<void()>> interrupter;
  std::promise<std::string> result;
  auto s = Start([&](Request& r, ResponseWriter& w) {
    // Hands the function to the test thread before the read starts; that thread is the one that
    // ends the read.
    interrupter.set_value(r.Interrupter());
    auto all = io::ReadAll(r.Body());
    std::string text = all ? "eof" : all.error().Text();
    result.set_value(text);
    WriteResponse(w, 400, "text/plain", text);
  });
  Client c(s->Port());
  // 3 of 100 bytes, so the read cannot finish by itself and waits until it is interrupted.
  c.Send("PUT /x HTTP/1.1\r\nContent-Length: 100\r\n\r\nabc");
  auto stop = interrupter.get_future().get();
  stop();
  auto text = result.get_future().get();
  EXPECT_NE(text, "eof");
  // The answer still reaches the client, and the connection closes after it.
  auto r = c.Read();
  EXPECT_EQ(r.result_int(), 400);
  EXPECT_EQ(c.ReadToClose(), "");
  stop();  // after the handler returned: nothing happens
}

TEST(Server, StopJoinsEverything) {
  auto s = Start(Echo());
  Client a(s->Port());
  a.Send("GET / HTTP/1.1\r\n\r\n");
  EXPECT_EQ(a.Read().result_int(), 200);
  // The connection is idle in keep-alive at this point, so Stop has to shut its socket to end the
  // thread waiting on it. The server's destructor runs after this explicit call.
  s->Stop();
  EXPECT_EQ(a.ReadToClose(), "");
}

}  // namespace
}  // namespace nyrda::http
