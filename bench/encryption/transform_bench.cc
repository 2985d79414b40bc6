// Block transforms (AES-GCM and secretbox, encrypt and decrypt, encrypted
// blocks of 1 KiB and 64 KiB) beside one raw library call per block on the
// same buffers. Every benchmark handles 1 MiB of plain data per iteration.
//
//   Transform/...     Transformer::Transform, appending to a cleared buffer
//   TransformTo/...   Transformer::TransformTo into a fixed buffer
//   Reader/...        TransformReader over an in-memory source (the stream path)
//   Paired/...        Raw, TransformTo and Reader in rotation, with ratios to Raw
//   Raw/...           one EVP (pre-keyed context, nonce set per block) or
//                     crypto_secretbox_(open_)easy call per block
#include <sodium.h>

#include <chrono>
#include <cstring>

#include <benchmark/benchmark.h>
#include <openssl/evp.h>

#include "pkg/encryption/transform.h"

namespace nyrda::encryption {
namespace {

// Measures encryption and decryption of fixed-size blocks through the transformer interfaces and
// through direct OpenSSL or libsodium calls. Setup turns the three benchmark arguments into a
// transformer and its whole input. TransformAll, ReadThrough and RawCipher::Run each make one pass
// over that input, and BM_Paired times the three in turn. The block's index sets its nonce in the
// raw calls and is passed to the transformer too, so blocks must be numbered from 0 in the same
// order wherever the input is made or used.
constexpr size_t kPlainTotal = 1 << 20;

// The input and transformer of one benchmark run. For decryption the input is made by encrypting
// the plain data first, so that the blocks authenticate.
struct Setup {
  Cipher cipher;
  int block;  // encrypted block size
  bool decrypt;
  TransformerPtr t;
  io::Bytes input;  // whole input stream
  // These are the sizes of `t`, so their meaning turns with the direction: inBlock is the plain
  // size when encrypting and the encrypted size when decrypting.
  size_t inBlock, outBlock, blocks;
  Key key;
  Nonce nonce;

  Setup(benchmark::State& state) {
    cipher = static_cast<Cipher>(state.range(0));
    block = static_cast<int>(state.range(1));
    decrypt = state.range(2) != 0;
    for (size_t i = 0; i < KeySize; i++) key.Raw()[i] = static_cast<std::byte>(i * 3 + 1);
    for (size_t i = 0; i < NonceSize; i++) nonce.Raw()[i] = static_cast<std::byte>(i + 40);
    // Made for decryption as well, because it gives the plain block size and produces the
    // encrypted input.
    auto enc = NewEncrypter(cipher, key, nonce, block).value();
    const size_t plainBlock = enc->InBlockSize();
    // Rounds down to whole blocks, so the total can fall a little short of 1 MiB. An encrypted
    // block of 1024 bytes with a 16-byte tag holds 1008 plain bytes, which gives 1040 blocks or
    // 1,048,320 bytes.
    blocks = kPlainTotal / plainBlock;
    io::Bytes plain(blocks * plainBlock);
    for (size_t i = 0; i < plain.size(); i++) plain[i] = static_cast<std::byte>(i * 7);
    if (!decrypt) {
      t = enc;
      input = std::move(plain);
    } else {
      t = NewDecrypter(cipher, key, nonce, block).value();
      input.reserve(blocks * enc->OutBlockSize());
      // Transform appends, so `input` grows into the encrypted blocks laid end to end. The index b
      // must be the one later used to decrypt the block, or its tag will not match.
      for (size_t b = 0; b < blocks; b++) {
        (void)enc->Transform(input, io::ConstByteSpan(plain).subspan(b * plainBlock, plainBlock),
                             static_cast<int64_t>(b));
      }
    }
    inBlock = t->InBlockSize();
    outBlock = t->OutBlockSize();
    state.SetLabel(fmt::format("{} {} {}B", cipher == Cipher::AESGCM ? "aesgcm" : "secretbox",
                               decrypt ? "decrypt" : "encrypt", block));
  }
  // Counts plain bytes in both directions, so encrypt and decrypt rates compare: when decrypting,
  // the plain size is outBlock.
  void Done(benchmark::State& state) {
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) *
                            static_cast<int64_t>(blocks * (decrypt ? outBlock : inBlock)));
  }
};

void BM_Transform(benchmark::State& state) {
  Setup s(state);
  io::Bytes out;
  out.reserve(s.outBlock);
  for (auto _ : state) {
    for (size_t b = 0; b < s.blocks; b++) {
      // Clearing keeps the reserved capacity, so the append needs no new allocation per block.
      out.clear();
      auto st = s.t->Transform(out, io::ConstByteSpan(s.input).subspan(b * s.inBlock, s.inBlock),
                               static_cast<int64_t>(b));
      if (!st) state.SkipWithError(st.error().Text().c_str());
      benchmark::DoNotOptimize(out.data());
    }
  }
  s.Done(state);
}

void BM_TransformTo(benchmark::State& state) {
  Setup s(state);
  io::Bytes out(s.outBlock);
  for (auto _ : state) {
    for (size_t b = 0; b < s.blocks; b++) {
      auto n = s.t->TransformTo(out, io::ConstByteSpan(s.input).subspan(b * s.inBlock, s.inBlock),
                                static_cast<int64_t>(b));
      if (!n) state.SkipWithError(n.error().Text().c_str());
      benchmark::DoNotOptimize(out.data());
    }
  }
  s.Done(state);
}

void BM_Reader(benchmark::State& state);

// One raw library call per block over the whole input.
class RawCipher {
 public:
  // Keeps a reference to the Setup, which must outlive this object; the callers declare the Setup
  // first.
  explicit RawCipher(const Setup& s) : s_(s), out_(s.outBlock) {
    if (s.cipher == Cipher::AESGCM) {
      cipher_ = EVP_CIPHER_fetch(nullptr, "AES-256-GCM", nullptr);
      ctx_ = EVP_CIPHER_CTX_new();
      // Loads the key and direction once, with no nonce yet. Run then sets only the nonce per
      // block and does not pay for the key schedule again.
      EVP_CipherInit_ex2(ctx_, cipher_, Key(), nullptr, s.decrypt ? 0 : 1, nullptr);
    } else if (sodium_init() < 0) {
      ok_ = false;
    }
  }
  // Both free functions accept null, which is what the pointers hold in the secretbox case.
  ~RawCipher() {
    EVP_CIPHER_CTX_free(ctx_);
    EVP_CIPHER_free(cipher_);
  }

  // Processes every block once; false when a block did not authenticate.
  bool Run() {
    auto* o = reinterpret_cast<unsigned char*>(out_.data());
    // Starts from ok_, so a failed sodium_init makes each pass report failure.
    bool ok = ok_;
    for (size_t b = 0; b < s_.blocks; b++) {
      const auto* in = reinterpret_cast<const unsigned char*>(s_.input.data()) + b * s_.inBlock;
      unsigned char nonce[24];
      // Copied afresh from the base nonce before b is added, so the steps do not pile up: block 3
      // gets the base advanced by 3, not by 0+1+2+3.
      std::memcpy(nonce, s_.nonce.Raw().data(), 24);
      const size_t nlen = s_.cipher == Cipher::AESGCM ? 12 : 24;
      (void)incrementBytes(io::ByteSpan(reinterpret_cast<std::byte*>(nonce), nlen),
                           static_cast<int64_t>(b));
      if (s_.cipher == Cipher::AESGCM) {
        int len = 0, fin = 0;
        if (!s_.decrypt) {
          // The null cipher and key keep what the constructor set; only the nonce changes.
          EVP_EncryptInit_ex2(ctx_, nullptr, nullptr, nonce, nullptr);
          EVP_EncryptUpdate(ctx_, o, &len, in, static_cast<int>(s_.inBlock));
          EVP_EncryptFinal_ex(ctx_, o + len, &fin);
          // The 16-byte tag goes right after the ciphertext, which in GCM is as long as the plain
          // input.
          EVP_CIPHER_CTX_ctrl(ctx_, EVP_CTRL_GCM_GET_TAG, 16, o + s_.inBlock);
        } else {
          // An encrypted block is the ciphertext followed by the tag: 1024 bytes split into 1008
          // and 16. The tag has to be set before the Final call, which checks it.
          const size_t body = s_.inBlock - 16;
          EVP_DecryptInit_ex2(ctx_, nullptr, nullptr, nonce, nullptr);
          EVP_DecryptUpdate(ctx_, o, &len, in, static_cast<int>(body));
          EVP_CIPHER_CTX_ctrl(ctx_, EVP_CTRL_GCM_SET_TAG, 16,
                              const_cast<unsigned char*>(in + body));
          ok &= EVP_DecryptFinal_ex(ctx_, o + len, &fin) == 1;
        }
      } else if (!s_.decrypt) {
        crypto_secretbox_easy(o, in, s_.inBlock, nonce, Key());
      } else {
        // A failed block is noted and the loop goes on, so a pass does the same amount of work
        // whatever the outcome.
        ok &= crypto_secretbox_open_easy(o, in, s_.inBlock, nonce, Key()) == 0;
      }
      benchmark::DoNotOptimize(o);
    }
    return ok;
  }

 private:
  const unsigned char* Key() const {
    return reinterpret_cast<const unsigned char*>(s_.key.Raw().data());
  }
  const Setup& s_;
  io::Bytes out_;
  EVP_CIPHER* cipher_ = nullptr;
  EVP_CIPHER_CTX* ctx_ = nullptr;
  bool ok_ = true;
};

// A source over the shared input without copying it up front.
class View : public io::ReadCloser {
 public:
  explicit View(io::ConstByteSpan d) : d_(d) {}
  Result<size_t> Read(io::ByteSpan buf) override {
    if (d_.empty()) return std::unexpected(io::Eof());
    // A buffer larger than the rest gets a short read; end of file is reported only by the next
    // call.
    size_t n = std::min(buf.size(), d_.size());
    std::memcpy(buf.data(), d_.data(), n);
    d_ = d_.subspan(n);
    return n;
  }
  Status Close() override { return Ok(); }

 private:
  io::ConstByteSpan d_;
};

// One pass of the input through the stream reader, with a new View because reading uses it up. The
// loop ends only on an error, and end of file is the one that counts as success.
bool ReadThrough(const Setup& s, io::Bytes& sink) {
  auto r = TransformReader(std::make_unique<View>(s.input), s.t, 0);
  for (;;) {
    auto n = r->Read(sink);
    if (!n) return io::IsEof(n.error());
    benchmark::DoNotOptimize(sink.data());
  }
}

void BM_Raw(benchmark::State& state) {
  Setup s(state);
  RawCipher raw(s);
  for (auto _ : state) {
    if (!raw.Run()) state.SkipWithError("open failed");
  }
  s.Done(state);
}

// One pass through TransformTo. `out` must hold an output block, and it is overwritten by each
// one.
bool TransformAll(const Setup& s, io::Bytes& out) {
  bool ok = true;
  for (size_t b = 0; b < s.blocks; b++) {
    auto n = s.t->TransformTo(out, io::ConstByteSpan(s.input).subspan(b * s.inBlock, s.inBlock),
                              static_cast<int64_t>(b));
    ok &= n.has_value();
    benchmark::DoNotOptimize(out.data());
  }
  return ok;
}

// The raw calls, the transformer and the stream reader in rotation within one
// run, so that the ratios are not spoilt by a machine whose speed drifts.
void BM_Paired(benchmark::State& state) {
  Setup s(state);
  RawCipher raw(s);
  io::Bytes sink(64 * 1024);
  io::Bytes out(s.outBlock);
  using Clock = std::chrono::steady_clock;
  // Indexed by leg: 0 is raw, 1 is TransformTo, 2 is the reader.
  Clock::duration times[3] = {};
  int64_t round = 0;
  for (auto _ : state) {
    for (int leg = 0; leg < 3; leg++) {
      // Moves the starting leg on by one per iteration: the orders are 0,1,2, then 1,2,0, then
      // 2,0,1. Over three rounds each leg has run once in each place.
      const int which = static_cast<int>((leg + round) % 3);
      auto t0 = Clock::now();
      bool ok = which == 0 ? raw.Run() : which == 1 ? TransformAll(s, out) : ReadThrough(s, sink);
      times[which] += Clock::now() - t0;
      if (!ok) state.SkipWithError("transform failed");
    }
    round++;
  }
  // Each leg covers the whole input once per iteration, so one byte count serves all three rates.
  const double bytes = static_cast<double>(state.iterations()) *
                       static_cast<double>(s.blocks * (s.decrypt ? s.outBlock : s.inBlock));
  const double sec[3] = {std::chrono::duration<double>(times[0]).count(),
                         std::chrono::duration<double>(times[1]).count(),
                         std::chrono::duration<double>(times[2]).count()};
  state.counters["raw_MBps"] = bytes / sec[0] / 1e6;
  state.counters["transform_MBps"] = bytes / sec[1] / 1e6;
  state.counters["reader_MBps"] = bytes / sec[2] / 1e6;
  // Raw time over transformer time for the same bytes: 1 means equal speed, 0.5 means the
  // transformer takes twice as long as the raw calls.
  state.counters["transform_ratio"] = sec[0] / sec[1];
  state.counters["reader_ratio"] = sec[0] / sec[2];
}

// Registers the 2 x 2 x 2 = 8 combinations. The order of the three values must stay as Setup reads
// them: range(0) the cipher, range(1) the encrypted block size, range(2) the direction.
void Args(benchmark::internal::Benchmark* b) {
  b->ArgNames({"cipher", "block", "decrypt"});
  for (int cipher : {1, 2})
    for (int block : {1024, 64 * 1024})
      for (int decrypt : {0, 1}) b->Args({cipher, block, decrypt});
}

void BM_Reader(benchmark::State& state) {
  Setup s(state);
  io::Bytes sink(64 * 1024);
  for (auto _ : state) {
    if (!ReadThrough(s, sink)) state.SkipWithError("transform failed");
  }
  s.Done(state);
}

BENCHMARK(BM_Paired)->Apply(Args);
BENCHMARK(BM_Raw)->Apply(Args);
BENCHMARK(BM_TransformTo)->Apply(Args);
BENCHMARK(BM_Transform)->Apply(Args);
BENCHMARK(BM_Reader)->Apply(Args);

}  // namespace
}  // namespace nyrda::encryption

BENCHMARK_MAIN();
