#include <random>
#include <thread>

#include <gtest/gtest.h>

#include "platform/encoding/encoding.h"
#include "platform/s3/auth/auth.h"
#include "platform/s3/auth/checksum.h"
#include "platform/s3/auth/sigv4.h"
#include "testing/support/status_matchers.h"

namespace nyrda::s3::auth {
namespace {

using std::chrono::seconds;
using std::chrono::system_clock;

const Credentials kCreds{"AKIAIOSFODNN7EXAMPLE", "wJalrXUtnFEMI/K7MDENG/bPxRfiCYEXAMPLEKEY"};
system_clock::time_point ExampleTime() { return system_clock::time_point(seconds(1369353600)); }

// Reads the whole body in pieces of step bytes; the payload read and the
// final status (ok when the body ended with Eof).
struct Drained {
  std::string data;
  Status status;
};
Drained Drain(BodyReader& r, size_t step = 4096) {
  Drained d;
  std::string buf(step, '\0');
  while (true) {
    auto n = r.Read(io::AsWritableBytes(buf));
    if (!n) {
      if (!io::IsEof(n.error())) d.status = std::unexpected(n.error());
      return d;
    }
    d.data.append(buf.data(), *n);
  }
}

std::unique_ptr<io::Reader> Raw(std::string_view s) { return std::make_unique<io::BytesReader>(s); }

Verified PlainVerified(std::string_view payload, PayloadMode mode = PayloadMode::kSigned) {
  Verified v;
  v.mode = mode;
  if (mode == PayloadMode::kSigned) v.declared_sha256 = SHA256(payload);
  v.content_length = static_cast<int64_t>(payload.size());
  return v;
}

std::string B64(std::string_view raw) { return encoding::Base64StdEncode(io::AsBytes(raw)); }

TEST(BodyReader, PlainBodies) {
  const std::string payload = "Welcome to Amazon S3.";
  struct Case {
    std::string name;
    Verified v;
    std::string raw;
    const ErrorClass* want;  // nullptr: success
  };
  std::vector<Case> cases;
  cases.push_back({"signed ok", PlainVerified(payload), payload, nullptr});
  cases.push_back(
      {"unsigned ok", PlainVerified(payload, PayloadMode::kUnsigned), payload, nullptr});
  {
    Verified v = PlainVerified(payload);
    v.declared_sha256 = SHA256("something else");
    cases.push_back({"sha256 mismatch", v, payload, &kXAmzContentSHA256Mismatch});
  }
  cases.push_back({"truncated", PlainVerified(payload), payload.substr(0, 10), &kIncompleteBody});
  {
    Verified v = PlainVerified(payload, PayloadMode::kUnsigned);
    v.content_md5 = MD5(payload);
    cases.push_back({"md5 ok", v, payload, nullptr});
    v.content_md5 = MD5("other");
    cases.push_back({"md5 mismatch", v, payload, &kBadDigest});
  }
  {
    Verified v = PlainVerified(payload, PayloadMode::kUnsigned);
    v.header_checksum = ChecksumAlgorithm::kCRC32C;
    auto sum = NewChecksum(ChecksumAlgorithm::kCRC32C);
    sum->Update(io::AsBytes(payload));
    v.header_checksum_value = sum->Final();
    cases.push_back({"header checksum ok", v, payload, nullptr});
    v.header_checksum_value[0] ^= 1;
    cases.push_back({"header checksum mismatch", v, payload, &kBadDigest});
  }
  {
    // Unknown length (chunked transfer): the raw end is the end.
    Verified v = PlainVerified(payload);
    v.content_length.reset();
    cases.push_back({"unknown length", v, payload, nullptr});
  }
  for (auto& c : cases) {
    for (size_t step : {size_t{1}, size_t{7}, size_t{4096}}) {
      auto body = WrapBody(Raw(c.raw), c.v);
      auto d = Drain(*body, step);
      if (!c.want) {
        EXPECT_OK(d.status) << c.name;
        EXPECT_EQ(d.data, payload) << c.name;
        EXPECT_TRUE(body->Complete()) << c.name;
      } else {
        ASSERT_FALSE(d.status) << c.name;
        EXPECT_TRUE(d.status.error().Has(*c.want)) << c.name << ": " << d.status.error().Text();
        EXPECT_FALSE(body->Complete());
        // Every byte that arrived was delivered first: the failure replaced the end.
        EXPECT_EQ(d.data, c.raw) << c.name;
        // The failure is sticky.
        std::byte b[4];
        auto again = body->Read(b);
        ASSERT_FALSE(again);
        EXPECT_TRUE(again.error().Has(*c.want));
      }
      EXPECT_TRUE(body->Finished());
    }
  }
}

TEST(BodyReader, DoesNotReadPastContentLength) {
  // The bytes after the body belong to the next request on the connection.
  auto raw =
      std::make_unique<io::BytesReader>(std::string_view("hello"
                                                         "GET / HTTP/1.1"));
  auto* raw_ptr = raw.get();
  Verified v = PlainVerified("hello");
  auto body = WrapBody(std::move(raw), v);
  auto d = Drain(*body);
  EXPECT_TRUE(d.status);
  EXPECT_EQ(d.data, "hello");
  EXPECT_EQ(raw_ptr->Remaining(), 14u);
}

TEST(BodyReader, DeclaredSHA256) {
  Verified v = PlainVerified("abc");
  EXPECT_EQ(WrapBody(Raw("abc"), v)->DeclaredSHA256(),
            "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  EXPECT_EQ(WrapBody(Raw("abc"), PlainVerified("abc", PayloadMode::kUnsigned))->DeclaredSHA256(),
            "");
  EXPECT_EQ(WrapBody(Raw("abc"), v)->Size(), 3);
  EXPECT_EQ(WrapBody(Raw("abc"), v)->DeclaredMD5(), "");
  v.content_md5 = MD5("abc");
  EXPECT_EQ(WrapBody(Raw("abc"), v)->DeclaredMD5(), "900150983cd24fb0d6963f7d28e17f72");
}

// The published aws-chunked example: 64 KiB + 1 KiB of 'a'.
Request ChunkedExampleRequest() {
  Request r;
  r.method = "PUT";
  r.raw_path = "/examplebucket/chunkObject.txt";
  r.headers = {
      {"host", "s3.amazonaws.com"},
      {"x-amz-date", "20130524T000000Z"},
      {"x-amz-storage-class", "REDUCED_REDUNDANCY"},
      {"authorization",
       "AWS4-HMAC-SHA256 Credential=AKIAIOSFODNN7EXAMPLE/20130524/us-east-1/s3/aws4_request,"
       "SignedHeaders=content-encoding;content-length;host;x-amz-content-sha256;x-amz-date;x-amz-"
       "decoded-content-length;x-amz-storage-class,"
       "Signature=4f232c4386841ef735655705268965c44a0e4690baa4adea153f7db9fa80a0a9"},
      {"x-amz-content-sha256", "STREAMING-AWS4-HMAC-SHA256-PAYLOAD"},
      {"content-encoding", "aws-chunked"},
      {"x-amz-decoded-content-length", "66560"},
      {"content-length", "66824"},
  };
  return r;
}

std::string ChunkedExampleBody() {
  std::string body;
  body +=
      "10000;chunk-signature=ad80c730a21e5b8d04586a2213dd63b9a0e99e0e2307b0ade35a65485a288648\r\n";
  body += std::string(65536, 'a') + "\r\n";
  body +=
      "400;chunk-signature=0055627c9e194cb4542bae2aa5492e3c1575bbb81b612b7d234b86a503ef5497\r\n";
  body += std::string(1024, 'a') + "\r\n";
  body +=
      "0;chunk-signature=b6c6ea8a5354eaf15b3cb7646744f4275b71ea724fed81ceb9323e279d449df9\r\n\r\n";
  return body;
}

TEST(BodyReader, PublishedChunkedExample) {
  auto v = Authenticate(ChunkedExampleRequest(), kCreds, ExampleTime());
  ASSERT_OK(v);
  EXPECT_EQ(v->mode, PayloadMode::kStreamingSigned);
  EXPECT_EQ(v->decoded_content_length, 66560);
  std::string body = ChunkedExampleBody();
  ASSERT_EQ(body.size(), 66824u);
  for (size_t step : {size_t{1000}, size_t{65536}, size_t{100000}}) {
    auto r = WrapBody(Raw(body), *v);
    auto d = Drain(*r, step);
    ASSERT_OK(d.status);
    EXPECT_EQ(d.data, std::string(66560, 'a'));
    EXPECT_EQ(r->BytesRead(), 66560);
  }
}

TEST(BodyReader, ChunkedFaults) {
  auto v = Authenticate(ChunkedExampleRequest(), kCreds, ExampleTime());
  ASSERT_TRUE(v);
  const std::string good = ChunkedExampleBody();
  struct Case {
    std::string name;
    std::string body;
    const ErrorClass* want;
  };
  std::vector<Case> cases;
  {
    std::string b = good;
    b[200] = 'b';  // one payload byte of the first chunk
    cases.push_back({"tampered data", b, &kSignatureDoesNotMatch});
  }
  {
    std::string b = good;
    b[30] = b[30] == '0' ? '1' : '0';  // the first chunk's signature
    cases.push_back({"tampered signature", b, &kSignatureDoesNotMatch});
  }
  {
    std::string b = good;
    auto pos = b.rfind("0;chunk-signature=");
    b[pos + 20] = b[pos + 20] == '0' ? '1' : '0';
    cases.push_back({"tampered final signature", b, &kSignatureDoesNotMatch});
  }
  cases.push_back({"truncated in data", good.substr(0, 30000), &kIncompleteBody});
  cases.push_back(
      {"truncated before final chunk", good.substr(0, good.rfind("0;chunk")), &kIncompleteBody});
  cases.push_back({"truncated in header", good.substr(0, 10), &kIncompleteBody});
  {
    std::string b = good;
    b.replace(0, 5, "zzzzz");
    cases.push_back({"bad size", b, &kInvalidRequest});
  }
  {
    std::string b = good;
    b.replace(0, 5, "20000");  // more than the decoded length
    cases.push_back({"oversized chunk", b, &kInvalidRequest});
  }
  {
    std::string b = good;
    b.replace(0, 5, "0ffff");  // data longer than announced
    cases.push_back({"short size", b, &kInvalidRequest});
  }
  for (auto& c : cases) {
    Verified vv = *v;
    vv.content_length = static_cast<int64_t>(c.body.size());
    auto r = WrapBody(Raw(c.body), vv);
    auto d = Drain(*r, 8192);
    ASSERT_FALSE(d.status) << c.name;
    EXPECT_TRUE(d.status.error().Has(*c.want)) << c.name << ": " << d.status.error().Text();
    EXPECT_LT(static_cast<int64_t>(d.data.size()), 66560 + 1) << c.name;
  }
}

// Builds an aws-chunked body with the given chunk sizes and optional trailer.
struct ChunkedBuilder {
  Verified v;
  std::string payload;
  std::string Build(const std::vector<size_t>& sizes, bool sign, std::string trailer_name = "",
                    std::string trailer_value = "", bool sign_trailer = false) {
    std::string out;
    std::string prev = v.seed_signature;
    size_t off = 0;
    auto chunk = [&](std::string_view data) {
      out += fmt::format("{:x}", data.size());
      if (sign) {
        prev = ChunkSignature(v.signing_key, v.amz_date, v.scope, prev, data);
        out += ";chunk-signature=" + prev;
      }
      out += "\r\n";
      out += data;
      if (!data.empty()) out += "\r\n";
    };
    for (size_t s : sizes) {
      chunk(std::string_view(payload).substr(off, s));
      off += s;
    }
    chunk("");
    if (!trailer_name.empty()) {
      out += trailer_name + ":" + trailer_value + "\r\n";
      if (sign_trailer) {
        std::string canon = trailer_name + ":" + trailer_value + "\n";
        out += "x-amz-trailer-signature:" +
               TrailerSignature(v.signing_key, v.amz_date, v.scope, prev, canon) + "\r\n";
      }
    }
    out += "\r\n";
    return out;
  }
};

Verified StreamingVerified(PayloadMode mode, std::string_view payload) {
  auto now = system_clock::now();
  Request r;
  r.method = "PUT";
  r.raw_path = "/b/k";
  r.headers = {{"host", "127.0.0.1"},
               {"x-amz-decoded-content-length", std::to_string(payload.size())}};
  if (mode == PayloadMode::kStreamingSignedTrailer ||
      mode == PayloadMode::kStreamingUnsignedTrailer)
    r.headers.emplace_back("x-amz-trailer", "x-amz-checksum-crc32");
  std::string_view hash =
      mode == PayloadMode::kStreamingSigned          ? "STREAMING-AWS4-HMAC-SHA256-PAYLOAD"
      : mode == PayloadMode::kStreamingSignedTrailer ? "STREAMING-AWS4-HMAC-SHA256-PAYLOAD-TRAILER"
                                                     : "STREAMING-UNSIGNED-PAYLOAD-TRAILER";
  SignRequest(r, kCreds, "us-east-1", now, hash);
  auto v = Authenticate(r, kCreds, now);
  EXPECT_OK(v);
  return *v;
}

std::string CRC32B64(std::string_view data) {
  auto s = NewChecksum(ChecksumAlgorithm::kCRC32);
  s->Update(io::AsBytes(data));
  return B64(s->Final());
}

TEST(BodyReader, TrailerForms) {
  std::string payload;
  for (int i = 0; i < 10000; ++i) payload.push_back(static_cast<char>('a' + i % 26));
  std::string good_crc = CRC32B64(payload);
  std::string bad_crc = CRC32B64("other");
  struct Case {
    std::string name;
    PayloadMode mode;
    std::string trailer_value;
    bool sign_trailer;
    bool tamper_trailer_sig;
    const ErrorClass* want;
  };
  std::vector<Case> cases = {
      {"unsigned trailer ok", PayloadMode::kStreamingUnsignedTrailer, good_crc, false, false,
       nullptr},
      {"unsigned trailer mismatch", PayloadMode::kStreamingUnsignedTrailer, bad_crc, false, false,
       &kBadDigest},
      {"unsigned trailer missing", PayloadMode::kStreamingUnsignedTrailer, "", false, false,
       &kInvalidRequest},
      {"signed trailer ok", PayloadMode::kStreamingSignedTrailer, good_crc, true, false, nullptr},
      {"signed trailer mismatch", PayloadMode::kStreamingSignedTrailer, bad_crc, true, false,
       &kBadDigest},
      {"signed trailer unsigned", PayloadMode::kStreamingSignedTrailer, good_crc, false, false,
       &kSignatureDoesNotMatch},
      {"signed trailer tampered signature", PayloadMode::kStreamingSignedTrailer, good_crc, true,
       true, &kSignatureDoesNotMatch},
  };
  for (auto& c : cases) {
    ChunkedBuilder b{StreamingVerified(c.mode, payload), payload};
    bool sign_chunks = c.mode == PayloadMode::kStreamingSignedTrailer;
    std::string body = b.Build({4096, 4096, payload.size() - 8192}, sign_chunks,
                               c.trailer_value.empty() ? "" : "x-amz-checksum-crc32",
                               c.trailer_value, c.sign_trailer);
    if (c.tamper_trailer_sig) {
      auto pos = body.find("x-amz-trailer-signature:") + 24;
      body[pos] = body[pos] == '0' ? '1' : '0';
    }
    Verified v = b.v;
    v.content_length = static_cast<int64_t>(body.size());
    auto r = WrapBody(Raw(body), v);
    auto d = Drain(*r, 3000);
    if (!c.want) {
      EXPECT_OK(d.status) << c.name;
      EXPECT_EQ(d.data, payload) << c.name;
    } else {
      ASSERT_FALSE(d.status) << c.name;
      EXPECT_TRUE(d.status.error().Has(*c.want)) << c.name << ": " << d.status.error().Text();
    }
  }
}

TEST(BodyReader, SignedStreamingBuilt) {
  std::string payload(70000, 'x');
  ChunkedBuilder b{StreamingVerified(PayloadMode::kStreamingSigned, payload), payload};
  std::string body = b.Build({65536, 4464}, true);
  Verified v = b.v;
  v.content_length = static_cast<int64_t>(body.size());
  auto r = WrapBody(Raw(body), v);
  auto d = Drain(*r, 1);
  ASSERT_OK(d.status);
  EXPECT_EQ(d.data, payload);

  // Fewer payload bytes than x-amz-decoded-content-length.
  std::string shorter = payload.substr(0, 60000);
  ChunkedBuilder b2{b.v, shorter};
  std::string body2 = b2.Build({60000}, true);
  Verified v2 = b.v;
  v2.content_length = static_cast<int64_t>(body2.size());
  auto r2 = WrapBody(Raw(body2), v2);
  auto d2 = Drain(*r2);
  ASSERT_FALSE(d2.status);
  EXPECT_TRUE(d2.status.error().Has(kIncompleteBody)) << d2.status.error().Text();
}

TEST(BodyReader, RawErrorsPassThrough) {
  static const Error kBroken("connection reset");
  Verified v = PlainVerified("abc");
  auto r = WrapBody(std::make_unique<io::ErrorReader>(kBroken), v);
  std::byte b[3];
  auto n = r->Read(b);
  ASSERT_FALSE(n);
  EXPECT_TRUE(n.error().Is(kBroken));
  EXPECT_EQ(LookupAPIError(n.error()), nullptr);
}

TEST(BodyReader, ClientGoneIsIncompleteBody) {
  static constexpr ErrorClass kHTTP("http");
  Verified v = PlainVerified("abc");
  auto r = WrapBody(std::make_unique<io::ErrorReader>(kHTTP.Wrap(io::UnexpectedEof())), v);
  std::byte b[3];
  auto n = r->Read(b);
  ASSERT_FALSE(n);
  EXPECT_TRUE(n.error().Has(kIncompleteBody)) << n.error().Text();
}

TEST(BodyReader, CancelUnblocksARead) {
  auto pipe = io::Pipe();
  Verified v = PlainVerified(std::string(100, 'z'), PayloadMode::kUnsigned);
  auto reader = pipe.reader;
  // The raw side is the pipe's read end; the interrupt closes it as a
  // socket shutdown would.
  struct PipeRaw : io::Reader {
    std::shared_ptr<io::PipeReader> r;
    Result<size_t> Read(io::ByteSpan b) override { return r->Read(b); }
  };
  auto raw = std::make_unique<PipeRaw>();
  raw->r = reader;
  auto body =
      WrapBody(std::move(raw), v, [reader] { (void)reader->CloseWithError(Error("interrupted")); });
  static constexpr ErrorClass kAbort("abort");
  Error cancel_err = kAbort.New("upload aborted");

  std::jthread writer([w = pipe.writer] { (void)io::WriteAll(*w, io::AsBytes("zzzz")); });
  std::optional<Status> result;
  std::string got;
  std::jthread consumer([&] {
    auto d = Drain(*body, 16);
    got = d.data;
    result = d.status;
  });
  // Wait until the first bytes went through, then cancel while the reader blocks.
  while (body->BytesRead() < 4) std::this_thread::yield();
  body->Cancel(cancel_err);
  consumer.join();
  writer.join();
  ASSERT_TRUE(result.has_value());
  ASSERT_FALSE(*result);
  EXPECT_TRUE(result->error().SameAs(cancel_err)) << result->error().Text();
  EXPECT_EQ(got, "zzzz");
  EXPECT_TRUE(body->Finished());
  // A second cancel changes nothing.
  body->Cancel(Error("other"));
  std::byte b[1];
  EXPECT_TRUE(body->Read(b).error().SameAs(cancel_err));
}

TEST(BodyReader, CancelAfterEndKeepsResult) {
  Verified v = PlainVerified("abc");
  auto r = WrapBody(Raw("abc"), v);
  auto d = Drain(*r);
  ASSERT_TRUE(d.status);
  r->Cancel(Error("late"));
  std::byte b[1];
  EXPECT_TRUE(io::IsEof(r->Read(b)));
  EXPECT_TRUE(r->Complete());
}

}  // namespace
}  // namespace nyrda::s3::auth

namespace nyrda::s3::auth {
namespace {

// Damage any single byte of a signed aws-chunked body: the reader may fail in
// any way, but it never ends cleanly with data other than what was signed.
TEST(BodyReader, DamagedSignedBodiesNeverPass) {
  std::string payload;
  for (int i = 0; i < 5000; ++i) payload.push_back(static_cast<char>(i * 7));
  Verified sv = StreamingVerified(PayloadMode::kStreamingSignedTrailer, payload);
  ChunkedBuilder b{sv, payload};
  std::string good =
      b.Build({1000, 3000, 1000}, true, "x-amz-checksum-crc32", CRC32B64(payload), true);
  std::mt19937 rng(11);
  int passed = 0;
  for (int i = 0; i < 3000; ++i) {
    std::string body = good;
    size_t pos = rng() % body.size();
    char old = body[pos];
    body[pos] = static_cast<char>(rng());
    if (body[pos] == old) continue;
    Verified v = sv;
    v.content_length = static_cast<int64_t>(body.size());
    auto r = WrapBody(Raw(body), v);
    auto d = Drain(*r, 1 + rng() % 5000);
    if (d.status) {
      ++passed;
      EXPECT_EQ(d.data, payload) << "damage at " << pos << " passed with other data";
    }
  }
  // Only damage that leaves the meaning intact (hex digit case) may pass.
  EXPECT_LT(passed, 60);
}

// The same for a signed plain body, and truncation at every length.
TEST(BodyReader, TruncatedBodiesNeverPass) {
  std::string payload(3000, 'q');
  for (PayloadMode mode : {PayloadMode::kStreamingSigned, PayloadMode::kStreamingUnsignedTrailer,
                           PayloadMode::kStreamingSignedTrailer}) {
    Verified sv = StreamingVerified(mode, payload);
    ChunkedBuilder b{sv, payload};
    bool trailer = mode != PayloadMode::kStreamingSigned;
    std::string good =
        b.Build({1024, 1024, 952}, mode != PayloadMode::kStreamingUnsignedTrailer,
                trailer ? "x-amz-checksum-crc32" : "", trailer ? CRC32B64(payload) : "",
                mode == PayloadMode::kStreamingSignedTrailer);
    {
      auto r = WrapBody(Raw(good), sv);
      ASSERT_TRUE(Drain(*r).status);
    }
    for (size_t cut = 0; cut < good.size(); ++cut) {
      Verified v = sv;
      v.content_length.reset();  // the connection simply ended
      auto r = WrapBody(Raw(good.substr(0, cut)), v);
      auto d = Drain(*r, 700);
      ASSERT_FALSE(d.status) << "cut at " << cut;
    }
  }
}

TEST(BodyReader, CancelRacesReads) {
  for (int i = 0; i < 200; ++i) {
    auto pipe = io::Pipe();
    struct PipeRaw : io::Reader {
      std::shared_ptr<io::PipeReader> r;
      Result<size_t> Read(io::ByteSpan b) override { return r->Read(b); }
    };
    auto raw = std::make_unique<PipeRaw>();
    raw->r = pipe.reader;
    Verified v = PlainVerified(std::string(1 << 20, 'z'), PayloadMode::kUnsigned);
    auto reader = pipe.reader;
    auto body =
        WrapBody(std::move(raw), v, [reader] { (void)reader->CloseWithError(Error("stop")); });
    std::jthread writer([w = pipe.writer] {
      std::string chunk(4096, 'z');
      for (int k = 0; k < 256; ++k)
        if (!io::WriteAll(*w, io::AsBytes(chunk))) return;
      (void)w->Close();
    });
    std::jthread consumer([&] { (void)Drain(*body, 1000); });
    for (int spin = 0; spin < i * 10; ++spin) std::this_thread::yield();
    body->Cancel(Error("cancelled"));
    consumer.join();
    (void)pipe.reader->CloseWithError(Error("done"));
    writer.join();
    EXPECT_TRUE(body->Finished());
  }
}

}  // namespace
}  // namespace nyrda::s3::auth
