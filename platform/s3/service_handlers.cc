/*
 * Answers the bucket listing by asking the layer for its buckets and writing them as one XML
 * document, with the verified access key as both the owner's ID and display name.
 */
#include "platform/s3/handlers.h"
#include "platform/s3/http_text.h"
#include "platform/s3/xml.h"

namespace nyrda::s3::api {

Status ListBuckets(Call& c) {
  auto buckets = NY_TRY(c.layer.ListBuckets(c.ctx));
  XMLWriter x;
  x.Open("ListAllMyBucketsResult", kS3Namespace);
  x.Open("Owner")
      .Elem("ID", c.verified.access_key)
      .Elem("DisplayName", c.verified.access_key)
      .Close();
  x.Open("Buckets");
  for (const auto& b : buckets) {
    x.Open("Bucket").Elem("Name", b.name).Elem("CreationDate", ISO8601(b.created)).Close();
  }
  WriteXML(c, 200, x.Finish());
  return Ok();
}

}  // namespace nyrda::s3::api
