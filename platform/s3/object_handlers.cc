/*
 * Serves reads, writes, copies and deletes of single objects. A read fetches the object's record
 * first, and conditions, range and headers are all worked out from it before the layer is asked
 * for bytes; the status goes out with the first byte, so errors can be answered only until then.
 * Reads and copies share the condition checks, told apart by a header prefix. A copy is checked in
 * full first and then handed to RunLong with copies of what it needs.
 */
#include <fmt/format.h>

#include "platform/s3/handlers.h"
#include "platform/s3/http_text.h"
#include "platform/s3/names.h"
#include "platform/s3/range.h"
#include "platform/s3/xml.h"

namespace nyrda::s3::api {

namespace {

// Sets the headers that describe the object but sends nothing, so the caller can still add the
// length and choose the status. The query's response-* values are set last to win over the stored
// ones.
void ObjectHeaders(Call& c, const ObjectInfo& oi) {
  if (!oi.mod_time.IsZero()) c.w.SetHeader("Last-Modified", HTTPDate(oi.mod_time));
  // Always present (the empty one when the object has none): some clients
  // fail on an answer without it.
  c.w.SetHeader("ETag", HeaderETag(oi.etag));
  c.w.SetHeader("Content-Type",
                oi.content_type.empty() ? "application/octet-stream" : oi.content_type);
  if (!oi.content_encoding.empty()) c.w.SetHeader("Content-Encoding", oi.content_encoding);
  c.w.SetHeader("Accept-Ranges", "bytes");
  for (const auto& [k, v] : oi.user_defined) {
    // A name that is not an HTTP token (the layer's metadata may come from
    // elsewhere) would corrupt the head; such entries are left out.
    std::string name = Lower(k);
    // The content type was already set from its own field; a metadata entry of that name must not
    // set it again.
    if (k.empty() || name == "content-type" || !IsToken(k)) continue;
    if (IsStandardObjectHeader(name)) {
      // "cache-control" -> "Cache-Control"
      for (size_t i = 0; i < name.size(); i++) {
        // Lower has made the letters lower-case, so the shift gives the capital: 'c' is 99, and 99
        // - 97 + 65 is 67, 'C'.
        if (i == 0 || name[i - 1] == '-') name[i] = static_cast<char>(name[i] - 'a' + 'A');
      }
      c.w.SetHeader(name, v);
    } else {
      // Stored keys lack the prefix, so "color" goes out as "x-amz-meta-color".
      c.w.SetHeader("x-amz-meta-" + k, v);
    }
  }
  static const std::pair<const char*, const char*> overrides[] = {
      {"response-content-type", "Content-Type"},
      {"response-content-language", "Content-Language"},
      {"response-expires", "Expires"},
      {"response-cache-control", "Cache-Control"},
      {"response-content-disposition", "Content-Disposition"},
      {"response-content-encoding", "Content-Encoding"},
  };
  for (const auto& [q, h] : overrides) {
    if (c.Has(q)) c.w.SetHeader(h, c.Q(q));
  }
}

// Conditional request headers: 0 to go on, else the status to answer.
int CheckConditions(const Call& c, const ObjectInfo& oi, const char* prefix) {
  // With an empty prefix this reads "if-match", with the copy prefix "x-amz-copy-source-if-match".
  auto hv = [&](const char* name) { return c.H(std::string(prefix) + name); };
  // An ETag condition outranks the date condition of its pair: when if-match is present and holds,
  // if-unmodified-since is not looked at.
  if (auto im = hv("if-match")) {
    if (!ETagMatches(*im, oi.etag)) return 412;
  } else if (auto ius = hv("if-unmodified-since")) {
    // A date that does not parse is ignored as if the header were absent. Seconds are compared
    // because HTTP dates carry nothing finer.
    if (auto t = ParseHTTPDate(*ius); t && oi.mod_time.UnixSeconds() > t->UnixSeconds()) return 412;
  }
  if (auto inm = hv("if-none-match")) {
    // A plain read can be told that its cached copy is still good; a copy request has no such
    // answer, so it fails with 412.
    if (ETagMatches(*inm, oi.etag)) return std::string(prefix).empty() ? 304 : 412;
  } else if (auto ims = hv("if-modified-since")) {
    // Equal seconds count as unmodified, so a client that sends back the Last-Modified it was
    // given gets the 304.
    if (auto t = ParseHTTPDate(*ims); t && oi.mod_time.UnixSeconds() <= t->UnixSeconds()) {
      return std::string(prefix).empty() ? 304 : 412;
    }
  }
  return 0;
}

}  // namespace

Status GetObject(Call& c, bool head) {
  // partNumber: objects are served as single-part objects (the layer keeps
  // no part boundaries), so part 1 is the whole object, as S3 answers for an
  // object that was not uploaded in parts, and any other part is not there.
  int part_number = 0;
  if (c.Has("partNumber")) {
    auto pn = ParseIntArg(c.Q("partNumber"), "partNumber");
    if (!pn || *pn < 1 || *pn > kMaxParts) {
      return std::unexpected(
          Fail(kInvalidArgument, "Part number must be an integer between 1 and 10000, inclusive"));
    }
    if (c.H("range")) {
      return std::unexpected(
          Fail(kInvalidRequest, "Cannot specify both Range header and partNumber query parameter"));
    }
    part_number = *pn;
  }
  auto oi = NY_TRY(c.layer.GetObjectInfo(c.ctx, c.bucket, c.object));
  // Conditions come before the range, so a request that fails both gets the 304 or 412 and not a
  // range error.
  if (int st = CheckConditions(c, oi, "")) {
    if (st == 412) return std::unexpected(Fail(kPreconditionFailed));
    c.w.SetHeader("ETag", HeaderETag(oi.etag));
    if (!oi.mod_time.IsZero()) c.w.SetHeader("Last-Modified", HTTPDate(oi.mod_time));
    (void)c.w.WriteHeader(304);
    return Ok();
  }
  std::optional<ByteRange> range;
  // Checked only after the lookup, so a missing object is reported as missing whatever part was
  // asked for.
  if (part_number > 1) return std::unexpected(Fail(kInvalidPartNumber));
  // An empty object has no last byte to name, and Content-Range would read "bytes 0--1/0"; it is
  // answered with a plain 200 instead.
  if (part_number == 1 && oi.size > 0) range = ByteRange{0, oi.size};
  if (auto rh = c.H("range")) range = NY_TRY(ParseRange(*rh, oi.size));
  int status = 200;
  int64_t start = 0, length = oi.size;
  if (range) {
    status = 206;
    start = range->start;
    length = range->length;
    // The end is inclusive: start 100 and length 50 of 1000 bytes give "bytes 100-149/1000".
    c.w.SetHeader("Content-Range",
                  fmt::format("bytes {}-{}/{}", start, start + length - 1, oi.size));
  }
  ObjectHeaders(c, oi);
  c.w.SetHeader("Content-Length", std::to_string(length));
  if (head) {
    (void)c.w.WriteHeader(status);
    return Ok();
  }
  // The writer holds the status back until the layer's first write, which leaves room for an error
  // answer if the layer fails earlier.
  ObjectWriter writer(c.w, status);
  // The record travels in the context so that the layer can notice an object that changed since
  // the lookup. Without a range the length is -1, to the end.
  auto st = c.layer.GetObject(WithHeadInfo(c.ctx, oi), c.bucket, c.object, start,
                              range ? length : -1, writer, oi.etag);
  if (!st) {
    // Part of the body is already out under a success status, so the only way left to signal
    // failure is to cut the connection. Ok keeps the caller from writing a second answer into it.
    if (writer.Started()) {
      c.w.Abort();
      return Ok();
    }
    return st;
  }
  // An empty object may cause no write at all, and then the head has not gone out yet.
  if (!c.w.HeaderSent()) (void)c.w.WriteHeader(status);
  return Ok();
}

Status PutObject(Call& c) {
  if (auto d = c.verified.PayloadSize(); d > kMaxObjectSize) {
    return std::unexpected(Fail(kEntityTooLarge));
  }
  if (!c.req.ContentLength() && !c.req.Chunked())
    return std::unexpected(Fail(kMissingContentLength));
  Metadata meta = MetadataFromHeaders(c);
  auto body = NY_TRY(OpenBody(c));
  // The layer pulls the body through the checking reader, so a wrong checksum or length surfaces
  // as an error of this call.
  auto oi = NY_TRY(c.layer.PutObject(c.ctx, c.bucket, c.object, *body, meta));
  DetachBody(c);
  // The layer's ETag, the empty one included: HEAD, GET and listings show the
  // same, so a client's If-Match with it holds.
  c.w.SetHeader("ETag", HeaderETag(oi.etag));
  c.w.SetHeader("Content-Length", "0");
  (void)c.w.WriteHeader(200);
  return Ok();
}

// "/bucket/key" or "bucket/key", percent-encoded, maybe with "?versionId=".
Result<std::pair<std::string, std::string>> ParseCopySource(const std::string& header) {
  std::string src = header;
  // The query is cut off before decoding, so a "?" written as %3F stays part of the key.
  if (auto q = src.find('?'); q != std::string::npos) {
    // "versionId=" is 10 characters, so its value starts at q + 11: in "b/k?versionId=null" q is 3
    // and the value begins at 14. "null" is S3's name for the version of an unversioned object and
    // is accepted.
    if (src.substr(q + 1).rfind("versionId=", 0) == 0 && src.substr(q + 11) != "null") {
      return std::unexpected(NotImplemented());
    }
    src = src.substr(0, q);
  }
  auto decoded = auth::URIDecode(src, false);
  if (!decoded)
    return std::unexpected(
        Fail(kInvalidArgument,
             "Copy Source must mention the source bucket and key: sourcebucket/sourcekey"));
  std::string s = *decoded;
  if (!s.empty() && s[0] == '/') s = s.substr(1);
  // The first slash ends the bucket and later ones belong to the key: "/photos/trips/a.jpg" gives
  // "photos" and "trips/a.jpg".
  auto slash = s.find('/');
  if (slash == std::string::npos) {
    return std::unexpected(
        Fail(kInvalidArgument,
             "Copy Source must mention the source bucket and key: sourcebucket/sourcekey"));
  }
  std::string b = s.substr(0, slash), o = s.substr(slash + 1);
  // These names come from a header and not from the request's own target, so they need their own
  // check before a layer call.
  if (!IsValidBucketName(b)) return std::unexpected(BucketNameInvalid(b));
  if (!IsValidObjectName(o)) return std::unexpected(ObjectNameInvalid(b, o));
  return std::make_pair(b, o);
}

Status CopyObject(Call& c) {
  // The header is dereferenced without a test: the caller must route only requests that carry it
  // here.
  auto [sb, so] = NY_TRY(ParseCopySource(*c.H("x-amz-copy-source")));
  auto src = NY_TRY(c.layer.GetObjectInfo(c.ctx, sb, so));
  // Either non-zero result, 304 included, means the copy must not happen.
  if (CheckConditions(c, src, "x-amz-copy-source-"))
    return std::unexpected(Fail(kPreconditionFailed));
  std::string directive = c.H("x-amz-metadata-directive").value_or("COPY");
  if (directive != "COPY" && directive != "REPLACE") {
    return std::unexpected(Fail(kInvalidArgument, "Unknown metadata directive."));
  }
  // Copying an object onto itself is allowed with REPLACE, which is how a client changes metadata
  // in place.
  if (sb == c.bucket && so == c.object && directive == "COPY") {
    return std::unexpected(Fail(kInvalidRequest,
                                "This copy request is illegal because it is trying to copy an "
                                "object to itself without changing the object's metadata, storage "
                                "class, website redirect location or encryption attributes."));
  }
  ObjectInfo info = src;
  if (directive == "REPLACE") {
    Metadata m = MetadataFromHeaders(c);
    // The content type has a field of its own, so it is moved out of the map; left in, it would be
    // stored as user metadata too.
    info.content_type = m.count("content-type") ? m["content-type"] : "";
    m.erase("content-type");
    // The replacement's Content-Encoding, if any, is in the map with the rest.
    info.content_encoding.clear();
    info.user_defined = m;
  }
  ObjectLayer& layer = c.layer;
  std::string db = c.bucket, dobj = c.object;
  // The names are captured by value under their own names, since sb and so are structured
  // bindings; only the layer is a reference and has to outlive the work.
  RunLong(c, [&layer, ctx = c.ctx, sb = sb, so = so, db, dobj, info]() -> Result<std::string> {
    auto oi = NY_TRY(layer.CopyObject(ctx, sb, so, db, dobj, info));
    XMLWriter x;
    x.Open("CopyObjectResult", kS3Namespace);
    x.Elem("LastModified", ISO8601(oi.mod_time));
    x.Elem("ETag", HeaderETag(oi.etag));
    return x.Finish();
  });
  return Ok();
}

Status DeleteObject(Call& c) {
  auto st = c.layer.DeleteObject(c.ctx, c.bucket, c.object);
  // Deleting what is not there counts as done, so a repeated delete gets the same 204. Other
  // errors, a missing bucket among them, are returned.
  if (!st && !st.error().Has(kObjectNotFound)) return st;
  (void)c.w.WriteHeader(204);
  return Ok();
}

}  // namespace nyrda::s3::api
