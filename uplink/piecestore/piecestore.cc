/*
 * Runs uploads, downloads and deletes of single pieces against a storage node, paying for the data
 * with signed orders that grant a growing total of bytes. Client opens a stream, sends the order
 * limit as its first message and hands back a transfer object wrapped in layers: a mutex outside,
 * then a buffer unless its configured size is zero or less, then the stream itself. Upload sends
 * an order ahead of each chunk, hashes what went out, and at commit swaps signed hashes with the
 * node. Download orders a step beyond what has arrived and passes chunks through a ReadBuffer that
 * holds errors back until its data is consumed. Both transfers keep a raw pointer to their Client
 * for its signer and config, so the Client has to outlive them.
 */
#include "uplink/piecestore/piecestore.h"

#include <algorithm>
#include <cstring>

#include "pkg/pb/ids.h"
#include "pkg/pb/piecestore2.pb.h"
#include "platform/sync/mutex.h"

namespace nyrda::piecestore {
namespace {

// End-of-stream reports of a closing send or receive count as none.
Status IgnoreEof(const Status& s) {
  if (!s && s.error().Is(io::Eof())) return Ok();
  return s;
}

// Drops the value and keeps the error, so that results of different types can be merged by
// errs::Combine.
template <typename T>
Status StatusOf(const Result<T>& r) {
  if (r) return Ok();
  return std::unexpected(r.error());
}

// An unset field gives the bytes of a default-constructed id rather than an empty field;
// SerialBytes does the same for the serial number.
std::string PieceIDBytes(const ::orders::OrderLimit2& limit) {
  if (limit.has_piece_id()) return limit.piece_id();
  return pb::IdBytes(PieceID{});
}

std::string SerialBytes(const ::orders::OrderLimit2& limit) {
  if (limit.has_serial_number()) return limit.serial_number();
  return pb::IdBytes(SerialNumber{});
}

// The write buffer of an upload: gathers small writes and passes them on
// when full; a large write into an empty buffer goes straight through. The
// buffer's memory grows with what it holds, so a piece of a small object
// does not take (and clear) the whole buffer size.
class BufferedUpload final : public Uploader {
 public:
  // size must be above zero: with no capacity the loop in Write could still send directly, but
  // nothing could ever be buffered. Client::Upload skips this layer for such sizes.
  BufferedUpload(std::unique_ptr<Upload> upload, size_t size)
      : upload_(std::move(upload)), cap_(size) {}

  Result<size_t> Write(io::ConstByteSpan p) override {
    if (done_) return std::unexpected(io::Eof());
    size_t nn = 0;
    // Only input that exceeds the free space causes a send; a write that fits exactly stays
    // buffered. With a capacity of 10 and 6 bytes held, a write of 25 first adds 4 and flushes 10,
    // then sends the remaining 21 directly, and returns 25. If the buffer is already full, n is 0
    // for one pass and the flush alone makes room.
    while (p.size() > available() && !err_) {
      size_t n = 0;
      if (buf_.empty()) {
        // The buffer is empty here, so sending p directly keeps the bytes in order and saves a
        // copy.
        auto r = upload_->Write(p);
        if (!r) {
          err_ = r.error();
        } else {
          n = *r;
        }
        // A direct write that sent less than asked keeps its error.
        if (r && n < p.size()) err_ = io::ShortWrite();
      } else {
        n = std::min(available(), p.size());
        buf_.insert(buf_.end(), p.begin(), p.begin() + std::ptrdiff_t(n));
        (void)flush();
      }
      nn += n;
      p = p.subspan(n);
    }
    // The error is sticky: once set, the loop is skipped and each later write ends here, so no
    // bytes can follow a gap in the piece.
    if (err_) return std::unexpected(*err_);
    buf_.insert(buf_.end(), p.begin(), p.end());
    return nn + p.size();
  }

  CommitResult Commit() override {
    if (done_) return {std::nullopt, std::unexpected(io::Eof())};
    // Set before the flush, so a second Commit or a later Write gets end of stream even if this
    // one fails.
    done_ = true;
    Status flushed = flush();
    // Runs even after a failed flush, because the inner Commit is what ends the stream. The flush
    // error is merged into the status below and so is not lost.
    CommitResult r = upload_->Commit();
    r.status = errs::Combine(flushed, r.status);
    return r;
  }

  // Buffered bytes are dropped, not flushed. Cancelling after a commit is still passed on, and
  // Upload::Cancel answers it with end of stream.
  Status Cancel() override {
    done_ = true;
    return upload_->Cancel();
  }

 private:
  // Cannot wrap below zero, since buf_ never holds more than cap_ bytes.
  size_t available() const { return cap_ - buf_.size(); }

  Status flush() {
    if (err_) return std::unexpected(*err_);
    if (buf_.empty()) return Ok();
    auto r = upload_->Write(io::ConstByteSpan(buf_.data(), buf_.size()));
    size_t n = r ? *r : 0;
    if (r && n < buf_.size()) {
      err_ = io::ShortWrite();
    } else if (!r) {
      err_ = r.error();
    }
    if (err_) {
      // Keep what was not sent; a later write fails with the error anyway.
      return std::unexpected(*err_);
    }
    // Reached only when the whole buffer was accepted; on failure the contents stay and err_
    // blocks further sends.
    buf_.clear();  // keeps its memory for the next fill
    return Ok();
  }

  std::unique_ptr<Upload> upload_;
  size_t cap_;
  std::vector<std::byte> buf_;  // what is buffered, at most cap_ bytes
  bool done_ = false;
  std::optional<errs::Error> err_;
};

// Serialises calls to the uploader it owns. It is the outermost layer because neither
// BufferedUpload nor Upload locks its own state. The mutex is held for the whole inner call, so
// Cancel waits for a Write in progress.
class LockingUpload final : public Uploader {
 public:
  explicit LockingUpload(std::unique_ptr<Uploader> upload) : upload_(std::move(upload)) {}
  Result<size_t> Write(io::ConstByteSpan p) override NY_EXCLUDES(mu_) {
    sync::MutexLock lock(mu_);
    return upload_->Write(p);
  }
  CommitResult Commit() override NY_EXCLUDES(mu_) {
    sync::MutexLock lock(mu_);
    return upload_->Commit();
  }
  Status Cancel() override NY_EXCLUDES(mu_) {
    sync::MutexLock lock(mu_);
    return upload_->Cancel();
  }

 private:
  sync::Mutex mu_;
  std::unique_ptr<Uploader> upload_ NY_GUARDED_BY(mu_);
};

// The read buffer of a download.
class BufferedDownload final : public Downloader {
 public:
  BufferedDownload(std::unique_ptr<Download> download, size_t size)
      : download_(std::move(download)), buf_(new std::byte[size]), size_(size) {}

  Result<size_t> Read(io::ByteSpan p) override {
    if (p.empty()) return size_t{0};
    // r_ and w_ bound the unread part of the buffer; when equal, it is empty and may be refilled
    // from the start.
    if (r_ == w_) {
      if (err_) {
        auto e = *err_;
        err_.reset();
        return std::unexpected(e);
      }
      // A request at least as large as the buffer gains nothing from it and reads straight into
      // the caller's memory. This keeps the order only because the buffer is empty at this point.
      if (p.size() >= size_) return download_->Read(p);
      r_ = w_ = 0;
      auto n = download_->Read(io::ByteSpan(buf_.get(), size_));
      if (!n) return std::unexpected(n.error());
      // Zero is a success without data: Download::Read returns it when it has just stored a
      // signing or send error, which the next read then reports.
      if (*n == 0) return size_t{0};
      w_ = *n;
    }
    // Hands out what is there without topping up, so a read may be short: with 3 bytes left, a
    // request for 8 returns 3.
    size_t n = std::min(p.size(), w_ - r_);
    std::memcpy(p.data(), buf_.get() + r_, n);
    r_ += n;
    return n;
  }

  Status Close() override { return download_->Close(); }

 private:
  std::unique_ptr<Download> download_;
  std::unique_ptr<std::byte[]> buf_;  // left uninitialised: only read after a fill
  size_t size_;
  size_t r_ = 0, w_ = 0;
  std::optional<errs::Error> err_;
};

// The download counterpart of LockingUpload: one lock around both calls, so Close waits for a
// running Read.
class LockingDownload final : public Downloader {
 public:
  explicit LockingDownload(std::unique_ptr<Downloader> download) : download_(std::move(download)) {}
  Result<size_t> Read(io::ByteSpan p) override NY_EXCLUDES(mu_) {
    sync::MutexLock lock(mu_);
    return download_->Read(p);
  }
  Status Close() override NY_EXCLUDES(mu_) {
    sync::MutexLock lock(mu_);
    return download_->Close();
  }

 private:
  sync::Mutex mu_;
  std::unique_ptr<Downloader> download_ NY_GUARDED_BY(mu_);
};

}  // namespace

std::shared_ptr<const signing::Signer> SignerFromFullIdentity(const identity::FullIdentity& id) {
  return std::make_shared<signing::PrivateKey>(signing::SignerFromFullIdentity(id));
}

// Joins the node's ID with the public key of its leaf certificate; VerifyPieceHash checks the
// node's signature against this key.
std::shared_ptr<const signing::Signee> SigneeFromPeerIdentity(const identity::PeerIdentity& peer) {
  return std::make_shared<signing::PublicKey>(peer.ID, peer.Leaf.public_key);
}

// conn is copied into conn_ and then moved into the stub, which relies on conn_ being declared
// before client_, as members are initialised in declaration order.
Client::Client(log::Logger logger, std::shared_ptr<const signing::Signer> signer,
               transport::Conn conn, Config config)
    : log_(std::move(logger)),
      signer_(std::move(signer)),
      conn_(conn),
      client_(pb::NewPiecestoreClient(std::move(conn))),
      config_(config) {
  peerOf_ = [](grpc::ClientContext& c) { return identity::PeerIdentityFromContext(c); };
}

// Takes a ready stub and a way to find the peer, so no connection is needed; conn_ stays
// default-initialised. An empty peerOf falls back to the identity found in the call's context.
Client::Client(log::Logger logger, std::shared_ptr<const signing::Signer> signer,
               std::unique_ptr<pb::PiecestoreClient> stub, Config config, PeerFunc peerOf)
    : log_(std::move(logger)),
      signer_(std::move(signer)),
      client_(std::move(stub)),
      config_(config),
      peerOf_(std::move(peerOf)) {
  if (!peerOf_) {
    peerOf_ = [](grpc::ClientContext& c) { return identity::PeerIdentityFromContext(c); };
  }
}

Client::~Client() = default;

std::unique_ptr<Client> NewClient(log::Logger logger, std::shared_ptr<const signing::Signer> signer,
                                  transport::Conn conn, Config config) {
  return std::make_unique<Client>(std::move(logger), std::move(signer), std::move(conn), config);
}

Status Client::Close() {
  // The stub goes before the connection it was built on. A null client_ is also the closed mark
  // that Upload, Download and Delete test, so closing twice is harmless.
  client_.reset();
  conn_.reset();
  return Ok();
}

Result<std::unique_ptr<Uploader>> Client::Upload(const Context& ctx,
                                                 const ::orders::OrderLimit2& limit) {
  if (!client_) return std::unexpected(Error.New("client is closed"));
  auto stream = NY_TRY(client_->Upload(ctx));

  // The node's identity is needed before anything is sent, because Commit later checks the node's
  // signed hash against it.
  auto peer = peerOf_(stream->RPCContext());
  if (!peer) return std::unexpected(ErrInternal.Wrap(peer.error()));

  ::piecestore::PieceUploadRequest first;
  *first.mutable_limit() = limit;
  if (auto sent = stream->Send(first); !sent) {
    // A failed send says little about the cause, so the node's answer is fetched and both errors
    // are reported together.
    auto recv = stream->CloseAndRecv();
    return std::unexpected(ErrProtocol.Wrap(errs::Combine(sent, StatusOf(recv)).error()));
  }

  // The upload receives this as a plain pointer and reads the signer and config through it on
  // later calls.
  auto upload =
      std::make_unique<piecestore::Upload>(this, limit, std::move(*peer), std::move(stream), ctx);
  if (config_.UploadBufferSize <= 0) {
    return std::unique_ptr<Uploader>(std::make_unique<LockingUpload>(std::move(upload)));
  }
  auto buffered =
      std::make_unique<BufferedUpload>(std::move(upload), size_t(config_.UploadBufferSize));
  return std::unique_ptr<Uploader>(std::make_unique<LockingUpload>(std::move(buffered)));
}

Result<std::unique_ptr<Downloader>> Client::Download(const Context& ctx,
                                                     const ::orders::OrderLimit2& limit,
                                                     int64_t offset, int64_t size) {
  if (!client_) return std::unexpected(Error.New("client is closed"));
  auto stream = NY_TRY(client_->Download(ctx));

  auto peer = peerOf_(stream->RPCContext());
  if (!peer) {
    // Ends the stream before giving up; plain end-of-stream results are ignored so that the peer
    // error is not buried.
    Status closed = IgnoreEof(stream->CloseSend());
    Status recv = IgnoreEof(StatusOf(stream->Recv()));
    return std::unexpected(ErrInternal.Wrap(
        errs::Combine({Status(std::unexpected(peer.error())), closed, recv}).error()));
  }

  ::piecestore::PieceDownloadRequest first;
  *first.mutable_limit() = limit;
  first.mutable_chunk()->set_offset(offset);
  first.mutable_chunk()->set_chunk_size(size);
  if (auto sent = stream->Send(first); !sent) {
    Status recv = StatusOf(stream->Recv());
    return std::unexpected(ErrProtocol.Wrap(errs::Combine(sent, recv).error()));
  }

  auto download = std::make_unique<piecestore::Download>(this, limit, std::move(*peer),
                                                         std::move(stream), offset, size, ctx);
  if (config_.DownloadBufferSize <= 0) {
    return std::unique_ptr<Downloader>(std::make_unique<LockingDownload>(std::move(download)));
  }
  // No larger than the range: a buffer that can hold all of it reads as a
  // full-sized one would (every read has room for all that is left).
  size_t bufSize = size_t(
      std::max<int64_t>(std::min(config_.DownloadBufferSize, std::max<int64_t>(size, 0)), 16));
  // For a configured size of 4096, a range of 1000 gives a buffer of 1000 bytes and a range of
  // 5000 gives 4096. A zero or negative range gives the floor of 16.
  auto buffered = std::make_unique<BufferedDownload>(std::move(download), bufSize);
  return std::unique_ptr<Downloader>(std::make_unique<LockingDownload>(std::move(buffered)));
}

Status Client::Delete(const Context& ctx, const ::orders::OrderLimit2& limit) {
  if (!client_) return std::unexpected(Error.New("client is closed"));
  ::piecestore::PieceDeleteRequest req;
  *req.mutable_limit() = limit;
  auto r = client_->Delete(ctx, req);
  if (!r) return std::unexpected(Error.Wrap(r.error()));
  return Ok();
}

// Checks that the node vouches for the data the uplink sent: same piece as in the limit, same hash
// as expected, and a valid signature by the peer. The cheap comparisons come before the signature
// check.
Status Client::VerifyPieceHash(const Context&, const identity::PeerIdentity* peer,
                               const ::orders::OrderLimit2* limit, const ::orders::PieceHash* hash,
                               io::ConstByteSpan expected) const {
  if (peer == nullptr || limit == nullptr || hash == nullptr || expected.empty()) {
    return std::unexpected(ErrProtocol.New("invalid arguments"));
  }
  auto hashPiece = pb::ToPieceID(hash->piece_id());
  auto limitPiece = pb::ToPieceID(limit->piece_id());
  // An id that cannot be parsed is reported just like a different one.
  if (!hashPiece || !limitPiece || *hashPiece != *limitPiece) {
    return std::unexpected(ErrProtocol.New("piece id changed"));
  }
  if (io::AsString(expected) != hash->hash()) {
    return std::unexpected(ErrVerifyUntrusted.New("hashes don't match"));
  }
  auto signee = SigneeFromPeerIdentity(*peer);
  if (auto ok = signing::VerifyPieceHashSignature(*signee, *hash); !ok) {
    return std::unexpected(ErrVerifyUntrusted.Newf("invalid hash signature: {}", ok.error()));
  }
  return Ok();
}

// ---- Upload ----

Upload::Upload(Client* client, ::orders::OrderLimit2 limit, identity::PeerIdentity peer,
               std::unique_ptr<pb::Piecestore_UploadClient> stream, Context ctx)
    : client_(client),
      limit_(std::move(limit)),
      peer_(std::move(peer)),
      stream_(std::move(stream)),
      ctx_(std::move(ctx)),
      allocationStep_(client->config().InitialStep) {}

// Splits b into chunks, each preceded by an order for the total so far including that chunk. With
// an initial step of 4, a maximum of 8 and 20 bytes, the chunks are 4, 6, 8 and 2 and the orders
// read 4, 10, 18 and 20. On failure only the error is returned, not the count of bytes sent.
Result<size_t> Upload::Write(io::ConstByteSpan b) {
  if (finished_) return std::unexpected(io::Eof());
  if (sendError_) return std::unexpected(ErrProtocol.Wrap(*sendError_));

  const Config& cfg = client_->config();
  const std::string serial = SerialBytes(limit_);
  size_t written = 0;
  Status status;
  io::ConstByteSpan rest = b;
  while (!rest.empty()) {
    // A step of zero would give empty chunks and the loop would never end, hence the minimum of 1.
    size_t step = size_t(std::max<int64_t>(allocationStep_, 1));
    io::ConstByteSpan chunk = rest.first(std::min(rest.size(), step));

    ::orders::Order2 order;
    order.set_serial_number(serial);
    // The amount is cumulative over the whole upload, not the size of this chunk.
    order.set_amount(offset_ + int64_t(chunk.size()));
    auto signedOrder = signing::SignOrder(client_->signer(), order);
    if (!signedOrder) {
      status = std::unexpected(ErrInternal.Wrap(signedOrder.error()));
      break;
    }

    ::piecestore::PieceUploadRequest orderMsg;
    *orderMsg.mutable_order() = std::move(*signedOrder);
    if (auto sent = stream_->Send(orderMsg); !sent) {
      // Remembered so that later writes fail at once and Commit cannot report success.
      sendError_ = sent.error();
      status = std::unexpected(ErrProtocol.Wrap(sent.error()));
      break;
    }

    ::piecestore::PieceUploadRequest chunkMsg;
    chunkMsg.mutable_chunk()->set_offset(offset_);
    chunkMsg.mutable_chunk()->set_data(io::ToString(chunk));
    if (auto sent = stream_->Send(chunkMsg); !sent) {
      sendError_ = sent.error();
      status = std::unexpected(ErrProtocol.Wrap(sent.error()));
      break;
    }

    offset_ += int64_t(chunk.size());
    allocationStep_ = std::min(allocationStep_ * 3 / 2, cfg.MaximumStep);
    // Grows only after both the order and the chunk were sent. Exactly this prefix of b is hashed
    // after the loop, so the hash covers no unsent bytes.
    written += chunk.size();
    rest = rest.subspan(chunk.size());
  }

  (void)hash_.Write(b.first(written));
  if (!status) return std::unexpected(status.error());
  return written;
}

CommitResult Upload::Commit() {
  if (finished_) return {std::nullopt, std::unexpected(io::Eof())};
  // Set first, so the stream is closed only once, whatever happens below.
  finished_ = true;

  if (sendError_) {
    // A failed send never ends as a success, whatever the node answers.
    auto recv = stream_->CloseAndRecv();
    Status sendErr = std::unexpected(*sendError_);
    return {std::nullopt, Error.Wrap(errs::Combine(sendErr, IgnoreEof(StatusOf(recv))))};
  }

  ::orders::PieceHash uplinkHash;
  uplinkHash.set_piece_id(PieceIDBytes(limit_));
  io::Bytes sum = hash_.Sum();
  uplinkHash.set_hash(io::ToString(sum));
  auto signedHash = signing::SignPieceHash(client_->signer(), uplinkHash);
  if (!signedHash) {
    // Without a signed hash there is no done message to send; closing the send side tells the node
    // that no more will come.
    Status closed = IgnoreEof(stream_->CloseSend());
    Status signErr = std::unexpected(signedHash.error());
    return {std::nullopt, Error.Wrap(errs::Combine(signErr, closed))};
  }

  ::piecestore::PieceUploadRequest done;
  *done.mutable_done() = std::move(*signedHash);
  // End of stream here only means that the call is over; the reason comes from the receive that
  // follows.
  Status sendErr = IgnoreEof(stream_->Send(done));
  auto resp = stream_->CloseAndRecv();
  Status recvErr = IgnoreEof(StatusOf(resp));

  // The node's hash is handed back even when its verification fails, so callers must look at the
  // status and not just at whether a hash is present.
  if (resp && resp->has_done()) {
    Status verified =
        client_->VerifyPieceHash(Context::Background(), &peer_, &limit_, &resp->done(), sum);
    return {resp->done(), errs::Combine({verified, sendErr, recvErr})};
  }
  Status missing = std::unexpected(ErrProtocol.New("expected piece hash"));
  return {std::nullopt, errs::Combine({missing, sendErr, recvErr})};
}

Status Upload::Cancel() {
  if (finished_) return std::unexpected(io::Eof());
  finished_ = true;
  // The node must not wait for more: end the call at once; the stream record
  // finishes it when it goes.
  stream_->RPCContext().TryCancel();
  return Error.Wrap(stream_->CloseSend());
}

// ---- ReadBuffer ----

void ReadBuffer::IncludeError(const errs::Error& e) {
  if (!err_) {
    err_ = e;
  } else {
    err_ = errs::CombineErrors({*err_, e});
  }
}

// Replaces whatever is held, so it may be called only once the old data is used up; Download::Read
// receives only in that state.
void ReadBuffer::Fill(std::string data) {
  data_ = std::move(data);
  pos_ = 0;
}

Result<size_t> ReadBuffer::Read(io::ByteSpan p) {
  // Data comes before a stored error. The error is not cleared when returned, so each later read
  // without data repeats it.
  if (pos_ < data_.size()) {
    size_t n = std::min(p.size(), data_.size() - pos_);
    std::memcpy(p.data(), data_.data() + pos_, n);
    pos_ += n;
    if (pos_ >= data_.size()) {
      data_.clear();
      pos_ = 0;
    }
    return n;
  }
  if (err_) return std::unexpected(*err_);
  return size_t{0};
}

// ---- Download ----

Download::Download(Client* client, ::orders::OrderLimit2 limit, identity::PeerIdentity peer,
                   std::unique_ptr<pb::Piecestore_DownloadClient> stream, int64_t offset,
                   int64_t size, Context ctx)
    : client_(client),
      limit_(std::move(limit)),
      peer_(std::move(peer)),
      stream_(std::move(stream)),
      ctx_(std::move(ctx)),
      offset_(offset),
      downloadSize_(size),
      allocationStep_(client->config().InitialStep) {}

Result<size_t> Download::Read(io::ByteSpan p) {
  // An empty buffer takes nothing: it must not receive (and so replace the
  // data still waiting in unread_) or send an order.
  if (p.empty()) return size_t{0};
  const Config& cfg = client_->config();
  size_t n = 0;
  for (;;) {
    // Tested before any stored error, so once the whole range is handed out a late failure no
    // longer matters to the reader. A size of zero or less ends here without an order being sent.
    if (read_ >= downloadSize_) {
      if (n > 0) return n;
      return std::unexpected(io::Eof());
    }

    if (unread_.HasData()) {
      auto got = unread_.Read(p.subspan(n));
      size_t c = got ? *got : 0;
      n += c;
      read_ += int64_t(c);
      // An error behind the data waits until the data is handed out.
      if (unread_.Errored()) return n;
    } else if (unread_.Errored()) {
      return std::unexpected(*unread_.Error());
    }

    // Allow the node one step beyond what it sent; nothing more once the
    // whole range is allowed.
    if (downloaded_ < downloadSize_ && !sendEnded_) {
      ::orders::Order2 order;
      order.set_serial_number(SerialBytes(limit_));
      // The amount is a running total capped at the range. For a range of 150 and an initial step
      // of 64, the first order is for 64; once those bytes have arrived, the step is 96 (if the
      // maximum allows) and min(64 + 96, 150) orders all 150.
      order.set_amount(std::min(downloaded_ + allocationStep_, downloadSize_));
      auto signedOrder = signing::SignOrder(client_->signer(), order);
      if (!signedOrder) {
        // Stored rather than returned, because n may count bytes already copied to the caller; the
        // error surfaces on a later read.
        unread_.IncludeError(ErrInternal.Wrap(signedOrder.error()));
        return n;
      }
      ::piecestore::PieceDownloadRequest msg;
      *msg.mutable_order() = std::move(*signedOrder);
      if (auto sent = stream_->Send(msg); !sent) {
        if (!sent.error().Is(io::Eof())) {
          unread_.IncludeError(sent.error());
          return n;
        }
        // The call has ended (the node finished it, or it was cancelled):
        // what it still holds and why it ended come from Recv, not from
        // this send's end of stream.
        sendEnded_ = true;
      } else {
        allocationStep_ = std::min(allocationStep_ * 3 / 2, cfg.MaximumStep);
      }
    }

    // The next order is already out when data is returned, so the node can go on sending
    // meanwhile. Past this point n is 0 and unread_ is empty, which is what makes the Fill below
    // lose nothing.
    if (n > 0) return n;

    auto resp = stream_->Recv();
    if (!resp) {
      // The next pass finds the stored error and returns it from the top of the loop.
      unread_.IncludeError(resp.error());
      continue;
    }
    if (!resp->has_chunk()) continue;
    auto* chunk = resp->mutable_chunk();
    const int64_t len = int64_t(chunk->data().size());
    // Chunks must arrive gapless and in order, at absolute piece offsets: for a range starting at
    // 100 with 64 bytes received, the next chunk has to start at 164.
    if (chunk->offset() != offset_ + downloaded_) {
      unread_.IncludeError(
          ErrProtocol.Newf("chunk offset {} does not follow the data received (want {})",
                           chunk->offset(), offset_ + downloaded_));
      stream_->RPCContext().TryCancel();
      continue;
    }
    // Keeps downloaded_ from passing downloadSize_, so the caller never receives more than was
    // asked for and the remainder cannot go negative.
    if (len > downloadSize_ - downloaded_) {
      unread_.IncludeError(
          ErrProtocol.Newf("chunk of {} bytes runs past the requested size ({} left)", len,
                           downloadSize_ - downloaded_));
      stream_->RPCContext().TryCancel();
      continue;
    }
    downloaded_ += len;
    unread_.Fill(std::move(*chunk->mutable_data()));
  }
}

Status Download::Close() {
  if (closed_) return Ok();
  closed_ = true;
  // read_ counts bytes handed to the layer above, so data still waiting in a BufferedDownload
  // counts as read.
  if (read_ < downloadSize_) {
    // The caller stopped early (or the node failed): the node need not send
    // the rest, so the call is ended at once instead of waiting for it.
    stream_->RPCContext().TryCancel();
    (void)stream_->CloseSend();
    (void)stream_->Recv();
    // Only errors met while reading are reported; what the cancelled call itself returns is
    // expected and ignored.
    if (unread_.Errored()) return std::unexpected(Error.Wrap(*unread_.Error()));
    return Ok();
  }
  Status closed = IgnoreEof(stream_->CloseSend());
  // With the range complete, the node should have nothing left but the end of the stream, which
  // counts as success; another error is passed on.
  Status recv = IgnoreEof(StatusOf(stream_->Recv()));
  return Error.Wrap(errs::Combine(closed, recv));
}

}  // namespace nyrda::piecestore
