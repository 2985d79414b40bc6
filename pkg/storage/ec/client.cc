/*
 * Stores, reads and deletes the erasure-coded pieces of a segment, each piece over its own
 * connection to a storage node. Put and Repair share one upload: the data is padded and encoded
 * into one reader per piece, a task per piece sends it, and the calling thread alone collects the
 * reports from a queue and asks the LongTail policy when to cancel the rest. Get contacts no node;
 * it builds rangers that dial once a range is opened, joins them through the decoder and cuts the
 * padding off again. Delete also runs a task per piece and is content with one success. Tasks
 * borrow locals of the call that started them, so they are joined before it returns.
 */
#include "pkg/storage/ec/client.h"

#include <algorithm>
#include <atomic>
#include <deque>
#include <thread>

#include <grpcpp/support/status.h>

#include "internal/errs2/thread.h"
#include "internal/sync2/copy.h"
#include "internal/sync2/workers.h"
#include "pkg/eestream/decode.h"
#include "pkg/eestream/encode.h"
#include "pkg/eestream/pad.h"
#include "pkg/pb/codec.h"
#include "pkg/pb/ids.h"
#include "pkg/storage/ec/long_tail.h"
#include "platform/log/log.h"
#include "platform/monitor/monitor.h"
#include "platform/sync/cond_var.h"
#include "platform/sync/mutex.h"

namespace nyrda::ec {
namespace {

monitor::Scope& mon = monitor::Package("pkg/storage/ec");

using Clock = std::chrono::steady_clock;
using PSClientPtr = std::unique_ptr<piecestore::Client>;
using PSClientHelper = std::function<Result<PSClientPtr>(const Context&, const ::node::Node&)>;

// The caller's reader, read but never closed here.
class noCloseReader final : public io::ReadCloser {
 public:
  // Keeps a reference, so the caller's reader must outlive the padded reader and all encoded
  // readers built on it.
  explicit noCloseReader(io::Reader& r) : r_(r) {}
  Result<size_t> Read(io::ByteSpan p) override { return r_.Read(p); }
  Status Close() override { return Ok(); }

 private:
  io::Reader& r_;
};

// A queue with room for every report; Pop blocks until one arrives.
template <typename T>
class Queue {
 public:
  // Notifies after the lock is released, so the woken thread does not run straight into a held
  // mutex. One wake-up is enough because only the calling thread pops.
  void Push(T v) NY_EXCLUDES(mu_) {
    {
      sync::MutexLock lock(mu_);
      q_.push_back(std::move(v));
    }
    cv_.NotifyOne();
  }
  // Has no timeout and no end marker: a Pop without a matching Push blocks for good. The loops
  // below therefore pop exactly as many reports as they know will be pushed.
  T Pop() NY_EXCLUDES(mu_) {
    sync::UniqueLock lock(mu_);
    cv_.Wait(lock, [&]() NY_REQUIRES(mu_) { return !q_.empty(); });
    T v = std::move(q_.front());
    q_.pop_front();
    return v;
  }

 private:
  sync::Mutex mu_;
  sync::CondVar cv_;
  std::deque<T> q_ NY_GUARDED_BY(mu_);
};

// A one-shot timer task; Stop (or destruction) ends and joins it.
class Timer {
 public:
  Timer() : stop_(context::WithCancel(Context::Background())) {}
  ~Timer() { Stop(); }
  Timer(const Timer&) = delete;
  Timer& operator=(const Timer&) = delete;

  // False when no thread could be started for it (then it never fires).
  bool Start(Clock::duration d, std::function<void()> fire) {
    // While a timer thread is held, a second Start keeps the first one; the new duration and
    // callback are dropped and the answer is still true.
    if (th_.Joinable()) return true;
    Context ctx = stop_.first;
    auto th = sync2::Go([ctx, d, fire = std::move(fire)] {
      // Stop cancels ctx, which ends the sleep early and skips the callback.
      if (!context::Sleep(ctx, d)) return;
      fire();
    });
    if (!th) return false;
    th_ = std::move(*th);
    return true;
  }
  // After this returns the callback is neither running nor going to run, so what it refers to may
  // be destroyed. It must not be called from the callback, which runs on the thread joined here. A
  // stopped timer cannot be used again, since its context stays cancelled.
  void Stop() {
    stop_.second();
    th_.Join();
  }

 private:
  std::pair<Context, context::CancelFunc> stop_;
  sync2::Task th_;
};

// The report of one piece task.
struct info {
  int i = 0;
  Status status;
  std::optional<::orders::PieceHash> hash;
};

// For messages only: an ID that does not parse gives a placeholder, so logging a failure cannot
// fail itself.
std::string NodeText(const ::orders::OrderLimit2& l) {
  auto id = pb::ToNodeID(l.storage_node_id());
  return id ? id->String() : std::string("<invalid node ID>");
}

std::string PieceText(const ::orders::OrderLimit2& l) {
  auto id = pb::ToPieceID(l.piece_id());
  return id ? id->String() : std::string("<invalid piece ID>");
}

// The node's address in the record's one-line text form, "nil" without one.
std::string AddressText(const ::metainfo::AddressedOrderLimit& l) {
  if (!l.has_storage_node_address()) return "nil";
  return pb::String(l.storage_node_address());
}

::node::Node NodeOf(const ::metainfo::AddressedOrderLimit& l) {
  ::node::Node n;
  // A limit without a node ID gets the bytes of the zero ID, so the field is always set.
  n.set_id(l.limit().has_storage_node_id() ? l.limit().storage_node_id() : pb::IdBytes(NodeID{}));
  if (l.has_storage_node_address()) *n.mutable_address() = l.storage_node_address();
  return n;
}

// Wraps an error as a Status, so that it can be combined with the Status of a later Close.
Status StatusOf(const errs::Error& e) { return std::unexpected(e); }

// A ranger over one piece that contacts its node only when a range opens.
class lazyPieceRanger final : public ranger::Ranger {
 public:
  lazyPieceRanger(PSClientHelper helper, AddressedLimit limit, int64_t size)
      : newPSClientHelper_(std::move(helper)), limit_(std::move(limit)), size_(size) {}

  Result<ranger::ReadCloserPtr> Range(const Context& ctx, int64_t offset, int64_t length) override;
  int64_t Size() const override { return size_; }

 private:
  PSClientHelper newPSClientHelper_;
  AddressedLimit limit_;
  int64_t size_;
};

// Closing it closes the download, then the connection. The decoder closes
// a piece's reader from another thread while its fill task may be blocked in
// Read: then the download's call is cancelled first, so that the read
// returns, and the close waits for it.
class clientCloser final : public io::ReadCloser {
 public:
  // cancel ends the download's own context (the download keeps that
  // context for as long as it lives).
  clientCloser(PSClientPtr client, std::unique_ptr<piecestore::Downloader> download,
               context::CancelFunc cancel)
      : client_(std::move(client)), download_(std::move(download)), cancel_(std::move(cancel)) {}
  // Covers a reader dropped without Close. After an explicit Close the download is already gone
  // and this does nothing.
  ~clientCloser() override { (void)Close(); }

  Result<size_t> Read(io::ByteSpan p) override NY_EXCLUDES(mu_) {
    // Held for the whole read, which may block on the network. It keeps the download alive under
    // the read, and it is why Close needs a way to interrupt.
    sync::MutexLock lock(mu_);
    if (!download_) return std::unexpected(io::ClosedPipe());
    return download_->Read(p);
  }

  Status Close() override NY_EXCLUDES(mu_) {
    bool interrupted = false;
    // With the lock free there is nothing to interrupt, and the download closes in the ordinary
    // way without being cancelled first.
    if (!mu_.TryLock()) {
      // A read holds the lock: end its call so that it returns.
      cancel_();
      interrupted = true;
      mu_.Lock();
    }
    Status s = closeLocked(interrupted);
    mu_.Unlock();
    return s;
  }

 private:
  Status closeLocked(bool interrupted) NY_REQUIRES(mu_) {
    // A second Close finds no download and reports success.
    if (!download_) return Ok();
    Status a = download_->Close();
    // Only a cancellation caused by Close itself is forgiven. If the caller's context was
    // cancelled and no read was interrupted, the error is passed on.
    if (!a && interrupted &&
        (a.error().Is(context::Canceled()) ||
         a.error().Code() == int(grpc::StatusCode::CANCELLED))) {
      a = Ok();  // the cancellation was this close's own
    }
    download_.reset();  // the stream goes before its connection
    // The connection is closed even if closing the download failed, and both errors are kept.
    Status b = client_->Close();
    client_.reset();
    // Also needed when no read was interrupted, to release the download's context.
    cancel_();
    return errs::Combine(a, b);
  }

  sync::Mutex mu_;
  PSClientPtr client_ NY_GUARDED_BY(mu_);  // declared before the download: destroyed after it
  std::unique_ptr<piecestore::Downloader> download_ NY_GUARDED_BY(mu_);
  // Set at construction and never changed; a cancel function may be called
  // from any thread, and Close calls it without the lock to interrupt a read.
  context::CancelFunc cancel_;
};

// Dials a new connection for each range and hands it, with the download and its cancel function,
// to the returned reader. From then on closing that reader is what ends all three.
Result<ranger::ReadCloserPtr> lazyPieceRanger::Range(const Context& ctx, int64_t offset,
                                                     int64_t length) {
  if (!limit_->has_limit())
    return std::unexpected(Error.New("addressed limit carries no order limit"));
  auto ps = NY_TRY(newPSClientHelper_(ctx, NodeOf(*limit_)));
  // A child context, so closing this reader cancels its own download and leaves the other pieces
  // read under ctx alone.
  auto [dctx, cancel] = context::WithCancel(ctx);
  auto download = ps->Download(dctx, limit_->limit(), offset, length);
  // No reader exists yet to own the connection, so it has to be closed here; its error is joined
  // to the download's.
  if (!download) {
    cancel();
    Status closed = ps->Close();
    return std::unexpected(errs::Combine(StatusOf(download.error()), closed).error());
  }
  return ranger::ReadCloserPtr(
      std::make_unique<clientCloser>(std::move(ps), std::move(*download), std::move(cancel)));
}

// Dials the node and makes its piece client.
Result<PSClientPtr> newPSClient(const std::shared_ptr<const transport::Client>& tc,
                                const Context& ctx, const ::node::Node& n) {
  auto conn = NY_TRY(tc->DialNode(ctx, n));
  auto id = pb::ToNodeID(n.id());
  // Used only to name the logger; an ID that does not parse gives an empty name and no error.
  std::string name = id ? id->String() : std::string();
  return piecestore::NewClient(log::L().Named(name),
                               piecestore::SignerFromFullIdentity(tc->Identity()), std::move(conn),
                               piecestore::DefaultConfig);
}

class ecClient final : public Client, public std::enable_shared_from_this<ecClient> {
 public:
  ecClient(std::shared_ptr<const transport::Client> tc, int64_t memoryLimit)
      : transport_(std::move(tc)), memoryLimit_(memoryLimit) {}

  Status Delete(const Context& ctx, const AddressedLimits& limits) override {
    Context c = ctx;
    auto task = mon.Task(c, "Delete");
    return task.Done(deleteAll(c, limits));
  }

  Result<ranger::RangerPtr> Get(const Context& ctx, const AddressedLimits& limits,
                                eestream::ErasureSchemePtr es, int64_t size) override {
    Context c = ctx;
    auto task = mon.Task(c, "Get");
    // The context is not passed on because nothing is contacted yet. The task therefore measures
    // the checks and the building of the ranger, not the reading; each Range call brings its own
    // context.
    return task.Done(get(limits, std::move(es), size));
  }

  Result<PutResult> Put(const Context& ctx, const AddressedLimits& limits,
                        const eestream::RedundancyStrategy& rs, io::Reader& data,
                        Time expiration) override {
    Context c = ctx;
    auto task = mon.Task(c, "Put");
    // The absent timeout is what makes this a Put. Repair passes one, and upload takes the mode
    // from that alone.
    return task.Done(upload(c, limits, rs, data, expiration, std::nullopt));
  }

  Result<PutResult> Repair(const Context& ctx, const AddressedLimits& limits,
                           const eestream::RedundancyStrategy& rs, io::Reader& data,
                           Time expiration, std::chrono::nanoseconds timeout) override {
    Context c = ctx;
    auto task = mon.Task(c, "Repair");
    return task.Done(upload(c, limits, rs, data, expiration, timeout));
  }

 private:
  Result<PSClientPtr> dial(const Context& ctx, const ::node::Node& n) const {
    return newPSClient(transport_, ctx, n);
  }

  Result<PutResult> upload(const Context& ctx, const AddressedLimits& limits,
                           const eestream::RedundancyStrategy& rs, io::Reader& data,
                           Time expiration, std::optional<std::chrono::nanoseconds> repairTimeout);
  Result<std::optional<::orders::PieceHash>> putPiece(const Context& pieceCtx,
                                                      const Context& parent,
                                                      const AddressedLimit& limit,
                                                      readcloser::ReadCloserPtr data,
                                                      Time expiration);
  Result<std::optional<::orders::PieceHash>> putPieceTo(
      const Context& pieceCtx, const Context& parent, const ::metainfo::AddressedOrderLimit& limit,
      io::Reader& data);
  Result<ranger::RangerPtr> get(const AddressedLimits& limits, eestream::ErasureSchemePtr es,
                                int64_t size);
  Status deleteAll(const Context& ctx, const AddressedLimits& limits);

  // Neither field changes after construction, so one call leaves nothing behind for the next.
  std::shared_ptr<const transport::Client> transport_;
  int64_t memoryLimit_;
};

// Encodes the data, starts a task per piece, then takes one report per started task and lets the
// policy decide after each. Cancelling pieces does not end the loop: the cancelled ones still
// report, usually as failures, and one that finished just before still counts as a success.
Result<PutResult> ecClient::upload(const Context& ctx, const AddressedLimits& limits,
                                   const eestream::RedundancyStrategy& rs, io::Reader& data,
                                   Time expiration,
                                   std::optional<std::chrono::nanoseconds> repairTimeout) {
  const bool repair = repairTimeout.has_value();
  const int n = rs.TotalCount();
  // Pieces, limits and encoded readers are matched by index, so there must be exactly one limit,
  // nil or not, for each piece number.
  if (int(limits.size()) != n) {
    return std::unexpected(
        Error.Newf("size of limits slice ({}) does not match total count ({}) of erasure scheme",
                   limits.size(), n));
  }
  const int nonNil = detail::nonNilCount(limits);
  // With a repair threshold of 35, a Put with 34 usable limits is refused and one with 35 goes
  // ahead. Repair skips this check, as it may be given limits for just the pieces to be restored.
  if (!repair && nonNil < rs.RepairThreshold()) {
    return std::unexpected(Error.Newf(
        "number of non-nil limits ({}) is less than repair threshold ({}) of erasure scheme",
        nonNil, rs.RepairThreshold()));
  }
  if (!detail::unique(limits))
    return std::unexpected(Error.New("duplicated nodes are not allowed"));

  // Rounds the data up to whole stripes. Get computes the same padding from the segment size and
  // strips it, so both sides must use the same stripe size.
  std::shared_ptr<io::Reader> padded(
      eestream::PadReader(std::make_unique<noCloseReader>(data), rs.StripeSize()));
  // Encodes under the caller's context, not under pieceCtx below: cutting off slow pieces cancels
  // their uploads and not the encoding.
  auto readers = eestream::EncodeReader(ctx, padded, rs);
  if (!readers) return std::unexpected(readers.error());

  // A child of ctx: the caller's cancellation reaches the pieces, but cancelPieces leaves ctx
  // untouched. The ctx.Done() checks below rely on this to tell a cancelled call from a cut long
  // tail.
  auto [pieceCtx, cancelPieces] = context::WithCancel(ctx);
  const auto start = Clock::now();
  auto logger = log::L();

  PutResult result;
  // Slots go by piece number. A piece that failed or had no limit keeps an empty node and no hash,
  // so positions never shift.
  result.nodes.resize(size_t(n));
  result.hashes.resize(size_t(n));
  // Atomic because the timer's thread reads it for its message while this thread counts. The
  // number of failures stays a plain int, as no other thread sees it.
  std::atomic<int> successfulCount{0};
  // Declared outside the block that joins the tasks, since each task pushes through a reference to
  // it.
  Queue<info> queue;
  bool failed = false;

  std::optional<errs::Error> startFailure;
  std::optional<LongTail> longTail;
  {
    std::vector<sync2::Task> tasks;
    tasks.reserve(size_t(n));
    for (int i = 0; i < n; i++) {
      auto task = sync2::Go([this, &queue, &limits, pieceCtx = pieceCtx, ctx, i, expiration,
                             r = std::move((*readers)[size_t(i)])]() mutable {
        auto hash = putPiece(pieceCtx, ctx, limits[size_t(i)], std::move(r), expiration);
        info rep;
        rep.i = i;
        if (hash) {
          rep.hash = std::move(*hash);
        } else {
          rep.status = std::unexpected(hash.error());
        }
        // Pushed once on every path, success or failure. A task that ended without it would leave
        // the loop below waiting forever.
        queue.Push(std::move(rep));
      });
      if (!task) {
        // The segment fails as a whole: the pieces under way are cancelled
        // and their reports collected below; the rest never start.
        startFailure = task.error();
        cancelPieces();
        break;
      }
      tasks.push_back(std::move(*task));
    }
    // What is left here is moved-from entries and the readers of pieces that never started. They
    // are dropped before the wait for reports begins.
    readers->clear();
    // The number of reports to expect. A piece whose task did not start pushes none and must not
    // be waited for.
    const int started = int(tasks.size());
    // The pieces that report to the policy: those started with a limit.
    const int pieces = detail::nonNilCount(
        AddressedLimits(limits.begin(), limits.begin() + std::ptrdiff_t(started)));
    // Built from the pieces really started, so after a failed start the policy does not wait for
    // pieces that will never report.
    longTail = repair
                   ? LongTail::ForRepair(pieces, rs.OptimalThreshold(), nonNil, n, *repairTimeout)
                   : LongTail::ForPut(pieces, rs.RepairThreshold(), rs.OptimalThreshold());
    const LongTail& policy = *longTail;

    // Declared after everything it touches, so it is stopped first.
    Timer timer;
    if (auto timeout = policy.TimerAtStart()) {
      logger.Infof(
          "Starting a timer for {} for repairing to {} nodes to reach the success threshold ({} "
          "nodes)...",
          log::DurationString(*timeout), policy.Target(), rs.OptimalThreshold());
      if (!timer.Start(*timeout, [&, cancel = cancelPieces] {
            // If the caller has cancelled, the pieces are ending already and a message about an
            // expired timer would mislead.
            if (!ctx.Done()) {
              logger.Infof(
                  "Timer expired. Successfully repaired to {} nodes. Canceling the long tail...",
                  successfulCount.load());
              cancel();
            }
          })) {
        // Without a timer nothing would bound the repair: give up at once.
        startFailure = errs2::ErrThreadStart.New("repair timer");
        cancelPieces();
      }
    }

    int failures = 0;
    for (int k = 0; k < started; k++) {
      info rep = queue.Pop();
      const AddressedLimit& limit = limits[size_t(rep.i)];
      // A piece without a limit was only read through and dropped. It counts neither as a success
      // nor as a failure, and the policy is not asked.
      if (!limit) continue;
      LongTailProgress progress;
      if (!rep.status || !rep.hash) {
        const std::string nodeText = NodeText(limit->limit());
        errs::Error e = rep.status ? Error.New("no piece hash returned") : rep.status.error();
        if (repair) {
          logger.Debugf("Repair to storage node {} failed: {}", nodeText, e);
        } else {
          logger.Debugf("Upload to storage node {} failed: {}", nodeText, e);
        }
        progress.failures = ++failures;
        progress.successes = successfulCount.load();
      } else {
        result.nodes[size_t(rep.i)] = NodeOf(*limit);
        result.hashes[size_t(rep.i)] = std::move(rep.hash);
        progress.succeeded = true;
        // fetch_add gives the count before this piece: for the third success it returns 2 and
        // successes becomes 3.
        progress.successes = successfulCount.fetch_add(1) + 1;
        progress.failures = failures;
      }
      // Measured from before the first task was started, so it includes the time spent starting
      // them.
      progress.elapsed = std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - start);

      const LongTailDecision next = policy.Decide(progress);
      const int count = progress.successes;
      switch (next.action) {
        case LongTailAction::kKeepGoing:
          break;
        case LongTailAction::kFail:
          failed = true;  // every piece has reported; the result says so below
          break;
        case LongTailAction::kCancelNow:
          if (repair) {
            logger.Infof(
                "Success threshold ({} nodes) reached by repairing to {} nodes. Canceling the "
                "long tail...",
                rs.OptimalThreshold(), policy.Target());
          } else {
            logger.Infof("Success threshold ({} nodes) reached. Canceling the long tail...",
                         rs.OptimalThreshold());
          }
          // Stopped before the cancel, so the timer cannot report an expiry for a tail that was
          // cut because the threshold was reached.
          timer.Stop();
          cancelPieces();
          break;
        case LongTailAction::kArmTimer:
          logger.Infof(
              "Repair threshold ({} nodes) reached in {:.2f} s. Starting a timer for {:.2f} s for "
              "reaching the success threshold ({} nodes)...",
              rs.RepairThreshold(), double(progress.elapsed.count()) / 1e9,
              double(next.timeout.count()) / 1e9, rs.OptimalThreshold());
          if (!timer.Start(next.timeout, [&, cancel = cancelPieces] {
                if (!ctx.Done()) {
                  logger.Infof(
                      "Timer expired. Successfully uploaded to {} nodes. Canceling the long "
                      "tail...",
                      successfulCount.load());
                  cancel();
                }
              })) {
            // No timer to wait for the long tail: the repair threshold is
            // reached, so it is cut off now.
            logger.Infof("No timer for the long tail: canceling it at {} nodes.", count);
            // The loop goes on as after any other cancel, collecting the remaining reports.
            cancelPieces();
          }
          break;
      }
    }
    // Ends a timer still waiting, so the call does not sit out the rest of its time once all
    // pieces have reported.
    timer.Stop();
  }  // every piece task (and with the last piece, the fill task) is joined here
  // Pieces may have been cancelled already; when all of them simply finished, this is what
  // releases the context.
  cancelPieces();

  // A failed start outranks everything else. After it the caller's cancellation replaces a
  // shortfall, and it fails the call even when enough pieces were stored.
  if (startFailure) return std::unexpected(*startFailure);
  Status status;
  if (failed) status = std::unexpected(longTail->Shortfall(successfulCount.load()));
  if (ctx.Done()) status = std::unexpected(longTail->Cancelled());
  if (!status) return std::unexpected(status.error());
  return result;
}

// Owns the encoded reader and closes it on every path. Returns the hash, an empty optional for a
// piece without a limit, or the error.
Result<std::optional<::orders::PieceHash>> ecClient::putPiece(const Context& pieceCtx,
                                                              const Context& parent,
                                                              const AddressedLimit& limit,
                                                              readcloser::ReadCloserPtr data,
                                                              Time) {
  Result<std::optional<::orders::PieceHash>> result = std::optional<::orders::PieceHash>{};
  if (!limit) {
    // Nobody takes this piece: read it through so that it never holds back
    // the others, and drop it.
    io::DiscardWriter discard;
    (void)io::Copy(discard, *data);
  } else {
    result = putPieceTo(pieceCtx, parent, *limit, *data);
  }
  // Runs even when the upload gave up early, for instance on a failed dial with nothing read from
  // the piece.
  Status closed = data->Close();
  data.reset();
  if (!closed) {
    // A failed close turns an uploaded piece into a failed one, and its hash is dropped.
    if (result) return std::unexpected(closed.error());
    return std::unexpected(errs::CombineErrors({result.error(), closed.error()}));
  }
  return result;
}

// Dials, opens the upload, copies the piece, then commits or cancels, and closes the connection
// last. Every return after a successful dial closes the connection first, and no error found
// earlier is lost to a later one from closing.
Result<std::optional<::orders::PieceHash>> ecClient::putPieceTo(
    const Context& pieceCtx, const Context& parent, const ::metainfo::AddressedOrderLimit& limit,
    io::Reader& data) {
  auto logger = log::L();
  if (!limit.has_limit())
    return std::unexpected(Error.New("addressed limit carries no order limit"));
  const ::orders::OrderLimit2& ol = limit.limit();
  // Texts for the log only: a node ID's text form costs a Base58Check encoding.
  auto pieceText = [&] { return PieceText(ol); };
  auto nodeText = [&] { return NodeText(ol); };

  auto ps = dial(pieceCtx, NodeOf(limit));
  if (!ps) {
    logger.Debugf("Failed dialing for putting piece {} to node {}: {}", pieceText(), nodeText(),
                  ps.error());
    return std::unexpected(ps.error());
  }

  Status status;
  std::optional<::orders::PieceHash> hash;
  {
    auto up = (*ps)->Upload(pieceCtx, ol);
    if (!up) {
      logger.Debugf("Failed requesting upload of piece {} to node {}: {}", pieceText(), nodeText(),
                    up.error());
      // No stream was opened, so only the connection has to be closed.
      Status closed = (*ps)->Close();
      return std::unexpected(errs::Combine(StatusOf(up.error()), closed).error());
    }
    auto copied = sync2::Copy(pieceCtx, **up, data);
    if (!copied) status = std::unexpected(copied.error());

    // pieceCtx is done in both cases; whether the parent is done too tells a cancelled call from a
    // piece cut for being slow.
    if (pieceCtx.Done()) {
      if (parent.Done()) {
        logger.Infof("Upload to node {} canceled by user.", nodeText());
      } else {
        logger.Infof("Node {} cut from upload due to slow connection.", nodeText());
      }
      // Replaces any copy error, so a cut piece reports the cancellation and not the broken stream
      // it caused. It also fails a piece whose copy had just completed but was not yet committed.
      status = std::unexpected(context::Canceled());
    } else if (!status) {
      logger.Debugf("Failed uploading piece {} to node {} ({}): {}", pieceText(), nodeText(),
                    AddressText(limit), status.error());
    }

    // The context is asked again because it may have ended since the check above. The status can
    // then still be ok; if Cancel succeeds as well, the piece leaves without a hash and fails at
    // the check after the block.
    if (pieceCtx.Done() || !status) {
      status = errs::Combine(status, (*up)->Cancel());
    } else {
      piecestore::CommitResult committed = (*up)->Commit();
      if (!committed.status) {
        // A hash that failed its check counts as a failed piece.
        status = committed.status;
      } else {
        hash = std::move(committed.hash);
      }
    }
  }  // the stream goes before its connection
  // A failed close also fails a piece that was committed, since the status is tested before the
  // hash is returned.
  status = errs::Combine(status, (*ps)->Close());
  if (!status) return std::unexpected(status.error());
  if (!hash) return std::unexpected(Error.New("no piece hash returned"));
  return hash;
}

// Checks its input and wires up the rangers without any network traffic, so an unreachable node
// shows only when a range is read.
Result<ranger::RangerPtr> ecClient::get(const AddressedLimits& limits,
                                        eestream::ErasureSchemePtr es, int64_t size) {
  if (!es) return std::unexpected(Error.New("no erasure scheme"));
  const int n = es->TotalCount();
  const int k = es->RequiredCount();
  if (int(limits.size()) != n) {
    return std::unexpected(
        Error.Newf("size of limits slice ({}) does not match total count ({}) of erasure scheme",
                   limits.size(), n));
  }
  const int nonNil = detail::nonNilCount(limits);
  // Fewer pieces than the required count can never be decoded, so this fails now and not at the
  // first read.
  if (nonNil < k) {
    return std::unexpected(Error.Newf(
        "number of non-nil limits ({}) is less than required count ({}) of erasure scheme", nonNil,
        k));
  }
  if (size < 0) return std::unexpected(Error.Newf("invalid segment size {}", size));
  // Comes before the arithmetic below, which divides by both values. A size of 0 is accepted and
  // gives pieces of size 0.
  if (k <= 0 || es->StripeSize() <= 0) return std::unexpected(Error.New("invalid erasure scheme"));

  // With a stripe size of 4096, 4 required pieces and a size of 10000, the padded size is 12288,
  // each piece is 3072 bytes and 2288 bytes of padding are cut off at the end.
  const int64_t paddedSize = detail::calcPadded(size, es->StripeSize());
  const int64_t pieceSize = paddedSize / k;

  auto tc = transport_;
  // Holds the transport and not this client, so a ranger can still dial after the client is gone.
  PSClientHelper helper = [tc](const Context& ctx, const ::node::Node& node) {
    return newPSClient(tc, ctx, node);
  };
  // Keyed by piece number. Nil limits leave gaps and do not renumber the rest, since the decoder
  // has to know which piece each ranger holds.
  std::map<int, ranger::RangerPtr> rrs;
  for (size_t i = 0; i < limits.size(); i++) {
    if (!limits[i]) continue;
    rrs[int(i)] = std::make_shared<lazyPieceRanger>(helper, limits[i], pieceSize);
  }

  auto rr = eestream::Decode(std::move(rrs), es, memoryLimit_);
  if (!rr) return std::unexpected(rr.error());
  return eestream::Unpad(*rr, paddedSize - size);
}

// Tries every piece that has a limit and waits for all of them, even once one has succeeded. A
// success hides the failures of the others from the caller; they are only logged, each with its
// piece and node.
Status ecClient::deleteAll(const Context& ctx, const AddressedLimits& limits) {
  Queue<Status> queue;
  int started = 0;
  {
    std::vector<sync2::Task> tasks;
    for (const AddressedLimit& limit : limits) {
      if (!limit) continue;
      // Counted before the task is started, because a task that cannot start has its failure
      // pushed for it below. Every counted piece thus has exactly one report.
      started++;
      auto task = sync2::Go([this, &queue, ctx, limit] {
        auto logger = log::L();
        if (!limit->has_limit()) {
          queue.Push(std::unexpected(Error.New("addressed limit carries no order limit")));
          return;
        }
        const ::orders::OrderLimit2& ol = limit->limit();
        auto ps = dial(ctx, NodeOf(*limit));
        if (!ps) {
          logger.Errorf("Failed dialing for deleting piece {} from node {}: {}", PieceText(ol),
                        NodeText(ol), ps.error());
          queue.Push(std::unexpected(ps.error()));
          return;
        }
        // The connection is closed whether or not the delete worked, and the piece counts as
        // deleted only if both succeeded.
        Status deleted = (*ps)->Delete(ctx, ol);
        Status closed = (*ps)->Close();
        Status status = errs::Combine(deleted, closed);
        if (!status) {
          logger.Errorf("Failed deleting piece {} from node {}: {}", PieceText(ol), NodeText(ol),
                        status.error());
        }
        queue.Push(status);
      });
      if (!task) {
        // That piece stays on its node, as when the node cannot be reached.
        log::L().Errorf("Failed deleting piece {} from node {}: {}",
                        limit->has_limit() ? PieceText(limit->limit()) : std::string("<no limit>"),
                        limit->has_limit() ? NodeText(limit->limit()) : std::string("<no limit>"),
                        task.error());
        queue.Push(std::unexpected(task.error()));
        // Goes on to the next piece, where an upload would give up as a whole.
        continue;
      }
      tasks.push_back(std::move(*task));
    }

    int successes = 0;
    std::optional<errs::Error> firstFailure;
    for (int k = 0; k < started; k++) {
      Status s = queue.Pop();
      if (s) {
        successes++;
      } else if (!firstFailure) {
        // The first to arrive, which need not belong to the first limit in the list.
        firstFailure = s.error();
      }
    }
    // Only a piece that a node really deleted counts.
    if (successes > 0) return Ok();
    if (firstFailure) return std::unexpected(*firstFailure);
  }
  // Reached only when no limit was set at all: any started piece gives either a success or a first
  // failure.
  return std::unexpected(Error.New("no piece to delete"));
}

}  // namespace

namespace detail {

int nonNilCount(const AddressedLimits& limits) {
  int total = 0;
  for (const auto& l : limits) {
    if (l) total++;
  }
  return total;
}

// Sorts the node IDs and compares neighbours. A nil limit, one without an order limit and an ID
// that does not parse all become the zero ID, which may repeat. For A, nil, B, nil, A the sorted
// list has two zeros, which pass, and two A's, which make the result false.
bool unique(const AddressedLimits& limits) {
  if (limits.size() < 2) return true;
  std::vector<NodeID> ids;
  ids.reserve(limits.size());
  for (const auto& l : limits) {
    NodeID id{};
    if (l && l->has_limit()) {
      auto parsed = pb::ToNodeID(l->limit().storage_node_id());
      if (parsed) id = *parsed;
    }
    ids.push_back(id);
  }
  std::sort(ids.begin(), ids.end());
  for (size_t i = 1; i < ids.size(); i++) {
    if (ids[i] == ids[i - 1] && !ids[i].IsZero()) return false;
  }
  return true;
}

// Rounds a non-negative size up to a multiple of blockSize: 10 with blocks of 4 leaves 2 over and
// gives 12, while 12 stays 12.
int64_t calcPadded(int64_t size, int blockSize) {
  // Keeps the remainder below from dividing by zero; the size is then returned as it came.
  if (blockSize <= 0) return size;
  const int64_t mod = size % blockSize;
  if (mod == 0) return size;
  return size + blockSize - mod;
}

}  // namespace detail

// The client shares ownership of the transport, so the caller may let go of its own pointer.
std::shared_ptr<Client> NewClient(std::shared_ptr<const transport::Client> tc,
                                  int64_t memoryLimit) {
  return std::make_shared<ecClient>(std::move(tc), memoryLimit);
}

}  // namespace nyrda::ec
