// The checking body reader: plain bodies and aws-chunked bodies (signed,
// signed with trailer, unsigned with trailer).
#include <algorithm>
#include <cstring>

#include "platform/encoding/encoding.h"
#include "platform/s3/auth/auth.h"
#include "platform/s3/auth/checksum.h"
#include "platform/s3/auth/sigv4.h"
#include "platform/sync/cond_var.h"
#include "platform/sync/mutex.h"

namespace nyrda::s3::auth {
namespace {

// Allocated for the streaming modes only; plain bodies are read straight into the caller's buffer.
constexpr size_t kBufferSize = 64 * 1024;
// Counts the CRLF too, so the text of a framing line may hold at most 4094 characters.
constexpr size_t kMaxLine = 4096;
constexpr int kMaxTrailers = 16;
constexpr int kMaxEmptyReads = 1000;

bool Streaming(PayloadMode m) {
  return m == PayloadMode::kStreamingSigned || m == PayloadMode::kStreamingSignedTrailer ||
         m == PayloadMode::kStreamingUnsignedTrailer;
}
bool ChunksSigned(PayloadMode m) {
  return m == PayloadMode::kStreamingSigned || m == PayloadMode::kStreamingSignedTrailer;
}
bool HasTrailer(PayloadMode m) {
  return m == PayloadMode::kStreamingSignedTrailer || m == PayloadMode::kStreamingUnsignedTrailer;
}

std::string_view TrimSpace(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

std::string LowerCopy(std::string_view s) {
  std::string out(s);
  for (auto& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

}  // namespace

struct BodyReader::Impl {
  std::unique_ptr<io::Reader> raw;
  Verified v;
  // Set before the reader is shared (WrapBody); from then on taken by Cancel
  // under mu.
  std::function<void()> interrupt;

  // Payload checks.
  std::unique_ptr<Checksum> sha256;  // kSigned
  std::unique_ptr<Checksum> md5;
  std::unique_ptr<Checksum> header_sum;
  std::unique_ptr<Checksum> trailer_sum;
  std::unique_ptr<Checksum> chunk_sha256;  // signed chunks

  int64_t raw_read = 0;  // bytes taken from the raw reader
  int64_t payload = 0;   // payload bytes delivered

  // Buffered raw input for the chunked framing.
  io::Bytes buf;
  // Unread input is buf[pos, len); pos == len means the buffer is used up.
  size_t pos = 0, len = 0;
  bool raw_eof = false;

  // Chunk state.
  enum class State { kHeader, kData, kDataEnd, kDone } state = State::kHeader;
  int64_t chunk_left = 0;
  std::string chunk_signature;     // the signature announced for the current chunk
  // Starts as the seed signature and moves on with each verified chunk. The trailer signature is
  // computed over the last value.
  std::string previous_signature;  // chained signature

  // Shared state for Cancel.
  sync::Mutex mu;
  sync::CondVar idle;
  bool reading NY_GUARDED_BY(mu) = false;
  bool ended NY_GUARDED_BY(mu) = false;
  bool complete NY_GUARDED_BY(mu) = false;
  std::optional<Error> final_error NY_GUARDED_BY(mu);
  std::atomic<int64_t> delivered{0};

  // Reads from the raw reader into dst, counting; 0 with raw_eof at its end.
  Result<size_t> RawRead(io::ByteSpan dst) {
    // Never read past the declared length: the connection may hold the next
    // request behind it.
    if (v.content_length) {
      int64_t left = *v.content_length - raw_read;
      if (left <= 0) {
        raw_eof = true;
        return size_t{0};
      }
      if (static_cast<int64_t>(dst.size()) > left) dst = dst.first(static_cast<size_t>(left));
    }
    for (int i = 0; i < kMaxEmptyReads; ++i) {
      auto n = raw->Read(dst);
      if (!n) {
        if (io::IsEof(n.error())) {
          raw_eof = true;
          return size_t{0};
        }
        // A client that goes away part way sent less than it declared.
        if (n.error().Is(io::UnexpectedEof()))
          return std::unexpected(kIncompleteBody.Wrap(n.error()));
        return std::unexpected(n.error());
      }
      if (*n > 0) {
        raw_read += static_cast<int64_t>(*n);
        return *n;
      }
    }
    return std::unexpected(Error("body reader: no progress from the connection"));
  }

  // Refills buf only once it is used up, so unread bytes are never overwritten. If pos == len
  // still holds after a successful call, the raw body has ended.
  Status Fill() {
    if (pos < len || raw_eof) return Ok();
    pos = len = 0;
    auto n = NY_TRY(RawRead(io::ByteSpan(buf)));
    len = n;
    return Ok();
  }

  // One CRLF-terminated line of the chunk framing, without the CRLF. A line
  // cut by the end of the body gives nullopt (the caller decides).
  Result<std::optional<std::string>> ReadLine() {
    std::string line;
    while (true) {
      NY_RETURN_IF_ERROR(Fill());
      if (pos == len) {
        // Nothing was read before the end, so the caller gets nullopt; a partly read line is an
        // error instead.
        if (line.empty()) return std::optional<std::string>();
        return std::unexpected(kIncompleteBody.New("the body ends inside a chunk header"));
      }
      auto* start = reinterpret_cast<const char*>(buf.data()) + pos;
      auto* nl = static_cast<const char*>(std::memchr(start, '\n', len - pos));
      size_t take = nl ? static_cast<size_t>(nl - start) + 1 : len - pos;
      // A line can straddle two refills, so pieces are collected until the newline turns up. Bytes
      // after the newline stay in buf for the next step.
      line.append(start, take);
      pos += take;
      if (line.size() > kMaxLine)
        return std::unexpected(kInvalidRequest.New("aws-chunked line too long"));
      if (nl) break;
    }
    // A bare "\n" is refused here, while "\r\n" passes and becomes the empty line that ends chunk
    // data and trailers.
    if (line.size() < 2 || line[line.size() - 2] != '\r')
      return std::unexpected(kInvalidRequest.New("aws-chunked line does not end with CRLF"));
    line.resize(line.size() - 2);
    return std::optional<std::string>(std::move(line));
  }

  // Must see every payload byte exactly once and in order, and no framing bytes, because all
  // digests and the payload count are fed from here.
  void Account(io::ConstByteSpan data) {
    if (sha256) sha256->Update(data);
    if (md5) md5->Update(data);
    if (header_sum) header_sum->Update(data);
    if (trailer_sum) trailer_sum->Update(data);
    if (chunk_sha256) chunk_sha256->Update(data);
    payload += static_cast<int64_t>(data.size());
  }

  // The checks at the end of the payload.
  Status FinalChecks() {
    int64_t want = v.PayloadSize();
    if (want >= 0 && payload < want)
      return std::unexpected(
          kIncompleteBody.Newf("the body holds {} of the {} bytes declared", payload, want));
    if (want >= 0 && payload > want)
      return std::unexpected(
          kInvalidRequest.Newf("the body holds more than the {} bytes declared", want));
    if (sha256 && !ConstantTimeEqual(sha256->Final(), v.declared_sha256))
      return std::unexpected(kXAmzContentSHA256Mismatch.New(
          "the provided x-amz-content-sha256 header does not match what was computed"));
    if (md5 && !ConstantTimeEqual(md5->Final(), v.content_md5))
      return std::unexpected(
          kBadDigest.New("the Content-MD5 you specified did not match what we received"));
    if (header_sum && !ConstantTimeEqual(header_sum->Final(), v.header_checksum_value))
      return std::unexpected(
          kBadDigest.Newf("the {} you specified did not match the calculated checksum",
                          ChecksumHeaderName(v.header_checksum)));
    return Ok();
  }

  // Plain body: content_length bytes (or until the raw end when unknown).
  Result<size_t> ReadPlain(io::ByteSpan out) {
    if (state == State::kDone) return std::unexpected(io::Eof());
    auto n = NY_TRY(RawRead(out));
    if (n > 0) {
      Account(out.first(n));
      return n;
    }
    if (!raw_eof) return size_t{0};
    // Set before the checks so the digests are finalized once. If a check fails, BodyReader::Read
    // keeps the error and returns it to later calls.
    state = State::kDone;
    NY_RETURN_IF_ERROR(FinalChecks());
    return std::unexpected(io::Eof());
  }

  Status ParseChunkHeader(std::string_view line) {
    auto semi = line.find(';');
    std::string_view size_text = TrimSpace(line.substr(0, semi));
    if (size_text.empty() || size_text.size() > 15)
      return std::unexpected(kInvalidRequest.New("invalid aws-chunked chunk size"));
    int64_t size = 0;
    for (char c : size_text) {
      int d = std::isdigit(static_cast<unsigned char>(c)) ? c - '0'
              : (c >= 'a' && c <= 'f')                    ? c - 'a' + 10
              : (c >= 'A' && c <= 'F')                    ? c - 'A' + 10
                                                          : -1;
      if (d < 0) return std::unexpected(kInvalidRequest.New("invalid aws-chunked chunk size"));
      size = size * 16 + d;
    }
    chunk_signature.clear();
    if (ChunksSigned(v.mode)) {
      if (semi == std::string_view::npos)
        return std::unexpected(kSignatureDoesNotMatch.New("a chunk carries no signature"));
      std::string_view ext = TrimSpace(line.substr(semi + 1));
      constexpr std::string_view kKey = "chunk-signature=";
      if (!ext.starts_with(kKey))
        return std::unexpected(kSignatureDoesNotMatch.New("a chunk carries no signature"));
      chunk_signature = LowerCopy(TrimSpace(ext.substr(kKey.size())));
    }
    int64_t want = v.PayloadSize();
    if (want >= 0 && size > want - payload)
      return std::unexpected(
          kInvalidRequest.Newf("the aws-chunked body holds more than the {} bytes declared", want));
    chunk_left = size;
    if (chunk_sha256) chunk_sha256 = NewChecksum(ChecksumAlgorithm::kSHA256);
    return Ok();
  }

  Status CheckChunkSignature() {
    if (!ChunksSigned(v.mode)) return Ok();
    std::string data_hash = chunk_sha256->Final();
    std::string sts =
        fmt::format("AWS4-HMAC-SHA256-PAYLOAD\n{}\n{}\n{}\n{}\n{}", v.amz_date, v.scope,
                    previous_signature, kEmptySHA256Hex, encoding::HexEncode(data_hash));
    std::string expected = encoding::HexEncode(HMACSHA256(v.signing_key, sts));
    if (!ConstantTimeEqual(chunk_signature, expected))
      return std::unexpected(kSignatureDoesNotMatch.New(
          "the chunk signature we calculated does not match the signature you provided"));
    previous_signature = std::move(expected);
    return Ok();
  }

  // After the final chunk: the trailer section (trailer modes) or the closing
  // empty line, then the end of the raw body.
  Status ReadTrailers() {
    std::string canonical;
    std::optional<std::string> trailer_signature;
    bool got_checksum = false;
    if (!HasTrailer(v.mode)) {
      auto line = NY_TRY(ReadLine());
      if (!line) return std::unexpected(kIncompleteBody.New("the aws-chunked body ends early"));
      if (!line->empty())
        return std::unexpected(kInvalidRequest.New("data after the final aws-chunked chunk"));
    } else {
      for (int i = 0;; ++i) {
        auto line = NY_TRY(ReadLine());
        if (!line) return std::unexpected(kIncompleteBody.New("the aws-chunked body ends early"));
        if (line->empty()) break;  // the end of the trailer section
        if (i >= kMaxTrailers) return std::unexpected(kInvalidRequest.New("too many trailers"));
        auto colon = line->find(':');
        if (colon == std::string::npos)
          return std::unexpected(kInvalidRequest.New("malformed trailer"));
        std::string name = LowerCopy(TrimSpace(std::string_view(*line).substr(0, colon)));
        std::string value(TrimSpace(std::string_view(*line).substr(colon + 1)));
        if (name == "x-amz-trailer-signature") {
          trailer_signature = LowerCopy(value);
          continue;
        }
        canonical += name + ":" + value + "\n";
        auto alg = ChecksumFromHeaderName(name);
        if (!alg || name != v.trailer_name) continue;
        auto raw = encoding::Base64StdDecode(value);
        if (!raw || raw->size() != ChecksumSize(*alg))
          return std::unexpected(kInvalidRequest.Newf("value for {} trailer is invalid", name));
        if (!ConstantTimeEqual(encoding::AsString(*raw), trailer_sum->Final()))
          return std::unexpected(
              kBadDigest.Newf("the {} you specified did not match the calculated checksum", name));
        got_checksum = true;
      }
      if (v.mode == PayloadMode::kStreamingSignedTrailer) {
        if (!trailer_signature)
          return std::unexpected(kSignatureDoesNotMatch.New("the trailer carries no signature"));
        std::string sts =
            fmt::format("AWS4-HMAC-SHA256-TRAILER\n{}\n{}\n{}\n{}", v.amz_date, v.scope,
                        previous_signature, encoding::HexEncode(SHA256(canonical)));
        std::string expected = encoding::HexEncode(HMACSHA256(v.signing_key, sts));
        if (!ConstantTimeEqual(*trailer_signature, expected))
          return std::unexpected(kSignatureDoesNotMatch.New(
              "the trailer signature we calculated does not match the signature you provided"));
      }
      if (v.trailer_checksum != ChecksumAlgorithm::kNone && !got_checksum)
        return std::unexpected(
            kInvalidRequest.Newf("the declared trailer {} was not sent", v.trailer_name));
    }
    // Nothing may follow.
    NY_RETURN_IF_ERROR(Fill());
    if (pos < len) return std::unexpected(kInvalidRequest.New("data after the aws-chunked body"));
    return Ok();
  }

  Result<size_t> ReadChunked(io::ByteSpan out) {
    while (true) {
      switch (state) {
        case State::kDone:
          return std::unexpected(io::Eof());
        case State::kHeader: {
          auto line = NY_TRY(ReadLine());
          if (!line) return std::unexpected(kIncompleteBody.New("the aws-chunked body ends early"));
          NY_RETURN_IF_ERROR(ParseChunkHeader(*line));
          if (chunk_left == 0) {
            NY_RETURN_IF_ERROR(CheckChunkSignature());
            NY_RETURN_IF_ERROR(ReadTrailers());
            state = State::kDone;
            NY_RETURN_IF_ERROR(FinalChecks());
            return std::unexpected(io::Eof());
          }
          state = State::kData;
          break;
        }
        case State::kData: {
          size_t want = std::min<int64_t>(static_cast<int64_t>(out.size()), chunk_left);
          size_t n = 0;
          if (pos < len) {
            n = std::min(want, len - pos);
            std::memcpy(out.data(), buf.data() + pos, n);
            pos += n;
          } else {
            n = NY_TRY(RawRead(out.first(want)));
            if (n == 0) {
              if (raw_eof)
                return std::unexpected(
                    kIncompleteBody.New("the aws-chunked body ends inside a chunk"));
              return size_t{0};
            }
          }
          Account(out.first(n));
          chunk_left -= static_cast<int64_t>(n);
          if (chunk_left == 0) state = State::kDataEnd;
          return n;
        }
        case State::kDataEnd: {
          auto line = NY_TRY(ReadLine());
          if (!line) return std::unexpected(kIncompleteBody.New("the aws-chunked body ends early"));
          if (!line->empty())
            return std::unexpected(kInvalidRequest.New("chunk data longer than its size"));
          NY_RETURN_IF_ERROR(CheckChunkSignature());
          state = State::kHeader;
          break;
        }
      }
    }
  }

  Result<size_t> Read(io::ByteSpan out) {
    if (Streaming(v.mode)) return ReadChunked(out);
    return ReadPlain(out);
  }
};

BodyReader::BodyReader(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
BodyReader::~BodyReader() = default;

Result<size_t> BodyReader::Read(io::ByteSpan buf) {
  Impl& m = *impl_;
  {
    sync::MutexLock lock(m.mu);
    if (m.final_error) return std::unexpected(*m.final_error);
    if (m.ended) return std::unexpected(io::Eof());
    m.reading = true;
  }
  Result<size_t> r = buf.empty() ? Result<size_t>(size_t{0}) : m.Read(buf);
  sync::MutexLock lock(m.mu);
  m.reading = false;
  m.idle.NotifyAll();
  if (m.final_error) return std::unexpected(*m.final_error);  // cancelled meanwhile
  if (!r) {
    m.ended = true;
    if (io::IsEof(r.error())) {
      m.complete = true;
    } else {
      m.final_error = r.error();
    }
    return r;
  }
  m.delivered.fetch_add(static_cast<int64_t>(*r));
  return r;
}

void BodyReader::Cancel(const Error& err) {
  Impl& m = *impl_;
  std::function<void()> interrupt;
  {
    sync::MutexLock lock(m.mu);
    if (m.ended || m.final_error) return;
    m.final_error = err;
    interrupt = std::move(m.interrupt);
    m.interrupt = nullptr;
  }
  if (interrupt) interrupt();
  sync::UniqueLock lock(m.mu);
  m.idle.Wait(lock, [&m]() NY_REQUIRES(m.mu) { return !m.reading; });
}

std::string BodyReader::DeclaredSHA256() const { return impl_->v.DeclaredSHA256Hex(); }
std::string BodyReader::DeclaredMD5() const { return encoding::HexEncode(impl_->v.content_md5); }
int64_t BodyReader::BytesRead() const { return impl_->delivered.load(); }
bool BodyReader::Complete() const {
  sync::MutexLock lock(impl_->mu);
  return impl_->complete;
}
bool BodyReader::Finished() const {
  sync::MutexLock lock(impl_->mu);
  return impl_->ended || impl_->final_error.has_value();
}
int64_t BodyReader::Size() const { return impl_->v.PayloadSize(); }

// Takes ownership of raw and keeps its own copy of v. Which digests are created here decides what
// Account feeds and what FinalChecks compares.
std::unique_ptr<BodyReader> WrapBody(std::unique_ptr<io::Reader> raw, const Verified& v,
                                     std::function<void()> interrupt) {
  auto impl = std::make_unique<BodyReader::Impl>();
  impl->raw = std::move(raw);
  impl->v = v;
  impl->interrupt = std::move(interrupt);
  if (v.mode == PayloadMode::kSigned) impl->sha256 = NewChecksum(ChecksumAlgorithm::kSHA256);
  if (!v.content_md5.empty()) impl->md5 = NewMD5();
  impl->header_sum = NewChecksum(v.header_checksum);
  if (HasTrailer(v.mode)) impl->trailer_sum = NewChecksum(v.trailer_checksum);
  if (ChunksSigned(v.mode)) impl->chunk_sha256 = NewChecksum(ChecksumAlgorithm::kSHA256);
  // The first chunk's signature is chained to the seed signature.
  impl->previous_signature = v.seed_signature;
  if (Streaming(v.mode)) impl->buf.resize(kBufferSize);
  return std::make_unique<BodyReader>(std::move(impl));
}

}  // namespace nyrda::s3::auth
