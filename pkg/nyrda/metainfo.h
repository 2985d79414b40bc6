// The catalogue interfaces of buckets and objects that the metainfo
// implementation fulfils. Implementations state their own thread rules.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/nyrda/errors.h"
#include "pkg/nyrda/object.h"
#include "platform/context/context.h"
#include "platform/errs/errs.h"

namespace nyrda {

// A page of segments and whether more follow.
struct SegmentPage {
  // At most as many as the `limit` passed to the call that made the page.
  std::vector<Segment> Segments;
  // Starts false, so a page that is never filled in reads as the last one and ends a paging loop.
  bool More = false;
};

// The stream of an object being written.
class MutableStream {
 public:
  // Virtual so that an implementation can be destroyed through this interface.
  virtual ~MutableStream() = default;
  // The list is borrowed for the call; an implementation that needs the segments later must copy
  // them.
  virtual Status AddSegments(const context::Context& ctx, const std::vector<Segment>& segments) = 0;
  // Takes no context and cannot return an error, so an implementation must be able to answer
  // without a step that may fail.
  virtual Object Info() const = 0;
  // Has the same parameter types as AddSegments, so the compiler will not notice if the two are
  // mixed up.
  virtual Status UpdateSegments(const context::Context& ctx,
                                const std::vector<Segment>& segments) = 0;
};

// An object being written.
class MutableObject {
 public:
  virtual ~MutableObject() = default;
  // Failure is reported through the Status; a destructor could not hand one back, so callers need
  // to check this result.
  virtual Status Commit(const context::Context& ctx) = 0;
  // Yields the same stream type as CreateStream, so code that adds segments need not know which of
  // the two calls supplied it. The shared pointer lets the caller hold the stream independently of
  // this call.
  virtual Result<std::shared_ptr<MutableStream>> ContinueStream(const context::Context& ctx) = 0;
  virtual Result<std::shared_ptr<MutableStream>> CreateStream(const context::Context& ctx) = 0;
  virtual Status DeleteStream(const context::Context& ctx) = 0;
  virtual Object Info() const = 0;
};

// The stream of a stored object.
class ReadOnlyStream {
 public:
  // This interface offers no mutating call: a reader pages by segment index through Segments or
  // enters at a byte position through SegmentsAt.
  virtual ~ReadOnlyStream() = default;
  virtual Object Info() const = 0;
  // Segments from `index` on, at most `limit`.
  virtual Result<SegmentPage> Segments(const context::Context& ctx, int64_t index,
                                       int64_t limit) = 0;
  // The same from the segment that holds `byteOffset`.
  virtual Result<SegmentPage> SegmentsAt(const context::Context& ctx, int64_t byteOffset,
                                         int64_t limit) = 0;
};

// The bucket and object catalogue.
class Metainfo {
 public:
  // Inside this class the plain name CreateObject means the method, so the parameter type of that
  // method has to be written ::nyrda::CreateObject.
  virtual ~Metainfo() = default;
  // `info` may be null.
  virtual Result<Bucket> CreateBucket(const context::Context& ctx, std::string_view bucket,
                                      const Bucket* info) = 0;
  // `info` may be null.
  virtual Result<std::shared_ptr<MutableObject>> CreateObject(
      const context::Context& ctx, std::string_view bucket, std::string_view path,
      const ::nyrda::CreateObject* info) = 0;
  // Names arrive as views throughout this interface; an implementation that keeps one after the
  // call must copy the text.
  virtual Status DeleteBucket(const context::Context& ctx, std::string_view bucket) = 0;
  virtual Status DeleteObject(const context::Context& ctx, std::string_view bucket,
                              std::string_view path) = 0;
  virtual Result<Bucket> GetBucket(const context::Context& ctx, std::string_view bucket) = 0;
  virtual Result<Object> GetObject(const context::Context& ctx, std::string_view bucket,
                                   std::string_view path) = 0;
  virtual Result<std::shared_ptr<ReadOnlyStream>> GetObjectStream(const context::Context& ctx,
                                                                  std::string_view bucket,
                                                                  std::string_view path) = 0;
  // Unlike the other catalogue calls it takes no context, so a caller cannot pass a deadline or
  // cancellation.
  virtual Result<MetainfoLimits> Limits() = 0;
  virtual Result<BucketList> ListBuckets(const context::Context& ctx,
                                         const BucketListOptions& options) = 0;
  virtual Result<ObjectList> ListObjects(const context::Context& ctx, std::string_view bucket,
                                         const ListOptions& options) = 0;
  // Shares its options and result types with ListObjects, so one listing loop can serve both.
  virtual Result<ObjectList> ListPendingObjects(const context::Context& ctx,
                                                std::string_view bucket,
                                                const ListOptions& options) = 0;
  // Returns the same writable interface as CreateObject and ModifyPendingObject, so later steps
  // can be written once for all three.
  virtual Result<std::shared_ptr<MutableObject>> ModifyObject(const context::Context& ctx,
                                                              std::string_view bucket,
                                                              std::string_view path) = 0;
  virtual Result<std::shared_ptr<MutableObject>> ModifyPendingObject(const context::Context& ctx,
                                                                     std::string_view bucket,
                                                                     std::string_view path) = 0;
};

}  // namespace nyrda
