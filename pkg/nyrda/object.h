// The object model that the client library speaks: buckets, objects,
// streams, segments and the listing requests and pages, plus two path
// helpers. Everything is a plain value owned by whoever holds it.
//
// "Embedded" records of the model are base classes here, so an Object offers
// its stream's fields and ToEncryptionParameters directly; the embedded part
// itself is reachable as obj.Stream::Size or static_cast<Stream&>(obj).
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/nyrda/encryption.h"
#include "pkg/nyrda/node_id.h"
#include "pkg/nyrda/piece_id.h"
#include "pkg/nyrda/redundancy.h"
#include "platform/time/time.h"

namespace nyrda {

// The position of a listing page relative to its cursor.
enum ListDirection : int8_t {
  Before = -2,    // items strictly before the cursor
  Backward = -1,  // items before the cursor and the cursor itself
  Forward = 1,    // the cursor itself and the items after it
  After = 2,      // items strictly after the cursor
};

using Metadata = std::map<std::string, std::string>;

struct Bucket {
  std::string Name;
  Time Created;
  ::nyrda::Cipher PathCipher = Unencrypted;  // the cipher of the object paths
  int64_t SegmentsSize = 0;                  // segment size of new objects
  ::nyrda::RedundancyScheme RedundancyScheme;
  ::nyrda::EncryptionParameters EncryptionParameters;
  friend bool operator==(const Bucket&, const Bucket&) = default;
};

struct BucketList {
  bool More = false;
  std::vector<Bucket> Items;
};

struct BucketListOptions {
  std::string Cursor;
  ListDirection Direction = ListDirection(0);
  int Limit = 0;

  // The request of the page after `list` (the zero request when there is none).
  BucketListOptions NextPage(const BucketList& list) const;
  friend bool operator==(const BucketListOptions&, const BucketListOptions&) = default;
};

struct LastSegment {
  int64_t Size = 0;  // plain size of the last segment
  Nonce EncryptedKeyNonce;
  EncryptedPrivateKey EncryptedKey;
};

struct Stream : RedundancyScheme, EncryptionScheme {
  int64_t Size = 0;  // the object's plain size
  std::vector<std::byte> Checksum;
  int64_t SegmentCount = 0;
  int64_t FixedSegmentSize = 0;  // plain size of every segment but the last
  ::nyrda::LastSegment LastSegment;
};

struct Object : Stream {
  uint32_t Version = 0;
  ::nyrda::Bucket Bucket;
  std::string Path;
  bool IsPrefix = false;  // stands for a common prefix of a non-recursive listing
  ::nyrda::Metadata Metadata;
  std::string ContentType;
  Time Created;
  Time Modified;
  Time Expires;
};

struct Piece {
  uint8_t Number = 0;  // the erasure share number
  NodeID Location;     // the storage node that holds it
  friend bool operator==(const Piece&, const Piece&) = default;
};

struct Segment {
  int64_t Index = 0;  // counted from 0
  int64_t Size = 0;
  std::vector<std::byte> Checksum;
  std::vector<std::byte> Inline;  // the data of an inline segment
  ::nyrda::PieceID PieceID;       // root piece ID of a remote segment
  std::vector<Piece> Pieces;
  Nonce EncryptedKeyNonce;
  EncryptedPrivateKey EncryptedKey;
};

// What a caller gives when it creates an object.
struct CreateObject : RedundancyScheme, EncryptionScheme {
  ::nyrda::Metadata Metadata;
  std::string ContentType;
  Time Expires;

  // An Object with the bucket and path, the record's metadata, content type,
  // expiry and schemes, and Size, SegmentCount and FixedSegmentSize -1.
  ::nyrda::Object Object(const ::nyrda::Bucket& bucket, std::string_view path) const;
};

struct ObjectList {
  std::string Bucket;
  std::string Prefix;
  bool More = false;
  std::vector<Object> Items;
};

struct ListOptions {
  std::string Prefix;
  std::string Cursor;
  int32_t Delimiter = 0;  // a character code
  bool Recursive = false;
  ListDirection Direction = ListDirection(0);
  int Limit = 0;

  // The request of the page after `list`; Delimiter and Recursive are not
  // carried over.
  ListOptions NextPage(const ObjectList& list) const;
  friend bool operator==(const ListOptions&, const ListOptions&) = default;
};

struct MetainfoLimits {
  int64_t ListLimit = 0;
  int64_t MinimumRemoteSegmentSize = 0;
  int64_t MaximumInlineSegmentSize = 0;
};

// The path cut at every "/", empty parts kept ("" gives one empty part).
std::vector<std::string> SplitPath(std::string_view path);
// The parts joined with "/", nothing added at either end.
std::string JoinPaths(const std::vector<std::string>& parts);

}  // namespace nyrda
