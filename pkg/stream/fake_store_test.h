// A stream store in memory for the adapter tests: objects by path, with
// scripted failures, and a record of the ranges asked for.
#pragma once

#include <condition_variable>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "pkg/nyrda/object.h"
#include "pkg/ranger/ranger.h"
#include "pkg/storage/streams/store.h"
#include "platform/io/io.h"

namespace nyrda::stream {

// mu guards the objects, the counters and the records, as an upload calls Put from a thread of its
// own. putError and failAfter are read without it, so set them before the put starts.
class FakeStreams final : public streams::Store {
 public:
  struct Stored {
    std::string data;
    std::string metadata;
    Cipher pathCipher = Unencrypted;
    Time expiration;
  };
  struct RangeCall {
    int64_t offset;
    int64_t length;
  };

  // Put fails with this error once it has read failAfter bytes.
  std::optional<errs::Error> putError;
  // Looked at between reads, so more may have been taken: with full reads of 4096 bytes, 5000
  // fails at 8192. With 0, Put fails before reading anything.
  int64_t failAfter = 0;
  // Get fails with this error.
  std::optional<errs::Error> getError;

  Status Delete(const Context&, std::string_view path, Cipher) override {
    std::lock_guard<std::mutex> g(mu);
    // Deleting an absent path succeeds as well.
    objects.erase(std::string(path));
    return Ok();
  }

  Result<streams::GetResult> Get(const Context&, std::string_view path, Cipher) override {
    std::lock_guard<std::mutex> g(mu);
    // Counted before the scripted failure, so gets includes the attempts that fail.
    ++gets;
    if (getError) return std::unexpected(*getError);
    auto it = objects.find(std::string(path));
    if (it == objects.end()) return std::unexpected(errs::Error("no such object"));
    auto r = std::make_shared<Recording>(it->second.data, this);
    return streams::GetResult{.Ranger = r, .Meta = {.Size = r->Size()}};
  }

  Result<streams::ListResult> List(const Context&, std::string_view, std::string_view,
                                   std::string_view, Cipher, bool, int, uint32_t) override {
    return std::unexpected(errs::Error("not used"));
  }

  Result<streams::Meta> Meta(const Context&, std::string_view, Cipher) override {
    return std::unexpected(errs::Error("not used"));
  }

  // The body is read without holding mu: the read may block until a writer delivers, and other
  // calls and the test must be able to go on meanwhile.
  Result<streams::Meta> Put(const Context&, std::string_view path, Cipher pathCipher,
                            io::Reader& data, std::string_view metadata, Time expiration) override {
    {
      std::lock_guard<std::mutex> g(mu);
      ++puts;
    }
    std::string body;
    Status status = Ok();
    for (;;) {
      if (putError && static_cast<int64_t>(body.size()) >= failAfter) {
        status = std::unexpected(*putError);
        break;
      }
      std::string buf(4096, '\0');
      auto n = data.Read(io::AsWritableBytes(buf));
      if (!n) {
        // Eof is the normal end and leaves status as Ok; any other read error, such as an aborted
        // upload's, becomes the result of the put.
        if (!io::IsEof(n.error())) status = std::unexpected(n.error());
        break;
      }
      body.append(buf, 0, *n);
    }
    std::lock_guard<std::mutex> g(mu);
    putsDone++;
    readBeforeEnd = body;
    // Notified with mu still held, so a waiter wakes to a finished record, including putResult and
    // the stored object set below.
    done.notify_all();
    if (!status) {
      putResult = status.error();
      return std::unexpected(status.error());
    }
    // Reached only on success: a failed put leaves an earlier object under the path as it was.
    objects[std::string(path)] = Stored{body, std::string(metadata), pathCipher, expiration};
    return streams::Meta{.Size = static_cast<int64_t>(body.size())};
  }

  std::mutex mu;
  // Signals the end of each Put, failed or not; wait on it with mu and test putsDone.
  std::condition_variable done;
  std::map<std::string, Stored> objects;
  std::vector<RangeCall> ranges;
  // puts counts the Put calls begun, putsDone those that have ended.
  int puts = 0, putsDone = 0, gets = 0;
  // What the latest finished Put had read, kept for failed ones too.
  std::string readBeforeEnd;
  // The error of the last failed Put; a later success does not clear it.
  std::optional<errs::Error> putResult;

 private:
  // Notes each requested range in the owner before passing it on, so a request that then fails is
  // recorded as well. It holds a plain pointer: the FakeStreams must outlive its rangers.
  class Recording final : public ranger::Ranger {
   public:
    Recording(std::string data, FakeStreams* owner)
        : inner_(ranger::NewByteRanger(data)), owner_(owner) {}
    Result<ranger::ReadCloserPtr> Range(const Context& ctx, int64_t offset,
                                        int64_t length) override {
      {
        std::lock_guard<std::mutex> g(owner_->mu);
        owner_->ranges.push_back({offset, length});
      }
      return inner_->Range(ctx, offset, length);
    }
    int64_t Size() const override { return inner_->Size(); }

   private:
    ranger::RangerPtr inner_;
    FakeStreams* owner_;
  };
};

// A stream record whose Info is fixed.
class FixedStream final : public MutableStream, public ReadOnlyStream {
 public:
  // The segment methods below do nothing and report success; only Info carries data.
  explicit FixedStream(Object info) : info_(std::move(info)) {}
  Object Info() const override { return info_; }
  Status AddSegments(const Context&, const std::vector<Segment>&) override { return Ok(); }
  Status UpdateSegments(const Context&, const std::vector<Segment>&) override { return Ok(); }
  Result<SegmentPage> Segments(const Context&, int64_t, int64_t) override { return SegmentPage{}; }
  Result<SegmentPage> SegmentsAt(const Context&, int64_t, int64_t) override {
    return SegmentPage{};
  }

 private:
  Object info_;
};

}  // namespace nyrda::stream
