// Raw piece transfers for the test network's own tests: the uplink's side of
// the piecestore protocol without the piecestore client, with switches that
// make the uplink misbehave.
#pragma once

#include <algorithm>
#include <string>

#include <openssl/evp.h>

#include "pkg/auth/signing/signing.h"
#include "pkg/pb/piecestore_client.h"
#include "platform/digest/digest.h"
#include "platform/io/io.h"

namespace nyrda::testnet::testutil {

// The raw SHA-256 of data, as a piece hash carries it.
inline std::string Sha256(const std::string& data) { return digest::Sum(EVP_sha256(), data); }

struct UploadOptions {
  size_t Chunk = 64 << 10;
  int64_t OrderExtra = 0;          // added to every order's amount
  bool SkipOrders = false;         // send chunks without orders
  bool BadOrderSignature = false;  // orders signed over other bytes
  bool WrongUplinkHash = false;    // the done message hashes other data
};

inline Result<::orders::Order2> MakeOrder(const signing::Signer& signer,
                                          const ::orders::OrderLimit2& limit, int64_t amount,
                                          bool bad = false) {
  ::orders::Order2 o;
  o.set_serial_number(limit.serial_number());
  o.set_amount(amount);
  auto s = NY_TRY(signing::SignOrder(signer, o));
  if (bad) {
    std::string sig = s.uplink_signature();
    if (!sig.empty()) sig[sig.size() / 2] ^= 1;
    s.set_uplink_signature(sig);
  }
  return s;
}

// Uploads data under the limit and gives the node's answer.
inline Result<::piecestore::PieceUploadResponse> UploadPiece(
    pb::PiecestoreClient& client, const signing::Signer& signer, const ::orders::OrderLimit2& limit,
    const std::string& data, const UploadOptions& opts = {},
    const Context& ctx = Context::Background()) {
  auto stream = NY_TRY(client.Upload(ctx));
  auto finish = [&]() { return stream->CloseAndRecv(); };
  ::piecestore::PieceUploadRequest first;
  *first.mutable_limit() = limit;
  if (!stream->Send(first)) return finish();
  size_t off = 0;
  while (off < data.size()) {
    size_t n = std::min(opts.Chunk, data.size() - off);
    if (!opts.SkipOrders) {
      ::piecestore::PieceUploadRequest o;
      *o.mutable_order() = NY_TRY(
          MakeOrder(signer, limit, int64_t(off + n) + opts.OrderExtra, opts.BadOrderSignature));
      if (!stream->Send(o)) return finish();
    }
    ::piecestore::PieceUploadRequest c;
    c.mutable_chunk()->set_offset(int64_t(off));
    c.mutable_chunk()->set_data(data.substr(off, n));
    if (!stream->Send(c)) return finish();
    off += n;
  }
  ::orders::PieceHash h;
  h.set_piece_id(limit.piece_id());
  h.set_hash(Sha256(opts.WrongUplinkHash ? data + "x" : data));
  ::piecestore::PieceUploadRequest done;
  *done.mutable_done() = NY_TRY(signing::SignPieceHash(signer, h));
  (void)stream->Send(done);
  return finish();
}

struct DownloadOptions {
  int64_t OrderExtra = 0;  // added to every order's amount
  int64_t Step = 64 << 10;
  bool BadOrderSignature = false;
};

// Downloads size bytes from offset; gives the bytes received before the
// stream ended and the stream's error, if any (io::Eof() counts as none).
struct Downloaded {
  std::string Data;
  std::optional<Error> Err;
};

inline Downloaded DownloadPiece(pb::PiecestoreClient& client, const signing::Signer& signer,
                                const ::orders::OrderLimit2& limit, int64_t offset, int64_t size,
                                const DownloadOptions& opts = {},
                                const Context& ctx = Context::Background()) {
  Downloaded out;
  auto stream = client.Download(ctx);
  if (!stream) {
    out.Err = stream.error();
    return out;
  }
  auto& s = **stream;
  ::piecestore::PieceDownloadRequest first;
  *first.mutable_limit() = limit;
  first.mutable_chunk()->set_offset(offset);
  first.mutable_chunk()->set_chunk_size(size);
  (void)s.Send(first);
  while (int64_t(out.Data.size()) < size) {
    int64_t amount =
        std::min<int64_t>(int64_t(out.Data.size()) + opts.Step, size) + opts.OrderExtra;
    auto order = MakeOrder(signer, limit, amount, opts.BadOrderSignature);
    if (!order) {
      out.Err = order.error();
      return out;
    }
    ::piecestore::PieceDownloadRequest o;
    *o.mutable_order() = *order;
    (void)s.Send(o);
    auto resp = s.Recv();
    if (!resp) {
      if (!resp.error().Is(io::Eof())) out.Err = resp.error();
      return out;
    }
    out.Data += resp->chunk().data();
  }
  (void)s.CloseSend();
  auto last = s.Recv();
  if (!last && !last.error().Is(io::Eof())) out.Err = last.error();
  return out;
}

}  // namespace nyrda::testnet::testutil
