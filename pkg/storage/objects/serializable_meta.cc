/*
 * Turns an object's content type and user metadata into the bytes of a protocol record and back.
 * Encoding gives either bytes or an error, while decoding can hand back an error together with the
 * fields it did read.
 */
#include "pkg/pb/codec.h"
#include "pkg/pb/meta.pb.h"
#include "pkg/storage/objects/store.h"

namespace nyrda::objects {

Result<std::string> EncodeSerializableMeta(const SerializableMeta& meta) {
  ::objects::SerializableMeta record;
  record.set_content_type(meta.ContentType);
  auto& userDefined = *record.mutable_user_defined();
  for (const auto& [key, value] : meta.UserDefined) userDefined[key] = value;
  return pb::Marshal(record);
}

DecodedMeta DecodeSerializableMeta(std::string_view data) {
  ::objects::SerializableMeta record;
  DecodedMeta out;
  // No return here: whatever the record received before the failure is still copied out below.
  if (auto decoded = pb::Unmarshal(data, &record); !decoded) {
    out.Err = decoded.error();
  }
  out.Meta.ContentType = record.content_type();
  for (const auto& [key, value] : record.user_defined()) out.Meta.UserDefined[key] = value;
  return out;
}

}  // namespace nyrda::objects
