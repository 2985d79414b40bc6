// The segment road end to end, with the storage nodes in a process of their
// own: one 64 MiB segment encrypted as the stream store does (padded to whole
// blocks, AES-GCM block transform), erasure-coded and uploaded through the
// segment client and the piece clients, then read back, checked and deleted.
//
// The nodes (a testnet network) run in a child forked before any thread
// starts, pinned to other cores; it signs the order limits the client asks
// for over a pipe and reports its own CPU time. Per operation the program
// reports the medians of the timed runs: MB/s of plain segment data, client
// and node CPU-seconds (getrusage), the client's peak memory growth, the
// threads the client started, and beside them the sum of the stages of the
// same work measured alone on one thread in the same run.
//
//   bench_segment [--runs=N] [--client-cpus=LIST] [--node-cpus=LIST] [--verbose]
//
// LIST is a taskset-style list (e.g. 0-3 or 4,6). Network start-up, order
// limits and deletes are outside the timing. Everything the program writes is
// under one temporary directory, removed at the end.
#include <arpa/inet.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <openssl/evp.h>

#include "bench/common/process_stats.h"
#include "internal/readcloser/readcloser.h"
#include "pkg/auth/signing/signing.h"
#include "pkg/eestream/pad.h"
#include "pkg/encryption/transform.h"
#include "pkg/pkcrypto/pkcrypto.h"
#include "pkg/storage/ec/client.h"
#include "testing/support/strategy.h"
#include "testing/support/temp_dir.h"
#include "testing/testnet/network.h"
#include "uplink/piecestore/piecestore.h"

// Every thread the client process starts passes through here.
namespace {
// Measures whole-segment uploads and downloads against storage nodes in a forked child, then sets
// the cost beside that of the single steps. The client drives the run: over two pipes it sends the
// child one request at a time, for signed limits or for counters, and waits for the reply. Measure
// reads the counters of both processes around a transfer. UploadStages and DownloadStages repeat
// the separate kinds of work, scaled by the piece bytes the nodes counted, and Report prints
// medians of both. Failures in either process end in Fail, which exits at once.
std::atomic<int64_t> threadsStarted{0};
}  // namespace

// Defined in the executable, so the dynamic linker binds calls from shared libraries here as well.
// It counts the attempt and passes it on, so a creation that fails is counted too.
extern "C" int pthread_create(pthread_t* t, const pthread_attr_t* attr, void* (*fn)(void*),
                              void* arg) {
  using Fn = int (*)(pthread_t*, const pthread_attr_t*, void* (*)(void*), void*);
  // RTLD_NEXT finds the next definition after this one, which is the real function; a plain lookup
  // would return this function and recurse. The static keeps the lookup to the first call.
  static Fn real = reinterpret_cast<Fn>(dlsym(RTLD_NEXT, "pthread_create"));
  // Relaxed order is enough, because the count guards no other data.
  threadsStarted.fetch_add(1, std::memory_order_relaxed);
  return real(t, attr, fn, arg);
}

namespace {

using namespace nyrda;
using Clock = std::chrono::steady_clock;

constexpr int64_t kSegmentSize = 64 << 20;
constexpr int kShareSize = 1024;
constexpr int kEncBlockSize = 1024;
constexpr int64_t kMaxBufferMem = 4 << 20;
// NodeProcess gives piece i to node i, so kN must not be larger than kNodes.
constexpr int kNodes = 10, kK = 4, kRepair = 6, kOptimal = 8, kN = 10;

// Set in the client process: what a failure must clean up.
pid_t nodeProcess = 0;
std::string workDir;

// Ends the process with an error. The child is killed and waited for before the directory is
// removed, so that it no longer writes there. In the child itself both variables are still unset,
// since the fork comes before main sets them, so there it only prints and exits.
[[noreturn]] void Fail(const std::string& what) {
  std::fprintf(stderr, "bench_segment: %s\n", what.c_str());
  std::fflush(stderr);
  // The check matters: kill with process 0 would signal the whole process group.
  if (nodeProcess > 0) {
    kill(nodeProcess, SIGKILL);
    waitpid(nodeProcess, nullptr, 0);
  }
  if (!workDir.empty()) {
    std::error_code ec;
    std::filesystem::remove_all(workDir, ec);
  }
  _exit(1);
}

// User plus system time. With RUSAGE_SELF it covers all threads of the process, including those
// that have ended.
double CPUSeconds(int who) {
  rusage ru{};
  getrusage(who, &ru);
  return double(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) +
         double(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
}

// CPU time of the calling thread alone, so helper threads are left out.
double ThreadCPU() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return double(ts.tv_sec) + double(ts.tv_nsec) / 1e9;
}

// Turns a list into a CPU set: "0-3,6" is cut at the comma, "0-3" sets 0 to 3 and "6", having no
// dash, sets only itself. An empty list gives an empty set, which Pin then fails on.
cpu_set_t ParseCPUs(const std::string& list) {
  cpu_set_t set;
  CPU_ZERO(&set);
  size_t i = 0;
  while (i < list.size()) {
    size_t end = list.find(',', i);
    if (end == std::string::npos) end = list.size();
    std::string part = list.substr(i, end - i);
    size_t dash = part.find('-');
    int a = std::stoi(part.substr(0, dash));
    int b = dash == std::string::npos ? a : std::stoi(part.substr(dash + 1));
    for (int c = a; c <= b; c++) CPU_SET(c, &set);
    i = end + 1;
  }
  return set;
}

// Process 0 here means the calling thread. Threads created later inherit its mask, so this has to
// run before others are started.
void Pin(const std::string& list) {
  cpu_set_t set = ParseCPUs(list);
  if (sched_setaffinity(0, sizeof(set), &set) != 0) Fail("cannot pin to cpus " + list);
}

// ---- the pipe between the client and the node process ----

void WriteAll(int fd, const void* p, size_t n) {
  const char* c = static_cast<const char*>(p);
  while (n > 0) {
    ssize_t w = ::write(fd, c, n);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) Fail("pipe write failed");
    c += w;
    n -= size_t(w);
  }
}

// Returns false on a closed pipe or an error and leaves the choice to the caller: the node process
// takes it as the end of its work, the client as a failure.
bool ReadAll(int fd, void* p, size_t n) {
  char* c = static_cast<char*>(p);
  while (n > 0) {
    ssize_t r = ::read(fd, c, n);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return false;
    c += r;
    n -= size_t(r);
  }
  return true;
}

// A 4-byte length, then the bytes. The length is in the machine's own byte order, which both ends
// share as one program on one machine.
void WriteString(int fd, const std::string& s) {
  uint32_t len = uint32_t(s.size());
  WriteAll(fd, &len, 4);
  WriteAll(fd, s.data(), s.size());
}

std::string ReadString(int fd) {
  uint32_t len = 0;
  if (!ReadAll(fd, &len, 4)) Fail("pipe closed");
  std::string s(len, '\0');
  if (!ReadAll(fd, s.data(), len)) Fail("pipe closed");
  return s;
}

// The first byte of a request. Only kLimits is followed by more, a string written by WriteString;
// kCPU and kQuit stand alone.
enum Op : uint8_t { kLimits = 1, kCPU = 2, kQuit = 3 };

struct LimitsRequest {
  uint8_t action;
  NodeID uplink;
  std::vector<PieceID> pieces;
};

// The node process: a network of kNodes nodes, answering the client's
// requests until it quits or the pipe closes.
[[noreturn]] void NodeProcess(int in, int out, const std::string& dir, const std::string& cpus) {
  // Comes before the network starts, so that the threads of the nodes inherit the CPU set.
  Pin(cpus);
  testnet::NetworkConfig cfg;
  cfg.StorageNodes = kNodes;
  cfg.Directory = dir;
  auto started = testnet::Network::Start(cfg);
  if (!started) Fail("network: " + started.error().Text());
  auto& net = **started;
  std::string ready;
  for (size_t i = 0; i < net.NodeCount(); i++) ready += net.Node(i).Address() + "\n";
  // Sent once the nodes are up; the client waits for it in WaitReady, so it must be the first
  // thing written to this pipe.
  WriteString(out, ready);
  for (;;) {
    uint8_t op = 0;
    // A closed pipe ends the loop as kQuit does, so the child does not stay behind when the client
    // is gone.
    if (!ReadAll(in, &op, 1) || op == kQuit) break;
    if (op == kCPU) {
      // CPU-seconds, then the piece bytes all nodes have taken in and sent.
      double report[3] = {CPUSeconds(RUSAGE_SELF), 0, 0};
      for (size_t i = 0; i < net.NodeCount(); i++) {
        auto st = net.Node(i).Stats();
        report[1] += double(st.BytesReceived);
        report[2] += double(st.BytesSent);
      }
      WriteAll(out, report, sizeof report);
      continue;
    }
    std::string req = ReadString(in);
    // action (1 byte), uplink ID, piece IDs.
    const size_t idSize = sizeof(NodeID::raw);
    const size_t pieceSize = sizeof(PieceID::raw);
    // Without this check the subtraction below would wrap around for a short request and give a
    // huge piece count.
    if (req.size() < 1 + idSize) Fail("bad request");
    NodeID uplink;
    std::memcpy(uplink.raw.data(), req.data() + 1, idSize);
    const auto action = ::orders::PieceAction(uint8_t(req[0]));
    size_t count = (req.size() - 1 - idSize) / pieceSize;
    std::string reply;
    for (size_t i = 0; i < count; i++) {
      PieceID piece;
      std::memcpy(piece.raw.data(), req.data() + 1 + idSize + i * pieceSize, pieceSize);
      // Piece i is bound to node i. The limit allows a whole segment's size, well above what one
      // piece needs.
      auto l =
          net.satellite().NewAddressedLimit(uplink, net.Node(i).ID(), piece, action, kSegmentSize);
      if (!l) Fail("limit: " + l.error().Text());
      std::string bytes = l->SerializeAsString();
      // Each message gets its own length, because serialized protobuf messages do not mark where
      // they end.
      uint32_t len = uint32_t(bytes.size());
      reply.append(reinterpret_cast<const char*>(&len), 4);
      reply += bytes;
    }
    WriteString(out, reply);
  }
  // Closed by hand, since _exit runs no destructors.
  net.Close();
  std::fflush(stdout);
  _exit(0);
}

// The client's end of the two pipes. Replies carry no tag and are matched to requests only by
// order, so calls must not overlap, WaitReady has to come first and Quit last.
class NodeProcessClient {
 public:
  NodeProcessClient(int in, int out, pid_t pid) : in_(in), out_(out), pid_(pid) {}

  std::string WaitReady() { return ReadString(in_); }

  // Asks for one signed limit per piece. The reply keeps the order of `pieces`, so limit i belongs
  // to pieces[i].
  ec::AddressedLimits Limits(::orders::PieceAction action, const NodeID& uplink,
                             const std::vector<PieceID>& pieces) {
    std::string req(1, char(action));
    req.append(reinterpret_cast<const char*>(uplink.raw.data()), uplink.raw.size());
    for (const auto& p : pieces)
      req.append(reinterpret_cast<const char*>(p.raw.data()), p.raw.size());
    uint8_t op = kLimits;
    WriteAll(out_, &op, 1);
    WriteString(out_, req);
    std::string reply = ReadString(in_);
    ec::AddressedLimits limits;
    size_t at = 0;
    while (at + 4 <= reply.size()) {
      uint32_t len = 0;
      std::memcpy(&len, reply.data() + at, 4);
      at += 4;
      auto l = std::make_shared<::metainfo::AddressedOrderLimit>();
      // Checks that the message lies wholly within the reply before parsing it.
      if (at + len > reply.size() || !l->ParseFromArray(reply.data() + at, int(len)))
        Fail("bad limit");
      at += len;
      limits.push_back(std::move(l));
    }
    // Later code finds a piece's limit by its index, so a missing one must not go unnoticed.
    if (limits.size() != pieces.size()) Fail("short limits reply");
    return limits;
  }

  // Totals since the child started, not per call; Measure takes the difference of two readings.
  struct Counters {
    double cpu = 0, received = 0, sent = 0;
  };
  Counters Read() {
    uint8_t op = kCPU;
    WriteAll(out_, &op, 1);
    double report[3] = {};
    if (!ReadAll(in_, report, sizeof report)) Fail("pipe closed");
    return {report[0], report[1], report[2]};
  }

  // Waits for the child to exit, so that it is done with its files before main removes the
  // directory. Both descriptors are closed afterwards, so the object cannot be used again.
  void Quit() {
    uint8_t op = kQuit;
    WriteAll(out_, &op, 1);
    int status = 0;
    waitpid(pid_, &status, 0);
    ::close(in_);
    ::close(out_);
  }

 private:
  int in_, out_;
  pid_t pid_;
};

// ---- measurements of the client process ----

using bench::ResetPeak;
using bench::StatusKiB;

struct Sample {
  double seconds = 0, clientCPU = 0, nodeCPU = 0, peakMiB = 0, threads = 0;
  double moved = 0;  // piece bytes the nodes took in or sent
};

// Runs `op` once and returns what it cost both processes. The pipe exchanges with the node process
// lie outside the client's clock and CPU readings, so they do not count towards either.
template <typename F>
Sample Measure(NodeProcessClient& nodes, F&& op) {
  const int64_t base = StatusKiB("VmRSS");
  // Without the reset, VmHWM could still show the peak of an earlier and larger operation.
  ResetPeak();
  const auto nodeBefore = nodes.Read();
  const int64_t threadsBefore = threadsStarted.load();
  const double cpuBefore = CPUSeconds(RUSAGE_SELF);
  const auto start = Clock::now();
  op();
  Sample s;
  // The clock is read first after the operation, so that the other readings add nothing to the
  // wall time.
  s.seconds = std::chrono::duration<double>(Clock::now() - start).count();
  s.clientCPU = CPUSeconds(RUSAGE_SELF) - cpuBefore;
  s.threads = double(threadsStarted.load() - threadsBefore);
  const auto nodeAfter = nodes.Read();
  s.nodeCPU = nodeAfter.cpu - nodeBefore.cpu;
  // Adds both directions, so the same field serves uploads and downloads.
  s.moved = nodeAfter.received - nodeBefore.received + nodeAfter.sent - nodeBefore.sent;
  s.peakMiB = double(StatusKiB("VmHWM") - base) / 1024;
  return s;
}

// A reader over bytes it does not own.
class SpanReader final : public io::ReadCloser {
 public:
  explicit SpanReader(io::ConstByteSpan data) : data_(data) {}
  Result<size_t> Read(io::ByteSpan p) override {
    if (data_.empty()) return std::unexpected(io::Eof());
    // The last read may be short; end of file is reported only by the call after it.
    size_t n = std::min(p.size(), data_.size());
    std::memcpy(p.data(), data_.data(), n);
    data_ = data_.subspan(n);
    return n;
  }
  Status Close() override { return Ok(); }

 private:
  io::ConstByteSpan data_;
};

// Compares what is written with the plain segment.
class CheckWriter final : public io::Writer {
 public:
  explicit CheckWriter(io::ConstByteSpan want) : want_(want) {}
  Result<size_t> Write(io::ConstByteSpan p) override {
    // Limited to what is left of the expected data, so surplus bytes are not compared. The length
    // is checked by `download`, which compares the copied count with the segment size.
    size_t n = std::min(p.size(), want_.size() - at_);
    if (std::memcmp(p.data(), want_.data() + at_, n) != 0) ok_ = false;
    at_ += n;
    // Accepts everything even after a mismatch, so that the copy runs to its end and the result is
    // read from Matched.
    return p.size();
  }
  // A copy that stops early leaves at_ below the full size and does not match, even if the bytes
  // so far were right.
  bool Matched() const { return ok_ && at_ == want_.size(); }

 private:
  io::ConstByteSpan want_;
  size_t at_ = 0;
  bool ok_ = true;
};

// The encrypter and the decrypter each call this, so it must return the same key each time.
Key TestKey() {
  Key key;
  for (size_t i = 0; i < key.Raw().size(); i++) key.Raw()[i] = std::byte(i * 7 + 1);
  return key;
}

Nonce TestNonce() {
  Nonce nonce;
  nonce.Raw()[0] = std::byte(1);
  return nonce;
}

// ---- the stages alone, on this thread ----

double TimeCPU(const std::function<void()>& f) {
  const double before = ThreadCPU();
  f();
  return ThreadCPU() - before;
}

// AES-GCM in TLS records over n bytes.
double TLSRecords(int64_t n, bool encrypt) {
  EVP_CIPHER_CTX* c = EVP_CIPHER_CTX_new();
  unsigned char key[16] = {1}, iv[12] = {2}, tag[16] = {};
  std::vector<unsigned char> in(16384, 3), out(16384 + 32);
  double cpu = TimeCPU([&] {
    for (int64_t done = 0; done < n; done += int64_t(in.size())) {
      int len = 0;
      if (encrypt) {
        EVP_EncryptInit_ex(c, EVP_aes_128_gcm(), nullptr, key, iv);
        EVP_EncryptUpdate(c, out.data(), &len, in.data(), int(in.size()));
        EVP_EncryptFinal_ex(c, out.data() + len, &len);
        EVP_CIPHER_CTX_ctrl(c, EVP_CTRL_GCM_GET_TAG, 16, tag);
      } else {
        EVP_DecryptInit_ex(c, EVP_aes_128_gcm(), nullptr, key, iv);
        EVP_DecryptUpdate(c, out.data(), &len, in.data(), int(in.size()));
        // The tag does not belong to this data, so the Final call reports a mismatch, which is
        // ignored. By then the record has been decrypted and hashed, and only that time is wanted.
        EVP_CIPHER_CTX_ctrl(c, EVP_CTRL_GCM_SET_TAG, 16, tag);
        (void)EVP_DecryptFinal_ex(c, out.data() + len, &len);
      }
    }
  });
  EVP_CIPHER_CTX_free(c);
  return cpu;
}

// The sending (or receiving) side of n bytes over a loopback TCP connection,
// 64 KiB at a time; the other side runs on its own thread and is not counted.
double Loopback(int64_t n, bool send) {
  int lfd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  // The port stays 0, so the kernel picks a free one; getsockname then puts it into `addr` for the
  // connect below.
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t alen = sizeof addr;
  if (::bind(lfd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(lfd, 1) != 0 ||
      ::getsockname(lfd, reinterpret_cast<sockaddr*>(&addr), &alen) != 0) {
    Fail("loopback listen");
  }
  int cfd = ::socket(AF_INET, SOCK_STREAM, 0);
  // Completes through the listening socket's queue before accept is called, which lets one thread
  // do both steps in turn.
  if (::connect(cfd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0)
    Fail("loopback connect");
  int sfd = ::accept(lfd, nullptr, nullptr);
  ::close(lfd);
  // Moves exactly n bytes in one direction. Reads and writes may be short, so it counts what each
  // call really moved; a connection closed early fails the run.
  auto pump = [n](int fd, bool sending) {
    std::vector<char> buf(65536, 'x');
    int64_t left = n;
    while (left > 0) {
      ssize_t r =
          sending ? ::write(fd, buf.data(), size_t(std::min<int64_t>(left, int64_t(buf.size()))))
                  : ::read(fd, buf.data(), buf.size());
      if (r <= 0) Fail("loopback transfer");
      left -= r;
    }
  };
  // Takes the opposite role at the other end. The data flows from cfd to sfd in both cases, and
  // `send` only decides which end is on the timed thread.
  std::jthread other([&] { pump(send ? sfd : cfd, !send); });
  double cpu = TimeCPU([&] { pump(send ? cfd : sfd, send); });
  // The other thread must be finished before its descriptor is closed.
  other.join();
  ::close(cfd);
  ::close(sfd);
  return cpu;
}

// The orders a piece of `size` bytes takes: an upload signs one per chunk
// (writes of at most the upload buffer, each cut at the allocation step), a
// download one per step.
int UploadOrders(int64_t size, const nyrda::piecestore::Config& cfg) {
  int orders = 0;
  int64_t step = cfg.InitialStep;
  for (int64_t done = 0; done < size;) {
    int64_t write = std::min(size - done, cfg.UploadBufferSize);
    while (write > 0) {
      int64_t chunk = std::min(write, step);
      orders++;
      write -= chunk;
      done += chunk;
      // The step grows by half after each chunk up to the maximum, and carries over from one write
      // to the next.
      step = std::min(step * 3 / 2, cfg.MaximumStep);
    }
  }
  return orders;
}

// A download sends an order with every read of its read buffer until the
// whole range is allowed: about one per buffer of data plus one per chunk
// the node sends (an estimate; the count depends on how reads and chunks
// interleave).
int DownloadOrders(int64_t size, const nyrda::piecestore::Config& cfg) {
  // Rounds up, so a partly filled last buffer counts as a read. With size 300, a buffer of 200, a
  // first step of 100 and a maximum of 150 this gives 2; the loop adds 3 for the allowed totals
  // 100, 250 and 300, which makes 5.
  int orders = int((size + cfg.DownloadBufferSize - 1) / cfg.DownloadBufferSize);
  int64_t step = cfg.InitialStep;
  for (int64_t allowed = 0; allowed < size; orders++) {
    allowed = std::min(allowed + step, size);
    step = std::min(step * 3 / 2, cfg.MaximumStep);
  }
  return orders;
}

// Names and CPU seconds of the steps, in the order they ran. MedianStages matches runs by
// position, so the order must be the same in each run.
struct Stages {
  std::vector<std::pair<std::string, double>> parts;
  double Sum() const {
    double s = 0;
    for (const auto& [_, v] : parts) s += v;
    return s;
  }
};

// moved: the piece bytes the nodes took in during the timed uploads.
Stages UploadStages(const io::Bytes& plain, const encryption::TransformerPtr& enc,
                    const eestream::RedundancyStrategy& rs, const signing::Signer& signer,
                    const identity::FullIdentity& ident, int64_t moved) {
  Stages st;
  const size_t in = enc->InBlockSize(), outb = enc->OutBlockSize();
  // Padding takes at least 4 bytes and fills up the last block. A 64 MiB segment with 1008-byte
  // plain blocks needs 66,577 blocks, or 67,109,616 bytes.
  const size_t blocks = (plain.size() + 4 + in - 1) / in;
  io::Bytes padded(blocks * in);
  std::memcpy(padded.data(), plain.data(), plain.size());
  io::Bytes cipher(blocks * outb);
  st.parts.emplace_back("encrypt", TimeCPU([&] {
                          for (size_t b = 0; b < blocks; b++) {
                            (void)enc->TransformTo(io::ByteSpan(cipher.data() + b * outb, outb),
                                                   io::ConstByteSpan(padded.data() + b * in, in),
                                                   int64_t(b));
                          }
                        }));
  const size_t stripe = size_t(rs.StripeSize());
  const size_t stripes = (cipher.size() + stripe - 1) / stripe;
  // Extends the data to whole stripes, because the share loop reads a full stripe each time. The
  // 68,174,848 encrypted bytes fill 16,644 stripes of 4096 and a quarter of another, so there are
  // 16,645 stripes and a piece is 17,044,480 bytes.
  cipher.resize(stripes * stripe);
  const int n = rs.TotalCount();
  const int64_t pieceSize = int64_t(stripes) * rs.ErasureShareSize();
  // The piece data: share i of every stripe, after each other.
  std::vector<io::Bytes> pieces(size_t(n), io::Bytes(static_cast<size_t>(pieceSize)));
  st.parts.emplace_back(
      "tee file (write once, read once)", TimeCPU([&] {
        // main points TMPDIR at the bench's own directory, so the file lands there.
        auto path = std::filesystem::temp_directory_path() / "bench-segment-tee";
        int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0600);
        if (fd < 0) Fail("tee stage file");
        constexpr size_t kChunk = 256 << 10;
        io::Bytes back(kChunk);
        // The last chunk is cut to what remains. The whole file is written before the first read.
        for (size_t at = 0; at < cipher.size(); at += kChunk) {
          (void)!::pwrite(fd, cipher.data() + at, std::min(kChunk, cipher.size() - at), off_t(at));
        }
        for (size_t at = 0; at < cipher.size(); at += kChunk) {
          (void)!::pread(fd, back.data(), std::min(kChunk, cipher.size() - at), off_t(at));
        }
        ::close(fd);
        std::filesystem::remove(path);
      }));
  st.parts.emplace_back("Reed-Solomon share by share", TimeCPU([&] {
                          const size_t s = size_t(rs.ErasureShareSize());
                          // Share `num` of stripe i goes to offset i * s of piece `num`, so each
                          // piece buffer ends up as it would be sent. Data shares go through
                          // EncodeSingle just like the parity ones.
                          for (size_t i = 0; i < stripes; i++) {
                            io::ConstByteSpan in(cipher.data() + i * stripe, stripe);
                            for (int num = 0; num < n; num++) {
                              (void)rs.EncodeSingle(
                                  in, io::ByteSpan(pieces[size_t(num)].data() + i * s, s), num);
                            }
                          }
                        }));
  // What the client sent: the pieces up to where the slowest were cut off.
  const int64_t sent = std::min(moved, int64_t(n) * pieceSize);
  st.parts.emplace_back(
      "SHA-256 of the bytes sent", TimeCPU([&] {
        // The bytes are dealt out from the first piece on. With 150,000,000 sent, eight pieces are
        // hashed whole, the ninth for 13,644,160 bytes and the tenth not at all; the total is what
        // sets the cost.
        int64_t left = sent;
        for (const auto& p : pieces) {
          pkcrypto::Hash h;
          (void)h.Write(io::ConstByteSpan(p).first(size_t(std::min<int64_t>(left, pieceSize))));
          (void)h.Sum();
          left -= std::min<int64_t>(left, pieceSize);
        }
      }));
  st.parts.emplace_back("one copy of the bytes sent", TimeCPU([&] {
                          // Kept outside the loop, so that later pieces reuse its memory and the
                          // stage is mostly the copying.
                          std::string msg;
                          int64_t left = sent;
                          for (const auto& p : pieces) {
                            msg.assign(reinterpret_cast<const char*>(p.data()),
                                       size_t(std::min<int64_t>(left, pieceSize)));
                            left -= std::min<int64_t>(left, pieceSize);
                          }
                        }));
  st.parts.emplace_back("TLS records (AES-128-GCM) of the bytes sent", TLSRecords(sent, true));
  st.parts.emplace_back("loopback send", Loopback(sent, true));
  // Counts n whole pieces, so it is on the high side when the slowest uploads were cut off.
  const int orders = n * UploadOrders(pieceSize, nyrda::piecestore::DefaultConfig);
  st.parts.emplace_back(
      fmt::format("{} order signatures, {} hash signatures and checks", orders, n), TimeCPU([&] {
        ::orders::Order2 o;
        o.set_serial_number(std::string(16, 's'));
        for (int i = 0; i < orders; i++) {
          // Changes the message, so that no two signatures cover the same bytes.
          o.set_amount(i);
          (void)signing::SignOrder(signer, o);
        }
        ::orders::PieceHash h;
        h.set_piece_id(std::string(32, 'p'));
        h.set_hash(std::string(32, 'h'));
        // Built from the client's own identity, because the hashes checked below are signed with
        // the client's own key.
        auto signee = nyrda::piecestore::SigneeFromPeerIdentity(identity::PeerIdentity{
            .RestChain = {}, .CA = ident.CA, .Leaf = ident.Leaf, .ID = ident.ID});
        for (int i = 0; i < n; i++) {
          auto sh = signing::SignPieceHash(signer, h);
          if (sh) (void)signing::VerifyPieceHashSignature(*signee, *sh);
        }
      }));
  return st;
}

// moved: the piece bytes the nodes sent during the timed downloads.
Stages DownloadStages(const io::Bytes& plain, const encryption::TransformerPtr& dec,
                      const eestream::RedundancyStrategy& rs, const signing::Signer& signer,
                      int64_t moved) {
  Stages st;
  const size_t in = dec->InBlockSize(), outb = dec->OutBlockSize();  // 1024 in, 1008 out
  const size_t blocks = (plain.size() + 4 + outb - 1) / outb;
  // Encrypted bytes of the right size; a decryption that fails its tag
  // costs the same as one that passes.
  io::Bytes cipher(blocks * in, std::byte(5));
  const int k = rs.RequiredCount();
  const size_t stripe = size_t(rs.StripeSize());
  const size_t s = size_t(rs.ErasureShareSize());
  const size_t stripes = (cipher.size() + stripe - 1) / stripe;
  const int64_t pieceSize = int64_t(stripes * s);
  // Not capped as in UploadStages, since no buffer is indexed by this total: the copy stage below
  // reads the start of `cipher` again for each piece's worth.
  const int64_t received = moved;
  st.parts.emplace_back("TLS records (AES-128-GCM) of the bytes received",
                        TLSRecords(received, false));
  st.parts.emplace_back("loopback receive of the bytes received", Loopback(received, false));
  st.parts.emplace_back("one copy of the bytes received", TimeCPU([&] {
                          io::Bytes buf(static_cast<size_t>(pieceSize));
                          for (int64_t left = received; left > 0; left -= pieceSize) {
                            std::memcpy(buf.data(), cipher.data(),
                                        size_t(std::min<int64_t>(left, pieceSize)));
                          }
                        }));
  st.parts.emplace_back("Reed-Solomon decode from k shares", TimeCPU([&] {
                          std::vector<io::Bytes> shares(size_t(k), io::Bytes(s, std::byte(9)));
                          io::Bytes out;
                          for (size_t i = 0; i < stripes; i++) {
                            // Uses the last k shares, numbers 6 to 9 for k=4 and n=10. They are
                            // all parity, so the decoder has to compute the whole stripe instead
                            // of passing data shares through.
                            std::map<int, io::ByteSpan> m;
                            for (int j = 0; j < k; j++)
                              m[j + rs.TotalCount() - k] = shares[size_t(j)];
                            // Hands the buffer in and takes it back, so one allocation can serve
                            // all stripes.
                            auto r = rs.Decode(std::move(out), m);
                            if (r) out = std::move(*r);
                          }
                        }));
  st.parts.emplace_back("decrypt", TimeCPU([&] {
                          io::Bytes outbuf(outb + 16);
                          for (size_t b = 0; b < blocks; b++) {
                            (void)dec->TransformTo(
                                outbuf, io::ConstByteSpan(cipher.data() + b * in, in), int64_t(b));
                          }
                        }));
  // Scales the orders of one whole piece by the pieces' worth of data received: twice as many
  // bytes as one piece holds give twice its orders.
  const int orders = int(double(DownloadOrders(pieceSize, nyrda::piecestore::DefaultConfig)) *
                         double(received) / double(pieceSize));
  st.parts.emplace_back(fmt::format("{} order signatures", orders), TimeCPU([&] {
                          ::orders::Order2 o;
                          o.set_serial_number(std::string(16, 's'));
                          for (int i = 0; i < orders; i++) {
                            o.set_amount(i);
                            (void)signing::SignOrder(signer, o);
                          }
                        }));
  return st;
}

// Takes a copy because it sorts. An even count gives the mean of the middle two, so 1, 3, 4, 10
// gives 3.5; an empty list gives 0.
double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  if (v.empty()) return 0;
  return v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
}

// Each stage's median over the runs.
Stages MedianStages(const std::vector<Stages>& runs) {
  Stages out = runs.front();
  for (size_t p = 0; p < out.parts.size(); p++) {
    std::vector<double> v;
    for (const auto& r : runs) v.push_back(r.parts[p].second);
    out.parts[p].second = Median(v);
  }
  return out;
}

void Report(const char* what, const std::vector<Sample>& samples, const Stages& stages,
            bool verbose) {
  // Takes a pointer to a Sample field and returns that field's median, so figures on one line may
  // come from different runs.
  auto med = [&](double Sample::*f) {
    std::vector<double> v;
    for (const auto& s : samples) v.push_back(s.*f);
    return Median(v);
  };
  const double secs = med(&Sample::seconds);
  const double client = med(&Sample::clientCPU);
  // Used for the last column, client/stages: a value of 2 means the client spent twice the CPU
  // time that the separate stages took.
  const double sum = stages.Sum();
  std::printf(
      "%-8s %5.0f MB/s  client %5.2f CPU-s  nodes %5.2f CPU-s  peak %5.1f MiB  threads %3.0f"
      "  piece MB %4.0f  stages %5.3f CPU-s  client/stages %4.1f\n",
      what, double(kSegmentSize) / secs / 1e6, client, med(&Sample::nodeCPU), med(&Sample::peakMiB),
      med(&Sample::threads), med(&Sample::moved) / 1e6, sum, client / sum);
  if (verbose) {
    for (const auto& s : samples) {
      std::printf(
          "  run: %.3f s, client %.3f, nodes %.3f CPU-s, peak %.1f MiB, %.0f threads, %.0f piece "
          "MB\n",
          s.seconds, s.clientCPU, s.nodeCPU, s.peakMiB, s.threads, s.moved / 1e6);
    }
    for (const auto& [name, v] : stages.parts)
      std::printf("  stage %-50s %7.1f ms\n", name.c_str(), v * 1e3);
  }
}

// The generator is passed by reference and moves on, so each call gives new IDs, while its fixed
// seed makes them the same from one program run to the next.
std::vector<PieceID> NewPieces(std::mt19937_64& rng) {
  std::vector<PieceID> out(kN);
  for (auto& p : out)
    for (auto& b : p.raw) b = std::byte(rng());
  return out;
}

// Keeps the positions and leaves a null entry for a piece that has no hash in the upload result.
// If pieces 8 and 9 of 10 were cut off, entries 8 and 9 are empty and the others stay in place.
ec::AddressedLimits Placed(const ec::AddressedLimits& all, const ec::PutResult& r) {
  ec::AddressedLimits out(all.size());
  for (size_t i = 0; i < all.size(); i++)
    if (r.hashes[i]) out[i] = all[i];
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  int runs = 5;
  // If none of a list's CPUs exist on the machine, pinning fails and the run ends, so smaller
  // machines need the two options.
  std::string clientCPUs = "7-10", nodeCPUs = "11-14";
  bool verbose = false;
  for (int i = 1; i < argc; i++) {
    std::string a = argv[i];
    if (a.rfind("--runs=", 0) == 0) {
      // Text that is not a number reads as 0 and is raised to 1, which keeps the medians from
      // being taken over nothing.
      runs = std::max(1, std::atoi(a.c_str() + 7));
    } else if (a.rfind("--client-cpus=", 0) == 0) {
      clientCPUs = a.substr(14);
    } else if (a.rfind("--node-cpus=", 0) == 0) {
      nodeCPUs = a.substr(12);
    } else if (a == "--verbose") {
      verbose = true;
    } else {
      std::fprintf(stderr,
                   "usage: %s [--runs=N] [--client-cpus=LIST] [--node-cpus=LIST] [--verbose]\n",
                   argv[0]);
      return 2;
    }
  }

  testsupport::TempDir dir("bench-segment-");
  const std::filesystem::path root = dir.Path();
  const std::string netDir = (root / "network").string();
  std::filesystem::create_directories(netDir);

  // Forked before any thread starts.
  int toNodes[2], fromNodes[2];
  if (pipe(toNodes) != 0 || pipe(fromNodes) != 0) Fail("pipe");
  pid_t pid = fork();
  if (pid < 0) Fail("fork");
  // Each process closes the pipe ends it does not use. If the child kept the writing end of its
  // own request pipe, it would never see the pipe close when the client ends.
  if (pid == 0) {
    ::close(toNodes[1]);
    ::close(fromNodes[0]);
    NodeProcess(toNodes[0], fromNodes[1], netDir, nodeCPUs);
  }
  ::close(toNodes[0]);
  ::close(fromNodes[1]);
  // From here on Fail also stops the child and removes the directory. Set only after the fork, so
  // that the child's copies stay empty.
  nodeProcess = pid;
  workDir = root.string();
  // Done before the client starts threads of its own, which then inherit this CPU set.
  Pin(clientCPUs);
  NodeProcessClient nodes(fromNodes[0], toNodes[1], pid);
  (void)nodes.WaitReady();

  // Tee files go under the bench's own directory.
  setenv("TMPDIR", root.c_str(), 1);

  // One identity serves throughout: it makes the TLS connections, is named as the uplink in the
  // limits, and signs the orders.
  auto ident = testnet::NewTestIdentity();
  if (!ident) Fail("identity: " + ident.error().Text());
  auto tlsOpts = testnet::NewUplinkTLSOptions(*ident);
  if (!tlsOpts) Fail("tls: " + tlsOpts.error().Text());
  auto tc = transport::NewClient(*tlsOpts);
  auto client = ec::NewClient(tc, kMaxBufferMem);
  auto rs = testsupport::Strategy(kK, kRepair, kOptimal, kN, kShareSize);
  auto encrypter = *encryption::NewEncrypter(Cipher::AESGCM, TestKey(), TestNonce(), kEncBlockSize);
  auto decrypter = *encryption::NewDecrypter(Cipher::AESGCM, TestKey(), TestNonce(), kEncBlockSize);
  auto signer = nyrda::piecestore::SignerFromFullIdentity(*ident);

  io::Bytes plain(static_cast<size_t>(kSegmentSize));
  {
    std::mt19937_64 rng(1);
    // The segment size is a multiple of 8, so no bytes are left over at the end.
    for (size_t i = 0; i + 8 <= plain.size(); i += 8) {
      uint64_t v = rng();
      std::memcpy(plain.data() + i, &v, 8);
    }
  }
  std::mt19937_64 rng(7);

  // Builds a new chain of readers for each upload, since reading uses up the SpanReader. The plain
  // segment itself is only viewed, so it must outlive the call.
  auto upload = [&](const ec::AddressedLimits& limits) {
    auto padded =
        eestream::PadReader(std::make_unique<SpanReader>(plain), int(encrypter->InBlockSize()));
    auto encrypted = encryption::TransformReader(std::move(padded), encrypter, 0);
    auto put = client->Put(Context::Background(), limits, rs, *encrypted, Time());
    if (!put) Fail("upload: " + put.error().Text());
    return *put;
  };
  // The length of what `upload` stores, which Get has to be told: at least 4 bytes of padding,
  // rounded up to whole blocks, then the encrypted block size. For this segment it is 66,577 *
  // 1024 = 68,174,848 bytes.
  const int64_t encryptedSize = [&] {
    const int64_t in = int64_t(encrypter->InBlockSize());
    return (kSegmentSize + 4 + in - 1) / in * int64_t(encrypter->OutBlockSize());
  }();
  auto download = [&](const ec::AddressedLimits& limits, io::Writer& sink) {
    auto rr = client->Get(Context::Background(), limits, rs.Scheme(), encryptedSize);
    if (!rr) Fail("download: " + rr.error().Text());
    auto dr = encryption::Transform(*rr, decrypter);
    if (!dr) Fail("download: " + dr.error().Text());
    // Asks for the plain segment only, so the padding after it is left out.
    auto r = (*dr)->Range(Context::Background(), 0, kSegmentSize);
    if (!r) Fail("download: " + r.error().Text());
    auto n = io::Copy(sink, **r);
    (void)(*r)->Close();
    if (!n || *n != kSegmentSize) Fail("download: short read");
  };
  // Deleting needs limits of its own, because a limit is signed for one action. Pieces that were
  // not stored are left out by Placed.
  auto remove = [&](const std::vector<PieceID>& pieces, const ec::PutResult& put) {
    auto limits = nodes.Limits(::orders::DELETE, ident->ID, pieces);
    (void)client->Delete(Context::Background(), Placed(limits, put));
  };

  // One untimed round first: connections' first use, and a check that the
  // segment comes back as it went.
  {
    auto pieces = NewPieces(rng);
    auto put = upload(nodes.Limits(::orders::PUT, ident->ID, pieces));
    CheckWriter check(plain);
    download(Placed(nodes.Limits(::orders::GET, ident->ID, pieces), put), check);
    if (!check.Matched()) Fail("the segment read back differs from the one uploaded");
    remove(pieces, put);
  }

  std::vector<Sample> ups, downs;
  for (int i = 0; i < runs; i++) {
    auto pieces = NewPieces(rng);
    // Fetched before Measure, so that signing in the node process and the pipe traffic are not
    // part of the timed upload.
    auto putLimits = nodes.Limits(::orders::PUT, ident->ID, pieces);
    // Declared outside the timed lambda, because the download limits and the delete below need the
    // result.
    ec::PutResult put;
    ups.push_back(Measure(nodes, [&] { put = upload(putLimits); }));
    auto getLimits = Placed(nodes.Limits(::orders::GET, ident->ID, pieces), put);
    io::DiscardWriter discard;
    downs.push_back(Measure(nodes, [&] { download(getLimits, discard); }));
    remove(pieces, put);
  }
  // Scales the stages to the bytes that really moved, which can be fewer than n whole pieces when
  // slow ones are cut off.
  auto medianMoved = [](const std::vector<Sample>& v) {
    std::vector<double> m;
    for (const auto& s : v) m.push_back(s.moved);
    return int64_t(Median(m));
  };
  std::vector<Stages> upRuns, downRuns;
  // Runs after the transfers are done, because the median of the bytes moved has to be known
  // first.
  for (int i = 0; i < runs; i++) {
    upRuns.push_back(UploadStages(plain, encrypter, rs, *signer, *ident, medianMoved(ups)));
    downRuns.push_back(DownloadStages(plain, decrypter, rs, *signer, medianMoved(downs)));
  }
  Stages upStages = MedianStages(upRuns), downStages = MedianStages(downRuns);

  std::printf(
      "64 MiB segment, k=%d repair=%d success=%d n=%d over %d nodes, %d KiB shares, "
      "AES-GCM %d-byte blocks, medians of %d runs (client cpus %s, node cpus %s)\n",
      kK, kRepair, kOptimal, kN, kNodes, kShareSize / 1024, kEncBlockSize, runs, clientCPUs.c_str(),
      nodeCPUs.c_str());
  Report("upload", ups, upStages, verbose);
  Report("download", downs, downStages, verbose);
  std::fflush(stdout);

  // Released by hand, since _exit runs no destructors, and before Quit, while the nodes still
  // answer.
  client.reset();
  tc.reset();
  nodes.Quit();
  // _exit skips the TempDir's destructor: the directory goes here.
  std::error_code ec;
  // The overload with an error code does not throw, so a failed removal does not change how the
  // program ends.
  std::filesystem::remove_all(root, ec);
  std::fflush(stdout);
  _exit(0);
}
