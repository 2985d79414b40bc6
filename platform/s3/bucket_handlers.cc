/*
 * Answers the bucket-level calls of the REST API: creating, probing and deleting a bucket, its
 * location, listings, multi-key delete and the policy document. Each handler checks the request,
 * calls c.layer and writes its answer only once the calls it depends on have succeeded, so an
 * error returned as Status leaves the response untouched for the caller. Bodies come in through
 * ReadXMLBody, which applies the size cap and the signature and checksum checks before anything is
 * parsed. XML answers are built whole in memory and sent last with WriteXML.
 */
#include <algorithm>
#include <vector>

#include <pugixml.hpp>

#include "platform/encoding/encoding.h"
#include "platform/s3/handlers.h"
#include "platform/s3/http_text.h"
#include "platform/s3/names.h"
#include "platform/s3/xml.h"

namespace nyrda::s3::api {

namespace {

// Writes one entry of a listing, shared by both list versions. With url set the key goes out
// percent-encoded, which lets a client receive characters that XML 1.0 cannot carry.
void WriteContents(XMLWriter& x, const ObjectInfo& o, bool url, bool owner,
                   const std::string& access_key) {
  x.Open("Contents");
  x.Elem("Key", url ? URLEncodeKey(o.name) : o.name);
  x.Elem("LastModified", ISO8601(o.mod_time));
  x.Elem("ETag", HeaderETag(o.etag));
  x.Elem("Size", std::to_string(o.size));
  // The owner shown is the access key that signed the request, not a value stored with the object.
  if (owner) x.Open("Owner").Elem("ID", access_key).Elem("DisplayName", access_key).Close();
  x.Elem("StorageClass", o.storage_class.empty() ? "STANDARD" : o.storage_class);
  x.Close();
}

}  // namespace

Status MakeBucket(Call& c) {
  std::string location;
  // A body is optional here. It is read only when a length above zero or chunked framing announces
  // one, and a chunked body that turns out empty counts as no configuration.
  if (c.req.ContentLength().value_or(0) > 0 || c.req.Chunked()) {
    std::string body = NY_TRY(ReadXMLBody(c));
    if (!body.empty()) {
      pugi::xml_document doc;
      if (!doc.load_buffer(body.data(), body.size())) return std::unexpected(Fail(kMalformedXML));
      auto root = doc.child("CreateBucketConfiguration");
      if (!root) return std::unexpected(Fail(kMalformedXML));
      // A configuration without LocationConstraint leaves location empty; the layer receives the
      // value as sent, without a comparison with cfg.region.
      location = root.child_value("LocationConstraint");
    }
  }
  NY_RETURN_IF_ERROR(c.layer.MakeBucketWithLocation(c.ctx, c.bucket, location));
  c.w.SetHeader("Location", "/" + c.bucket);
  c.w.SetHeader("Content-Length", "0");
  (void)c.w.WriteHeader(200);
  return Ok();
}

Status HeadBucket(Call& c) {
  // Only the existence of the bucket matters; the info itself is dropped, and a failed lookup
  // returns before any header is set.
  NY_TRY(c.layer.GetBucketInfo(c.ctx, c.bucket));
  c.w.SetHeader("Content-Length", "0");
  c.w.SetHeader("x-amz-bucket-region", c.impl.cfg.region);
  (void)c.w.WriteHeader(200);
  return Ok();
}

Status DeleteBucket(Call& c) {
  NY_RETURN_IF_ERROR(c.layer.DeleteBucket(c.ctx, c.bucket));
  (void)c.w.WriteHeader(204);
  return Ok();
}

Status GetLocation(Call& c) {
  NY_TRY(c.layer.GetBucketInfo(c.ctx, c.bucket));
  // S3 reports us-east-1 as an empty LocationConstraint, so that region is blanked, while
  // eu-west-1 would appear as the element's text.
  std::string region = c.impl.cfg.region == "us-east-1" ? "" : c.impl.cfg.region;
  XMLWriter x;
  std::string doc = x.Finish();
  // The element is appended by hand, outside the writer, so the region has to be escaped here.
  doc += "<LocationConstraint xmlns=\"" + std::string(kS3Namespace) + "\">" + XMLEscape(region) +
         "</LocationConstraint>";
  WriteXML(c, 200, doc);
  return Ok();
}

Status ListObjects(Call& c) {
  bool v2 = c.Q("list-type") == "2";
  std::string prefix = c.Q("prefix");
  std::string delimiter = c.Q("delimiter");
  std::string enc = c.Q("encoding-type");
  if (!enc.empty() && enc != "url") {
    return std::unexpected(Fail(kInvalidArgument, "Invalid Encoding Method specified in Request"));
  }
  bool url = enc == "url";
  int max_keys = kMaxKeys;
  if (c.Has("max-keys")) {
    max_keys = NY_TRY(ParseIntArg(c.Q("max-keys"), "max-keys"));
    if (max_keys < 0)
      return std::unexpected(
          Fail(kInvalidArgument, "Argument max-keys must be an integer between 0 and 2147483647"));
    // Larger requests are cut, not refused: max-keys=5000 lists at most 1000 and the answer's
    // MaxKeys says 1000. Zero is passed on to the layer as it is.
    max_keys = std::min(max_keys, kMaxKeys);
  }
  // Applied to names and prefixes echoed or listed, but not to continuation tokens, which must
  // come back from the client unchanged.
  auto E = [&](const std::string& s) { return url ? URLEncodeKey(s) : s; };
  XMLWriter x;
  x.Open("ListBucketResult", kS3Namespace);
  x.Elem("Name", c.bucket);
  x.Elem("Prefix", E(prefix));
  if (!v2) {
    std::string marker = c.Q("marker");
    auto r = NY_TRY(c.layer.ListObjects(c.ctx, c.bucket, prefix, marker, delimiter, max_keys));
    x.Elem("Marker", E(marker));
    if (r.is_truncated && !r.next_marker.empty()) x.Elem("NextMarker", E(r.next_marker));
    x.Elem("MaxKeys", std::to_string(max_keys));
    if (!delimiter.empty()) x.Elem("Delimiter", E(delimiter));
    if (url) x.Elem("EncodingType", "url");
    x.Elem("IsTruncated", r.is_truncated ? "true" : "false");
    for (const auto& o : r.objects) WriteContents(x, o, url, true, c.verified.access_key);
    for (const auto& p : r.prefixes) x.Open("CommonPrefixes").Elem("Prefix", E(p)).Close();
  } else {
    std::string token;
    // An empty token is no token, as S3 takes it.
    bool has_token = !c.Q("continuation-token").empty();
    if (has_token) {
      auto raw = encoding::Base64StdDecode(c.Q("continuation-token"));
      if (!raw) {
        return std::unexpected(
            Fail(kInvalidArgument, "The continuation token provided is incorrect"));
      }
      // The layer sees its own token bytes again: a token "a/b" is sent to the client as "YS9i"
      // and decoded here on the next page. Text that is not Base64 is refused before the layer is
      // called.
      token.assign(reinterpret_cast<const char*>(raw->data()), raw->size());
    }
    std::string start_after = c.Q("start-after");
    bool fetch_owner = c.Q("fetch-owner") == "true";
    auto r = NY_TRY(c.layer.ListObjectsV2(c.ctx, c.bucket, prefix, token, delimiter, max_keys,
                                          fetch_owner, start_after));
    x.Elem("MaxKeys", std::to_string(max_keys));
    if (!delimiter.empty()) x.Elem("Delimiter", E(delimiter));
    if (url) x.Elem("EncodingType", "url");
    x.Elem("IsTruncated", r.is_truncated ? "true" : "false");
    // Common prefixes count as keys too: 3 objects and 2 prefixes give a KeyCount of 5.
    x.Elem("KeyCount", std::to_string(r.objects.size() + r.prefixes.size()));
    if (has_token) x.Elem("ContinuationToken", c.Q("continuation-token"));
    if (r.is_truncated && !r.next_continuation_token.empty()) {
      x.Elem("NextContinuationToken",
             encoding::Base64StdEncode(io::AsBytes(r.next_continuation_token)));
    }
    // Tested by presence, so an empty start-after is still echoed, unlike an empty continuation
    // token.
    if (c.Has("start-after")) x.Elem("StartAfter", E(start_after));
    for (const auto& o : r.objects) WriteContents(x, o, url, fetch_owner, c.verified.access_key);
    for (const auto& p : r.prefixes) x.Open("CommonPrefixes").Elem("Prefix", E(p)).Close();
  }
  WriteXML(c, 200, x.Finish());
  return Ok();
}

Status DeleteMultiple(Call& c) {
  // The document must carry an integrity check (Content-MD5, or a checksum in
  // a header or trailer); the checked body reader verifies it.
  bool checked = c.H("content-md5").has_value() || c.H("x-amz-trailer").has_value();
  // Header names are matched in lower case. This loop only establishes that a checksum header is
  // present; the comparison with the body happens while ReadXMLBody reads it.
  for (const auto& [k, v] : c.areq.headers) {
    if (k.rfind("x-amz-checksum-", 0) == 0) checked = true;
  }
  if (!checked) {
    return std::unexpected(
        Fail(kInvalidRequest, "Missing required header for this request: Content-MD5"));
  }
  std::string body = NY_TRY(ReadXMLBody(c));
  pugi::xml_document doc;
  if (!doc.load_buffer(body.data(), body.size())) return std::unexpected(Fail(kMalformedXML));
  auto root = doc.child("Delete");
  if (!root) return std::unexpected(Fail(kMalformedXML));
  bool quiet = std::string(root.child_value("Quiet")) == "true";
  std::vector<std::string> keys;
  // All keys are collected before the first delete, so a malformed entry or a 1001st key refuses
  // the request with nothing removed.
  for (auto o : root.children("Object")) {
    if (!o.child("Key")) return std::unexpected(Fail(kMalformedXML));
    keys.emplace_back(o.child_value("Key"));
    if (keys.size() > 1000) return std::unexpected(Fail(kMalformedXML, "more than 1000 keys"));
  }
  if (keys.empty()) return std::unexpected(Fail(kMalformedXML));
  // The bucket must exist for the request as a whole.
  NY_TRY(c.layer.GetBucketInfo(c.ctx, c.bucket));
  XMLWriter x;
  x.Open("DeleteResult", kS3Namespace);
  for (const auto& key : keys) {
    Status st = IsRemovableObjectName(key)
                    ? c.layer.DeleteObject(c.ctx, c.bucket, key)
                    : Status(std::unexpected(ObjectNameInvalid(c.bucket, key)));
    // Deleting a key that does not exist counts as deleted, as in S3. Other failures become an
    // Error entry for that key and the loop goes on, so the answer is 200 even when some keys
    // failed.
    if (st || st.error().Has(kObjectNotFound)) {
      // Quiet mode leaves out the successes only; errors are still listed.
      if (!quiet) x.Open("Deleted").Elem("Key", key).Close();
    } else {
      S3Error e = ToS3Error(st.error());
      x.Open("Error").Elem("Key", key).Elem("Code", e.code).Elem("Message", e.message).Close();
    }
  }
  WriteXML(c, 200, x.Finish());
  return Ok();
}

Status GetBucketPolicy(Call& c) {
  auto p = NY_TRY(c.layer.GetBucketPolicy(c.ctx, c.bucket));
  http::WriteResponse(c.w, 200, "application/json", p);
  return Ok();
}

Status PutBucketPolicy(Call& c) {
  std::string doc = NY_TRY(ReadXMLBody(c));  // same 2 MiB cap for the JSON document
  // The document goes to the layer as received; no JSON parsing happens here.
  NY_RETURN_IF_ERROR(c.layer.SetBucketPolicy(c.ctx, c.bucket, doc));
  (void)c.w.WriteHeader(204);
  return Ok();
}

Status DeleteBucketPolicy(Call& c) {
  NY_RETURN_IF_ERROR(c.layer.DeleteBucketPolicy(c.ctx, c.bucket));
  (void)c.w.WriteHeader(204);
  return Ok();
}

}  // namespace nyrda::s3::api
