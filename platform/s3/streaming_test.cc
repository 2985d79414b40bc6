// The framework under a layer that streams multipart uploads the way the
// gateway does: one upload task reads the parts' bodies, strictly in part
// order, from the request threads' readers, and a part's request returns only
// once its body was read. Nothing may serialize the requests (no bounded
// pool), bodies must be readable from another thread, and an abort must be
// able to stop a part whose body is still arriving.
#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>
#include <utility>

#include <boost/asio.hpp>
#include <gtest/gtest.h>

#include "platform/s3/api_server.h"
#include "platform/s3/auth/sigv4.h"

namespace nyrda::s3 {
namespace {

namespace net = boost::asio;
using tcp = net::ip::tcp;

const Credentials kCreds{"stream-access", "stream-secret-key-000000000"};

// Request threads put their readers into parts_ and sleep; UploadTask takes them in part order and
// marks each one released. One mutex and one condition variable serve all the waits, so wakeups
// use notify_all and each waiter tests its own predicate. A layer carries a single upload: the id
// is constant, and parts_, closed_ and aborted_ are not reset.
class StreamingLayer : public GatewayUnsupported {
 public:
  struct Waiting {
    std::shared_ptr<PutReader> reader;  // kept alive past the request (Share)
    // Set under mu_ together with err or size, so the request thread that wakes on it sees the
    // final outcome.
    bool released = false;
    std::optional<Error> err;
    int64_t size = 0;
  };

  Result<std::string> NewMultipartUpload(const Context&, const std::string&, const std::string&,
                                         const Metadata&) override {
    task_ = std::jthread([this] { UploadTask(); });
    return std::string("Upload1");
  }

  Result<PartInfo> PutObjectPart(const Context&, const std::string&, const std::string&,
                                 const std::string&, int part_id, PutReader& data) override {
    std::unique_lock<std::mutex> lock(mu_);
    // A part arriving after an abort must not register: the task is ending, and nobody would be
    // left to release it.
    if (aborted_) return std::unexpected(Error("aborted"));
    // The reference stays valid through the wait below, because inserting other parts does not
    // move the nodes of a std::map.
    auto& w = parts_[part_id];
    w.reader = data.Share();
    if (!w.reader) return std::unexpected(Error("reader cannot be shared"));
    // Counted once the reader is stored, so a test returning from WaitArrived knows the task can
    // find the part.
    arrived_++;
    cv_.notify_all();
    // The wait gives up mu_, which lets other parts register meanwhile. Returning before released
    // would end the request while the task still reads its body.
    cv_.wait(lock, [&] { return w.released; });
    if (w.err) return std::unexpected(*w.err);
    PartInfo pi;
    pi.part_number = part_id;
    pi.size = w.size;
    return pi;
  }

  // Needs a preceding NewMultipartUpload, since joining a jthread that has no thread throws.
  Result<ObjectInfo> CompleteMultipartUpload(const Context&, const std::string& b,
                                             const std::string& o, const std::string&,
                                             const std::vector<CompletePart>&) override {
    {
      std::lock_guard<std::mutex> g(mu_);
      // Wakes a task waiting for a part that will not come. Parts already registered in sequence
      // are still read, as the task checks parts_ before it gives up.
      closed_ = true;
      cv_.notify_all();
    }
    // Joined without mu_, which the task needs to finish. Afterwards nothing appends to object_,
    // so its size is read without the lock.
    task_.join();
    ObjectInfo oi;
    oi.bucket = b;
    oi.name = o;
    oi.size = static_cast<int64_t>(object_.size());
    return oi;
  }

  // Works in three steps: refuse new parts and collect the unreleased readers, cancel those
  // readers, then fail the parts still waiting and join the task. The lock is dropped between the
  // steps so the task can take it and leave.
  Status AbortMultipartUpload(const Context&, const std::string&, const std::string&,
                              const std::string&) override {
    Error err("abort");
    std::vector<std::shared_ptr<PutReader>> readers;
    {
      std::lock_guard<std::mutex> g(mu_);
      aborted_ = true;
      for (auto& [id, w] : parts_) {
        // Copying the shared pointer keeps the reader alive once mu_ is dropped for the Cancel
        // calls.
        if (!w.released && w.reader) readers.push_back(w.reader);
      }
      cv_.notify_all();
    }
    for (auto& r : readers) r->Cancel(err);  // ends a read blocked on the network
    {
      std::lock_guard<std::mutex> g(mu_);
      for (auto& [id, w] : parts_) {
        // The task may have released a part between the two locked sections; that part keeps its
        // own result.
        if (!w.released) {
          w.err = err;
          w.released = true;
        }
      }
      cv_.notify_all();
    }
    // Comes after Cancel, since a task blocked in Read could not be joined. There is no thread to
    // join when no upload was started or it was already completed.
    if (task_.joinable()) task_.join();
    return Ok();
  }

  // Test hooks.
  void WaitArrived(int n) {
    std::unique_lock<std::mutex> lock(mu_);
    cv_.wait(lock, [&] { return arrived_ >= n; });
  }
  void WaitReading(int part) {
    std::unique_lock<std::mutex> lock(mu_);
    // Matches the current part exactly: once the task has moved on to part 2, waiting for part 1
    // would not return.
    cv_.wait(lock, [&] { return reading_ == part; });
  }
  std::string Object() {
    std::lock_guard<std::mutex> g(mu_);
    return object_;
  }

  // Unused operations.
  Result<ObjectInfo> CopyObject(const Context&, const std::string&, const std::string&,
                                const std::string&, const std::string&,
                                const ObjectInfo&) override {
    return std::unexpected(NotImplemented());
  }
  Status DeleteBucket(const Context&, const std::string&) override { return Ok(); }
  Status DeleteObject(const Context&, const std::string&, const std::string&) override {
    return Ok();
  }
  Result<BucketInfo> GetBucketInfo(const Context&, const std::string& b) override {
    return BucketInfo{b, Time::Now()};
  }
  Status GetObject(const Context&, const std::string&, const std::string&, int64_t, int64_t,
                   io::Writer&, const std::string&) override {
    return std::unexpected(NotImplemented());
  }
  Result<ObjectInfo> GetObjectInfo(const Context&, const std::string& b,
                                   const std::string& o) override {
    return std::unexpected(ObjectNotFound(b, o));
  }
  Result<std::vector<BucketInfo>> ListBuckets(const Context&) override {
    return std::vector<BucketInfo>{};
  }
  Result<ListPartsInfo> ListObjectParts(const Context&, const std::string&, const std::string&,
                                        const std::string&, int, int) override {
    return ListPartsInfo{};
  }
  Result<ListObjectsInfo> ListObjects(const Context&, const std::string&, const std::string&,
                                      const std::string&, const std::string&, int) override {
    return ListObjectsInfo{};
  }
  Result<ListObjectsV2Info> ListObjectsV2(const Context&, const std::string&, const std::string&,
                                          const std::string&, const std::string&, int, bool,
                                          const std::string&) override {
    return ListObjectsV2Info{};
  }
  Status MakeBucketWithLocation(const Context&, const std::string&, const std::string&) override {
    return Ok();
  }
  Result<ObjectInfo> PutObject(const Context&, const std::string&, const std::string&, PutReader&,
                               const Metadata&) override {
    return std::unexpected(NotImplemented());
  }
  Status Shutdown(const Context&) override { return Ok(); }
  StorageInfoRecord StorageInfo(const Context&) override { return {}; }

 private:
  // Reads parts 1, 2, 3 ... in order, each from the thread of this task.
  void UploadTask() {
    for (int next = 1;; next++) {
      std::shared_ptr<PutReader> r;
      {
        std::unique_lock<std::mutex> lock(mu_);
        cv_.wait(lock, [&] { return aborted_ || closed_ || parts_.count(next); });
        // Being closed does not end the task by itself: with part 1 registered, it is read first
        // and the task returns when it looks for part 2.
        if (aborted_ || !parts_.count(next)) return;
        // The reader is copied out so that Read runs without mu_. Holding the lock there would
        // keep later parts from registering and an abort from reaching Cancel.
        r = parts_[next].reader;
        reading_ = next;
        cv_.notify_all();
      }
      std::string got;
      io::Bytes buf(4096);
      std::optional<Error> err;
      for (;;) {
        auto n = r->Read(buf);
        if (!n) {
          // End of the body is reported as an error value too; it ends the loop without being
          // recorded as a failure.
          if (!io::IsEof(n.error())) err = n.error();
          break;
        }
        got.append(io::AsString(io::ConstByteSpan(buf).first(*n)));
      }
      std::lock_guard<std::mutex> g(mu_);
      auto& w = parts_[next];
      // The abort has already set this part's outcome, and its bytes must not reach object_.
      if (w.released) return;  // aborted meanwhile
      w.size = static_cast<int64_t>(got.size());
      w.err = err;
      w.released = true;
      // Appended only after the whole body was read, so a part that fails midway leaves no partial
      // bytes in the object.
      if (!err) object_ += got;
      cv_.notify_all();
      if (err) return;
    }
  }

  std::mutex mu_;
  std::condition_variable cv_;
  std::map<int, Waiting> parts_;
  int arrived_ = 0;
  // The part being read, or the last one read; 0 until the task takes its first part.
  int reading_ = 0;
  bool closed_ = false;
  bool aborted_ = false;
  std::string object_;
  // Declared last and so destroyed first, joining while the mutex, condition variable and map
  // still exist. The task ignores the stop token, so a test has to complete or abort an upload it
  // started.
  std::jthread task_;
};

class StreamingTest : public ::testing::Test {
 protected:
  void SetUp() override {
    layer_ = std::make_shared<StreamingLayer>();
    APIConfig cfg;
    cfg.credentials = kCreds;
    auto s = APIServer::New(cfg, layer_);
    ASSERT_TRUE(s.has_value());
    server_ = std::move(*s);
    server_->Start();
  }
  void TearDown() override { server_->Stop(); }

  // A signed request head; the body follows separately.
  std::string Head(const std::string& method, const std::string& path, const std::string& query,
                   size_t length) {
    auth::Request req;
    req.method = method;
    req.raw_path = path;
    req.raw_query = query;
    req.headers.push_back({"host", "127.0.0.1:" + std::to_string(server_->Port())});
    // The declared length is independent of what the test sends later, which lets a body be left
    // unfinished on purpose.
    req.headers.push_back({"content-length", std::to_string(length)});
    // With UNSIGNED-PAYLOAD the signature does not cover the body, so the head can be signed
    // without knowing it.
    auth::SignRequest(req, {kCreds.access_key, kCreds.secret_key}, "us-east-1",
                      std::chrono::system_clock::now(), "UNSIGNED-PAYLOAD");
    std::string raw = method + " " + path + (query.empty() ? "" : "?" + query) + " HTTP/1.1\r\n";
    for (auto& [k, v] : req.headers) raw += k + ": " + v + "\r\n";
    return raw + "\r\n";
  }

  struct Conn {
    // Must precede sock, which is constructed from it.
    net::io_context io;
    tcp::socket sock{io};
    explicit Conn(uint16_t port) {
      sock.connect(tcp::endpoint(net::ip::make_address("127.0.0.1"), port));
    }
    void Send(const std::string& s) { net::write(sock, net::buffer(s)); }
    // The status code of the answer (0 when none came).
    int Status() {
      std::string got;
      char buf[4096];
      boost::system::error_code ec;
      while (got.find("\r\n") == std::string::npos) {
        size_t n = sock.read_some(net::buffer(buf), ec);
        // A close or reset ends the loop without throwing, and the short text then gives 0.
        if (ec) break;
        got.append(buf, n);
      }
      if (got.size() < 12) return 0;
      // In "HTTP/1.1 200" the code starts at index 9 and takes 3 characters, hence the minimum of
      // 12 above.
      return std::stoi(got.substr(9, 3));
    }
  };

  std::shared_ptr<StreamingLayer> layer_;
  std::unique_ptr<APIServer> server_;
};

TEST_F(StreamingTest, PartsOutOfOrderAreReadInOrderFromAnotherThread) {
  Conn init(server_->Port());
  init.Send(Head("POST", "/sbucket/obj", "uploads", 0));
  ASSERT_EQ(init.Status(), 200);

  // Part 2 arrives first and must wait for part 1 without holding it up.
  Conn p2(server_->Port());
  p2.Send(Head("PUT", "/sbucket/obj", "partNumber=2&uploadId=Upload1", 5) + "world");
  // Without this wait part 1 could register first, and the out-of-order case would go untested.
  layer_->WaitArrived(1);
  Conn p1(server_->Port());
  p1.Send(Head("PUT", "/sbucket/obj", "partNumber=1&uploadId=Upload1", 6) + "hello ");
  // This answer can come only if part 1 is handled while part 2's request is still blocked in the
  // layer.
  EXPECT_EQ(p1.Status(), 200);
  EXPECT_EQ(p2.Status(), 200);

  std::string doc =
      "<CompleteMultipartUpload><Part><PartNumber>1</PartNumber></Part><Part><PartNumber>2"
      "</PartNumber></Part></CompleteMultipartUpload>";
  Conn done(server_->Port());
  done.Send(Head("POST", "/sbucket/obj", "uploadId=Upload1", doc.size()) + doc);
  EXPECT_EQ(done.Status(), 200);
  EXPECT_EQ(layer_->Object(), "hello world");
}

TEST_F(StreamingTest, AbortStopsAPartWhoseBodyIsStillArriving) {
  Conn init(server_->Port());
  init.Send(Head("POST", "/sbucket/obj", "uploads", 0));
  ASSERT_EQ(init.Status(), 200);
  // Part 1 declares 1000 bytes but sends 10: the upload task blocks reading it.
  Conn p1(server_->Port());
  p1.Send(Head("PUT", "/sbucket/obj", "partNumber=1&uploadId=Upload1", 1000) + "0123456789");
  // Makes sure the task has taken part 1's reader before the abort is sent; otherwise the abort
  // might find no part to cancel.
  layer_->WaitReading(1);
  Conn abort(server_->Port());
  abort.Send(Head("DELETE", "/sbucket/obj", "uploadId=Upload1", 0));
  // The layer joins its task before returning, so this answer also shows that Cancel ended the
  // read of the missing 990 bytes.
  EXPECT_EQ(abort.Status(), 204);
  int st = p1.Status();
  EXPECT_TRUE(st == 0 || st >= 400) << st;  // an error answer or a closed connection
}

}  // namespace
}  // namespace nyrda::s3
