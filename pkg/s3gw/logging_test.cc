// The logging wrappers over a layer whose every operation fails with a
// chosen error.
#include "pkg/s3gw/logging.h"

#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "pkg/s3gw/errors.h"
#include "platform/s3/errors.h"
#include "testing/support/status_matchers.h"

namespace nyrda::s3gw {
namespace {

// Every operation fails with `next` (or succeeds when it is empty) and
// records its name.
class ScriptedLayer : public s3::ObjectLayer {
 public:
  // Stays set after a call, so every later operation that can fail gives the same error until a
  // test changes it.
  std::optional<nyrda::Error> next;
  // Names in the order of the calls. Comparing the whole vector shows a missing, repeated or
  // misdirected forward, where a counter would show only the number.
  std::vector<std::string> calls;

  // For operations that return a value. T is named explicitly at each call, which lets the value
  // be left out, giving a default T, or be written as a braced list.
  template <typename T>
  Result<T> give(const char* name, T value = {}) {
    // Recorded before the error check, so a call that fails is counted as well.
    calls.push_back(name);
    // The error is copied out of next, so the test can still compare its own copy with what comes
    // back.
    if (next) return std::unexpected(*next);
    return value;
  }
  // The same script for operations that return only a Status and so have no value to give.
  Status st(const char* name) {
    calls.push_back(name);
    if (next) return std::unexpected(*next);
    return Ok();
  }

  Status AbortMultipartUpload(const Context&, const std::string&, const std::string&,
                              const std::string&) override {
    return st("AbortMultipartUpload");
  }
  Status ClearLocks(const Context&, const std::vector<s3::VolumeLockInfo>&) override {
    return st("ClearLocks");
  }
  Result<s3::ObjectInfo> CompleteMultipartUpload(const Context&, const std::string&,
                                                 const std::string&, const std::string&,
                                                 const std::vector<s3::CompletePart>&) override {
    return give<s3::ObjectInfo>("CompleteMultipartUpload");
  }
  Result<s3::ObjectInfo> CopyObject(const Context&, const std::string&, const std::string&,
                                    const std::string&, const std::string&,
                                    const s3::ObjectInfo&) override {
    return give<s3::ObjectInfo>("CopyObject");
  }
  Result<s3::PartInfo> CopyObjectPart(const Context&, const std::string&, const std::string&,
                                      const std::string&, const std::string&, const std::string&,
                                      int, int64_t, int64_t, const s3::ObjectInfo&) override {
    return give<s3::PartInfo>("CopyObjectPart");
  }
  Status DeleteBucket(const Context&, const std::string&) override { return st("DeleteBucket"); }
  Status DeleteBucketPolicy(const Context&, const std::string&) override {
    return st("DeleteBucketPolicy");
  }
  Status DeleteObject(const Context&, const std::string&, const std::string&) override {
    return st("DeleteObject");
  }
  Result<s3::BucketInfo> GetBucketInfo(const Context&, const std::string& b) override {
    // Echoes the bucket name, so a test can see that the argument went in and the value came out
    // through the wrapper.
    return give<s3::BucketInfo>("GetBucketInfo", {b, {}});
  }
  Result<std::string> GetBucketPolicy(const Context&, const std::string&) override {
    return give<std::string>("GetBucketPolicy");
  }
  Status GetObject(const Context&, const std::string&, const std::string&, int64_t, int64_t,
                   io::Writer&, const std::string&) override {
    return st("GetObject");
  }
  Result<s3::ObjectInfo> GetObjectInfo(const Context&, const std::string&,
                                       const std::string&) override {
    return give<s3::ObjectInfo>("GetObjectInfo");
  }
  Result<std::vector<s3::HealResultItem>> HealBucket(const Context&, const std::string&,
                                                     bool) override {
    return give<std::vector<s3::HealResultItem>>("HealBucket");
  }
  Result<s3::HealResultItem> HealFormat(const Context&, bool) override {
    return give<s3::HealResultItem>("HealFormat");
  }
  Result<s3::HealResultItem> HealObject(const Context&, const std::string&, const std::string&,
                                        bool) override {
    return give<s3::HealResultItem>("HealObject");
  }
  // The two bool queries have no way to report an error, so they record the call and ignore next.
  // They answer true, which a wrapper returning a default false would not match.
  bool IsEncryptionSupported() override {
    calls.push_back("IsEncryptionSupported");
    return true;
  }
  bool IsNotificationSupported() override {
    calls.push_back("IsNotificationSupported");
    return true;
  }
  Result<std::vector<s3::BucketInfo>> ListBuckets(const Context&) override {
    return give<std::vector<s3::BucketInfo>>("ListBuckets");
  }
  Result<std::vector<s3::BucketInfo>> ListBucketsHeal(const Context&) override {
    return give<std::vector<s3::BucketInfo>>("ListBucketsHeal");
  }
  Result<std::vector<s3::VolumeLockInfo>> ListLocks(const Context&, const std::string&,
                                                    const std::string&,
                                                    std::chrono::nanoseconds) override {
    return give<std::vector<s3::VolumeLockInfo>>("ListLocks");
  }
  Result<s3::ListMultipartsInfo> ListMultipartUploads(const Context&, const std::string&,
                                                      const std::string&, const std::string&,
                                                      const std::string&, const std::string&,
                                                      int) override {
    return give<s3::ListMultipartsInfo>("ListMultipartUploads");
  }
  Result<s3::ListPartsInfo> ListObjectParts(const Context&, const std::string&, const std::string&,
                                            const std::string&, int, int) override {
    return give<s3::ListPartsInfo>("ListObjectParts");
  }
  Result<s3::ListObjectsInfo> ListObjects(const Context&, const std::string&, const std::string&,
                                          const std::string&, const std::string&, int) override {
    return give<s3::ListObjectsInfo>("ListObjects");
  }
  Result<s3::ListObjectsInfo> ListObjectsHeal(const Context&, const std::string&,
                                              const std::string&, const std::string&,
                                              const std::string&, int) override {
    return give<s3::ListObjectsInfo>("ListObjectsHeal");
  }
  Result<s3::ListObjectsV2Info> ListObjectsV2(const Context&, const std::string&,
                                              const std::string&, const std::string&,
                                              const std::string&, int, bool,
                                              const std::string&) override {
    return give<s3::ListObjectsV2Info>("ListObjectsV2");
  }
  Status MakeBucketWithLocation(const Context&, const std::string&, const std::string&) override {
    return st("MakeBucketWithLocation");
  }
  Result<std::string> NewMultipartUpload(const Context&, const std::string&, const std::string&,
                                         const s3::Metadata&) override {
    // A fixed, recognisable value: on success the wrapper must return exactly this string, not an
    // empty one.
    return give<std::string>("NewMultipartUpload", "Upload7");
  }
  Result<s3::ObjectInfo> PutObject(const Context&, const std::string&, const std::string&,
                                   s3::PutReader&, const s3::Metadata&) override {
    return give<s3::ObjectInfo>("PutObject");
  }
  Result<s3::PartInfo> PutObjectPart(const Context&, const std::string&, const std::string&,
                                     const std::string&, int, s3::PutReader&) override {
    return give<s3::PartInfo>("PutObjectPart");
  }
  Status ReloadFormat(const Context&, bool) override { return st("ReloadFormat"); }
  Status SetBucketPolicy(const Context&, const std::string&, const std::string&) override {
    return st("SetBucketPolicy");
  }
  Status Shutdown(const Context&) override { return st("Shutdown"); }
  s3::StorageInfoRecord StorageInfo(const Context&) override {
    calls.push_back("StorageInfo");
    // Total is 7 and free is 3; the two differ, so exchanged fields would be noticed.
    return {7, 3};
  }
};

// A body with no bytes, for operations that demand a reader although the scripted layer never
// reads it.
class NullBody : public s3::PutReader {
 public:
  // End of stream is the answer on the first read and on every later one. The class has no state,
  // so a single object can serve all runs.
  Result<size_t> Read(io::ByteSpan) override { return std::unexpected(io::Eof()); }
  std::string SHA256HexString() const override { return ""; }
  std::string MD5HexString() const override { return ""; }
  int64_t Size() const override { return 0; }
  void Cancel(const nyrda::Error&) override {}
};

// Drops the value and keeps the error, so operations with different result types fit the one
// signature that Op stores.
template <class T>
Status St(const Result<T>& r) {
  if (r) return Ok();
  return std::unexpected(r.error());
}

// Pairs a call with the name the scripted layer is expected to record for it. The call takes the
// abstract layer, so it goes through the wrapper's virtual methods.
struct Op {
  const char* name;
  std::function<Status(s3::ObjectLayer&)> call;
};

// The 30 operations with an error result.
std::vector<Op> ErrorOps() {
  // Static because the lambdas below run after this function has returned; references to ordinary
  // locals would dangle by then. Static objects also need no capture.
  static auto ctx = Context::Background();
  static NullBody body;
  static io::DiscardWriter sink;
  // An ordinary local, so the two copy operations capture it by value and carry their own copy.
  s3::ObjectInfo oi;
  return {
      {"AbortMultipartUpload", [](auto& l) { return l.AbortMultipartUpload(ctx, "b", "o", "u"); }},
      {"ClearLocks", [](auto& l) { return l.ClearLocks(ctx, {}); }},
      {"CompleteMultipartUpload",
       [](auto& l) { return St(l.CompleteMultipartUpload(ctx, "b", "o", "u", {})); }},
      {"CopyObject", [oi](auto& l) { return St(l.CopyObject(ctx, "b", "o", "c", "p", oi)); }},
      {"CopyObjectPart",
       [oi](auto& l) { return St(l.CopyObjectPart(ctx, "b", "o", "c", "p", "u", 1, 0, 1, oi)); }},
      {"DeleteBucket", [](auto& l) { return l.DeleteBucket(ctx, "b"); }},
      {"DeleteBucketPolicy", [](auto& l) { return l.DeleteBucketPolicy(ctx, "b"); }},
      {"DeleteObject", [](auto& l) { return l.DeleteObject(ctx, "b", "o"); }},
      {"GetBucketInfo", [](auto& l) { return St(l.GetBucketInfo(ctx, "b")); }},
      {"GetBucketPolicy", [](auto& l) { return St(l.GetBucketPolicy(ctx, "b")); }},
      {"GetObject", [](auto& l) { return l.GetObject(ctx, "b", "o", 0, -1, sink, ""); }},
      {"GetObjectInfo", [](auto& l) { return St(l.GetObjectInfo(ctx, "b", "o")); }},
      {"HealBucket", [](auto& l) { return St(l.HealBucket(ctx, "b", true)); }},
      {"HealFormat", [](auto& l) { return St(l.HealFormat(ctx, true)); }},
      {"HealObject", [](auto& l) { return St(l.HealObject(ctx, "b", "o", true)); }},
      {"ListBuckets", [](auto& l) { return St(l.ListBuckets(ctx)); }},
      {"ListBucketsHeal", [](auto& l) { return St(l.ListBucketsHeal(ctx)); }},
      {"ListLocks", [](auto& l) { return St(l.ListLocks(ctx, "b", "", std::chrono::seconds(1))); }},
      {"ListMultipartUploads",
       [](auto& l) { return St(l.ListMultipartUploads(ctx, "b", "", "", "", "", 10)); }},
      {"ListObjectParts", [](auto& l) { return St(l.ListObjectParts(ctx, "b", "o", "u", 0, 10)); }},
      {"ListObjects", [](auto& l) { return St(l.ListObjects(ctx, "b", "", "", "", 10)); }},
      {"ListObjectsHeal", [](auto& l) { return St(l.ListObjectsHeal(ctx, "b", "", "", "", 10)); }},
      {"ListObjectsV2",
       [](auto& l) { return St(l.ListObjectsV2(ctx, "b", "", "", "", 10, false, "")); }},
      {"MakeBucketWithLocation", [](auto& l) { return l.MakeBucketWithLocation(ctx, "b", "x"); }},
      {"NewMultipartUpload", [](auto& l) { return St(l.NewMultipartUpload(ctx, "b", "o", {})); }},
      {"PutObject", [](auto& l) { return St(l.PutObject(ctx, "b", "o", body, {})); }},
      {"PutObjectPart", [](auto& l) { return St(l.PutObjectPart(ctx, "b", "o", "u", 1, body)); }},
      {"ReloadFormat", [](auto& l) { return l.ReloadFormat(ctx, true); }},
      {"SetBucketPolicy", [](auto& l) { return l.SetBucketPolicy(ctx, "b", "{}"); }},
      {"Shutdown", [](auto& l) { return l.Shutdown(ctx); }},
  };
}

// Fresh logs, a scripted layer and the wrapper around it. Tests set the script and read the calls
// through inner, and make their calls through layer; both lead to the same scripted object.
struct Fixture {
  Fixture() {
    // Observing from Debug upwards means that a line written at a lower level than Error would be
    // caught too, so an empty log really shows that nothing was written.
    auto [l, o] = log::NewObserver(log::Level::Debug);
    // Structured bindings cannot be members, so the pair is unpacked into locals first and then
    // assigned.
    logger = l;
    logs = o;
    inner = std::make_shared<ScriptedLayer>();
    layer = LoggingLayer(inner, logger);
  }
  log::Logger logger;
  std::shared_ptr<log::ObservedLogs> logs;
  std::shared_ptr<ScriptedLayer> inner;
  std::shared_ptr<s3::ObjectLayer> layer;
};

// Tries each error with each operation, 5 times 30 or 150 runs, because every forward is written
// by hand and any one of them could leave out pass.
TEST(LayerLogging, EveryOtherErrorIsLoggedOnceAndPassedOnUnchanged) {
  auto ops = ErrorOps();
  // Guards the table itself: an entry dropped from ErrorOps would otherwise shrink the coverage
  // without a failing test.
  ASSERT_EQ(ops.size(), 30u);
  // A plain error, three framework errors outside the quiet six, and one of this package's own
  // class. Coming from the framework is therefore not enough to keep an error out of the log.
  const nyrda::Error errors[] = {nyrda::Error("satellite went away"), s3::InvalidRange(5, 11, 10),
                                 s3::NotImplemented(), s3::UnsupportedDelimiter(","),
                                 Error.New("pending upload \"Upload3\" missing")};
  for (const auto& err : errors) {
    for (const auto& op : ops) {
      // Built anew for each run, so the counts of one call and one log entry below cannot be
      // disturbed by earlier runs.
      Fixture f;
      f.inner->next = err;
      Status st = op.call(*f.layer);
      ASSERT_FALSE(st) << op.name;
      // The caller must get the very error the layer gave; wrapping it with more context would
      // break the framework's recognition of it.
      EXPECT_TRUE(st.error().SameAs(err)) << op.name;
      // Exactly one call with the right name: this catches a forward to a neighbouring method,
      // such as ListObjects for ListObjectsHeal, and also a retry.
      ASSERT_EQ(f.inner->calls, std::vector<std::string>{op.name});
      auto entries = f.logs->All();
      // An assertion and not an expectation, because the lines below index the first entry and
      // would read past the end of an empty list.
      ASSERT_EQ(entries.size(), 1u) << op.name << " " << err.Text();
      EXPECT_EQ(entries[0].level, log::Level::Error);
      EXPECT_EQ(entries[0].message, "gateway error:");
      ASSERT_EQ(entries[0].fields.size(), 1u);
      EXPECT_EQ(entries[0].fields[0].key, "error");
      // The field carries the full error text, including the quotation marks in the last of the
      // five errors.
      EXPECT_EQ(entries[0].fields[0].str, err.Text());
    }
  }
}

// The counterpart of the test above, 6 times 30 or 180 runs. The choice depends on the error
// alone: even a pairing that makes little sense, such as ListBuckets with a missing object, must
// stay quiet.
TEST(LayerLogging, BucketAndObjectAnswersAreNotLogged) {
  const nyrda::Error errors[] = {s3::BucketNotFound("b"),      s3::BucketNameInvalid("b"),
                                 s3::BucketNotEmpty("b"),      s3::BucketAlreadyExists("b"),
                                 s3::ObjectNotFound("b", "o"), s3::ObjectNameInvalid("b", "o")};
  for (const auto& err : errors) {
    // The temporary vector lives until the loop ends, since the range-based for holds a reference
    // to it.
    for (const auto& op : ErrorOps()) {
      Fixture f;
      f.inner->next = err;
      Status st = op.call(*f.layer);
      ASSERT_FALSE(st) << op.name;
      // Quiet must not mean swallowed: the error is left out of the log but still reaches the
      // caller unchanged.
      EXPECT_TRUE(st.error().SameAs(err)) << op.name;
      EXPECT_EQ(f.logs->Len(), 0u) << op.name << " " << err.Text();
    }
  }
}

// One fixture is enough here, since next stays empty and the log is expected to hold nothing after
// all 30 calls together.
TEST(LayerLogging, SuccessIsNotLoggedAndResultsPassUnchanged) {
  Fixture f;
  for (const auto& op : ErrorOps()) EXPECT_TRUE(op.call(*f.layer)) << op.name;
  EXPECT_EQ(f.logs->Len(), 0u);
  auto ctx = Context::Background();
  // Both operations return values other than the defaults, so a wrapper that passed on success but
  // lost the value would fail here.
  EXPECT_EQ(f.layer->GetBucketInfo(ctx, "photos")->name, "photos");
  EXPECT_EQ(*f.layer->NewMultipartUpload(ctx, "b", "o", {}), "Upload7");
}

TEST(LayerLogging, OperationsWithoutAnErrorResultNeverLog) {
  Fixture f;
  // Set although these three operations never read it: they must give their normal answers even
  // while every other operation would fail.
  f.inner->next = nyrda::Error("boom");
  auto ctx = Context::Background();
  auto si = f.layer->StorageInfo(ctx);
  EXPECT_EQ(si.total, 7u);
  EXPECT_EQ(si.free, 3u);
  EXPECT_TRUE(f.layer->IsEncryptionSupported());
  EXPECT_TRUE(f.layer->IsNotificationSupported());
  // Three calls in the order made above, so each query reached the method of its own name and was
  // not answered by the wrapper alone.
  EXPECT_EQ(f.inner->calls, (std::vector<std::string>{"StorageInfo", "IsEncryptionSupported",
                                                      "IsNotificationSupported"}));
  EXPECT_EQ(f.logs->Len(), 0u);
}

// Gives back a prepared answer and keeps the credentials it was handed, so a test can check both
// directions of the forward.
class FakeGateway : public s3::Gateway {
 public:
  Result<std::shared_ptr<s3::ObjectLayer>> answer;
  s3::Credentials seen;
  std::string Name() override { return "fake"; }
  Result<std::shared_ptr<s3::ObjectLayer>> NewGatewayLayer(const s3::Credentials& c) override {
    seen = c;
    // Returned by copy, so the prepared answer survives and can be given again.
    return answer;
  }
  bool Production() override { return true; }
};

// Follows the whole path from the wrapped gateway through the layer it makes to a line in the log.
TEST(GatewayLogging, ForwardsAndWrapsTheLayer) {
  auto [logger, logs] = log::NewObserver(log::Level::Debug);
  auto inner = std::make_shared<FakeGateway>();
  auto scripted = std::make_shared<ScriptedLayer>();
  // The conversion to the base pointer shares ownership, so scripted still refers to the object
  // inside the wrapper and can be given an error later.
  inner->answer = std::shared_ptr<s3::ObjectLayer>(scripted);
  auto gw = Logging(inner, logger);
  EXPECT_EQ(gw->Name(), "fake");
  EXPECT_TRUE(gw->Production());
  auto layer = gw->NewGatewayLayer({"ak", "sk"});
  ASSERT_OK(layer);
  EXPECT_EQ(inner->seen.access_key, "ak");
  EXPECT_EQ(inner->seen.secret_key, "sk");
  ASSERT_NE(*layer, nullptr);
  // A different address shows that the layer came back wrapped and was not simply handed through.
  EXPECT_NE(layer->get(), scripted.get());
  // Set after the wrapping, which works because the wrapper refers to the scripted layer and does
  // not copy it.
  scripted->next = nyrda::Error("boom");
  EXPECT_FALSE((*layer)->DeleteObject(Context::Background(), "b", "o"));
  // The observer belongs to the logger given to Logging, so this one entry proves that the gateway
  // wrapper passed its logger on to the layer.
  EXPECT_EQ(logs->Len(), 1u);
}

// Covers both ways to end without a layer: the gateway reports an error, or it reports success
// with a null pointer.
TEST(GatewayLogging, AnErrorGivesNoLayer) {
  auto inner = std::make_shared<FakeGateway>();
  auto err = nyrda::Error("cannot build");
  inner->answer = std::unexpected(err);
  // The wrapper is a temporary that is gone after this statement; the result does not depend on
  // it. The logger discards everything because this test looks only at the results.
  auto layer = Logging(inner, log::NewNop())->NewGatewayLayer({});
  ASSERT_FALSE(layer);
  EXPECT_TRUE(layer.error().SameAs(err));

  // A success that holds no layer, which the wrapper has to turn into a failure by itself.
  inner->answer = std::shared_ptr<s3::ObjectLayer>();
  layer = Logging(inner, log::NewNop())->NewGatewayLayer({});
  ASSERT_FALSE(layer);
  // There is no error from the gateway to compare with this time, so the test asks only whether
  // the error belongs to this package's class.
  EXPECT_TRUE(layer.error().Has(Error));
}

}  // namespace
}  // namespace nyrda::s3gw
