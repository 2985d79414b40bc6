/*
 * Drives the stream store against an in-memory segment store and checks both sides of it: what Put
 * leaves under each segment path, and what Get, Meta, List and Delete make of it. Most tests build
 * a Fixture, upload a seeded byte pattern, then recompute paths, keys and nonces from the same
 * root key to open the stored bytes without going through Get. Failures are injected with a hook
 * on the segment store, and its log shows which calls were made and in what order. The later
 * PlantedStream tests skip Put and write stream records by hand, to see how reading and deleting
 * treat numbers that no upload would produce.
 */
#include "pkg/storage/streams/store.h"

#include <limits>
#include <random>
#include <thread>

#include <gtest/gtest.h>

#include "pkg/encryption/encryption.h"
#include "pkg/encryption/path.h"
#include "pkg/pb/codec.h"
#include "pkg/storage/streams/path.h"
#include "pkg/storage/streams/stream_info.h"
#include "pkg/storage/streams/test_util.h"
#include "storage/storage.h"
#include "testing/support/fake_segment_store.h"
#include "testing/support/status_matchers.h"

namespace nyrda::streams {
namespace {

using testsupport::FakeSegmentStore;
using testutil::MismatchAt;
using testutil::PatternBytes;
using testutil::PatternReader;

constexpr int64_t MiB = 1 << 20;

// The bytes count up from seed, so equal seeds give equal keys in separate calls. A test can
// therefore rebuild the key a store was given, and TestKey(99) is certain to differ from the
// default.
std::shared_ptr<const Key> TestKey(uint8_t seed = 7) {
  auto k = std::make_shared<Key>();
  for (size_t i = 0; i < KeySize; i++) k->Raw()[i] = std::byte(seed + i);
  return k;
}

// The store shares segs and key with the test, which is what allows the helpers to look up and
// decrypt stored segments by themselves. The members with initializers are ready before the
// constructor body uses them, so segs and key must stay available to it.
struct Fixture {
  std::shared_ptr<FakeSegmentStore> segs = std::make_shared<FakeSegmentStore>();
  std::shared_ptr<const Key> key = TestKey();
  StorePtr store;
  Context ctx = Context::Background();

  // cipher is for contents only; the path cipher is passed with each call. blockSize is the size
  // of a block after encryption, so the default 1024 holds 1008 plain bytes under AES-GCM with its
  // 16-byte tag.
  Fixture(int64_t segmentSize, Cipher cipher, int blockSize = 1024) {
    auto s = NewStreamStore(segs, segmentSize, key, blockSize, cipher);
    EXPECT_OK(s);
    store = *s;
  }

  // pathCipher must be the one the object was uploaded with, otherwise the result names a segment
  // that does not exist.
  std::string EncPath(std::string_view path, Cipher pathCipher = AESGCM) {
    auto p = EncryptAfterBucket(path, pathCipher, *key);
    EXPECT_OK(p);
    return *p;
  }

  // The stream information stored with the object at path.
  ::streams::StreamInfo Info(std::string_view path, ::streams::StreamMeta* meta = nullptr,
                             Cipher pathCipher = AESGCM) {
    // The path cipher matters only for finding the record. Decryption takes the plain path,
    // because the content key is protected by a key derived from that, not from the encrypted one.
    auto& stored = segs->Segments().at(lastSegmentPath(EncPath(path, pathCipher)));
    auto d = DecryptStreamInfo(ctx, io::AsBytes(stored.Meta.Data), path, *key);
    EXPECT_OK(d);
    // The outer record is handed out as well: it holds the cipher number and the block size, which
    // are stored outside the encrypted information.
    if (meta) *meta = d->StreamMeta;
    auto info = ParseStreamInfo(d->StreamInfo);
    EXPECT_TRUE(info);
    return *info;
  }

  // The content key of a stored segment, from its metadata.
  Key ContentKey(std::string_view path, const std::string& segmentPath, bool last) {
    auto derived = encryption::DeriveContentKey(path, *key);
    EXPECT_TRUE(derived);
    auto& stored = segs->Segments().at(segmentPath);
    ::streams::SegmentMeta sm;
    // The key material sits in two places. The last segment's metadata is a whole StreamMeta with
    // the SegmentMeta inside it, while an earlier segment's metadata is a bare SegmentMeta.
    if (last) {
      ::streams::StreamMeta meta;
      EXPECT_TRUE(pb::Unmarshal(stored.Meta.Data, &meta));
      sm = meta.last_segment_meta();
    } else {
      EXPECT_TRUE(pb::Unmarshal(stored.Meta.Data, &sm));
    }
    auto kn = getEncryptedKeyAndNonce(&sm);
    // The cipher is fixed here, so this helper serves only objects whose contents were written
    // with AESGCM.
    auto ck = encryption::DecryptKey(kn.Key, AESGCM, *derived, kn.KeyNonce);
    EXPECT_OK(ck);
    return *ck;
  }

  // Uploads size bytes of the pattern chosen by seed, with an encrypted path. A store error is
  // returned for the caller to judge; a wrong reported size is recorded as a test failure at once.
  // Reading back must use the same seed, or the comparison finds a mismatch.
  Status PutPattern(std::string_view path, int64_t size, uint32_t seed = 1,
                    std::string_view metadata = "md") {
    PatternReader body(size, seed);
    auto m = store->Put(ctx, path, AESGCM, body, metadata, Time{});
    if (!m) return std::unexpected(m.error());
    EXPECT_EQ(m->Size, size);
    return Ok();
  }
};

// Counts up from the zero nonce. Segment i starts at NonceOf(i + 1) and its block b uses NonceOf(i
// + 1 + b), so the second block of segment 0 has NonceOf(2).
Nonce NonceOf(int64_t n) {
  Nonce nonce;
  EXPECT_TRUE(encryption::Increment(nonce, n));
  return nonce;
}

// Decrypting the first encrypted block of a stored segment tells its nonce.
bool FirstBlockOpensWith(const std::string& data, const Key& contentKey, const Nonce& nonce) {
  // 1024 is the Fixture's default block size; a segment stored as one shorter block is taken
  // whole. AES-GCM authenticates its input, so a wrong key or nonce gives an error and not
  // garbage, which is why a false result proves something.
  auto block = io::AsBytes(data).first(std::min<size_t>(1024, data.size()));
  return bool(encryption::Decrypt(block, AESGCM, contentKey, nonce));
}

// Each row breaks one setting and keeps the others valid, so the text shows which check answered.
// The errors must also carry no class.
TEST(StreamStore, ConstructorRefusesBadSettings) {
  auto segs = std::make_shared<FakeSegmentStore>();
  struct Case {
    int64_t segmentSize;
    bool key;
    int blockSize;
    const char* text;
  } cases[] = {
      {0, true, 1024, "segment size must be larger than 0"},
      {-1, true, 1024, "segment size must be larger than 0"},
      {64, false, 1024, "encryption key must not be empty"},
      {64, true, 0, "encryption block size must be larger than 0"},
  };
  for (const auto& c : cases) {
    auto s = NewStreamStore(segs, c.segmentSize, c.key ? TestKey() : nullptr, c.blockSize, AESGCM);
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error().Text(), c.text);
    EXPECT_EQ(s.error().Class(), nullptr);
  }
  // A cipher number that no upload can use is still accepted here;
  // UnsupportedCipherFailsAtTheFirstUpload covers the moment it is refused.
  EXPECT_TRUE(NewStreamStore(segs, 64, TestKey(), 1024, Cipher(9)));
}

// 100 MiB at 64 MiB per segment is cut into s0 with 64 MiB and a last segment with the remaining
// 36 MiB. The test follows that object from its record through sizes, keys and nonces to a
// complete read.
TEST(StreamStore, HundredMiBBodyGivesTwoSegmentsWithNoncesOneAndTwo) {
  Fixture f(64 * MiB, AESGCM);
  ASSERT_TRUE(f.PutPattern("photos/big", 100 * MiB));
  const std::string enc = f.EncPath("photos/big");
  auto& stored = f.segs->Segments();
  ASSERT_EQ(stored.size(), 2u);
  ASSERT_TRUE(stored.count(getSegmentPath(enc, 0)));
  ASSERT_TRUE(stored.count(lastSegmentPath(enc)));

  ::streams::StreamMeta meta;
  auto info = f.Info("photos/big", &meta);
  EXPECT_EQ(info.number_of_segments(), 2);
  EXPECT_EQ(info.segments_size(), 64 * MiB);
  EXPECT_EQ(info.last_segment_size(), 36 * MiB);
  EXPECT_EQ(info.metadata(), "md");
  EXPECT_EQ(meta.encryption_type(), 1);
  EXPECT_EQ(meta.encryption_block_size(), 1024);

  const auto& s0 = stored.at(getSegmentPath(enc, 0)).Data;
  const auto& last = stored.at(lastSegmentPath(enc)).Data;
  // Padded to whole input blocks of 1008 bytes, each encrypted into 1024.
  auto padded = [](int64_t n) { return ((n + 4 + 1007) / 1008) * 1024; };
  // For 64 MiB, (67108864 + 4 + 1007) / 1008 gives 66577 blocks, stored as 68174848 bytes. The 36
  // MiB segment takes 37450 blocks, or 38348800 bytes.
  EXPECT_EQ(int64_t(s0.size()), padded(64 * MiB));
  EXPECT_EQ(int64_t(last.size()), padded(36 * MiB));

  Key k0 = f.ContentKey("photos/big", getSegmentPath(enc, 0), false);
  Key k1 = f.ContentKey("photos/big", lastSegmentPath(enc), true);
  // The keys have to differ because the nonces overlap: NonceOf(2) is used by the second block of
  // s0 and also by the first block of the last segment. Only separate keys keep a pair of key and
  // nonce from occurring twice.
  EXPECT_FALSE(k0 == k1);
  // Each key is tried with the right and with the neighbouring nonce. The success shows that the
  // key is correct, so the failure beside it can only come from the nonce.
  EXPECT_TRUE(FirstBlockOpensWith(s0, k0, NonceOf(1)));
  EXPECT_FALSE(FirstBlockOpensWith(s0, k0, NonceOf(2)));
  EXPECT_TRUE(FirstBlockOpensWith(last, k1, NonceOf(2)));
  EXPECT_FALSE(FirstBlockOpensWith(last, k1, NonceOf(1)));
  // The stream information opens with the zero nonce.
  EXPECT_TRUE(encryption::Decrypt(io::AsBytes(meta.encrypted_stream_info()), AESGCM, k1, Nonce{}));

  auto got = f.store->Get(f.ctx, "photos/big", AESGCM);
  ASSERT_OK(got);
  EXPECT_EQ(got->Meta.Size, 100 * MiB);
  auto r = got->Ranger->Range(f.ctx, 0, 100 * MiB);
  ASSERT_TRUE(r);
  // MismatchAt compares the reader with the pattern from the given offset and gives -1 when all
  // bytes agree. This range crosses the boundary at 64 MiB, so it covers both segments and the
  // joint between them.
  EXPECT_EQ(MismatchAt(**r, 0, 100 * MiB, 1), -1);
  EXPECT_TRUE((*r)->Close());
}

// A pipe does not tell its length in advance. After 128 MiB the store has filled two segments and
// cannot know that the body is over until it reads again, so a third, empty segment becomes the
// last one.
TEST(StreamStore, BodyOfWholeSegmentsThroughAPipeEndsWithAnEmptyLastSegment) {
  Fixture f(64 * MiB, AESGCM);
  auto pipe = io::Pipe();
  // The producer needs a thread of its own because Put reads the other end in the test's thread
  // and returns only when the body has ended.
  std::jthread writer([w = pipe.writer] {
    PatternReader src(128 * MiB, 3);
    io::Bytes buf(MiB);
    for (;;) {
      auto n = src.Read(buf);
      // Any read error ends the loop, the end of the pattern included; closing the writer
      // afterwards is what lets Put see the end of the body.
      if (!n) break;
      if (!io::WriteAll(*w, io::ConstByteSpan(buf).first(*n))) return;
    }
    (void)w->Close();
  });
  auto m = f.store->Put(f.ctx, "photos/exact", AESGCM, *pipe.reader, "", Time{});
  writer.join();
  ASSERT_OK(m);
  EXPECT_EQ(m->Size, 128 * MiB);
  const std::string enc = f.EncPath("photos/exact");
  auto& stored = f.segs->Segments();
  EXPECT_EQ(stored.size(), 3u);
  EXPECT_TRUE(stored.count(getSegmentPath(enc, 0)));
  EXPECT_TRUE(stored.count(getSegmentPath(enc, 1)));
  auto info = f.Info("photos/exact");
  // The count includes the empty last segment, so an object of n full segments is recorded with n
  // + 1.
  EXPECT_EQ(info.number_of_segments(), 3);
  EXPECT_EQ(info.last_segment_size(), 0);
  // An empty last segment is stored as empty bytes.
  EXPECT_EQ(stored.at(lastSegmentPath(enc)).Data, "");
}

// Even without a byte to store there must be a last segment, since it carries the stream
// information. The object therefore counts one segment of size 0, and reading it gives an empty
// ranger instead of a missing key.
TEST(StreamStore, EmptyBodyGivesOneEmptyLastSegment) {
  Fixture f(64 * MiB, AESGCM);
  ASSERT_TRUE(f.PutPattern("photos/empty", 0));
  auto& stored = f.segs->Segments();
  ASSERT_EQ(stored.size(), 1u);
  EXPECT_EQ(stored.at(lastSegmentPath(f.EncPath("photos/empty"))).Data, "");
  auto info = f.Info("photos/empty");
  EXPECT_EQ(info.number_of_segments(), 1);
  EXPECT_EQ(info.last_segment_size(), 0);
  auto got = f.store->Get(f.ctx, "photos/empty", AESGCM);
  ASSERT_TRUE(got);
  EXPECT_EQ(got->Ranger->Size(), 0);
}

TEST(StreamStore, OneInputBlockIsEncryptedWholeAndOneMoreIsPadded) {
  // Up to one input block is encrypted as it is and grows by the 16-byte tag: 1 becomes 17 and
  // 1008 becomes 1024. With 1009 bytes the padding applies: 1009 + 4 is rounded up to 2016, two
  // input blocks, stored as 2048.
  struct Case {
    int64_t plain;
    size_t stored;
  } cases[] = {{1, 17}, {1008, 1024}, {1009, 2048}};
  for (const auto& c : cases) {
    Fixture f(64 * MiB, AESGCM);
    ASSERT_TRUE(f.PutPattern("photos/b", c.plain, 5));
    const auto& data = f.segs->Segments().at(lastSegmentPath(f.EncPath("photos/b"))).Data;
    EXPECT_EQ(data.size(), c.stored) << c.plain;
    Key k = f.ContentKey("photos/b", lastSegmentPath(f.EncPath("photos/b")), true);
    if (c.plain <= 1008) {
      // One piece: no padding trailer inside.
      auto plain = encryption::Decrypt(io::AsBytes(data), AESGCM, k, NonceOf(1));
      ASSERT_TRUE(plain);
      EXPECT_EQ(*plain, PatternBytes(0, size_t(c.plain), 5));
    } else {
      // Two blocks, the second ending with the 4-byte trailer: 2016 - 1009 = 1007.
      auto second = encryption::Decrypt(io::AsBytes(data).subspan(1024), AESGCM, k, NonceOf(2));
      ASSERT_TRUE(second);
      ASSERT_EQ(second->size(), 1008u);
      // The trailer is a big-endian count of the padding, its own four bytes included. 1007 is
      // 0x03EF, so the last byte of the block is 0xEF and the one before it, at index 1006, is
      // 0x03.
      EXPECT_EQ(second->back(), std::byte(1007 & 0xff));
      EXPECT_EQ((*second)[1006], std::byte(1007 >> 8));
    }
    auto got = f.store->Get(f.ctx, "photos/b", AESGCM);
    ASSERT_TRUE(got);
    auto r = got->Ranger->Range(f.ctx, 0, c.plain);
    ASSERT_TRUE(r);
    EXPECT_EQ(MismatchAt(**r, 0, c.plain, 5), -1);
  }
}

// Under cipher 0 a segment of several bytes still ends with the padding trailer, here with no fill
// before it, so the count is just the trailer's own 4 bytes. The metadata of earlier segments
// stays empty because there is no content key to keep.
TEST(StreamStore, UnencryptedSegmentsCarryTheTrailerAndNoKeys) {
  Fixture f(5, Unencrypted);
  PatternReader body(12, 9);  // s0 and s1 of 5 bytes, then 2
  ASSERT_TRUE(f.store->Put(f.ctx, "photos/plain", Unencrypted, body, "", Time{}));
  const std::string enc = f.EncPath("photos/plain", Unencrypted);
  EXPECT_EQ(enc, "photos/plain");
  auto& stored = f.segs->Segments();
  ASSERT_EQ(stored.size(), 3u);
  // The explicit length is needed: without it the string would end at the first zero byte and be
  // empty.
  const std::string trailer("\0\0\0\4", 4);
  EXPECT_EQ(stored.at("s0/photos/plain").Data, io::ToString(PatternBytes(0, 5, 9)) + trailer);
  EXPECT_EQ(stored.at("s1/photos/plain").Data, io::ToString(PatternBytes(5, 5, 9)) + trailer);
  EXPECT_EQ(stored.at("l/photos/plain").Data, io::ToString(PatternBytes(10, 2, 9)) + trailer);
  EXPECT_EQ(stored.at("s0/photos/plain").Meta.Data, "");
  EXPECT_EQ(stored.at("s1/photos/plain").Meta.Data, "");
  ::streams::StreamMeta meta;
  ::streams::StreamInfo info = f.Info("photos/plain", nullptr, Unencrypted);
  ASSERT_TRUE(pb::Unmarshal(stored.at("l/photos/plain").Meta.Data, &meta));
  // The absence of the segment record, not an empty key in it, marks a last segment without
  // encryption.
  EXPECT_FALSE(meta.has_last_segment_meta());
  EXPECT_EQ(meta.encryption_type(), 0);
  EXPECT_EQ(info.number_of_segments(), 3);

  // One byte is stored as that byte.
  Fixture one(64, Unencrypted);
  PatternReader single(1, 4);
  ASSERT_TRUE(one.store->Put(one.ctx, "photos/one", Unencrypted, single, "", Time{}));
  EXPECT_EQ(one.segs->Segments().at("l/photos/one").Data, io::ToString(PatternBytes(0, 1, 4)));

  // Both forms must be readable, the padded segments of f and the bare byte of the other fixture.
  // Each was written with its own seed, 9 and 4, so the comparison has to pick the matching one.
  for (Fixture* fx : {&f, &one}) {
    const char* path = fx == &f ? "photos/plain" : "photos/one";
    auto got = fx->store->Get(fx->ctx, path, Unencrypted);
    ASSERT_OK(got);
    auto r = got->Ranger->Range(fx->ctx, 0, got->Ranger->Size());
    ASSERT_TRUE(r);
    EXPECT_EQ(MismatchAt(**r, 0, got->Ranger->Size(), fx == &f ? 9 : 4), -1);
  }
}

TEST(StreamStore, PathsAreEncryptedAfterTheBucket) {
  auto key = TestKey();
  // A path that is only a bucket has nothing to encrypt and comes back unchanged.
  auto bucket = EncryptAfterBucket("photos", AESGCM, *key);
  ASSERT_TRUE(bucket);
  EXPECT_EQ(*bucket, "photos");
  auto enc = EncryptAfterBucket("photos/a/b", AESGCM, *key);
  ASSERT_TRUE(enc);
  auto whole = encryption::EncryptPath("photos/a/b", AESGCM, *key);
  ASSERT_TRUE(whole);
  EXPECT_EQ(enc->substr(0, 7), "photos/");
  // The part after the bucket is the same as in an encryption of the whole path, bucket included.
  // Encrypting "a/b" on its own would not have to give this text, so code that builds such paths
  // must start from the complete one.
  EXPECT_EQ(enc->substr(7), whole->substr(whole->find('/') + 1));
  // Each component is encrypted separately and the separators stay, so the encrypted path has the
  // same depth as the plain one. Listing by prefix depends on that.
  EXPECT_EQ(std::count(enc->begin(), enc->end(), '/'), 2);
  EXPECT_NE(enc->substr(7), "a/b");
  auto back = DecryptAfterBucket(*enc, AESGCM, *key);
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, "photos/a/b");
  auto plain = EncryptAfterBucket("photos/a/b", Unencrypted, *key);
  ASSERT_TRUE(plain);
  EXPECT_EQ(*plain, "photos/a/b");

  Fixture f(64, AESGCM);
  ASSERT_TRUE(f.PutPattern("photos/a/b", 100));
  std::vector<std::string> keys;
  for (const auto& [k, v] : f.segs->Segments()) keys.push_back(k);
  // 100 bytes in segments of 64 give s0 and a last segment of 36. The bucket stays readable behind
  // the segment name in both keys.
  EXPECT_EQ(keys, (std::vector<std::string>{"l/" + *enc, "s0/" + *enc}));
}

// A context canceled while the third segment is stored: s0 and s1 are
// deleted once each, the last segment is never written.
TEST(StreamStore, FailedUploadDeletesCommittedSegmentsOnce) {
  Fixture f(100, AESGCM);
  auto [ctx, cancel] = context::WithCancel(Context::Background());
  f.segs->SetFail(
      [cancel = cancel](const std::string& op, const std::string& path) -> std::optional<Error> {
        // The hook sees a put by its number, counted from 0, so "#2" is the third segment; gets
        // and deletes are matched by path. It returns no error itself, so the failure checked
        // below comes from the ended context alone.
        if (op == "put" && path == "#2") cancel();
        return std::nullopt;
      });
  PatternReader body(1000, 1);
  auto m = f.store->Put(ctx, "photos/fail", AESGCM, body, "", Time{});
  ASSERT_FALSE(m);
  EXPECT_TRUE(m.error().Is(context::Canceled()));
  const std::string enc = f.EncPath("photos/fail");
  std::vector<std::string> deletes;
  for (const auto& line : f.segs->Log()) {
    if (line.starts_with("delete ")) deletes.push_back(line.substr(7));
  }
  // The cleanup has to get through although the caller's context has ended by then. An exact list
  // also rules out a second delete of a segment and a delete of the third one, which was never
  // committed.
  EXPECT_EQ(deletes, (std::vector<std::string>{getSegmentPath(enc, 0), getSegmentPath(enc, 1)}));
  EXPECT_TRUE(f.segs->Segments().empty());
}

// The same cut as before, but with a live context and an error from the segment store. Its text
// must reach the caller unchanged, and s0 and s1 must be gone.
TEST(StreamStore, FailedSegmentStoreEndsTheUploadAndCleansUp) {
  Fixture f(100, AESGCM);
  f.segs->SetFail([](const std::string& op, const std::string& path) -> std::optional<Error> {
    if (op == "put" && path == "#2") return Error("third segment refused");
    return std::nullopt;
  });
  PatternReader body(1000, 1);
  auto m = f.store->Put(f.ctx, "photos/fail", AESGCM, body, "", Time{});
  ASSERT_FALSE(m);
  EXPECT_EQ(m.error().Text(), "third segment refused");
  EXPECT_TRUE(f.segs->Segments().empty());
}

// A body that delivers its first bytes properly and then breaks. The end of the inner pattern is
// turned into an error, so the store never sees a regular end of data and must not take what it
// has for a complete object.
class FailingReader final : public io::Reader {
 public:
  FailingReader(int64_t good) : inner_(good, 2) {}
  Result<size_t> Read(io::ByteSpan buf) override {
    auto n = inner_.Read(buf);
    // Only the end of data is replaced; another error would pass through as it is.
    if (!n && io::IsEof(n.error())) return std::unexpected(Error("body broke"));
    return n;
  }

 private:
  PatternReader inner_;
};

TEST(StreamStore, FailingBodyEndsTheUploadWithItsError) {
  Fixture f(100, AESGCM);
  // With segments of 100 the body breaks in the middle of the third one, when two are already
  // committed and have to be removed.
  FailingReader body(250);
  auto m = f.store->Put(f.ctx, "photos/broken", AESGCM, body, "", Time{});
  ASSERT_FALSE(m);
  EXPECT_NE(m.error().Text().find("body broke"), std::string::npos) << m.error().Text();
  EXPECT_TRUE(f.segs->Segments().empty());
}

// The fixture is built without complaint; the refusal comes from Put, and nothing may have been
// stored by then.
TEST(StreamStore, UnsupportedCipherFailsAtTheFirstUpload) {
  Fixture f(100, Cipher(9));
  PatternReader body(10, 1);
  auto m = f.store->Put(f.ctx, "photos/x", AESGCM, body, "", Time{});
  ASSERT_FALSE(m);
  EXPECT_TRUE(m.error().Has(encryption::ErrInvalidConfig));
  EXPECT_TRUE(f.segs->Segments().empty());
}

// The first object has s0, s1 and a last segment, the second only s0 and a last one. Without the
// deletes, s1 of the old object would stay behind, and no record would count it any more.
TEST(StreamStore, PutOverAnObjectDeletesItsSegmentsFirst) {
  Fixture f(100, AESGCM);
  ASSERT_TRUE(f.PutPattern("photos/o", 250, 1));
  // Drops the calls of the first upload, so that the log holds only the replacement.
  f.segs->ClearLog();
  ASSERT_TRUE(f.PutPattern("photos/o", 150, 2));
  const std::string enc = f.EncPath("photos/o");
  // The old record is read first because it tells how many segments to delete. Its last segment
  // goes after the others, and only then is anything new written.
  std::vector<std::string> want = {
      "meta " + lastSegmentPath(enc),     "delete " + getSegmentPath(enc, 0),
      "delete " + getSegmentPath(enc, 1), "delete " + lastSegmentPath(enc),
      "put " + getSegmentPath(enc, 0),    "put " + lastSegmentPath(enc)};
  EXPECT_EQ(f.segs->Log(), want);
  auto got = f.store->Get(f.ctx, "photos/o", AESGCM);
  ASSERT_TRUE(got);
  auto r = got->Ranger->Range(f.ctx, 0, 150);
  ASSERT_TRUE(r);
  EXPECT_EQ(MismatchAt(**r, 0, 150, 2), -1);
}

// Every range of objects of several sizes under every cipher: across block
// and segment boundaries, inside one block, at both ends.
TEST(StreamStore, RangesAcrossBlocksAndSegments) {
  const int64_t segment = 3000;  // not a multiple of the 1008-byte input block
  for (Cipher cipher : {Unencrypted, AESGCM, SecretBox}) {
    // The sizes sit on the edges: nothing, one byte, exactly one input block, one byte more, then
    // one and two full segments, which end in an empty last segment, and 9017 bytes with a short
    // last one.
    for (int64_t size : {int64_t(0), int64_t(1), int64_t(1008), int64_t(1009), segment, 2 * segment,
                         3 * segment + 17}) {
      Fixture f(segment, cipher);
      PatternReader body(size, 11);
      ASSERT_TRUE(f.store->Put(f.ctx, "b/obj", cipher, body, "", Time{}));
      auto got = f.store->Get(f.ctx, "b/obj", cipher);
      ASSERT_OK(got);
      ASSERT_EQ(got->Ranger->Size(), size);
      std::vector<std::pair<int64_t, int64_t>> ranges = {{0, size}};
      for (int64_t off :
           {int64_t(1), int64_t(1007), int64_t(1008), segment - 1, segment, segment + 1000}) {
        // At offset 2999, a length of 2 takes the last byte of s0 and the first of s1. A length of
        // 3002 runs to byte 6000 and so spans the whole of s1 with one byte on either side; only
        // the 9017-byte object is large enough for it.
        for (int64_t len : {int64_t(0), int64_t(1), int64_t(2), int64_t(1009), segment + 2}) {
          // Ranges that do not fit are left out here, since the store refuses them. For the empty
          // object only the range 0+0 remains.
          if (off + len <= size) ranges.push_back({off, len});
        }
      }
      for (auto [off, len] : ranges) {
        auto r = got->Ranger->Range(f.ctx, off, len);
        ASSERT_OK(r);
        EXPECT_EQ(MismatchAt(**r, uint64_t(off), len, 11), -1)
            << "cipher " << int(cipher) << " size " << size << " range " << off << "+" << len;
        EXPECT_TRUE((*r)->Close());
      }
      // A range beyond the end or before the start is an error and is not shortened to fit.
      EXPECT_FALSE(got->Ranger->Range(f.ctx, size, 1));
      EXPECT_FALSE(got->Ranger->Range(f.ctx, -1, 1));
    }
  }
}

TEST(StreamStore, ReadingARangeFetchesOnlyItsSegmentsAndTheLast) {
  Fixture f(64 * MiB, AESGCM);
  ASSERT_TRUE(f.PutPattern("photos/huge", 3 * 64 * MiB + 10 * MiB, 6));
  f.segs->ClearLog();
  auto got = f.store->Get(f.ctx, "photos/huge", AESGCM);
  ASSERT_TRUE(got);
  EXPECT_EQ(got->Meta.Size, 202 * MiB);
  // The object has segments starting at 0, 64, 128 and 192 MiB. The range from 70 to 71 MiB lies
  // wholly in s1, so neither s0 nor s2 may appear in the log.
  auto r = got->Ranger->Range(f.ctx, 70 * MiB, MiB);
  ASSERT_TRUE(r);
  EXPECT_EQ(MismatchAt(**r, 70 * MiB, MiB, 6), -1);
  const std::string enc = f.EncPath("photos/huge");
  EXPECT_EQ(f.segs->Log(), (std::vector<std::string>{"get " + lastSegmentPath(enc),
                                                     "get " + getSegmentPath(enc, 1)}));
}

// The nonce follows the position of a segment and not its name: a last segment that is also the
// first has index 0 and starts at nonce 1.
TEST(StreamStore, SingleSegmentObjectIsItsLastSegmentWithNonceOne) {
  Fixture f(64 * MiB, AESGCM);
  ASSERT_TRUE(f.PutPattern("photos/one", 5000, 8));
  const std::string last = lastSegmentPath(f.EncPath("photos/one"));
  Key k = f.ContentKey("photos/one", last, true);
  EXPECT_TRUE(FirstBlockOpensWith(f.segs->Segments().at(last).Data, k, NonceOf(1)));
  f.segs->ClearLog();
  auto got = f.store->Get(f.ctx, "photos/one", AESGCM);
  ASSERT_TRUE(got);
  auto r = got->Ranger->Range(f.ctx, 0, 5000);
  ASSERT_TRUE(r);
  EXPECT_EQ(MismatchAt(**r, 0, 5000, 8), -1);
  // One get is enough for the record and the data; opening the range must not fetch the segment
  // again.
  EXPECT_EQ(f.segs->Log(), (std::vector<std::string>{"get " + last}));
}

// 8192 bytes fill two segments of 4096 exactly, so the object ends with a segment of no bytes. A
// read up to the end must stop after s1 without opening a range on the empty one.
TEST(StreamStore, EmptyLastSegmentIsNotReadAtTheEnd) {
  Fixture f(4096, AESGCM);
  ASSERT_TRUE(f.PutPattern("photos/two", 8192, 4));
  auto info = f.Info("photos/two");
  ASSERT_EQ(info.number_of_segments(), 3);
  ASSERT_EQ(info.last_segment_size(), 0);
  auto got = f.store->Get(f.ctx, "photos/two", AESGCM);
  ASSERT_TRUE(got);
  EXPECT_EQ(got->Ranger->Size(), 8192);
  f.segs->ClearLog();
  auto r = got->Ranger->Range(f.ctx, 0, 8192);
  ASSERT_TRUE(r);
  EXPECT_EQ(MismatchAt(**r, 0, 8192, 4), -1);
  const std::string enc = f.EncPath("photos/two");
  // The entries begin with the segment's path, so a match on the start finds any range on the last
  // segment, whatever its offset and length.
  for (const auto& range : f.segs->Ranges()) {
    EXPECT_FALSE(range.starts_with(lastSegmentPath(enc))) << range;
  }
}

// A fetched segment is kept by the ranger that Get returned, but a failed fetch is not: one bad
// moment of a node must not spoil the object for later ranges of the same ranger.
TEST(StreamStore, LazySegmentIsFetchedOnceAndRetriedAfterAFailure) {
  Fixture f(2000, AESGCM);
  ASSERT_TRUE(f.PutPattern("photos/lazy", 5000, 3));
  const std::string s0 = getSegmentPath(f.EncPath("photos/lazy"), 0);
  bool failing = true;
  // The hook holds failing by reference, so clearing the variable later repairs the node without
  // setting a new hook.
  f.segs->SetFail([&](const std::string& op, const std::string& path) -> std::optional<Error> {
    if (failing && op == "get" && path == s0) return Error("node away");
    return std::nullopt;
  });
  auto got = f.store->Get(f.ctx, "photos/lazy", AESGCM);
  ASSERT_TRUE(got);
  auto r = got->Ranger->Range(f.ctx, 0, 10);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), "node away");
  failing = false;
  for (int i = 0; i < 2; i++) {
    auto again = got->Ranger->Range(f.ctx, 100, 10);
    ASSERT_TRUE(again);
    EXPECT_EQ(MismatchAt(**again, 100, 10, 3), -1);
  }
  int gets = 0;
  for (const auto& line : f.segs->Log()) gets += line == "get " + s0;
  EXPECT_EQ(gets, 2);  // the failed one and the one that made the ranger
}

TEST(StreamStore, AnotherRootKeyFailsToDecrypt) {
  // With unencrypted paths both keys address the same segments.
  Fixture g(100, AESGCM);
  PatternReader body(250, 1);
  ASSERT_TRUE(g.store->Put(g.ctx, "photos/k", Unencrypted, body, "", Time{}));
  // Both stores work on the same segments and differ only in the root key.
  auto wrong = NewStreamStore(g.segs, 100, TestKey(99), 1024, AESGCM);
  ASSERT_TRUE(wrong);
  auto meta = (*wrong)->Meta(g.ctx, "photos/k", Unencrypted);
  ASSERT_FALSE(meta);
  EXPECT_TRUE(meta.error().Has(encryption::ErrDecryptFailed)) << meta.error().Text();
  auto got = (*wrong)->Get(g.ctx, "photos/k", Unencrypted);
  ASSERT_FALSE(got);
  EXPECT_TRUE(got.error().Has(encryption::ErrDecryptFailed));
  auto del = (*wrong)->Delete(g.ctx, "photos/k", Unencrypted);
  ASSERT_FALSE(del);
  EXPECT_TRUE(del.error().Has(encryption::ErrDecryptFailed));
  PatternReader again(10, 1);
  // Even an upload fails here. Put has to read the old object's record to know what to delete, and
  // it stops when that cannot be decrypted instead of writing over it.
  auto put = (*wrong)->Put(g.ctx, "photos/k", Unencrypted, again, "", Time{});
  ASSERT_FALSE(put);
  EXPECT_TRUE(put.error().Has(encryption::ErrDecryptFailed));
  EXPECT_EQ(g.segs->Segments().size(), 3u);  // nothing was written or deleted
}

// Meta, Get and Delete all report the missing object. Put meets the same state on a new path and
// carries on, as there is nothing to delete.
TEST(StreamStore, MissingObjectIsKeyNotFound) {
  Fixture f(100, AESGCM);
  auto meta = f.store->Meta(f.ctx, "photos/none", AESGCM);
  ASSERT_FALSE(meta);
  EXPECT_TRUE(meta.error().Has(storage::ErrKeyNotFound));
  auto got = f.store->Get(f.ctx, "photos/none", AESGCM);
  ASSERT_FALSE(got);
  EXPECT_TRUE(got.error().Has(storage::ErrKeyNotFound));
  auto del = f.store->Delete(f.ctx, "photos/none", AESGCM);
  ASSERT_FALSE(del);
  EXPECT_TRUE(del.error().Has(storage::ErrKeyNotFound));
}

// After s0 is gone, the refusal at s1 ends the delete. The last segment must still be there,
// because its record holds the segment count that another attempt needs.
TEST(StreamStore, DeleteStopsAtAFailedSegment) {
  Fixture f(100, AESGCM);
  ASSERT_TRUE(f.PutPattern("photos/d", 350));  // s0, s1, s2, last
  const std::string enc = f.EncPath("photos/d");
  f.segs->SetFail([&](const std::string& op, const std::string& path) -> std::optional<Error> {
    if (op == "delete" && path == getSegmentPath(enc, 1)) return Error("node refused");
    return std::nullopt;
  });
  auto del = f.store->Delete(f.ctx, "photos/d", AESGCM);
  ASSERT_FALSE(del);
  EXPECT_EQ(del.error().Text(), "node refused");
  std::vector<std::string> left;
  for (const auto& [k, v] : f.segs->Segments()) left.push_back(k);
  EXPECT_EQ(left, (std::vector<std::string>{lastSegmentPath(enc), getSegmentPath(enc, 1),
                                            getSegmentPath(enc, 2)}));
}

// A delete that stopped half-way left s0 gone: deleting again finishes.
TEST(StreamStore, DeleteGoesOnPastSegmentsAlreadyGone) {
  Fixture f(100, AESGCM);
  ASSERT_TRUE(f.PutPattern("photos/d", 350));
  const std::string enc = f.EncPath("photos/d");
  // With s0 and s2 missing, the delete passes over both gaps and still removes s1 and the last
  // segment. Only a missing last segment makes the object itself count as missing.
  f.segs->Segments().erase(getSegmentPath(enc, 0));
  f.segs->Segments().erase(getSegmentPath(enc, 2));
  ASSERT_TRUE(f.store->Delete(f.ctx, "photos/d", AESGCM));
  EXPECT_TRUE(f.segs->Segments().empty());
}

TEST(StreamStore, ListingEncryptsPrefixAndMarkersAndDecryptsPaths) {
  Fixture f(100, AESGCM);
  for (const char* p : {"photos/a", "photos/b", "photos/dir/c", "photos/dir/d", "other/x"}) {
    // Each object gets metadata that names its full path, so a listing that paired an item with
    // the wrong record would show.
    ASSERT_TRUE(f.PutPattern(p, 150, 1, std::string("md-") + p));
  }
  auto top = f.store->List(f.ctx, "photos", "", "", AESGCM, false, 0, 0);
  ASSERT_OK(top);
  std::vector<std::string> names;
  for (const auto& item : top->Items) names.push_back(item.Path + (item.IsPrefix ? "*" : ""));
  // Items come in the order of their encrypted paths, which need not be the plain order, so the
  // names are sorted before comparing.
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"a", "b", "dir/*"}));
  for (const auto& item : top->Items) {
    // A prefix stands for several objects, here "dir/c" and "dir/d", and has no stream information
    // of its own.
    if (item.IsPrefix) continue;
    EXPECT_EQ(item.Meta.Size, 150);
    EXPECT_EQ(item.Meta.Data, "md-photos/" + item.Path);
  }

  // The marker is exclusive: "c" itself is not listed. It reaches the segment store encrypted, so
  // whether "d" follows "c" is decided on the encrypted texts, and another key or other names
  // could turn the order round.
  auto deep = f.store->List(f.ctx, "photos/dir/", "c", "", AESGCM, true, 0, 0x8);
  ASSERT_OK(deep);
  ASSERT_EQ(deep->Items.size(), 1u);
  EXPECT_EQ(deep->Items[0].Path, "d");
  EXPECT_EQ(deep->Items[0].Meta.Data, "md-photos/dir/d");

  // "photos/" and "photos" send the same request; 0x8 brings 0x20 along.
  f.segs->ClearLog();
  ASSERT_TRUE(f.store->List(f.ctx, "photos/", "a", "", AESGCM, false, 5, 0x8));
  ASSERT_TRUE(f.store->List(f.ctx, "photos", "a", "", AESGCM, false, 5, 0x2));
  auto calls = f.segs->Lists();
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0].Prefix, "l/photos");
  EXPECT_EQ(calls[1].Prefix, "l/photos");
  // Path encryption gives the same text for the same key and path, so both calls send the same
  // marker although one prefix had a trailing slash.
  EXPECT_EQ(calls[0].StartAfter, calls[1].StartAfter);
  EXPECT_NE(calls[0].StartAfter, "a");
  // 0x8 with 0x20 added is 0x28, while the 0x2 of the other call goes through without an addition.
  EXPECT_EQ(calls[0].MetaFlags, 0x28u);
  EXPECT_EQ(calls[1].MetaFlags, 0x2u);
  EXPECT_EQ(calls[0].Limit, 5);

  // With the empty prefix the markers are bucket names, passed unchanged.
  f.segs->ClearLog();
  (void)f.store->List(f.ctx, "", "other", "photos", AESGCM, false, 0, 0);
  calls = f.segs->Lists();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].Prefix, "l/");
  EXPECT_EQ(calls[0].StartAfter, "other");
  EXPECT_EQ(calls[0].EndBefore, "photos");
}

// A satellite may list records without their metadata: such an item has
// no stream information and keeps the starting values instead of failing
// the page.
TEST(StreamStore, ListingWithoutMetadataGivesTheStartingValues) {
  Fixture f(100, AESGCM);
  for (const char* p : {"photos/a", "photos/dir/b"}) ASSERT_TRUE(f.PutPattern(p, 250, 1, "md"));
  f.segs->ListWithoutMetadata(true);
  // Both ways give two items: "a" and the prefix "dir/" without recursion, "a" and "dir/b" with
  // it.
  for (bool recursive : {false, true}) {
    auto listed = f.store->List(f.ctx, "photos", "", "", AESGCM, recursive, 0, 2);
    ASSERT_OK(listed);
    ASSERT_EQ(listed->Items.size(), 2u);
    for (const auto& item : listed->Items) {
      EXPECT_EQ(item.Meta.Size, 0) << item.Path;
      EXPECT_EQ(item.Meta.Data, "") << item.Path;
      if (!item.IsPrefix) {
        // The modification time comes with the listed record itself and not from the stream
        // information, so it is present even here.
        EXPECT_NE(item.Meta.Modified, Time{}) << item.Path;
      }
    }
  }
  // The reads that size something still read the whole pointer.
  auto meta = f.store->Meta(f.ctx, "photos/a", AESGCM);
  ASSERT_OK(meta);
  EXPECT_EQ(meta->Size, 250);
}

TEST(StreamStore, FailedListingGivesNoItems) {
  Fixture f(100, AESGCM);
  ASSERT_TRUE(f.PutPattern("photos/a", 10));
  // A record that does not decode spoils the whole page.
  f.segs->Segments()["l/photos/zz"].Meta.Data = "\xff\xff";
  auto listed = f.store->List(f.ctx, "photos", "", "", Unencrypted, false, 0, 0);
  EXPECT_FALSE(listed);
}

// Stream information planted by a peer: its numbers size and index what a
// read makes, so they are checked first.
class PlantedStream : public ::testing::Test {
 protected:
  // Cipher 0 leaves the stream information in plain form, so the tests can write any record
  // without a key. The segment size of 100 has no influence on reads, which go by the planted
  // numbers.
  Fixture f{100, Unencrypted};

  // Writes the last segment of "b/o" and nothing else: earlier segments that the record claims do
  // not exist unless a test adds them. Planting again replaces the former record. The default data
  // has 5 bytes, the last size most tests plant.
  void Plant(int64_t segments, int64_t segmentsSize, int64_t lastSize, int blockSize,
             std::string lastData = "hello") {
    ::streams::StreamInfo info;
    info.set_number_of_segments(segments);
    info.set_segments_size(segmentsSize);
    info.set_last_segment_size(lastSize);
    ::streams::StreamMeta meta;
    // Under cipher 0 this field holds the marshalled information itself, in spite of its name.
    meta.set_encrypted_stream_info(*pb::Marshal(info));
    meta.set_encryption_type(0);
    meta.set_encryption_block_size(blockSize);
    auto& s = f.segs->Segments()["l/b/o"];
    s.Data = std::move(lastData);
    s.Meta.Data = *pb::Marshal(meta);
  }
};

TEST_F(PlantedStream, ImpossibleNumbersFailTheRead) {
  // In the row with 2^40 empty segments the total is only 5 bytes, so a check of the total alone
  // would let the count pass. In the last row, (2^62 - 1) times 2^26 is about 2^88 and does not
  // fit int64.
  struct Case {
    int64_t segments, segmentsSize, lastSize;
    int blockSize;
  } cases[] = {
      {0, 100, 5, 1024},  // no segment at all
      {-3, 100, 5, 1024},
      {2, -100, 5, 1024},  // negative sizes
      {2, 0, 5, 1024},     // several segments of no bytes
      {int64_t(1) << 40, 0, 5, 1024},
      {1, 100, -5, 1024},
      {1, 100, 5, 0},  // block sizes that would divide by zero
      {1, 100, 5, -1024},
      {int64_t(1) << 62, 64 << 20, 5, 1024},  // a size beyond 63 bits
  };
  for (const auto& c : cases) {
    Plant(c.segments, c.segmentsSize, c.lastSize, c.blockSize);
    auto got = f.store->Get(f.ctx, "b/o", Unencrypted);
    ASSERT_FALSE(got) << c.segments << " " << c.segmentsSize << " " << c.lastSize << " "
                      << c.blockSize;
    EXPECT_TRUE(got.error().Has(ErrStreamInfo)) << got.error().Text();
    // For the rows with a bad block size only Get has to fail; nothing is asserted about Meta
    // there.
    if (c.blockSize > 0) {
      auto meta = f.store->Meta(f.ctx, "b/o", Unencrypted);
      ASSERT_FALSE(meta);
      EXPECT_TRUE(meta.error().Has(ErrStreamInfo));
    }
  }
}

TEST_F(PlantedStream, CipherNumberBeyondOneByteIsRefused) {
  Plant(1, 100, 5, 1024);
  ::streams::StreamMeta meta;
  // Plant fixes the cipher at 0, so its record is decoded, changed and stored again.
  ASSERT_TRUE(pb::Unmarshal(f.segs->Segments()["l/b/o"].Meta.Data, &meta));
  meta.set_encryption_type(257);  // would read as cipher 1 in one byte
  f.segs->Segments()["l/b/o"].Meta.Data = *pb::Marshal(meta);
  auto got = f.store->Get(f.ctx, "b/o", Unencrypted);
  ASSERT_FALSE(got);
  EXPECT_TRUE(got.error().Has(encryption::ErrInvalidConfig)) << got.error().Text();
}

TEST_F(PlantedStream, ManySegmentsCostNothingUpFront) {
  // 2^40 segments of 1 byte: a ranger per segment would never fit memory.
  const int64_t count = int64_t(1) << 40;
  Plant(count, 1, 5, 1024, std::string("hello") + std::string("\0\0\0\4", 4));
  auto got = f.store->Get(f.ctx, "b/o", Unencrypted);
  ASSERT_OK(got);
  // All segments but the last count with the segment size: (2^40 - 1) * 1 + 5.
  EXPECT_EQ(got->Ranger->Size(), count - 1 + 5);
  // The offset is the second byte of the last segment, hence "ello". No earlier segment is stored,
  // so a read that touched one would fail.
  auto r = got->Ranger->Range(f.ctx, count - 1 + 1, 4);
  ASSERT_TRUE(r);
  auto bytes = io::ReadAll(**r);
  ASSERT_TRUE(bytes);
  EXPECT_EQ(io::ToString(*bytes), "ello");
}

// A delete of a record claiming millions of segments is one satellite call
// per segment: it stops once its caller's context ends.
TEST_F(PlantedStream, DeleteStopsWhenItsContextEnds) {
  Plant(int64_t(1) << 40, 1, 5, 1024);
  auto [ctx, cancel] = context::WithCancel(Context::Background());
  int deletes = 0;
  f.segs->SetFail([&](const std::string& op, const std::string&) -> std::optional<Error> {
    if (op != "delete") return std::nullopt;
    // None of the claimed segments exists, and a delete passes over missing ones, so without the
    // cancel the loop would go on towards 2^40 calls.
    if (++deletes == 1000) cancel();
    if (deletes > 2000) return Error("the delete went on");  // bounds the test if it does
    return std::nullopt;
  });
  auto del = f.store->Delete(ctx, "b/o", Unencrypted);
  ASSERT_FALSE(del);
  EXPECT_TRUE(del.error().Is(context::Canceled())) << del.error().Text();
  // The count is exact: once the context ends during call 1000, call 1001 must not be made.
  EXPECT_EQ(deletes, 1000);
  EXPECT_TRUE(f.segs->Segments().count("l/b/o")) << "the last segment stays until the end";
}

// A stored size that is not a whole number of blocks means a segment encrypted in one piece, which
// can be at most one block long. 3000 bytes are neither whole blocks nor that short, so Get must
// refuse by the size alone, before it opens a range.
TEST_F(PlantedStream, OversizedUnpaddedSegmentIsNotReadWhole) {
  Fixture g(100000, AESGCM);
  ASSERT_TRUE(g.PutPattern("b/o", 3000));  // three encrypted blocks, 3072 bytes
  auto& last = g.segs->Segments().at(lastSegmentPath(g.EncPath("b/o")));
  ASSERT_EQ(last.Data.size(), 3072u);
  last.Data.resize(3000);  // no longer whole blocks, and more than one
  g.segs->ClearLog();
  auto got = g.store->Get(g.ctx, "b/o", AESGCM);
  ASSERT_FALSE(got);
  EXPECT_TRUE(g.segs->Ranges().empty());
}

// A short unpadded segment is decrypted as one piece, so its plain size is known at once and can
// be held against the record: 1 is not 3.
TEST_F(PlantedStream, DecryptedSizeMustMatchTheRecord) {
  // One unpadded byte where the record promises three.
  Plant(1, 100, 3, 1024, "x");
  auto got = f.store->Get(f.ctx, "b/o", Unencrypted);
  EXPECT_FALSE(got);
}

// Stream records of every shape a satellite could plant (stream information
// under cipher 0 is readable and writable by whoever stores it): each read,
// description and listing is refused with an error or works within the
// planted numbers; nothing crashes, overflows or sizes a buffer by them.
TEST_F(PlantedStream, RandomRecordsAreRefusedOrReadSafely) {
  // The fixed seed gives the same records on every run, so a failing round can be repeated.
  std::mt19937 rng(5104);
  auto pick = [&](const std::vector<int64_t>& v) { return v[rng() % v.size()]; };
  auto bytes = [&](size_t max) {
    std::string s(rng() % (max + 1), '\0');
    for (auto& c : s) c = char(rng());
    return s;
  };
  const int64_t i64min = std::numeric_limits<int64_t>::min(),
                i64max = std::numeric_limits<int64_t>::max();
  const int64_t i32min = std::numeric_limits<int32_t>::min(),
                i32max = std::numeric_limits<int32_t>::max();
  int read = 0;
  for (int round = 0; round < 1500; round++) {
    // Values listed twice, like 1 and 3 here and cipher 0 below, are drawn more often. Without
    // that weight, nearly all records would be refused and few would get as far as a read.
    const int64_t segments =
        pick({i64min, -1, 0, 1, 1, 2, 3, 3, 1 << 20, int64_t(1) << 62, i64max});
    const int64_t segmentsSize =
        pick({i64min, -1, 0, 1, 5, 40, 100, 1 << 20, int64_t(1) << 40, i64max});
    const int64_t lastSize = pick({i64min, -1, 0, 1, 5, 9, 40, 100, i64max});
    const int blockSize = int(pick({i32min, -1, 0, 1, 16, 1024, i32max}));
    Plant(segments, segmentsSize, lastSize, blockSize, bytes(60));
    auto& last = f.segs->Segments()["l/b/o"];
    ::streams::StreamMeta meta;
    ASSERT_TRUE(pb::Unmarshal(last.Meta.Data, &meta));
    meta.set_encryption_type(int32_t(pick({-1, 0, 0, 0, 0, 1, 2, 3, 256})));
    // Parts of the record are damaged independently: the key fields in one round of four each, the
    // stream information in one of ten, and the whole record in another one of ten.
    if (rng() % 4 == 0) meta.mutable_last_segment_meta()->set_key_nonce(bytes(40));
    if (rng() % 4 == 0) meta.mutable_last_segment_meta()->set_encrypted_key(bytes(60));
    if (rng() % 10 == 0) meta.set_encrypted_stream_info(bytes(30));
    last.Meta.Data = rng() % 10 == 0 ? bytes(30) : *pb::Marshal(meta);
    // Three earlier segments with random contents are always there, so that records claiming 2 or
    // 3 segments find something to fetch.
    for (int i = 0; i < 3; i++) {
      auto& s = f.segs->Segments()["s" + std::to_string(i) + "/b/o"];
      s.Data = bytes(120);
      s.Meta.Data = rng() % 3 == 0 ? bytes(20) : std::string();
    }

    auto got = f.store->Get(f.ctx, "b/o", Unencrypted);
    auto described = f.store->Meta(f.ctx, "b/o", Unencrypted);
    // Either call may be refused on its own, for example over the block size, so the sizes are
    // compared only when both succeed.
    if (got && described) {
      EXPECT_EQ(got->Meta.Size, described->Size);
    }
    auto listed = f.store->List(f.ctx, "b", "", "", Unencrypted, true, 10, 0xff);
    if (listed) {
      for (const auto& item : listed->Items) EXPECT_GE(item.Meta.Size, 0);
    }
    if (!got) continue;
    ASSERT_EQ(got->Ranger->Size(), got->Meta.Size);
    ASSERT_GE(got->Meta.Size, 0);
    const int64_t size = got->Meta.Size;
    // The offset stays below the size, so size - off is at least 1 for an object that is not
    // empty, and neither expression can overflow.
    const int64_t off = size > 0 ? int64_t(rng() % uint64_t(size)) : 0;
    // The lengths are capped at 1000 and 300 bytes, as a planted size may be close to the int64
    // limit.
    for (auto [o, n] : {std::pair{int64_t{0}, std::min<int64_t>(size, 1000)},
                        std::pair{off, std::min<int64_t>(size - off, 300)}}) {
      auto r = got->Ranger->Range(f.ctx, o, n);
      if (!r) continue;
      auto all = io::ReadAll(**r);
      Status closed = (*r)->Close();
      // Damage can show when the range is opened, while reading or at the close. Only if none of
      // them fails must the length be exactly the one asked for.
      if (all && closed) {
        EXPECT_EQ(int64_t(all->size()), n);
        read++;
      }
    }
    // A planted count of a few segments can be deleted; a huge one would
    // take a satellite call per segment.
    if (segments >= 1 && segments <= 3) (void)f.store->Delete(f.ctx, "b/o", Unencrypted);
    // Removes the leftovers, so that no round reads segments or records of an earlier one.
    f.segs->Segments().clear();
  }
  EXPECT_GT(read, 20);  // the generator reaches the reading, not only the refusals
}

// Covers the inputs a stored record can bring: no segment record, which gives an empty key and the
// zero nonce, and key nonces that are longer or shorter than a Nonce.
TEST(StreamInfoTest, KeyAndNonceOfSegmentMeta) {
  auto none = getEncryptedKeyAndNonce(nullptr);
  EXPECT_TRUE(none.Key.empty());
  EXPECT_EQ(none.KeyNonce, Nonce{});
  ::streams::SegmentMeta sm;
  sm.set_encrypted_key("key");
  // 30 bytes are more than enough to fill the nonce; the surplus is dropped and every byte comes
  // out as 5.
  sm.set_key_nonce(std::string(30, '\x05'));
  auto kn = getEncryptedKeyAndNonce(&sm);
  EXPECT_EQ(io::ToString(kn.Key), "key");
  for (auto b : kn.KeyNonce.Raw()) EXPECT_EQ(b, std::byte(5));
  sm.set_key_nonce("\x01\x02");
  kn = getEncryptedKeyAndNonce(&sm);
  // A short nonce fills the front and leaves zeros behind it. Index 2 would still be 5 if anything
  // of the previous result were kept.
  EXPECT_EQ(kn.KeyNonce.Raw()[1], std::byte(2));
  EXPECT_EQ(kn.KeyNonce.Raw()[2], std::byte(0));
  EXPECT_EQ(getSegmentPath("photos/x", 12), "s12/photos/x");
}

}  // namespace
}  // namespace nyrda::streams
