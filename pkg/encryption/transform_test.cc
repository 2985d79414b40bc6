/*
 * Checks the block transforms against the one-shot Encrypt, and the readers and rangers against
 * the plain bytes they started from. Pattern supplies data whose neighbouring bytes differ,
 * TrickleReader and ShortRanger supply awkward sources, and CountingRanger shows whether a source
 * was opened at all. Most expected sizes follow from the 16-byte tag: an encrypted block of 64
 * carries 48 plain bytes. The tests share no state, and each makes its own transformers, so they
 * can run in any order.
 */
#include "pkg/encryption/transform.h"

#include <cstring>
#include <thread>

#include <gtest/gtest.h>

#include "pkg/encryption/test_util.h"
#include "testing/support/status_matchers.h"

namespace nyrda::encryption {
namespace {

using readcloser::ReadCloserPtr;
using testutil::KeyOf;
using testutil::NonceFromHex;
using testutil::ToHex;

// For tests whose sizes scale with InBlockSize and OutBlockSize, so that the pass-through case
// fits too. Tests of nonces, tags or damage name the two real ciphers instead, as the pass-through
// has none of these to check.
const Cipher kCiphers[] = {Cipher::Unencrypted, Cipher::AESGCM, Cipher::SecretBox};

// Seed 0 starts 3, 134, 9 (2 * 131 + 3 = 265, less 256). 131 is odd, so no value comes back within
// 256 bytes, and a block that is shifted, swapped or repeated shows up in a comparison.
io::Bytes Pattern(size_t n, int seed = 0) {
  io::Bytes b(n);
  for (size_t i = 0; i < n; i++) b[i] = static_cast<std::byte>((i * 131 + seed * 7 + 3) & 0xff);
  return b;
}

// Gives at most 3 bytes per read, every other read none; records its close.
class TrickleReader : public io::ReadCloser {
 public:
  // closes may be null; otherwise it must outlive the reader, which a TransformReader owns and
  // closes.
  TrickleReader(io::Bytes data, int* closes) : data_(std::move(data)), closes_(closes) {}
  Result<size_t> Read(io::ByteSpan buf) override {
    // The flag flips before it is tested, so the very first read gives 0 bytes and the second
    // gives data. A count of 0 is not the end: the reader under test has to ask again. The end of
    // the data is likewise reported only on a data turn.
    if ((zero_ = !zero_)) return size_t{0};
    if (pos_ == data_.size()) return std::unexpected(io::Eof());
    // The third bound keeps pos_ from passing the end, so the test for equality above is enough to
    // find it.
    size_t n = std::min({buf.size(), size_t{3}, data_.size() - pos_});
    std::memcpy(buf.data(), data_.data() + pos_, n);
    pos_ += n;
    return n;
  }
  Status Close() override {
    if (closes_) (*closes_)++;
    return Ok();
  }

 private:
  io::Bytes data_;
  int* closes_;
  size_t pos_ = 0;
  bool zero_ = false;
};

// Closes the reader even when reading failed, so close counts hold on both paths. If both fail,
// the read error is the one returned.
Result<io::Bytes> ReadAllAndClose(ReadCloserPtr r) {
  auto all = io::ReadAll(*r);
  Status closed = r->Close();
  if (!all) return std::unexpected(all.error());
  if (!closed) return std::unexpected(closed.error());
  return all;
}

// Counts the calls to Range, including those the inner ranger refuses; Size is not counted.
class CountingRanger : public ranger::Ranger {
 public:
  explicit CountingRanger(io::Bytes data) : inner_(std::move(data)) {}
  Result<ReadCloserPtr> Range(const Context& ctx, int64_t offset, int64_t length) override {
    opened++;
    return inner_.Range(ctx, offset, length);
  }
  int64_t Size() const override { return inner_.Size(); }
  int opened = 0;

 private:
  ranger::ByteRanger inner_;
};

TEST(Transformer, BlockSizes) {
  Nonce n;
  // 16 bytes would hold the tag and no data, so 17 is the smallest size accepted, with input
  // blocks of 1 byte. A decrypter has the two sizes the other way round: 1024 in, 1008 out.
  for (Cipher c : {Cipher::AESGCM, Cipher::SecretBox}) {
    auto small = NewEncrypter(c, KeyOf(1), n, 16);
    ASSERT_FALSE(small);
    EXPECT_EQ(small.error().Text(),
              "invalid encryption configuration: encrypted block size 16 too small");
    EXPECT_TRUE(NewDecrypter(c, KeyOf(1), n, 0).error().Has(ErrInvalidConfig));
    auto enc = NewEncrypter(c, KeyOf(1), n, 17).value();
    EXPECT_EQ(enc->InBlockSize(), 1u);
    EXPECT_EQ(enc->OutBlockSize(), 17u);
    auto dec = NewDecrypter(c, KeyOf(1), n, 1024).value();
    EXPECT_EQ(dec->InBlockSize(), 1024u);
    EXPECT_EQ(dec->OutBlockSize(), 1008u);
  }
  auto noop = NewEncrypter(Cipher::Unencrypted, KeyOf(1), n, 0).value();
  EXPECT_EQ(noop->InBlockSize(), 1u);
  EXPECT_EQ(noop->OutBlockSize(), 1u);
  // The cast makes a cipher value outside the three known ones, to reach the refusal.
  auto bad = NewDecrypter(static_cast<Cipher>(9), KeyOf(1), n, 1024);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Text(),
            "invalid encryption configuration: encryption type 9 is not supported");
}

TEST(Transformer, BlockNoncesStepFromTheStartingNonce) {
  const Key key = KeyOf(3);
  // 48 bytes fill exactly one input block of the 64-byte transformers below.
  const io::Bytes block = Pattern(48);
  struct Case {
    std::string start;
    int64_t blockNum;
    std::string nonce;  // the nonce the block must be sealed with
  };
  const std::string z46(46, '0');
  // The number is added from the first byte up. ff + 1 carries into the second byte and gives 00
  // 01; ff + 257 is 512, or 0x0200, which is 00 02.
  const Case cases[] = {
      {"00" + z46, 0, "00" + z46},
      {"00" + z46, 1, "01" + z46},
      {"ff" + z46, 1, "0001" + z46.substr(2)},
      {"ff" + z46, 257, "0002" + z46.substr(2)},
  };
  for (const Case& c : cases) {
    Nonce start = NonceFromHex(c.start);
    Nonce want = NonceFromHex(c.nonce);
    for (Cipher cipher : {Cipher::AESGCM, Cipher::SecretBox}) {
      auto t = NewEncrypter(cipher, key, start, 64).value();
      io::Bytes out = testutil::Hex("abcd");  // Transform appends
      ASSERT_TRUE(t->Transform(out, block, c.blockNum));
      io::Bytes expect = testutil::Hex("abcd");
      // The one-shot Encrypt, given the nonce worked out by hand, is the reference: equal output
      // proves which nonce the transformer used.
      io::Bytes sealed = Encrypt(block, cipher, key, want).value();
      expect.insert(expect.end(), sealed.begin(), sealed.end());
      EXPECT_EQ(ToHex(out), ToHex(expect)) << c.start << " block " << c.blockNum;

      auto d = NewDecrypter(cipher, key, start, 64).value();
      io::Bytes plain;
      ASSERT_TRUE(d->Transform(plain, sealed, c.blockNum));
      EXPECT_EQ(plain, block);
      io::Bytes wrongBlock;
      // The same sealed bytes under the next block number meet another nonce, so authentication
      // fails. This is what stops blocks from being reordered, and nothing may reach the output.
      Status st = d->Transform(wrongBlock, sealed, c.blockNum + 1);
      ASSERT_FALSE(st);
      EXPECT_TRUE(st.error().Has(ErrDecryptFailed));
      EXPECT_TRUE(wrongBlock.empty());
    }
  }
  // A carry out of the last nonce byte is lost (byte 11 for AES-GCM).
  Nonce gcmTop = NonceFromHex(std::string(24, 'f') + std::string(24, '0'));
  // The first 12 bytes are all ff, so block 1 wraps them to zero. The expected nonce is zero
  // throughout: a carry that ran on into byte 12 is not part of what AES-GCM gets.
  auto t = NewEncrypter(Cipher::AESGCM, key, gcmTop, 64).value();
  io::Bytes out;
  ASSERT_TRUE(t->Transform(out, block, 1));
  EXPECT_EQ(out, Encrypt(block, Cipher::AESGCM, key, Nonce{}).value());

  io::Bytes neg;
  Status st = t->Transform(neg, block, -1);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Text(), "encryption error: amount was negative");
}

TEST(TransformReader, RoundTripOverShortReads) {
  const Nonce start = NonceFromHex("0900000000000000000000000000000000000000000000ff");
  for (Cipher c : kCiphers) {
    const int block = 64;
    auto enc = NewEncrypter(c, KeyOf(5), start, block).value();
    auto dec = NewDecrypter(c, KeyOf(5), start, block).value();
    // Seven input blocks: 336 plain bytes and 448 encrypted for the ciphers, 7 and 7 for the
    // pass-through.
    const io::Bytes plain = Pattern(enc->InBlockSize() * 7);
    int closes = 0;
    auto encrypted =
        ReadAllAndClose(TransformReader(std::make_unique<TrickleReader>(plain, &closes), enc, 0));
    ASSERT_OK(encrypted);
    EXPECT_EQ(closes, 1);
    EXPECT_EQ(encrypted->size(), enc->OutBlockSize() * 7);
    // The pass-through gives the same bytes back, so only the ciphers can be held to this.
    if (c != Cipher::Unencrypted) {
      EXPECT_NE(*encrypted, plain);
    }
    auto decrypted =
        ReadAllAndClose(TransformReaderSize(std::make_unique<TrickleReader>(*encrypted, &closes),
                                            dec, 0, static_cast<int64_t>(encrypted->size())));
    ASSERT_OK(decrypted);
    EXPECT_EQ(*decrypted, plain);
    // Both readers add to the same counter, so 2 means one close each.
    EXPECT_EQ(closes, 2);

    // Reads smaller than a block hand the block out piece by piece.
    auto r = TransformReader(std::make_unique<io::BytesReader>(*encrypted), dec, 0);
    io::Bytes small;
    // 48 is no multiple of 7, so the rest of a decrypted block has to be kept between reads and
    // its last piece is shorter than the buffer.
    std::byte buf[7];
    for (;;) {
      auto n = r->Read(buf);
      if (!n) {
        EXPECT_TRUE(io::IsEof(n.error())) << n.error().Text();
        break;
      }
      EXPECT_LE(*n, sizeof buf);
      small.insert(small.end(), buf, buf + *n);
    }
    EXPECT_EQ(small, plain);
  }
}

TEST(TransformReader, EarlyEnds) {
  for (Cipher c : {Cipher::AESGCM, Cipher::SecretBox}) {
    auto enc = NewEncrypter(c, KeyOf(5), Nonce{}, 32).value();
    // Ending inside a block.
    auto r = TransformReader(std::make_unique<io::BytesReader>(Pattern(20)), enc, 0);
    auto all = io::ReadAll(*r);
    ASSERT_FALSE(all);
    EXPECT_TRUE(all.error().Is(io::UnexpectedEof()));
    // Ending at a block boundary before the expected size.
    r = TransformReaderSize(std::make_unique<io::BytesReader>(Pattern(32)), enc, 0, 48);
    all = io::ReadAll(*r);
    ASSERT_FALSE(all);
    EXPECT_TRUE(all.error().Is(io::UnexpectedEof()));
    // Ending at a block boundary without an expected size is a clean end.
    r = TransformReader(std::make_unique<io::BytesReader>(Pattern(32)), enc, 0);
    // Two input blocks of 16 become two output blocks of 32.
    EXPECT_EQ(io::ReadAll(*r).value().size(), 64u);
  }
  auto noop = NewEncrypter(Cipher::Unencrypted, Key{}, Nonce{}, 0).value();
  // With blocks of one byte every end is at a block boundary, so only the expected size of 6 can
  // reveal the missing byte.
  auto r = TransformReaderSize(std::make_unique<io::BytesReader>(Pattern(5)), noop, 0, 6);
  EXPECT_TRUE(io::ReadAll(*r).error().Is(io::UnexpectedEof()));
}

TEST(TransformReader, DamagedBlockFailsWithClassedError) {
  const Nonce start;
  for (Cipher c : {Cipher::AESGCM, Cipher::SecretBox}) {
    auto enc = NewEncrypter(c, KeyOf(5), start, 32).value();
    auto dec = NewDecrypter(c, KeyOf(5), start, 32).value();
    io::Bytes encrypted =
        ReadAllAndClose(TransformReader(std::make_unique<io::BytesReader>(Pattern(16 * 3)), enc, 0))
            .value();
    // Encrypted blocks are 32 bytes, so offset 40 is byte 8 of the block that spans 32 to 63.
    encrypted[40] ^= std::byte{0x80};  // inside the second block
    auto r = TransformReader(std::make_unique<io::BytesReader>(encrypted), dec, 0);
    std::byte buf[64];
    auto first = r->Read(buf);
    ASSERT_TRUE(first);
    // The buffer has room for all three blocks, yet the read must stop after one. The intact first
    // block is thus delivered before the damage in the second is reported.
    EXPECT_EQ(*first, 16u);
    auto second = r->Read(buf);
    ASSERT_FALSE(second);
    EXPECT_TRUE(second.error().Has(Error));
    EXPECT_TRUE(second.error().Has(ErrDecryptFailed));
    EXPECT_EQ(
        second.error().Text().rfind("encryption error: decryption failed, check encryption key", 0),
        0u);
  }
}

TEST(TransformRanger, EveryRangeDecrypts) {
  // Blocks 0 and 1 use first bytes fe and ff, and block 2 carries into the second byte. Ranges
  // that start at block 2 or later therefore fail if numbering restarts at the range instead of
  // the stream.
  const Nonce start = NonceFromHex("fe00000000000000000000000000000000000000000000ff");
  for (Cipher c : kCiphers) {
    const int block = 21;  // input blocks of 5 bytes for the ciphers
    auto enc = NewEncrypter(c, KeyOf(9), start, block).value();
    auto dec = NewDecrypter(c, KeyOf(9), start, block).value();
    const io::Bytes plain = Pattern(enc->InBlockSize() * 6, 1);
    io::Bytes encrypted =
        ReadAllAndClose(TransformReader(std::make_unique<io::BytesReader>(plain), enc, 0)).value();
    auto rr = Transform(ranger::NewByteRanger(encrypted), dec);
    ASSERT_OK(rr);
    const int64_t size = static_cast<int64_t>(plain.size());
    ASSERT_EQ((*rr)->Size(), size);
    // Tries every pair, empty ranges included: 496 for the 30 plain bytes of a cipher. Offset 7
    // with length 6, for instance, needs bytes 5 to 14, which are blocks 1 and 2, or 42 encrypted
    // bytes from offset 21.
    for (int64_t off = 0; off <= size; off++) {
      for (int64_t len = 0; off + len <= size; len++) {
        auto r = (*rr)->Range(Context::Background(), off, len);
        ASSERT_OK(r) << off << "," << len;
        auto got = ReadAllAndClose(std::move(*r));
        ASSERT_OK(got) << off << "," << len;
        ASSERT_EQ(*got, io::Bytes(plain.begin() + off, plain.begin() + off + len))
            << int(c) << " " << off << "," << len;
      }
    }
    // Beyond the end: refused by the source.
    EXPECT_FALSE((*rr)->Range(Context::Background(), size - 1, 10).has_value());
    EXPECT_FALSE((*rr)->Range(Context::Background(), -1, 3).has_value());
  }
}

// Claims a size but its ranges end after `cut` bytes.
class ShortRanger : public ranger::Ranger {
 public:
  ShortRanger(io::Bytes data, int64_t cut) : inner_(std::move(data)), cut_(cut) {}
  Result<ReadCloserPtr> Range(const Context& ctx, int64_t offset, int64_t length) override {
    auto r = inner_.Range(ctx, offset, length);
    if (!r) return r;
    // The cut counts from the start of each opened range, not from the start of the data.
    return readcloser::LimitReadCloser(std::move(*r), cut_);
  }
  int64_t Size() const override { return inner_.Size(); }

 private:
  ranger::ByteRanger inner_;
  int64_t cut_;
};

TEST(TransformRanger, SourceEndingEarlyIsAnUnexpectedEnd) {
  auto enc = NewEncrypter(Cipher::SecretBox, KeyOf(2), Nonce{}, 32).value();
  auto dec = NewDecrypter(Cipher::SecretBox, KeyOf(2), Nonce{}, 32).value();
  io::Bytes encrypted =
      ReadAllAndClose(TransformReader(std::make_unique<io::BytesReader>(Pattern(64)), enc, 0))
          .value();
  struct Case {
    int64_t cut, offset, length;
  };
  // Ends at a block boundary, inside a block, and while skipping into a block.
  for (const Case& c : {Case{32, 0, 64}, Case{40, 0, 64}, Case{32, 40, 10}, Case{0, 5, 5}}) {
    auto rr = Transform(std::make_shared<ShortRanger>(encrypted, c.cut), dec).value();
    auto r = rr->Range(Context::Background(), c.offset, c.length);
    // The early end may show when the range is opened or when it is read; either is accepted,
    // provided the error is the same.
    Result<io::Bytes> got = r ? ReadAllAndClose(std::move(*r)) : std::unexpected(r.error());
    ASSERT_FALSE(got) << c.cut << " " << c.offset;
    EXPECT_TRUE(got.error().SameAs(io::UnexpectedEof())) << got.error().Text();
  }
}

TEST(TransformRanger, EmptyRangeDoesNotTouchTheSource) {
  auto dec = NewDecrypter(Cipher::AESGCM, KeyOf(1), Nonce{}, 32).value();
  // These 64 bytes were never sealed. Size only needs their count: 2 blocks of 16 plain bytes.
  auto src = std::make_shared<CountingRanger>(io::Bytes(64));
  auto rr = Transform(src, dec).value();
  EXPECT_EQ(rr->Size(), 32);
  auto r = rr->Range(Context::Background(), 7, 0);
  ASSERT_TRUE(r);
  EXPECT_TRUE(ReadAllAndClose(std::move(*r)).value().empty());
  EXPECT_EQ(src->opened, 0);
}

TEST(TransformRanger, SizeMustBeWholeBlocks) {
  auto dec = NewDecrypter(Cipher::SecretBox, KeyOf(1), Nonce{}, 32).value();
  // One byte more than a whole block.
  auto rr = Transform(ranger::NewByteRanger(io::Bytes(33)), dec);
  ASSERT_FALSE(rr);
  EXPECT_EQ(rr.error().Text(),
            "encryption error: invalid transformer and range reader combination.the range reader "
            "size is not a multiple of the block size");
}

TEST(Transformer, SharedBetweenThreads) {
  auto enc = NewEncrypter(Cipher::AESGCM, KeyOf(4), Nonce{}, 1024).value();
  const io::Bytes block = Pattern(enc->InBlockSize());
  std::vector<io::Bytes> want(64);
  // The expected blocks are made on one thread before any other starts; from then on the threads
  // only read them.
  for (int b = 0; b < 64; b++) ASSERT_TRUE(enc->Transform(want[b], block, b));
  std::vector<std::jthread> threads;
  std::atomic<int> mismatches{0};
  for (int t = 0; t < 4; t++) {
    threads.emplace_back([&] {
      for (int round = 0; round < 20; round++) {
        for (int b = 0; b < 64; b++) {
          io::Bytes out;
          if (!enc->Transform(out, block, b) || out != want[b]) mismatches++;
        }
      }
    });
  }
  // Destroying a jthread joins it. This must come before the count is read, and before mismatches,
  // declared after threads and so destroyed first, goes away.
  threads.clear();
  EXPECT_EQ(mismatches.load(), 0);
}

}  // namespace
}  // namespace nyrda::encryption
