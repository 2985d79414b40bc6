// The bucket record: ten settings as decimal text in the user metadata.
#include <fmt/format.h>

#include "pkg/storage/buckets/store.h"
#include "platform/format/format.h"

namespace nyrda::buckets {

::nyrda::Metadata recordMetadata(const ::nyrda::buckets::Meta& meta) {
  const auto& rs = meta.RedundancyScheme;
  const auto& es = meta.EncryptionScheme;
  // The order matters: this array, kBucketRecordKeys and the fields table in convertMeta are
  // matched by index alone, so a setting that is added or moved has to change in all three.
  const int64_t values[] = {int64_t(meta.PathEncryptionType),
                            meta.SegmentsSize,
                            int64_t(es.Cipher),
                            es.BlockSize,
                            int64_t(rs.Algorithm),
                            rs.ShareSize,
                            rs.RequiredShares,
                            rs.RepairShares,
                            rs.OptimalShares,
                            rs.TotalShares};
  ::nyrda::Metadata out;
  for (size_t i = 0; i < kBucketRecordKeys.size(); i++) {
    out[std::string(kBucketRecordKeys[i])] = fmt::format("{}", values[i]);
  }
  return out;
}

// Reads a record back key by key. At the first bad number it stops with Err set and Meta only
// partly filled, so callers check Err before they use Meta.
ConvertedMeta convertMeta(const objects::Meta& meta) {
  ConvertedMeta out;
  auto& m = out.Meta;
  // The creation time is the object's own modification time, as none of the ten settings holds it.
  m.Created = meta.Modified;
  // These defaults stay when the record lacks the key or has an empty value for it.
  m.PathEncryptionType = AESGCM;
  m.EncryptionScheme.Cipher = Invalid;
  // Each field with the width its value must fit; narrower fields keep the
  // low-order bits.
  struct field {
    int bits;
    void (*store)(::nyrda::buckets::Meta&, int64_t);
  };
  // The parse width and the stored type can differ: "257" as the path cipher fits 16 bits and is
  // stored through uint8_t as 1, whereas "70000" for RequiredShares does not fit 16 bits and ends
  // in an error.
  const field fields[] = {
      {16, [](auto& m, int64_t v) { m.PathEncryptionType = static_cast<Cipher>(uint8_t(v)); }},
      {64, [](auto& m, int64_t v) { m.SegmentsSize = v; }},
      {32, [](auto& m, int64_t v) { m.EncryptionScheme.Cipher = static_cast<Cipher>(uint8_t(v)); }},
      {32, [](auto& m, int64_t v) { m.EncryptionScheme.BlockSize = int32_t(v); }},
      {32,
       [](auto& m, int64_t v) {
         m.RedundancyScheme.Algorithm = static_cast<RedundancyAlgorithm>(uint8_t(v));
       }},
      {32, [](auto& m, int64_t v) { m.RedundancyScheme.ShareSize = int32_t(v); }},
      {16, [](auto& m, int64_t v) { m.RedundancyScheme.RequiredShares = int16_t(v); }},
      {16, [](auto& m, int64_t v) { m.RedundancyScheme.RepairShares = int16_t(v); }},
      {16, [](auto& m, int64_t v) { m.RedundancyScheme.OptimalShares = int16_t(v); }},
      {16, [](auto& m, int64_t v) { m.RedundancyScheme.TotalShares = int16_t(v); }},
  };
  for (size_t i = 0; i < kBucketRecordKeys.size(); i++) {
    auto it = meta.UserDefined.find(std::string(kBucketRecordKeys[i]));
    if (it == meta.UserDefined.end() || it->second.empty()) continue;
    auto v = format::ParseInt(it->second, 10, fields[i].bits);
    if (!v) {
      out.Err = Error(
          fmt::format("invalid metadata field for {}: {}", kBucketRecordKeys[i], v.error().Text()));
      return out;
    }
    fields[i].store(m, *v);
  }
  return out;
}

}  // namespace nyrda::buckets
