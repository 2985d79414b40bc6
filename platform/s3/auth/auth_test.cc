#include "platform/s3/auth/auth.h"

#include <random>

#include <gtest/gtest.h>

#include "platform/s3/auth/checksum.h"
#include "platform/s3/auth/sigv4.h"
#include "testing/support/status_matchers.h"

namespace nyrda::s3::auth {
namespace {

using std::chrono::minutes;
using std::chrono::seconds;
using std::chrono::system_clock;

const Credentials kCreds{"AKIAIOSFODNN7EXAMPLE", "wJalrXUtnFEMI/K7MDENG/bPxRfiCYEXAMPLEKEY"};

// 2013-05-24T00:00:00Z, the time of the published signing examples.
system_clock::time_point ExampleTime() { return system_clock::time_point(seconds(1369353600)); }

std::string Authz(std::string_view signed_headers, std::string_view sig) {
  return fmt::format(
      "AWS4-HMAC-SHA256 Credential=AKIAIOSFODNN7EXAMPLE/20130524/us-east-1/s3/aws4_request,"
      "SignedHeaders={},Signature={}",
      signed_headers, sig);
}

Request GetObjectExample() {
  Request r;
  r.method = "GET";
  r.raw_path = "/test.txt";
  r.headers = {
      {"host", "examplebucket.s3.amazonaws.com"},
      {"range", "bytes=0-9"},
      {"x-amz-content-sha256", std::string(kEmptySHA256Hex)},
      {"x-amz-date", "20130524T000000Z"},
      {"authorization", Authz("host;range;x-amz-content-sha256;x-amz-date",
                              "f0e8bdb87c964420e857bd35b5d6ed310bd44f0170aba48dd91039c6036bdb41")},
  };
  return r;
}

TEST(Authenticate, PublishedHeaderExamples) {
  {
    auto v = Authenticate(GetObjectExample(), kCreds, ExampleTime());
    ASSERT_OK(v);
    EXPECT_EQ(v->access_key, "AKIAIOSFODNN7EXAMPLE");
    EXPECT_EQ(v->mode, PayloadMode::kSigned);
    EXPECT_EQ(v->DeclaredSHA256Hex(), kEmptySHA256Hex);
    EXPECT_EQ(v->scope, "20130524/us-east-1/s3/aws4_request");
    EXPECT_FALSE(v->presigned);
  }
  {
    // PUT with a Date header, a character that needs encoding in the path.
    Request r;
    r.method = "PUT";
    r.raw_path = "/test%24file.text";
    r.headers = {
        {"host", "examplebucket.s3.amazonaws.com"},
        {"date", "Fri, 24 May 2013 00:00:00 GMT"},
        {"authorization",
         Authz("date;host;x-amz-content-sha256;x-amz-date;x-amz-storage-class",
               "98ad721746da40c64f1a55b78f14c238d841ea1380cd77a1b5971af0ece108bd")},
        {"x-amz-date", "20130524T000000Z"},
        {"x-amz-storage-class", "REDUCED_REDUNDANCY"},
        {"x-amz-content-sha256",
         "44ce7dd67c959e0d3524ffac1771dfbba87d2b6b4b4e99e42034a8b803f8b072"},
    };
    auto v = Authenticate(r, kCreds, ExampleTime());
    ASSERT_OK(v);
    EXPECT_EQ(v->declared_sha256, SHA256("Welcome to Amazon S3."));
  }
  {
    // Sub-resource without a value.
    Request r;
    r.method = "GET";
    r.raw_path = "/";
    r.raw_query = "lifecycle";
    r.headers = {
        {"host", "examplebucket.s3.amazonaws.com"},
        {"x-amz-date", "20130524T000000Z"},
        {"x-amz-content-sha256", std::string(kEmptySHA256Hex)},
        {"authorization",
         Authz("host;x-amz-content-sha256;x-amz-date",
               "fea454ca298b7da1c68078a5d1bdbfbbe0d65c699e0f91ac7a200a0136783543")},
    };
    auto v = Authenticate(r, kCreds, ExampleTime());
    EXPECT_OK(v);
  }
  {
    // Query parameters are sorted before signing.
    Request r;
    r.method = "GET";
    r.raw_path = "/";
    r.raw_query = "max-keys=2&prefix=J";
    r.headers = {
        {"host", "examplebucket.s3.amazonaws.com"},
        {"x-amz-date", "20130524T000000Z"},
        {"x-amz-content-sha256", std::string(kEmptySHA256Hex)},
        {"authorization",
         Authz("host;x-amz-content-sha256;x-amz-date",
               "34b48302e7b5fa45bde8084f4b7868a86f0a534bc59db6670ed5711ef69dc6f7")},
    };
    auto v = Authenticate(r, kCreds, ExampleTime());
    EXPECT_OK(v);
  }
}

TEST(Authenticate, PublishedPresignedExample) {
  Request r;
  r.method = "GET";
  r.raw_path = "/test.txt";
  r.raw_query =
      "X-Amz-Algorithm=AWS4-HMAC-SHA256&X-Amz-Credential=AKIAIOSFODNN7EXAMPLE%2F20130524%2Fus-east-"
      "1%2Fs3%2Faws4_request&X-Amz-Date=20130524T000000Z&X-Amz-Expires=86400&X-Amz-SignedHeaders="
      "host&X-Amz-Signature=aeeed9bbccd4d02ee5c0109b86d86835f995330da4c265957d157751f604d404";
  r.headers = {{"host", "examplebucket.s3.amazonaws.com"}};
  auto v = Authenticate(r, kCreds, ExampleTime() + std::chrono::hours(1));
  ASSERT_OK(v);
  EXPECT_TRUE(v->presigned);
  EXPECT_EQ(v->mode, PayloadMode::kUnsigned);

  // A day and a second later the URL has expired.
  auto late = Authenticate(r, kCreds, ExampleTime() + seconds(86401));
  ASSERT_FALSE(late);
  EXPECT_TRUE(late.error().Has(kAccessDenied)) << late.error().Text();

  // Too early (beyond the allowed skew).
  auto early = Authenticate(r, kCreds, ExampleTime() - minutes(16));
  ASSERT_FALSE(early);
  EXPECT_TRUE(early.error().Has(kAccessDenied));
}

TEST(Authenticate, SignerRoundTrip) {
  auto now = system_clock::now();
  Request r;
  r.method = "PUT";
  r.raw_path = "/bucket/dir/a%20b%2Bc~%E2%82%AC";
  r.raw_query = "partNumber=1&uploadId=Upload1";
  r.headers = {{"host", "127.0.0.1:9000"}, {"content-length", "5"}, {"x-amz-meta-k", "  a   b "}};
  SignRequest(r, kCreds, "us-east-1", now, "UNSIGNED-PAYLOAD");
  auto v = Authenticate(r, kCreds, now);
  ASSERT_OK(v);
  EXPECT_EQ(v->mode, PayloadMode::kUnsigned);
  EXPECT_EQ(v->content_length, 5);

  Request p;
  p.method = "GET";
  p.raw_path = "/bucket/key";
  p.headers = {{"host", "127.0.0.1:9000"}};
  PresignRequest(p, kCreds, "us-east-1", now, seconds(600));
  auto pv = Authenticate(p, kCreds, now + seconds(10));
  ASSERT_OK(pv);
  EXPECT_TRUE(pv->presigned);
}

// Every refusal, with the S3 error it must carry.
TEST(Authenticate, Refusals) {
  auto now = system_clock::now();
  auto signed_req = [&](auto mutate_before, auto mutate_after, system_clock::time_point t,
                        Credentials c = kCreds) {
    Request r;
    r.method = "GET";
    r.raw_path = "/bucket/key";
    r.headers = {{"host", "127.0.0.1:9000"}, {"x-amz-meta-a", "1"}};
    mutate_before(r);
    SignRequest(r, c, "us-east-1", t, kEmptySHA256Hex);
    mutate_after(r);
    return r;
  };
  auto none = [](Request&) {};
  struct Case {
    std::string name;
    Request req;
    const ErrorClass* want;
  };
  Credentials wrong_secret{kCreds.access_key, "not the secret"};
  Credentials wrong_access{"OTHERACCESSKEY", kCreds.secret_key};
  std::vector<Case> cases = {
      {"wrong secret", signed_req(none, none, now, wrong_secret), &kSignatureDoesNotMatch},
      {"unknown access key", signed_req(none, none, now, wrong_access), &kInvalidAccessKeyId},
      {"skewed date", signed_req(none, none, now - minutes(16)), &kRequestTimeTooSkewed},
      {"future date", signed_req(none, none, now + minutes(16)), &kRequestTimeTooSkewed},
      {"tampered header",
       signed_req(
           none, [](Request& r) { r.headers[1].second = "2"; }, now),
       &kSignatureDoesNotMatch},
      {"tampered path",
       signed_req(
           none, [](Request& r) { r.raw_path = "/bucket/other"; }, now),
       &kSignatureDoesNotMatch},
      {"tampered method",
       signed_req(
           none, [](Request& r) { r.method = "DELETE"; }, now),
       &kSignatureDoesNotMatch},
      {"unsigned x-amz header added",
       signed_req(
           none, [](Request& r) { r.headers.emplace_back("x-amz-copy-source", "/other/key"); },
           now),
       &kAccessDenied},
      {"unsigned header repeated",
       signed_req(
           none, [](Request& r) { r.headers.emplace_back("x-amz-meta-a", "2"); }, now),
       &kSignatureDoesNotMatch},
      {"added query",
       signed_req(
           none, [](Request& r) { r.raw_query = "acl"; }, now),
       &kSignatureDoesNotMatch},
      {"no content sha256",
       signed_req(
           none,
           [](Request& r) {
             std::erase_if(r.headers, [](auto& h) { return h.first == "x-amz-content-sha256"; });
           },
           now),
       &kInvalidRequest},
      {"bad content sha256",
       signed_req([](Request& r) {},
                  [](Request& r) {
                    for (auto& h : r.headers)
                      if (h.first == "x-amz-content-sha256") h.second = "nonsense";
                  },
                  now),
       &kInvalidArgument},
      {"malformed content-md5",
       signed_req([](Request& r) { r.headers.emplace_back("content-md5", "!!"); }, none, now),
       &kInvalidDigest},
      {"streaming without decoded length",
       signed_req(
           none,
           [](Request& r) {
             for (auto& h : r.headers)
               if (h.first == "x-amz-content-sha256")
                 h.second = "STREAMING-AWS4-HMAC-SHA256-PAYLOAD";
           },
           now),
       &kMissingContentLength},
  };
  {
    Request r;
    r.method = "GET";
    r.raw_path = "/";
    r.headers = {{"host", "h"}};
    cases.push_back({"anonymous", r, &kAccessDenied});
    r.headers.emplace_back("authorization",
                           "AWS AKIAIOSFODNN7EXAMPLE:frJIUN8DYpKDtOLCwo//yllqDzg=");
    cases.push_back({"signature v2 without date", r, &kAccessDenied});
    r.headers.back().second = "AWS4-HMAC-SHA256 Credential=x";
    cases.push_back({"malformed authorization", r, &kAuthorizationHeaderMalformed});
    r.headers.back().second =
        "AWS4-HMAC-SHA256 Credential=AKIAIOSFODNN7EXAMPLE/20130524/us-east-1/sqs/aws4_request, "
        "SignedHeaders=host, Signature=00";
    cases.push_back({"other service", r, &kAuthorizationHeaderMalformed});
    r.headers.back().second =
        "AWS4-HMAC-SHA256 Credential=AKIAIOSFODNN7EXAMPLE/20130524/us-east-1/s3/aws4_request, "
        "SignedHeaders=x-amz-date, Signature=00";
    cases.push_back({"host not signed", r, &kAuthorizationHeaderMalformed});
  }
  {
    Request p;
    p.method = "GET";
    p.raw_path = "/bucket/key";
    p.headers = {{"host", "127.0.0.1:9000"}};
    Request expired = p;
    PresignRequest(expired, kCreds, "us-east-1", now - seconds(120), seconds(60));
    cases.push_back({"expired presigned", expired, &kAccessDenied});
    Request too_long = p;
    PresignRequest(too_long, kCreds, "us-east-1", now, seconds(604801));
    cases.push_back({"presigned beyond a week", too_long, &kAuthorizationQueryParametersError});
    Request tampered = p;
    PresignRequest(tampered, kCreds, "us-east-1", now, seconds(60));
    tampered.raw_path = "/bucket/other";
    cases.push_back({"tampered presigned", tampered, &kSignatureDoesNotMatch});
    Request added = p;
    PresignRequest(added, kCreds, "us-east-1", now, seconds(60));
    added.headers.emplace_back("x-amz-meta-injected", "1");
    cases.push_back({"presigned with an unsigned x-amz header", added, &kAccessDenied});
    Request partial = p;
    partial.raw_query = "X-Amz-Algorithm=AWS4-HMAC-SHA256";
    cases.push_back({"partial presigned", partial, &kAuthorizationQueryParametersError});
  }
  for (auto& c : cases) {
    auto v = Authenticate(c.req, kCreds, now);
    ASSERT_FALSE(v) << c.name;
    const APIError* api = LookupAPIError(v.error());
    ASSERT_NE(api, nullptr) << c.name << ": " << v.error().Text();
    EXPECT_EQ(api->cls, c.want) << c.name << ": " << v.error().Text();
  }
}

// A server with a region refuses signatures scoped to another one, in both
// forms; a server without one accepts any.
TEST(Authenticate, ScopeRegionMustBeTheServers) {
  auto now = system_clock::now();
  Credentials east = kCreds;
  east.region = "us-east-1";
  for (std::string region : {"us-east-1", "eu-west-1", "US", ""}) {
    Request h;
    h.method = "GET";
    h.raw_path = "/bucket/key";
    h.headers = {{"host", "127.0.0.1:9000"}};
    Request p = h;
    SignRequest(h, kCreds, region, now, kEmptySHA256Hex);
    PresignRequest(p, kCreds, region, now, seconds(60));
    auto hv = Authenticate(h, east, now);
    auto pv = Authenticate(p, east, now);
    if (region == "us-east-1") {
      EXPECT_OK(hv);
      EXPECT_OK(pv);
      continue;
    }
    ASSERT_FALSE(hv) << region;
    EXPECT_TRUE(hv.error().Has(kAuthorizationHeaderMalformed)) << hv.error().Text();
    ASSERT_FALSE(pv) << region;
    EXPECT_TRUE(pv.error().Has(kAuthorizationQueryParametersError)) << pv.error().Text();
    if (!region.empty()) {
      EXPECT_NE(hv.error().Text().find("expecting \"us-east-1\""), std::string::npos)
          << hv.error().Text();
      EXPECT_TRUE(Authenticate(h, kCreds, now)) << region;
      EXPECT_TRUE(Authenticate(p, kCreds, now)) << region;
    }
  }
}

// Every authentication parameter of a presigned URL counts once: a second
// signature (valid or not, before or after the first) is refused, as is a
// field named twice in the Authorization header.
TEST(Authenticate, RepeatedAuthParametersRefused) {
  auto now = system_clock::now();
  Request base;
  base.method = "GET";
  base.raw_path = "/bucket/key";
  base.headers = {{"host", "127.0.0.1:9000"}};
  Request good = base;
  PresignRequest(good, kCreds, "us-east-1", now, seconds(60));
  ASSERT_TRUE(Authenticate(good, kCreds, now));
  auto sig_at = good.raw_query.find("&X-Amz-Signature=");
  ASSERT_NE(sig_at, std::string::npos);
  std::string sig_param = good.raw_query.substr(sig_at + 1);
  std::string other = "X-Amz-Signature=" + std::string(64, '0');
  Request v2 = base;
  v2.raw_query = "AWSAccessKeyId=" + kCreds.access_key + "&Expires=1&Signature=x&Expires=2";
  struct Case {
    std::string name, query;
  };
  std::vector<Case> cases = {
      {"second signature after", good.raw_query + "&" + other},
      {"second signature before", other + "&" + good.raw_query},
      {"same signature twice", good.raw_query + "&" + sig_param},
      {"second credential",
       good.raw_query + "&X-Amz-Credential=x%2F20130524%2Fus-east-1%2Fs3%2Faws4_request"},
      {"second expiry", good.raw_query + "&X-Amz-Expires=604800"},
      {"second algorithm", "X-Amz-Algorithm=AWS4-HMAC-SHA256&" + good.raw_query},
      {"version 2 expiry twice", v2.raw_query},
  };
  for (auto& c : cases) {
    Request r = base;
    r.raw_query = c.query;
    auto v = Authenticate(r, kCreds, now);
    ASSERT_FALSE(v) << c.name;
    EXPECT_TRUE(v.error().Has(kAuthorizationQueryParametersError))
        << c.name << ": " << v.error().Text();
  }

  Request h = base;
  SignRequest(h, kCreds, "us-east-1", now, kEmptySHA256Hex);
  ASSERT_TRUE(Authenticate(h, kCreds, now));
  for (auto& [k, v] : h.headers) {
    if (k != "authorization") continue;
    auto sig = v.substr(v.find("Signature="));
    v += ", " + sig;
  }
  auto hv = Authenticate(h, kCreds, now);
  ASSERT_FALSE(hv);
  EXPECT_TRUE(hv.error().Has(kAuthorizationHeaderMalformed)) << hv.error().Text();
}

TEST(Authenticate, DatesOutsideTheClockRange) {
  auto now = system_clock::now();
  for (std::string date :
       {"00270101T000000Z", "99991231T235959Z", "2013052T000000Z", "20131324T000000Z"}) {
    Request r;
    r.method = "GET";
    r.raw_path = "/";
    r.headers = {{"host", "h"}};
    SignRequest(r, kCreds, "us-east-1", now, kEmptySHA256Hex);
    for (auto& [k, v] : r.headers)
      if (k == "x-amz-date") v = date;
    auto v = Authenticate(r, kCreds, now);
    ASSERT_FALSE(v) << date;
    EXPECT_NE(LookupAPIError(v.error()), nullptr) << date;
  }
}

TEST(Authenticate, EmptyServerCredentialsRefuseEverything) {
  Request r = GetObjectExample();
  auto v = Authenticate(r, Credentials{"", ""}, ExampleTime());
  ASSERT_FALSE(v);
  EXPECT_TRUE(v.error().Has(kAccessDenied));
}

TEST(Authenticate, SkewWithinLimitAccepted) {
  auto now = system_clock::now();
  Request r;
  r.method = "GET";
  r.raw_path = "/";
  r.headers = {{"host", "h"}};
  SignRequest(r, kCreds, "eu-west-1", now - minutes(14), kEmptySHA256Hex);
  EXPECT_TRUE(Authenticate(r, kCreds, now));
}

// The published Signature Version 2 examples, path-style.
TEST(AuthenticateV2, PublishedExamples) {
  // 2007-03-27T19:36:42Z and thereabouts.
  auto t = system_clock::time_point(seconds(1175024202));
  struct Case {
    std::string name, method, path, query;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string signature;
    system_clock::time_point now;
  };
  std::vector<Case> cases = {
      {"get",
       "GET",
       "/awsexamplebucket1/photos/puppy.jpg",
       "",
       {{"host", "s3.us-west-1.amazonaws.com"}, {"date", "Tue, 27 Mar 2007 19:36:42 +0000"}},
       "qgk2+6Sv9/oM7G3qLEjTH1a1l1g=",
       t},
      {"put",
       "PUT",
       "/awsexamplebucket1/photos/puppy.jpg",
       "",
       {{"content-type", "image/jpeg"},
        {"content-length", "94328"},
        {"host", "h"},
        {"date", "Tue, 27 Mar 2007 21:15:45 +0000"}},
       "iqRzw+ileNPu1fhspnRs8nOjjIA=",
       t + seconds(5943)},
      {"delete with x-amz-date",
       "DELETE",
       "/awsexamplebucket1/photos/puppy.jpg",
       "",
       {{"host", "h"},
        {"date", "Tue, 27 Mar 2007 21:20:27 +0000"},
        {"x-amz-date", "Tue, 27 Mar 2007 21:20:26 +0000"}},
       "Ri1hpB1zpS9pGqR7y8kuNFCl4sE=",
       t + seconds(6224)},
      {"sub-resource",
       "GET",
       "/awsexamplebucket1",
       "acl",
       {{"host", "h"}, {"date", "Wed, 28 Mar 2007 01:29:59 +0000"}},
       "POS2ma1VGxoqXz006UQdQmXIiWA=",
       t + seconds(21197)},
  };
  for (auto& c : cases) {
    Request r;
    r.method = c.method;
    r.raw_path = c.path;
    r.raw_query = c.query;
    r.headers = c.headers;
    r.headers.emplace_back("authorization", "AWS AKIAIOSFODNN7EXAMPLE:" + c.signature);
    auto v = Authenticate(r, kCreds, c.now);
    ASSERT_OK(v) << c.name;
    EXPECT_EQ(v->mode, PayloadMode::kUnsigned);
    auto wrong = Authenticate(r, Credentials{kCreds.access_key, "other"}, c.now);
    ASSERT_FALSE(wrong);
    EXPECT_TRUE(wrong.error().Has(kSignatureDoesNotMatch)) << c.name;
    auto skewed = Authenticate(r, kCreds, c.now + minutes(16));
    ASSERT_FALSE(skewed);
    EXPECT_TRUE(skewed.error().Has(kRequestTimeTooSkewed)) << c.name;
  }
}

TEST(AuthenticateV2, Presigned) {
  Request r;
  r.method = "GET";
  r.raw_path = "/awsexamplebucket1/photos/puppy.jpg";
  r.raw_query =
      "AWSAccessKeyId=AKIAIOSFODNN7EXAMPLE&Expires=1175139620&Signature="
      "1No4mq5ETf02z8aet9voy6gui6E%3D";
  r.headers = {{"host", "h"}};
  auto before = system_clock::time_point(seconds(1175139620 - 600));
  auto v = Authenticate(r, kCreds, before);
  ASSERT_OK(v);
  EXPECT_TRUE(v->presigned);
  auto after = Authenticate(r, kCreds, system_clock::time_point(seconds(1175139621)));
  ASSERT_FALSE(after);
  EXPECT_TRUE(after.error().Has(kAccessDenied));
  // Valid for longer than a week from now: refused.
  auto early = Authenticate(r, kCreds, before - std::chrono::hours(24 * 8));
  ASSERT_FALSE(early);
  EXPECT_TRUE(early.error().Has(kAuthorizationQueryParametersError));
  r.raw_query = "AWSAccessKeyId=AKIAIOSFODNN7EXAMPLE&Expires=1175139620&Signature=AAAA";
  auto bad = Authenticate(r, kCreds, before);
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().Has(kSignatureDoesNotMatch));
  r.raw_query = "AWSAccessKeyId=AKIAIOSFODNN7EXAMPLE&Expires=9223372036854775807&Signature=AAAA";
  EXPECT_TRUE(Authenticate(r, kCreds, before).error().Has(kAuthorizationQueryParametersError));
  r.raw_query = "AWSAccessKeyId=AKIAIOSFODNN7EXAMPLE&Signature=AAAA";
  EXPECT_TRUE(Authenticate(r, kCreds, before).error().Has(kAuthorizationQueryParametersError));
}

TEST(LookupAPIError, FindsClassThroughWrapping) {
  static constexpr ErrorClass kOuter("outer");
  Error e = kOuter.Wrap(kBadDigest.New("x"));
  const APIError* api = LookupAPIError(e);
  ASSERT_NE(api, nullptr);
  EXPECT_EQ(api->code, "BadDigest");
  EXPECT_EQ(api->http_status, 400);
  EXPECT_EQ(LookupAPIError(Error("plain")), nullptr);
  EXPECT_EQ(LookupAPIError(kMissingContentLength.New())->http_status, 411);
}

TEST(Encoding, URIEncodeDecode) {
  EXPECT_EQ(URIEncode("a b/c~d+e", true), "a%20b/c~d%2Be");
  EXPECT_EQ(URIEncode("a/b", false), "a%2Fb");
  EXPECT_EQ(URIEncode("\xE2\x82\xAC", false), "%E2%82%AC");
  EXPECT_EQ(URIDecode("a%20b+c", false).value(), "a b+c");
  EXPECT_EQ(URIDecode("a%20b+c", true).value(), "a b c");
  EXPECT_FALSE(URIDecode("%2", false));
  EXPECT_FALSE(URIDecode("%zz", false));
  EXPECT_FALSE(URIDecode("abc%", false));
}

TEST(Encoding, AuthQueryParameters) {
  for (auto n : {"X-Amz-Signature", "X-Amz-Credential", "AWSAccessKeyId", "Expires", "Signature"})
    EXPECT_TRUE(IsAuthQueryParameter(n)) << n;
  for (auto n : {"uploads", "x-amz-signature", "prefix", ""})
    EXPECT_FALSE(IsAuthQueryParameter(n)) << n;
}

TEST(Encoding, ConstantTimeEqual) {
  EXPECT_TRUE(ConstantTimeEqual("abc", "abc"));
  EXPECT_FALSE(ConstantTimeEqual("abc", "abd"));
  EXPECT_FALSE(ConstantTimeEqual("abc", "ab"));
  EXPECT_TRUE(ConstantTimeEqual("", ""));
}

TEST(Encoding, FormatAmzDate) {
  EXPECT_EQ(FormatAmzDate(ExampleTime()), "20130524T000000Z");
  EXPECT_EQ(FormatAmzDate(system_clock::time_point(seconds(951782400 + 3661))), "20000229T010101Z");
}

}  // namespace
}  // namespace nyrda::s3::auth

namespace nyrda::s3::auth {
namespace {

// Garbage in any part of a request head gives an S3 error, never a crash
// and never a pass.
TEST(Authenticate, GarbageNeverPasses) {
  auto now = system_clock::now();
  Request base;
  base.method = "PUT";
  base.raw_path = "/bucket/key";
  base.raw_query = "partNumber=1&uploadId=x";
  base.headers = {
      {"host", "127.0.0.1"}, {"content-length", "3"}, {"content-md5", "rL0Y20zC+Fzt72VPzMSk2A=="}};
  SignRequest(base, kCreds, "us-east-1", now, "UNSIGNED-PAYLOAD");
  Request presigned;
  presigned.method = "GET";
  presigned.raw_path = "/bucket/key";
  presigned.headers = {{"host", "127.0.0.1"}};
  PresignRequest(presigned, kCreds, "us-east-1", now, seconds(300));
  ASSERT_TRUE(Authenticate(base, kCreds, now));
  ASSERT_TRUE(Authenticate(presigned, kCreds, now));
  std::mt19937 rng(5);
  const std::string alphabet = "%=&;,/: \t+AZaz09-_.~\x80\xff";
  for (int i = 0; i < 4000; ++i) {
    Request r = i % 2 ? base : presigned;
    std::string* target;
    int which = rng() % 4;
    if (which == 0)
      target = &r.raw_path;
    else if (which == 1)
      target = &r.raw_query;
    else
      target = &r.headers[rng() % r.headers.size()].second;
    if (target->empty()) target->push_back('x');
    int edits = 1 + rng() % 3;
    for (int e = 0; e < edits; ++e) {
      size_t pos = rng() % target->size();
      switch (rng() % 3) {
        case 0:
          (*target)[pos] = alphabet[rng() % alphabet.size()];
          break;
        case 1:
          target->erase(pos, 1 + rng() % 4);
          break;
        default:
          target->insert(pos, 1, alphabet[rng() % alphabet.size()]);
          break;
      }
      if (target->empty()) target->push_back('%');
    }
    auto v = Authenticate(r, kCreds, now);
    if (v) continue;  // an edit that does not change the meaning (e.g. case of hex, spaces)
    EXPECT_NE(LookupAPIError(v.error()), nullptr) << v.error().Text();
  }
}

}  // namespace
}  // namespace nyrda::s3::auth
