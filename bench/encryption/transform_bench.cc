// Block transforms (AES-GCM and secretbox, encrypt and decrypt, encrypted
// blocks of 1 KiB and 64 KiB) beside one raw library call per block on the
// same buffers. Every benchmark handles 1 MiB of plain data per iteration.
//
//   Transform/...     Transformer::Transform, appending to a cleared buffer
//   TransformTo/...   Transformer::TransformTo into a fixed buffer
//   Reader/...        TransformReader over an in-memory source (the stream path)
//   Raw/...           one EVP (pre-keyed context, nonce set per block) or
//                     crypto_secretbox_(open_)easy call per block
#include <openssl/evp.h>
#include <sodium.h>

#include <benchmark/benchmark.h>

#include <cstring>

#include "pkg/encryption/transform.h"

namespace nyrda::encryption {
namespace {

constexpr size_t kPlainTotal = 1 << 20;

struct Setup {
  Cipher cipher;
  int block;  // encrypted block size
  bool decrypt;
  TransformerPtr t;
  io::Bytes input;  // whole input stream
  size_t inBlock, outBlock, blocks;
  Key key;
  Nonce nonce;

  Setup(benchmark::State& state) {
    cipher = static_cast<Cipher>(state.range(0));
    block = static_cast<int>(state.range(1));
    decrypt = state.range(2) != 0;
    for (size_t i = 0; i < KeySize; i++) key.Raw()[i] = static_cast<std::byte>(i * 3 + 1);
    for (size_t i = 0; i < NonceSize; i++) nonce.Raw()[i] = static_cast<std::byte>(i + 40);
    auto enc = NewEncrypter(cipher, key, nonce, block).value();
    const size_t plainBlock = enc->InBlockSize();
    blocks = kPlainTotal / plainBlock;
    io::Bytes plain(blocks * plainBlock);
    for (size_t i = 0; i < plain.size(); i++) plain[i] = static_cast<std::byte>(i * 7);
    if (!decrypt) {
      t = enc;
      input = std::move(plain);
    } else {
      t = NewDecrypter(cipher, key, nonce, block).value();
      input.reserve(blocks * enc->OutBlockSize());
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

void BM_Reader(benchmark::State& state) {
  Setup s(state);
  io::Bytes sink(64 * 1024);
  for (auto _ : state) {
    // A source over the shared input without copying it.
    class View : public io::ReadCloser {
     public:
      explicit View(io::ConstByteSpan d) : d_(d) {}
      Result<size_t> Read(io::ByteSpan buf) override {
        if (d_.empty()) return std::unexpected(io::Eof());
        size_t n = std::min(buf.size(), d_.size());
        std::memcpy(buf.data(), d_.data(), n);
        d_ = d_.subspan(n);
        return n;
      }
      Status Close() override { return Ok(); }

     private:
      io::ConstByteSpan d_;
    };
    auto r = TransformReader(std::make_unique<View>(s.input), s.t, 0);
    for (;;) {
      auto n = r->Read(sink);
      if (!n) break;
      benchmark::DoNotOptimize(sink.data());
    }
  }
  s.Done(state);
}

void BM_Raw(benchmark::State& state) {
  Setup s(state);
  io::Bytes out(s.outBlock);
  auto* o = reinterpret_cast<unsigned char*>(out.data());
  const auto* key = reinterpret_cast<const unsigned char*>(s.key.Raw().data());
  if (s.cipher == Cipher::AESGCM) {
    EVP_CIPHER* cipher = EVP_CIPHER_fetch(nullptr, "AES-256-GCM", nullptr);
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    EVP_CipherInit_ex2(ctx, cipher, key, nullptr, s.decrypt ? 0 : 1, nullptr);
    for (auto _ : state) {
      for (size_t b = 0; b < s.blocks; b++) {
        unsigned char iv[12];
        std::memcpy(iv, s.nonce.Raw().data(), 12);
        (void)incrementBytes(io::ByteSpan(reinterpret_cast<std::byte*>(iv), 12),
                             static_cast<int64_t>(b));
        const auto* in = reinterpret_cast<const unsigned char*>(s.input.data()) + b * s.inBlock;
        int len = 0, fin = 0;
        if (!s.decrypt) {
          EVP_EncryptInit_ex2(ctx, nullptr, nullptr, iv, nullptr);
          EVP_EncryptUpdate(ctx, o, &len, in, static_cast<int>(s.inBlock));
          EVP_EncryptFinal_ex(ctx, o + len, &fin);
          EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_GET_TAG, 16, o + s.inBlock);
        } else {
          const size_t body = s.inBlock - 16;
          EVP_DecryptInit_ex2(ctx, nullptr, nullptr, iv, nullptr);
          EVP_DecryptUpdate(ctx, o, &len, in, static_cast<int>(body));
          EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_SET_TAG, 16, const_cast<unsigned char*>(in + body));
          if (EVP_DecryptFinal_ex(ctx, o + len, &fin) != 1) state.SkipWithError("open failed");
        }
        benchmark::DoNotOptimize(o);
      }
    }
    EVP_CIPHER_CTX_free(ctx);
    EVP_CIPHER_free(cipher);
  } else {
    if (sodium_init() < 0) state.SkipWithError("sodium_init");
    for (auto _ : state) {
      for (size_t b = 0; b < s.blocks; b++) {
        unsigned char nonce[24];
        std::memcpy(nonce, s.nonce.Raw().data(), 24);
        (void)incrementBytes(io::ByteSpan(reinterpret_cast<std::byte*>(nonce), 24),
                             static_cast<int64_t>(b));
        const auto* in = reinterpret_cast<const unsigned char*>(s.input.data()) + b * s.inBlock;
        if (!s.decrypt) {
          crypto_secretbox_easy(o, in, s.inBlock, nonce, key);
        } else if (crypto_secretbox_open_easy(o, in, s.inBlock, nonce, key) != 0) {
          state.SkipWithError("open failed");
        }
        benchmark::DoNotOptimize(o);
      }
    }
  }
  s.Done(state);
}

void Args(benchmark::internal::Benchmark* b) {
  b->ArgNames({"cipher", "block", "decrypt"});
  for (int cipher : {1, 2})
    for (int block : {1024, 64 * 1024})
      for (int decrypt : {0, 1}) b->Args({cipher, block, decrypt});
}

BENCHMARK(BM_Raw)->Apply(Args);
BENCHMARK(BM_TransformTo)->Apply(Args);
BENCHMARK(BM_Transform)->Apply(Args);
BENCHMARK(BM_Reader)->Apply(Args);

}  // namespace
}  // namespace nyrda::encryption

BENCHMARK_MAIN();
