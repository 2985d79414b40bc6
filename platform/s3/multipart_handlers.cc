/*
 * Turns the S3 multipart requests into object-layer calls and their results into answers. The
 * handlers hold no state of their own: an upload lives in the layer, and the upload ID that
 * NewMultipart hands out ties the later requests to it. Arguments are checked before the layer
 * sees them, and a failure is returned as a Status before any answer is written. Completion is the
 * exception in its ending: its layer call runs inside RunLong, which also takes over the answer.
 */
#include <algorithm>
#include <vector>

#include <fmt/format.h>
#include <pugixml.hpp>

#include "platform/s3/handlers.h"
#include "platform/s3/http_text.h"
#include "platform/s3/xml.h"

namespace nyrda::s3::api {

Status NewMultipart(Call& c) {
  // The metadata is given here, at the start of the upload; the part and completion calls carry
  // none.
  auto id = NY_TRY(c.layer.NewMultipartUpload(c.ctx, c.bucket, c.object, MetadataFromHeaders(c)));
  XMLWriter x;
  x.Open("InitiateMultipartUploadResult", kS3Namespace);
  x.Elem("Bucket", c.bucket).Elem("Key", c.object).Elem("UploadId", id);
  WriteXML(c, 200, x.Finish());
  return Ok();
}

Status PutPart(Call& c) {
  int part = NY_TRY(ParseIntArg(c.Q("partNumber"), "partNumber"));
  // Refused before the body is opened, so a bad number costs no upload traffic. 0 and 10001 both
  // fail here, 1 and 10000 pass.
  if (part < 1 || part > kMaxParts) {
    return std::unexpected(
        Fail(kInvalidArgument, "Part number must be an integer between 1 and 10000, inclusive"));
  }
  std::string upload_id = c.Q("uploadId");
  // The copy header alone decides between the two forms of this request. The copy form takes its
  // bytes from a stored object and returns before the body checks below.
  if (c.H("x-amz-copy-source")) {
    auto [sb, so] = NY_TRY(ParseCopySource(*c.H("x-amz-copy-source")));
    // The record is needed before the copy: its size gives the length to copy, and the layer
    // receives the record itself as well.
    auto src = NY_TRY(c.layer.GetObjectInfo(c.ctx, sb, so));
    auto pi = NY_TRY(c.layer.CopyObjectPart(c.ctx, sb, so, c.bucket, c.object, upload_id, part, 0,
                                            src.size, src));
    XMLWriter x;
    x.Open("CopyPartResult", kS3Namespace);
    x.Elem("LastModified", ISO8601(pi.last_modified)).Elem("ETag", HeaderETag(pi.etag));
    WriteXML(c, 200, x.Finish());
    return Ok();
  }
  if (c.verified.PayloadSize() > kMaxObjectSize) return std::unexpected(Fail(kEntityTooLarge));
  // A body may come without a Content-Length only when it is chunked, since otherwise nothing
  // tells where it ends.
  if (!c.req.ContentLength() && !c.req.Chunked())
    return std::unexpected(Fail(kMissingContentLength));
  auto body = NY_TRY(OpenBody(c));
  auto pi = NY_TRY(c.layer.PutObjectPart(c.ctx, c.bucket, c.object, upload_id, part, *body));
  DetachBody(c);
  // The layer's ETag as it is (the empty one included): the client sends it
  // back in the completion's part list, which the layer then checks.
  c.w.SetHeader("ETag", HeaderETag(pi.etag));
  c.w.SetHeader("Content-Length", "0");
  (void)c.w.WriteHeader(200);
  return Ok();
}

Status CompleteMultipart(Call& c) {
  std::string body = NY_TRY(ReadXMLBody(c));
  pugi::xml_document doc;
  // load_buffer parses a copy of the text, and its result converts to false on a syntax error.
  if (!doc.load_buffer(body.data(), body.size())) return std::unexpected(Fail(kMalformedXML));
  // A document with another root element gives a null node here, which tests false below.
  auto root = doc.child("CompleteMultipartUpload");
  if (!root) return std::unexpected(Fail(kMalformedXML));
  std::vector<CompletePart> parts;
  for (auto p : root.children("Part")) {
    auto n = ParseIntArg(p.child_value("PartNumber"), "PartNumber");
    // The parser's own error is dropped on purpose of one answer: text that is no number and a
    // number out of range are both malformed XML to the client.
    if (!n || *n < 1 || *n > kMaxParts) return std::unexpected(Fail(kMalformedXML));
    // Numbers must rise strictly, which also rules out duplicates: 1, 3, 3 stops at the third
    // entry because 3 <= 3, while gaps as in 1, 3, 7 are fine.
    if (!parts.empty() && *n <= parts.back().part_number) {
      return std::unexpected(Fail(kInvalidPartOrder));
    }
    // Clients send the ETag back in quotes; the layer is promised it without them.
    parts.push_back({*n, Unquote(p.child_value("ETag"))});
    if (parts.size() > static_cast<size_t>(kMaxParts)) return std::unexpected(Fail(kMalformedXML));
  }
  // A well-formed document that names no part ends here, so the layer can count on at least one.
  if (parts.empty()) return std::unexpected(Fail(kMalformedXML));
  ObjectLayer& layer = c.layer;
  std::string b = c.bucket, o = c.object, id = c.Q("uploadId"), host = c.req.Host();
  std::string scheme = c.req.IsTLS() ? "https" : "http";
  // The work captures copies of the strings, the parts and the context and never touches c. The
  // layer is the one thing held by reference, so it has to outlive the work.
  RunLong(c, [&layer, ctx = c.ctx, b, o, id, parts, host, scheme]() -> Result<std::string> {
    auto oi = NY_TRY(layer.CompleteMultipartUpload(ctx, b, o, id, parts));
    XMLWriter x;
    x.Open("CompleteMultipartUploadResult", kS3Namespace);
    // Only the key is encoded: a valid bucket name has nothing but lower-case letters, digits,
    // dots and hyphens. Slashes around the bucket come from the format string.
    x.Elem("Location", fmt::format("{}://{}/{}/{}", scheme, host, b, URLEncodeKey(o)));
    x.Elem("Bucket", b).Elem("Key", o).Elem("ETag", HeaderETag(oi.etag));
    return x.Finish();
  });
  // Ok says only that the request was handed to RunLong; an error of the completion itself does
  // not come back through this Status.
  return Ok();
}

Status AbortMultipart(Call& c) {
  // An unknown upload is an error here, unlike a missing key in DeleteObject, which still answers
  // 204.
  NY_RETURN_IF_ERROR(c.layer.AbortMultipartUpload(c.ctx, c.bucket, c.object, c.Q("uploadId")));
  (void)c.w.WriteHeader(204);
  return Ok();
}

Status ListParts(Call& c) {
  int marker = 0, max_parts = 1000;
  if (c.Has("part-number-marker"))
    marker = NY_TRY(ParseIntArg(c.Q("part-number-marker"), "part-number-marker"));
  if (c.Has("max-parts")) max_parts = NY_TRY(ParseIntArg(c.Q("max-parts"), "max-parts"));
  // 0 is a valid marker and means from the first part, as part numbers begin at 1.
  if (marker < 0)
    return std::unexpected(
        Fail(kInvalidArgument,
             "Argument part-number-marker must be an integer between 0 and 2147483647"));
  if (max_parts < 0)
    return std::unexpected(
        Fail(kInvalidArgument, "Argument max-parts must be an integer between 0 and 2147483647"));
  // Too large a value is lowered, not refused: 5000 becomes 1000, and MaxParts in the answer shows
  // the 1000 in force. 0 stays 0.
  max_parts = std::min(max_parts, 1000);
  auto r = NY_TRY(
      c.layer.ListObjectParts(c.ctx, c.bucket, c.object, c.Q("uploadId"), marker, max_parts));
  XMLWriter x;
  x.Open("ListPartsResult", kS3Namespace);
  x.Elem("Bucket", c.bucket).Elem("Key", c.object).Elem("UploadId", c.Q("uploadId"));
  // The layer's parts record has no owner field, so the key that signed this request stands for
  // both initiator and owner.
  x.Open("Initiator")
      .Elem("ID", c.verified.access_key)
      .Elem("DisplayName", c.verified.access_key)
      .Close();
  x.Open("Owner")
      .Elem("ID", c.verified.access_key)
      .Elem("DisplayName", c.verified.access_key)
      .Close();
  x.Elem("StorageClass", r.storage_class.empty() ? "STANDARD" : r.storage_class);
  // This marker repeats the request's, while the next one comes from the layer; a client sends the
  // next one as part-number-marker to continue a truncated list.
  x.Elem("PartNumberMarker", std::to_string(marker));
  x.Elem("NextPartNumberMarker", std::to_string(r.next_part_number_marker));
  x.Elem("MaxParts", std::to_string(max_parts));
  x.Elem("IsTruncated", r.is_truncated ? "true" : "false");
  for (const auto& p : r.parts) {
    x.Open("Part");
    x.Elem("PartNumber", std::to_string(p.part_number));
    x.Elem("LastModified", ISO8601(p.last_modified));
    x.Elem("ETag", HeaderETag(p.etag));
    x.Elem("Size", std::to_string(p.size));
    x.Close();
  }
  WriteXML(c, 200, x.Finish());
  return Ok();
}

Status ListUploads(Call& c) {
  int max = 1000;
  // Out-of-range numbers are pulled into range here where ListParts refuses negative ones: -5
  // becomes 0 and 5000 becomes 1000. Text that does not parse is still an error.
  if (c.Has("max-uploads"))
    max = std::clamp(NY_TRY(ParseIntArg(c.Q("max-uploads"), "max-uploads")), 0, 1000);
  auto r = NY_TRY(c.layer.ListMultipartUploads(c.ctx, c.bucket, c.Q("prefix"), c.Q("key-marker"),
                                               c.Q("upload-id-marker"), c.Q("delimiter"), max));
  XMLWriter x;
  x.Open("ListMultipartUploadsResult", kS3Namespace);
  // Both markers are taken from the layer's record, not from the query, so a layer has to fill
  // them in.
  x.Elem("Bucket", c.bucket)
      .Elem("KeyMarker", r.key_marker)
      .Elem("UploadIdMarker", r.upload_id_marker);
  x.Elem("NextKeyMarker", r.next_key_marker).Elem("NextUploadIdMarker", r.next_upload_id_marker);
  x.Elem("MaxUploads", std::to_string(max)).Elem("IsTruncated", r.is_truncated ? "true" : "false");
  for (const auto& u : r.uploads) {
    x.Open("Upload").Elem("Key", u.object).Elem("UploadId", u.upload_id);
    x.Elem("Initiated", ISO8601(u.initiated)).Close();
  }
  WriteXML(c, 200, x.Finish());
  return Ok();
}

}  // namespace nyrda::s3::api
