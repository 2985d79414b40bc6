// Building a catalogue over the fakes, and stored objects written the way
// the stream store writes them with cipher 0 (so that the tests can write
// them by hand).
#pragma once

#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "pkg/eestream/rs.h"
#include "pkg/metainfo/kvmetainfo/fakes_test.h"
#include "pkg/metainfo/kvmetainfo/kvmetainfo.h"
#include "pkg/pb/timestamp.h"
#include "testing/support/strategy.h"

namespace nyrda::kvmetainfo {

struct Catalogue {
  std::shared_ptr<FakeBuckets> buckets = std::make_shared<FakeBuckets>();
  std::shared_ptr<FakeMetainfo> satellite = std::make_shared<FakeMetainfo>();
  std::shared_ptr<FakeSegments> segments = std::make_shared<FakeSegments>();
  std::shared_ptr<DB> db;
  Context ctx = Context::Background();

  // Project defaults: block size 2048, redundancy 4/6/8/10 with share size
  // 256, segments of 1 MiB.
  Catalogue() {
    db = New(satellite, buckets, nullptr, segments, std::make_shared<Key>(), 2048,
             testsupport::Strategy(4, 6, 8, 10, 256), 1 << 20);
  }

  // A bucket whose object paths are not encrypted.
  void AddBucket(const std::string& name, Cipher pathCipher = Unencrypted) {
    buckets::Meta meta;
    meta.Created = Time::Date(2026, 1, 1);
    meta.PathEncryptionType = pathCipher;
    meta.SegmentsSize = 100;
    meta.EncryptionScheme = {Unencrypted, 1024};
    buckets->records[name] = meta;
  }
};

struct StoredObject {
  int64_t segments = 1;
  int64_t segmentSize = 100;
  int64_t lastSize = 0;
  std::string contentType;
  Metadata metadata;
  std::string rawMetadata;       // used instead of the two above when set
  ::pointerdb::Pointer pointer;  // its type, dates, redundancy and inline data
};

// The pointer of the object's last segment, its metadata as the stream
// store writes it with cipher 0.
inline ::pointerdb::Pointer LastPointer(const StoredObject& o) {
  ::objects::SerializableMeta meta;
  meta.set_content_type(o.contentType);
  for (const auto& [k, v] : o.metadata) (*meta.mutable_user_defined())[k] = v;
  ::streams::StreamInfo info;
  info.set_number_of_segments(o.segments);
  info.set_segments_size(o.segmentSize);
  info.set_last_segment_size(o.lastSize);
  info.set_metadata(o.rawMetadata.empty() ? *pb::Marshal(meta) : o.rawMetadata);
  ::streams::StreamMeta streamMeta;
  streamMeta.set_encrypted_stream_info(*pb::Marshal(info));
  streamMeta.set_encryption_type(Unencrypted);
  streamMeta.set_encryption_block_size(1024);
  ::pointerdb::Pointer p = o.pointer;
  p.set_metadata(*pb::Marshal(streamMeta));
  return p;
}

inline google::protobuf::Timestamp Stamp(const Time& t) { return *pb::TimestampProto(t); }

}  // namespace nyrda::kvmetainfo
