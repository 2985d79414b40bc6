/*
 * Checks the piecestore client twice over: first against fake streams that record each message and
 * replay scripted answers, then against a real storage node on a test network. In the first part a
 * test builds a client with MakeClient, sets the script that the stub shares with its streams,
 * drives an Uploader or Downloader, and compares the recorded messages and returned errors. Uplink
 * and node identities are made once per process, so limits, signatures and the peer reported for a
 * stream agree with each other. The network tests share one running network, so they use different
 * piece IDs, compare counters with a value taken beforehand, and have node faults cleared after
 * each test.
 */
#include "uplink/piecestore/piecestore.h"

#include <deque>
#include <random>
#include <thread>

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include "pkg/pb/ids.h"
#include "pkg/transport/transport.h"
#include "testing/support/status_matchers.h"
#include "testing/support/suite_scoped.h"
#include "testing/testnet/network.h"

namespace nyrda::piecestore {
namespace {

// Gives the raw digest bytes, 32 of them for SHA-256, not hex, so the result compares directly
// with the hash fields of the messages. The buffer has room for the largest digest OpenSSL offers,
// and n cuts the string to the length actually written.
std::string Sha256(std::string_view data) {
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  EVP_Digest(data.data(), data.size(), out, &n, EVP_sha256(), nullptr);
  return std::string(reinterpret_cast<const char*>(out), n);
}

// The same seed gives the same bytes on each run, and a shorter result is a prefix of a longer one
// with that seed. Where two values must differ, as with piece IDs, the callers have to pass
// different seeds.
std::string RandomData(size_t n, unsigned seed = 1) {
  std::mt19937 rng(seed);
  std::string s(n, '\0');
  for (auto& c : s) c = char(rng());
  return s;
}

// Made on first use and kept until the process ends, since nothing deletes it. Limits, order
// signatures and FailingSigner must all see the same identity, so a fresh one per call would break
// the checks.
const identity::FullIdentity& UplinkIdentity() {
  static const identity::FullIdentity* id = new identity::FullIdentity(*testnet::NewTestIdentity());
  return *id;
}
// Used in three places that must agree: the node ID in TestLimit, the key that signs in
// NodeAnswer, and the peer that MakeClient reports for a stream.
const identity::FullIdentity& NodeIdentity() {
  static const identity::FullIdentity* id = new identity::FullIdentity(*testnet::NewTestIdentity());
  return *id;
}

::orders::OrderLimit2 TestLimit(unsigned seed = 7) {
  ::orders::OrderLimit2 l;
  // The serial number comes from seed and the piece ID from seed + 1, so two calls with the same
  // seed name the same piece.
  std::string serial = RandomData(16, seed);
  l.set_serial_number(serial);
  l.set_piece_id(RandomData(32, seed + 1));
  l.set_storage_node_id(pb::IdBytes(NodeIdentity().ID));
  l.set_uplink_id(pb::IdBytes(UplinkIdentity().ID));
  // 1 GiB, far above the 8 MiB of the largest fake upload, so the allowance is not what ends a
  // transfer in these tests.
  l.set_limit(1 << 30);
  // The fake download and delete tests pass this PUT limit as well; no node is behind the stub to
  // compare the action with the call.
  l.set_action(::orders::PUT);
  return l;
}

// ---- fake streams: what the client sent, and scripted answers ----

struct UploadScript {
  // Holds only the messages whose send succeeded, in order, so its size is also the index of the
  // next send. A test that sets failSendAt to 3 therefore finds three messages here.
  std::vector<::piecestore::PieceUploadRequest> sent;
  int failSendAt = -1;  // the index of the first send that fails
  std::optional<::piecestore::PieceUploadResponse> response;
  std::optional<errs::Error> recvError;
  bool closed = false;
  bool recvCalled = false;
};

// The script is shared with the stub, so a test can set the answer before the upload opens and
// still read the recorded messages after the stream is gone.
class FakeUpload final : public pb::Piecestore_UploadClient {
 public:
  explicit FakeUpload(std::shared_ptr<UploadScript> s) : s_(std::move(s)) {}
  Status Send(const ::piecestore::PieceUploadRequest& msg) override {
    // A refused message is not recorded, so the size stays at failSendAt and every later send
    // fails too, as on a call that has ended. The default of -1 turns this off.
    if (s_->failSendAt >= 0 && int(s_->sent.size()) >= s_->failSendAt) {
      // A send on an ended call says only Eof; the reason has to come from CloseAndRecv, which is
      // why recvError is scripted separately.
      return std::unexpected(io::Eof());
    }
    s_->sent.push_back(msg);
    return Ok();
  }
  Result<::piecestore::PieceUploadResponse> CloseAndRecv() override {
    s_->closed = true;
    s_->recvCalled = true;
    // The error wins over a scripted response. With neither set, the answer is an empty message,
    // which has no done part and so stands for a node that sends no hash.
    if (s_->recvError) return std::unexpected(*s_->recvError);
    if (s_->response) return *s_->response;
    return ::piecestore::PieceUploadResponse{};
  }
  Status CloseSend() override {
    s_->closed = true;
    return Ok();
  }
  grpc::ClientContext& RPCContext() override { return rpc_; }

 private:
  std::shared_ptr<UploadScript> s_;
  grpc::ClientContext rpc_;
};

struct DownloadScript {
  std::vector<::piecestore::PieceDownloadRequest> sent;
  std::deque<::piecestore::PieceDownloadResponse> responses;
  // What Recv gives once the responses run out. Eof is a clean end of the stream; a test puts
  // another error here to let the call fail after the data.
  errs::Error end = io::Eof();
  int failSendAt = -1;  // the index of the first send that fails
  // Not Eof by default, because the client treats the two differently: a real send error is
  // reported itself, while Eof makes it look to the receiving side for the reason.
  errs::Error sendError = errs::Error("send failed");
  int recvCalls = 0;
};

class FakeDownload final : public pb::Piecestore_DownloadClient {
 public:
  explicit FakeDownload(std::shared_ptr<DownloadScript> s) : s_(std::move(s)) {}
  Status Send(const ::piecestore::PieceDownloadRequest& msg) override {
    if (s_->failSendAt >= 0 && int(s_->sent.size()) >= s_->failSendAt) {
      return std::unexpected(s_->sendError);
    }
    s_->sent.push_back(msg);
    return Ok();
  }
  Result<::piecestore::PieceDownloadResponse> Recv() override {
    s_->recvCalls++;
    // The end is given again on each further call, so a reader that asks once more gets the same
    // answer.
    if (s_->responses.empty()) return std::unexpected(s_->end);
    auto r = s_->responses.front();
    s_->responses.pop_front();
    return r;
  }
  Status CloseSend() override { return Ok(); }
  grpc::ClientContext& RPCContext() override { return rpc_; }

 private:
  std::shared_ptr<DownloadScript> s_;
  grpc::ClientContext rpc_;
};

class FakeStub final : public pb::PiecestoreClient {
 public:
  // Each stream opened from this stub gets the same script, so a second upload on one client would
  // append to the first one's messages. Tests that need a clean record make a new client.
  std::shared_ptr<UploadScript> up = std::make_shared<UploadScript>();
  std::shared_ptr<DownloadScript> down = std::make_shared<DownloadScript>();
  std::optional<errs::Error> openError;    // the streams cannot be opened
  std::optional<errs::Error> deleteError;  // the delete call fails
  Result<std::unique_ptr<pb::Piecestore_UploadClient>> Upload(const Context&,
                                                              const pb::CallOptions&) override {
    if (openError) return std::unexpected(*openError);
    return std::unique_ptr<pb::Piecestore_UploadClient>(std::make_unique<FakeUpload>(up));
  }
  Result<std::unique_ptr<pb::Piecestore_DownloadClient>> Download(const Context&,
                                                                  const pb::CallOptions&) override {
    if (openError) return std::unexpected(*openError);
    return std::unique_ptr<pb::Piecestore_DownloadClient>(std::make_unique<FakeDownload>(down));
  }
  Result<::piecestore::PieceDeleteResponse> Delete(const Context&,
                                                   const ::piecestore::PieceDeleteRequest&,
                                                   const pb::CallOptions&) override {
    if (deleteError) return std::unexpected(*deleteError);
    return ::piecestore::PieceDeleteResponse{};
  }
};

struct Fixture {
  // Owned by client, which holds the stub; the pointer is good only as long as client lives. Tests
  // declare the fixture before their uploads and downloads, so those are destroyed first, as the
  // client's lifetime rule asks.
  FakeStub* stub;
  std::unique_ptr<Client> client;
};

// A signer whose every signature fails.
class FailingSigner final : public signing::Signer {
 public:
  // Only signing is broken here. ID still answers with the uplink's node ID, so a failure in a
  // test using this signer comes from the missing signature and not from a mismatched identity.
  Result<signing::Bytes> HashAndSign(signing::ConstBytes) const override {
    return std::unexpected(errs::Error("no key here"));
  }
  Status HashAndVerifySignature(signing::ConstBytes, signing::ConstBytes) const override {
    return std::unexpected(errs::Error("no key here"));
  }
  NodeID ID() const override { return UplinkIdentity().ID; }
};

Fixture MakeClient(Config cfg, bool peerKnown = true,
                   std::shared_ptr<const signing::Signer> signer = nullptr) {
  auto stub = std::make_unique<FakeStub>();
  // Taken before the stub is moved into the client, since the unique_ptr is empty afterwards.
  FakeStub* raw = stub.get();
  if (!signer) signer = SignerFromFullIdentity(UplinkIdentity());
  auto client =
      std::make_unique<Client>(log::NewNop(), std::move(signer), std::move(stub), cfg,
                               [peerKnown](grpc::ClientContext&) -> Result<identity::PeerIdentity> {
                                 // peerKnown is captured by value because the client keeps this
                                 // function and calls it after MakeClient has returned.
                                 if (!peerKnown)
                                   return std::unexpected(errs::Error("no peer on the stream"));
                                 return NodeIdentity().PeerIdentity();
                               });
  return {raw, std::move(client)};
}

// With no buffers a Write reaches the stream before it returns, so tests can look at the sent
// messages or expect a send error straight away. With the default 262144 byte buffer, a small
// write could be held back until Commit.
Config Unbuffered() {
  Config c = DefaultConfig;
  c.UploadBufferSize = 0;
  c.DownloadBufferSize = 0;
  return c;
}

// The node's answer for data under the limit, signed with the node's key.
::piecestore::PieceUploadResponse NodeAnswer(const ::orders::OrderLimit2& limit,
                                             std::string_view data) {
  ::orders::PieceHash h;
  h.set_piece_id(limit.piece_id());
  h.set_hash(Sha256(data));
  // The signature covers the piece ID and hash set above, so they must be filled in first. A test
  // that changes either field afterwards also leaves a signature that no longer fits.
  signing::PrivateKey key(NodeIdentity().ID, NodeIdentity().Key);
  ::piecestore::PieceUploadResponse resp;
  *resp.mutable_done() = *signing::SignPieceHash(key, h);
  return resp;
}

// The steps grow as 65536, 98304, 147456, 221184 and 331776, which add up to 864256. The sixth
// step would be 497664, but only 184320 bytes of the 1048576 are left, so the last chunk is that
// short. Each order names the running total: the second says 65536 + 98304 = 163840.
TEST(PiecestoreUpload, ChunksGrowByHalfWithOrdersForTheCumulativeAmount) {
  auto f = MakeClient(Unbuffered());
  auto limit = TestLimit();
  std::string data = RandomData(1 << 20);
  f.stub->up->response = NodeAnswer(limit, data);
  auto up = f.client->Upload(Context::Background(), limit);
  ASSERT_OK(up);
  auto n = (*up)->Write(io::AsBytes(data));
  ASSERT_OK(n);
  EXPECT_EQ(*n, data.size());
  auto committed = (*up)->Commit();
  ASSERT_OK(committed.status);
  ASSERT_TRUE(committed.hash);

  const auto& sent = f.stub->up->sent;
  ASSERT_GE(sent.size(), 1u);
  EXPECT_TRUE(sent[0].has_limit());
  std::vector<int64_t> chunks, amounts;
  std::string gathered;
  // Message 0 is the limit and the last one is the signed hash; between them each order comes
  // directly before its chunk. Six pairs make 14 messages, so i stops at 11 and the hash at index
  // 13 stays out of the loop.
  for (size_t i = 1; i + 1 < sent.size(); i += 2) {
    ASSERT_TRUE(sent[i].has_order());
    ASSERT_TRUE(sent[i + 1].has_chunk());
    amounts.push_back(sent[i].order().amount());
    // The offset must equal the bytes gathered so far, so a gap, an overlap or a reordered chunk
    // shows up here even if the sizes are right.
    EXPECT_EQ(sent[i + 1].chunk().offset(), int64_t(gathered.size()));
    chunks.push_back(int64_t(sent[i + 1].chunk().data().size()));
    gathered += sent[i + 1].chunk().data();
    // Every order is signed by the uplink over its signed bytes.
    signing::PublicKey pub(UplinkIdentity().ID,
                           *pkcrypto::PublicKeyFromPrivate(UplinkIdentity().Key));
    // The signature is checked over the encoding that EncodeOrder gives, not over the serialised
    // message, because the signature field is itself part of the message.
    auto bytes = signing::EncodeOrder(sent[i].order());
    ASSERT_TRUE(bytes);
    auto sig = io::AsBytes(sent[i].order().uplink_signature());
    EXPECT_TRUE(pub.HashAndVerifySignature(*bytes, sig));
  }
  EXPECT_EQ(chunks, (std::vector<int64_t>{65536, 98304, 147456, 221184, 331776, 184320}));
  EXPECT_EQ(amounts, (std::vector<int64_t>{65536, 163840, 311296, 532480, 864256, 1048576}));
  EXPECT_EQ(gathered, data);
  ASSERT_TRUE(sent.back().has_done());
  EXPECT_EQ(sent.back().done().hash(), Sha256(data));
  EXPECT_EQ(sent.back().done().piece_id(), limit.piece_id());
}

TEST(PiecestoreUpload, StepsReachTheMaximumAndStay) {
  auto f = MakeClient(Unbuffered());
  auto limit = TestLimit();
  std::string data = RandomData(8 << 20);
  f.stub->up->response = NodeAnswer(limit, data);
  auto up = f.client->Upload(Context::Background(), limit);
  ASSERT_TRUE(up);
  ASSERT_TRUE((*up)->Write(io::AsBytes(data)));
  std::vector<int64_t> chunks;
  for (auto& m : f.stub->up->sent)
    if (m.has_chunk()) chunks.push_back(int64_t(m.chunk().data().size()));
  // After 746496 the next step by half would be 1119744, above the maximum, so it is cut to
  // 1048576 and stays there.
  std::vector<int64_t> want = {65536, 98304, 147456, 221184, 331776, 497664, 746496, 1048576};
  ASSERT_GT(chunks.size(), want.size());
  for (size_t i = 0; i < want.size(); i++) EXPECT_EQ(chunks[i], want[i]) << i;
  // The last chunk is left out because it holds only what remains. The first eight chunks carry
  // 3156992 bytes of the 8388608, four full steps follow, and 1037312 bytes are left for the end.
  for (size_t i = want.size(); i + 1 < chunks.size(); i++) EXPECT_EQ(chunks[i], 1048576);
  EXPECT_TRUE((*up)->Commit().status);
}

TEST(PiecestoreUpload, BufferedWritesAreGatheredBeforeSplitting) {
  auto f = MakeClient(DefaultConfig);
  auto limit = TestLimit();
  std::string data = RandomData(600000);
  f.stub->up->response = NodeAnswer(limit, data);
  auto up = f.client->Upload(Context::Background(), limit);
  ASSERT_TRUE(up);
  // 600 writes of 1000 bytes, each far below the buffer size. The total is not a multiple of
  // 262144: two full buffers leave 75712 bytes, so Commit has to send what is still held before it
  // sends the hash.
  for (size_t off = 0; off < data.size(); off += 1000) {
    ASSERT_TRUE((*up)->Write(io::AsBytes(std::string_view(data).substr(off, 1000))));
  }
  auto c = (*up)->Commit();
  ASSERT_OK(c.status);
  std::string gathered;
  for (auto& m : f.stub->up->sent)
    if (m.has_chunk()) gathered += m.chunk().data();
  EXPECT_EQ(gathered, data);
}

TEST(PiecestoreUpload, EmptyUploadSendsOnlyTheHashOfNothing) {
  auto f = MakeClient(DefaultConfig);
  auto limit = TestLimit();
  f.stub->up->response = NodeAnswer(limit, "");
  auto up = f.client->Upload(Context::Background(), limit);
  ASSERT_TRUE(up);
  auto c = (*up)->Commit();
  ASSERT_OK(c.status);
  const auto& sent = f.stub->up->sent;
  // The limit and the hash, with no order between them: orders pay for bytes, and none were moved.
  // The hash sent is that of empty input, not an empty field.
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_TRUE(sent[0].has_limit());
  ASSERT_TRUE(sent[1].has_done());
  EXPECT_EQ(sent[1].done().hash(), Sha256(""));
}

TEST(PiecestoreUpload, EverythingAfterCommitOrCancelIsEndOfStream) {
  // Both ways of ending an upload must leave the same state, in which Write, Commit and Cancel
  // each report Eof and do nothing more.
  for (bool commit : {true, false}) {
    auto f = MakeClient(DefaultConfig);
    auto limit = TestLimit();
    f.stub->up->response = NodeAnswer(limit, "");
    auto up = f.client->Upload(Context::Background(), limit);
    ASSERT_TRUE(up);
    if (commit) {
      ASSERT_TRUE((*up)->Commit().status);
    } else {
      ASSERT_TRUE((*up)->Cancel());
    }
    auto w = (*up)->Write(io::AsBytes("x"));
    ASSERT_FALSE(w);
    EXPECT_TRUE(w.error().Is(io::Eof()));
    auto c = (*up)->Commit();
    ASSERT_FALSE(c.status);
    EXPECT_TRUE(c.status.error().Is(io::Eof()));
    auto x = (*up)->Cancel();
    ASSERT_FALSE(x);
    EXPECT_TRUE(x.error().Is(io::Eof()));
  }
}

TEST(PiecestoreUpload, CancelSendsNoDoneAndReceivesNothing) {
  auto f = MakeClient(Unbuffered());
  auto limit = TestLimit();
  auto up = f.client->Upload(Context::Background(), limit);
  ASSERT_TRUE(up);
  // Unbuffered, so the bytes are already on the stream when Cancel runs. The missing hash message
  // is then the only thing that tells the node this upload is not complete.
  ASSERT_TRUE((*up)->Write(io::AsBytes("some bytes")));
  ASSERT_TRUE((*up)->Cancel());
  for (auto& m : f.stub->up->sent) EXPECT_FALSE(m.has_done());
  EXPECT_FALSE(f.stub->up->recvCalled);
}

// The limit, the first order and its 65536 byte chunk go out as messages 0 to 2, and the second
// order fails. The node's scripted answer is valid for the full data, so only the client's own
// memory of the failed send keeps Commit from reporting success.
TEST(PiecestoreUpload, AFailedSendNeverCommitsEvenWhenTheNodeAnswers) {
  auto f = MakeClient(Unbuffered());
  auto limit = TestLimit();
  std::string data = RandomData(200000);
  f.stub->up->response = NodeAnswer(limit, data);  // a node that answers anyway
  f.stub->up->failSendAt = 3;                      // limit, order, chunk, then fail
  auto up = f.client->Upload(Context::Background(), limit);
  ASSERT_TRUE(up);
  auto w = (*up)->Write(io::AsBytes(data));
  ASSERT_FALSE(w);
  EXPECT_TRUE(w.error().Has(ErrProtocol));
  // Later writes fail at once with the stored failure.
  auto w2 = (*up)->Write(io::AsBytes("x"));
  ASSERT_FALSE(w2);
  EXPECT_TRUE(w2.error().Has(ErrProtocol));
  auto c = (*up)->Commit();
  ASSERT_FALSE(c.status);
  EXPECT_TRUE(c.status.error().Has(Error));
  // Eof from the failed send is still found under the class that Commit adds, and no hash is
  // returned although the node sent one.
  EXPECT_TRUE(c.status.error().Is(io::Eof()));
  EXPECT_FALSE(c.hash);
  // Commit still closes the stream and receives after a failed send, since that is where a node's
  // reason for ending the call would arrive.
  EXPECT_TRUE(f.stub->up->recvCalled);
}

TEST(PiecestoreUpload, NodeHashFaults) {
  struct Case {
    const char* name;
    std::function<void(::piecestore::PieceUploadResponse&)> spoil;
    const ErrorClass* cls;
    const char* text;
    bool hashReturned;
  };
  // The spoiled piece ID and hash are not signed again, so their signatures are wrong as well. The
  // texts expected for them therefore fix the order of the checks: the piece ID and the hash bytes
  // are compared before the signature is verified.
  std::vector<Case> cases = {
      {"bad signature",
       [](auto& r) {
         std::string s = r.done().signature();
         // Flips one bit in the middle and keeps the length, so the signature is present but does
         // not match.
         s[s.size() / 2] ^= 1;
         r.mutable_done()->set_signature(s);
       },
       &ErrVerifyUntrusted, "untrusted: invalid hash signature: ", true},
      {"other piece", [](auto& r) { r.mutable_done()->set_piece_id(RandomData(32, 99)); },
       &ErrProtocol, "protocol: piece id changed", true},
      {"other hash", [](auto& r) { r.mutable_done()->set_hash(Sha256("other")); },
       &ErrVerifyUntrusted, "untrusted: hashes don't match", true},
      {"no hash", [](auto& r) { r.clear_done(); }, &ErrProtocol, "protocol: expected piece hash",
       false},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    auto f = MakeClient(DefaultConfig);
    auto limit = TestLimit();
    std::string data = RandomData(5000);
    auto resp = NodeAnswer(limit, data);
    tc.spoil(resp);
    f.stub->up->response = resp;
    auto up = f.client->Upload(Context::Background(), limit);
    ASSERT_TRUE(up);
    ASSERT_TRUE((*up)->Write(io::AsBytes(data)));
    auto c = (*up)->Commit();
    ASSERT_FALSE(c.status);
    EXPECT_TRUE(c.status.error().Has(*tc.cls)) << c.status.error().Text();
    // Searching backwards from position 0 can only match at the start, so this is a prefix test.
    // The signature case needs it, as its text goes on with the verifier's own message.
    EXPECT_EQ(c.status.error().Text().rfind(tc.text, 0), 0u) << c.status.error().Text();
    // The node's hash is handed back even when its check failed, so having a hash does not mean
    // success; callers must look at the status.
    EXPECT_EQ(c.hash.has_value(), tc.hashReturned);
  }
}

TEST(PiecestoreVerify, ArgumentsAreCheckedFirst) {
  auto f = MakeClient(DefaultConfig);
  auto limit = TestLimit();
  auto resp = NodeAnswer(limit, "abc");
  auto peer = NodeIdentity().PeerIdentity();
  auto h = Sha256("abc");
  // The piece hash is otherwise valid, so the empty expected hash alone causes the refusal. It
  // must be refused as an argument and not compared as if it were a hash.
  auto none = f.client->VerifyPieceHash(Context::Background(), &peer, &limit, &resp.done(), {});
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().Text(), "protocol: invalid arguments");
  EXPECT_FALSE(f.client->VerifyPieceHash(Context::Background(), nullptr, &limit, &resp.done(),
                                         io::AsBytes(h)));
  // The same arguments with nothing missing pass, which shows that the two failures above come
  // from the argument left out.
  EXPECT_TRUE(f.client->VerifyPieceHash(Context::Background(), &peer, &limit, &resp.done(),
                                        io::AsBytes(h)));
}

// ---- downloads over fake streams ----

::piecestore::PieceDownloadResponse Chunk(int64_t offset, std::string data) {
  ::piecestore::PieceDownloadResponse r;
  r.mutable_chunk()->set_offset(offset);
  r.mutable_chunk()->set_data(std::move(data));
  return r;
}

// Reads in buffers of bufSize until a read fails: the data, then that failure.
struct ReadOutcome {
  std::string got;
  errs::Error end;
};
// Keeps the data and the error that ended the reading, which tests of broken downloads need
// together. Only an error ends the loop, so a downloader that gave 0 bytes without an error
// forever would keep it running.
ReadOutcome ReadUntilError(Downloader& dl, size_t bufSize) {
  ReadOutcome out{{}, errs::Error("no read failed")};
  for (;;) {
    std::string buf(bufSize, '\0');
    auto n = dl.Read(io::AsWritableBytes(buf));
    if (!n) {
      out.end = n.error();
      return out;
    }
    // A read may give fewer bytes than asked for; the rest of buf is still zero filling and must
    // not be counted as data.
    out.got += buf.substr(0, *n);
  }
}

TEST(PiecestoreDownload, FirstOrderCoversASmallRange) {
  auto f = MakeClient(DefaultConfig);
  auto limit = TestLimit();
  std::string data = RandomData(100);
  f.stub->down->responses.push_back(Chunk(0, data));
  auto dl = f.client->Download(Context::Background(), limit, 0, 100);
  ASSERT_TRUE(dl);
  auto got = io::ReadAll(**dl);
  ASSERT_OK(got);
  EXPECT_EQ(io::ToString(*got), data);
  const auto& sent = f.stub->down->sent;
  ASSERT_GE(sent.size(), 2u);
  EXPECT_TRUE(sent[0].has_limit());
  EXPECT_EQ(sent[0].chunk().offset(), 0);
  EXPECT_EQ(sent[0].chunk().chunk_size(), 100);
  // The order is cut to the range: the initial step is 65536, but only 100 bytes were asked for,
  // so only 100 are paid for.
  EXPECT_EQ(sent[1].order().amount(), 100);
  EXPECT_TRUE((*dl)->Close());
}

TEST(PiecestoreDownload, OrdersStayOneStepAhead) {
  auto f = MakeClient(Unbuffered());
  auto limit = TestLimit();
  const int64_t size = 1 << 20;
  std::string data = RandomData(size_t(size));
  const int64_t c = 40000;
  f.stub->down->responses.push_back(Chunk(0, data.substr(0, c)));
  f.stub->down->responses.push_back(Chunk(c, data.substr(c)));
  auto dl = f.client->Download(Context::Background(), limit, 0, size);
  ASSERT_TRUE(dl);
  auto got = io::ReadAll(**dl);
  ASSERT_OK(got);
  EXPECT_EQ(io::ToString(*got), data);
  const auto& sent = f.stub->down->sent;
  ASSERT_GE(sent.size(), 3u);
  EXPECT_EQ(sent[1].order().amount(), 65536);
  // The second order counts from the bytes received, not from the first order's amount: 40000 +
  // 98304 = 138304, and not 65536 + 98304.
  EXPECT_EQ(sent[2].order().amount(), c + 98304);
  EXPECT_TRUE((*dl)->Close());
}

TEST(PiecestoreDownload, ANodeThatStopsHalfWay) {
  auto f = MakeClient(DefaultConfig);
  auto limit = TestLimit();
  std::string data = RandomData(1000);
  f.stub->down->responses.push_back(Chunk(0, data.substr(0, 500)));
  auto dl = f.client->Download(Context::Background(), limit, 0, 1000);
  ASSERT_TRUE(dl);
  auto [got, end] = ReadUntilError(**dl, 300);
  EXPECT_EQ(got, data.substr(0, 500));
  // Reading ends with the same Eof as a complete download, although 500 of the 1000 bytes are
  // missing. Close is what reports the shortfall, so a caller that ignores its result can take
  // half a piece for the whole.
  EXPECT_TRUE(end.Is(io::Eof()));
  auto closed = (*dl)->Close();
  ASSERT_FALSE(closed);
  EXPECT_TRUE(closed.error().Has(Error));
  EXPECT_TRUE(closed.error().Is(io::Eof()));
}

TEST(PiecestoreDownload, RefusesChunksOutOfPlace) {
  struct Case {
    const char* name;
    std::vector<::piecestore::PieceDownloadResponse> responses;
    size_t good;  // bytes handed out before the refusal
  };
  std::string d = RandomData(300);
  // The range runs from 10 up to 210. A chunk at 20 leaves a gap, so nothing is handed out; after
  // 100 bytes at 10 the next must start at 110, not at 10 again. In the last case 150 good bytes
  // reach 160 and the next chunk would end at 310. It is refused whole, even though its first 50
  // bytes would fit.
  std::vector<Case> cases = {
      {"offset ahead", {Chunk(20, d.substr(0, 100))}, 0},
      {"offset repeats", {Chunk(10, d.substr(0, 100)), Chunk(10, d.substr(100, 100))}, 100},
      {"past the size", {Chunk(10, d.substr(0, 150)), Chunk(160, d.substr(150, 150))}, 150},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    auto f = MakeClient(Unbuffered());
    auto limit = TestLimit();
    for (auto& r : tc.responses) f.stub->down->responses.push_back(r);
    f.stub->down->responses.push_front(Chunk(0, ""));  // an empty chunk is harmless
    f.stub->down->responses.front().mutable_chunk()->set_offset(10);
    auto dl = f.client->Download(Context::Background(), limit, 10, 200);
    ASSERT_TRUE(dl);
    auto [got, end] = ReadUntilError(**dl, 1000);
    EXPECT_EQ(got.size(), tc.good);
    EXPECT_TRUE(end.Has(ErrProtocol)) << end.Text();
    EXPECT_FALSE((*dl)->Close());
  }
}

TEST(PiecestoreFailures, OpeningAndFirstMessages) {
  // Carries a status code as well as a text, so the loop below can tell that an error from opening
  // a stream passes through unchanged, code included.
  const errs::Error rpcFailure = pb::RPCError(grpc::StatusCode::UNAVAILABLE, "node is down");
  struct Case {
    const char* name;
    std::function<void(Fixture&)> setup;
    bool peerKnown;
    bool download;
    const ErrorClass* cls;  // nullptr: the RPC error unwrapped
  };
  std::vector<Case> cases = {
      {"upload: stream cannot be opened", [&](Fixture& f) { f.stub->openError = rpcFailure; }, true,
       false, nullptr},
      {"upload: no peer identity", [](Fixture&) {}, false, false, &ErrInternal},
      {"upload: the limit cannot be sent", [](Fixture& f) { f.stub->up->failSendAt = 0; }, true,
       false, &ErrProtocol},
      {"download: stream cannot be opened", [&](Fixture& f) { f.stub->openError = rpcFailure; },
       true, true, nullptr},
      {"download: no peer identity", [](Fixture&) {}, false, true, &ErrInternal},
      {"download: the limit cannot be sent", [](Fixture& f) { f.stub->down->failSendAt = 0; }, true,
       true, &ErrProtocol},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    auto f = MakeClient(DefaultConfig, tc.peerKnown);
    tc.setup(f);
    std::optional<errs::Error> err;
    if (tc.download) {
      auto dl = f.client->Download(Context::Background(), TestLimit(), 0, 100);
      ASSERT_FALSE(dl);
      err = dl.error();
    } else {
      auto up = f.client->Upload(Context::Background(), TestLimit());
      ASSERT_FALSE(up);
      err = up.error();
    }
    if (tc.cls == nullptr) {
      EXPECT_EQ(err->Text(), rpcFailure.Text());
      EXPECT_EQ(err->Code(), rpcFailure.Code());
    } else {
      EXPECT_TRUE(err->Has(*tc.cls)) << err->Text();
    }
  }
  // A failed first send of an upload takes the node's answer with it.
  auto f = MakeClient(DefaultConfig);
  f.stub->up->failSendAt = 0;
  // The failed send itself says only Eof. The scripted reason must appear in the error that Upload
  // returns, or a caller would not learn why the node turned the upload away.
  f.stub->up->recvError = rpcFailure;
  auto up = f.client->Upload(Context::Background(), TestLimit());
  ASSERT_FALSE(up);
  EXPECT_TRUE(f.stub->up->recvCalled);
  EXPECT_NE(up.error().Text().find("node is down"), std::string::npos) << up.error().Text();
}

TEST(PiecestoreFailures, DeleteWrapsTheRPCError) {
  auto f = MakeClient(DefaultConfig);
  EXPECT_TRUE(f.client->Delete(Context::Background(), TestLimit()));
  f.stub->deleteError = pb::RPCError(grpc::StatusCode::NOT_FOUND, "piece not found");
  auto d = f.client->Delete(Context::Background(), TestLimit());
  ASSERT_FALSE(d);
  EXPECT_TRUE(d.error().Has(Error));
  // The code must survive the added class, so that callers can still tell a missing piece from
  // other failures.
  EXPECT_EQ(d.error().Code(), int(grpc::StatusCode::NOT_FOUND));
}

TEST(PiecestoreFailures, OrdersThatCannotBeSigned) {
  // During an upload: the write fails in class internal and sends no chunk.
  auto f = MakeClient(Unbuffered(), true, std::make_shared<FailingSigner>());
  auto up = f.client->Upload(Context::Background(), TestLimit());
  // Opening works even with this signer, because the limit is sent as it was given; the first
  // signature is needed for the first order.
  ASSERT_TRUE(up);
  auto w = (*up)->Write(io::AsBytes("data"));
  ASSERT_FALSE(w);
  EXPECT_TRUE(w.error().Has(ErrInternal)) << w.error().Text();
  for (auto& m : f.stub->up->sent) EXPECT_FALSE(m.has_chunk());
  // During a download: the read ends with the failure, nothing was asked for.
  auto g = MakeClient(Unbuffered(), true, std::make_shared<FailingSigner>());
  auto dl = g.client->Download(Context::Background(), TestLimit(), 0, 100);
  ASSERT_TRUE(dl);
  std::string buf(100, '\0');
  auto n = (*dl)->Read(io::AsWritableBytes(buf));
  // Either form is allowed: the first Read may fail at once, or give 0 bytes and leave the failure
  // to the next Read.
  if (n) {
    EXPECT_EQ(*n, 0u);
    n = (*dl)->Read(io::AsWritableBytes(buf));
  }
  ASSERT_FALSE(n);
  EXPECT_TRUE(n.error().Has(ErrInternal)) << n.error().Text();
  // No order went out, so the client must not wait for data: a node that was promised no payment
  // might send none, and the read would hang.
  EXPECT_EQ(g.stub->down->recvCalls, 0);
}

// After the first 400 bytes the client tries to send a further order, and that send fails. The
// bytes already received are handed out first, then the error follows, and Close reports the same
// error once more.
TEST(PiecestoreDownload, AnOrderThatCannotBeSentComesAfterTheData) {
  auto f = MakeClient(Unbuffered());
  std::string data = RandomData(1000);
  f.stub->down->responses.push_back(Chunk(0, data.substr(0, 400)));
  f.stub->down->failSendAt = 2;  // the limit and the first order go out
  auto dl = f.client->Download(Context::Background(), TestLimit(), 0, 1000);
  ASSERT_TRUE(dl);
  auto [got, end] = ReadUntilError(**dl, 1000);
  EXPECT_EQ(got, data.substr(0, 400));
  EXPECT_TRUE(end.Is(f.stub->down->sendError)) << end.Text();
  auto closed = (*dl)->Close();
  ASSERT_FALSE(closed);
  EXPECT_TRUE(closed.error().Has(Error));
  EXPECT_TRUE(closed.error().Is(f.stub->down->sendError));
}

// A send that finds the call ended says only that it ended: the chunks the
// node sent before and the reason for the end come from the receiving side.
TEST(PiecestoreDownload, ASendAtTheEndOfTheCallDefersToWhatTheCallHolds) {
  struct Case {
    const char* name;
    bool rest;                       // the node sent the rest before the end
    std::optional<errs::Error> end;  // how the call ended (none: cleanly)
  };
  const errs::Error cancelled("call cancelled");
  std::vector<Case> cases = {
      {"the rest was on its way", true, std::nullopt},
      {"the call was cancelled", false, cancelled},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    auto f = MakeClient(Unbuffered());
    std::string data = RandomData(1000);
    f.stub->down->responses.push_back(Chunk(0, data.substr(0, 400)));
    if (tc.rest) f.stub->down->responses.push_back(Chunk(400, data.substr(400)));
    // Without a scripted end the default Eof stays, which is a clean end of the call.
    if (tc.end) f.stub->down->end = *tc.end;
    f.stub->down->failSendAt = 2;  // the limit and the first order go out
    f.stub->down->sendError = io::Eof();
    auto dl = f.client->Download(Context::Background(), TestLimit(), 0, 1000);
    ASSERT_TRUE(dl);
    auto [got, stop] = ReadUntilError(**dl, 1000);
    // No further order once a send found the call ended.
    EXPECT_EQ(f.stub->down->sent.size(), 2u);
    auto closed = (*dl)->Close();
    if (tc.rest) {
      EXPECT_EQ(got, data);
      EXPECT_TRUE(stop.Is(io::Eof()));
      EXPECT_OK(closed);
    } else {
      EXPECT_EQ(got, data.substr(0, 400));
      EXPECT_TRUE(stop.Is(cancelled)) << stop.Text();
      ASSERT_FALSE(closed);
      EXPECT_TRUE(closed.error().Is(cancelled)) << closed.error().Text();
      // The Eof of the failed send must not be mixed into the result: with it, a cancelled call
      // could be taken for an ordinary end of the stream.
      EXPECT_FALSE(closed.error().Is(io::Eof())) << closed.error().Text();
    }
  }
}

TEST(PiecestoreDownload, AnEmptyReadLosesNothing) {
  auto f = MakeClient(Unbuffered());
  std::string data = RandomData(200);
  f.stub->down->responses.push_back(Chunk(0, data.substr(0, 100)));
  f.stub->down->responses.push_back(Chunk(100, data.substr(100)));
  auto dl = f.client->Download(Context::Background(), TestLimit(), 0, 200);
  ASSERT_TRUE(dl);
  std::string buf(10, '\0');
  auto n = (*dl)->Read(io::AsWritableBytes(buf));
  ASSERT_TRUE(n);
  std::string got = buf.substr(0, *n);
  // The first read takes at most 10 of the 100 bytes received, so data is waiting in the buffer.
  // The empty read must give 0 without sending an order or dropping any of that data; the rest is
  // then read to show it.
  const size_t sends = f.stub->down->sent.size();
  auto none = (*dl)->Read(io::ByteSpan());
  ASSERT_TRUE(none);
  EXPECT_EQ(*none, 0u);
  EXPECT_EQ(f.stub->down->sent.size(), sends);
  auto rest = io::ReadAll(**dl);
  ASSERT_OK(rest);
  got += io::ToString(*rest);
  EXPECT_EQ(got, data);
  EXPECT_TRUE((*dl)->Close());
}

// ---- against a real storage node ----

class PiecestoreNetwork : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    net_.Start([] { return testnet::Network::Start({.StorageNodes = 1}); });
    // The TLS options come from the network, so the transport is made only if the network started.
    if (net_.Ready()) tc_ = transport::NewClient(net_->UplinkTLSOptions());
  }
  static void TearDownTestSuite() {
    // The transport goes before the network, so its connections are let go while the node they
    // lead to is still there.
    tc_.reset();
    net_.Stop();
  }
  // Checked for each test, so a network that failed to start gives a plain failure and not a use
  // of a missing network.
  void SetUp() override { ASSERT_TRUE(net_.Ready()); }
  void TearDown() override {
    // Clears the faults so they do not reach the next test on the shared node. GoogleTest runs
    // TearDown even after a fatal failure in SetUp, so the network may be missing here.
    if (net_.get()) net_->ClearFaults();
  }

  std::unique_ptr<Client> Dial() {
    // A failed dial is recorded here and gives a null client, so each caller asserts on the
    // pointer before using it.
    auto conn = tc_->DialNode(Context::Background(), net_->Node(0).NodeRecord());
    EXPECT_OK(conn);
    if (!conn) return nullptr;
    return NewClient(log::NewNop(), SignerFromFullIdentity(tc_->Identity()), *conn, DefaultConfig);
  }
  ::orders::OrderLimit2 Limit(const PieceID& piece, ::orders::PieceAction action) {
    // Allows 64 MiB, well above the 3 MiB of the largest piece sent to the node. Unlike in the
    // fake tests, the action must fit the call.
    auto l = net_->satellite().NewAddressedLimit(tc_->Identity().ID, net_->Node(0).ID(), piece,
                                                 action, 64 << 20);
    EXPECT_OK(l);
    return l->limit();
  }
  // Pieces live on a node that all network tests share, so each test picks seeds of its own: 11,
  // 200, 250, 300, and 100 to 105 for the fault cases.
  static PieceID NewPiece(unsigned seed) {
    PieceID id;
    auto r = RandomData(32, seed);
    std::memcpy(id.raw.data(), r.data(), 32);
    return id;
  }

  static inline testsupport::SuiteScoped<testnet::Network> net_;
  static inline std::shared_ptr<transport::Transport> tc_;
};

TEST_F(PiecestoreNetwork, UploadDownloadDelete) {
  auto client = Dial();
  ASSERT_TRUE(client);
  PieceID piece = NewPiece(11);
  std::string data = RandomData(3 << 20, 5);
  {
    auto up = client->Upload(Context::Background(), Limit(piece, ::orders::PUT));
    ASSERT_OK(up);
    ASSERT_TRUE((*up)->Write(io::AsBytes(data)));
    auto c = (*up)->Commit();
    ASSERT_OK(c.status);
    ASSERT_TRUE(c.hash);
    EXPECT_EQ(c.hash->hash(), Sha256(data));
  }
  EXPECT_TRUE(net_->Node(0).HasPiece(piece));
  // The whole piece, a stretch that starts and ends inside it, and its last 7 bytes, which end
  // exactly at the end of the piece.
  for (auto [off, len] : std::vector<std::pair<int64_t, int64_t>>{
           {0, int64_t(data.size())}, {12345, 1000000}, {int64_t(data.size()) - 7, 7}}) {
    auto dl = client->Download(Context::Background(), Limit(piece, ::orders::GET), off, len);
    ASSERT_OK(dl);
    auto got = io::ReadAll(**dl);
    ASSERT_OK(got);
    EXPECT_EQ(io::ToString(*got), data.substr(size_t(off), size_t(len)));
    auto closed = (*dl)->Close();
    EXPECT_OK(closed);
  }
  // A download closed part way ends at once.
  {
    auto dl = client->Download(Context::Background(), Limit(piece, ::orders::GET), 0,
                               int64_t(data.size()));
    ASSERT_TRUE(dl);
    std::string buf(1000, '\0');
    ASSERT_TRUE((*dl)->Read(io::AsWritableBytes(buf)));
    // Stopping early by the caller's own choice is no error, unlike a stream that the node ends
    // too soon.
    EXPECT_TRUE((*dl)->Close());
  }
  ASSERT_TRUE(client->Delete(Context::Background(), Limit(piece, ::orders::DELETE)));
  EXPECT_FALSE(net_->Node(0).HasPiece(piece));
  EXPECT_TRUE(client->Close());
}

TEST_F(PiecestoreNetwork, NodeFaultsOnUpload) {
  struct Case {
    const char* name;
    testnet::Faults faults;
    const ErrorClass* cls;  // nullptr: any failure
  };
  std::vector<Case> cases = {
      {"bad signature",
       {.UploadHash = testnet::Faults::HashFault::BadSignature},
       &ErrVerifyUntrusted},
      {"wrong piece", {.UploadHash = testnet::Faults::HashFault::WrongPieceID}, &ErrProtocol},
      {"wrong hash", {.UploadHash = testnet::Faults::HashFault::WrongHash}, &ErrVerifyUntrusted},
      {"no hash", {.UploadHash = testnet::Faults::HashFault::NoHash}, &ErrProtocol},
      {"refused", {.RefuseUploads = true}, nullptr},
      {"dropped", {.DropUploadAfter = 100000}, nullptr},
  };
  unsigned seed = 100;
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    net_->Node(0).SetFaults(tc.faults);
    auto client = Dial();
    ASSERT_TRUE(client);
    std::string data = RandomData(1 << 20, seed);
    // seed moves on here, after the data was made from it, so each case uploads different bytes
    // under a different piece ID.
    auto up = client->Upload(Context::Background(), Limit(NewPiece(seed++), ::orders::PUT));
    CommitResult c;
    // A refusal may show when the upload opens or only at Commit, depending on when the node's
    // answer arrives, so the error is taken from whichever step meets it.
    if (!up) {
      c.status = std::unexpected(up.error());
    } else {
      (void)(*up)->Write(io::AsBytes(data));
      // The result of Write is dropped because Commit fails as well after a failed send, and its
      // error is the one the cases describe.
      c = (*up)->Commit();
    }
    ASSERT_FALSE(c.status);
    if (tc.cls) {
      EXPECT_TRUE(c.status.error().Has(*tc.cls)) << c.status.error().Text();
    }
  }
}

TEST_F(PiecestoreNetwork, CancelEndsTheCallAndStoresNothing) {
  auto client = Dial();
  ASSERT_TRUE(client);
  PieceID piece = NewPiece(250);
  // The counters belong to the shared node and may already count earlier uploads, so only the
  // change from here on is compared.
  auto before = net_->Node(0).Stats();
  {
    auto up = client->Upload(Context::Background(), Limit(piece, ::orders::PUT));
    ASSERT_TRUE(up);
    // 300000 bytes do not fit in the 262144 byte buffer, so the cancel meets an upload that has
    // already sent data.
    ASSERT_TRUE((*up)->Write(io::AsBytes(RandomData(300000, 12))));
    ASSERT_TRUE((*up)->Cancel());
  }
  // The node sees a cancelled call, not an upload that ended without its hash.
  while (net_->Node(0).Stats().UploadsCancelled == before.UploadsCancelled &&
         net_->Node(0).Stats().UploadsRefused == before.UploadsRefused) {
    // The node notices the cancel in its own time. Waiting for either counter lets the loop end on
    // the wrong outcome too, and the checks after it tell which one moved.
    std::this_thread::yield();
  }
  EXPECT_EQ(net_->Node(0).Stats().UploadsCancelled, before.UploadsCancelled + 1);
  EXPECT_EQ(net_->Node(0).Stats().UploadsRefused, before.UploadsRefused);
  EXPECT_FALSE(net_->Node(0).HasPiece(piece));
}

TEST_F(PiecestoreNetwork, DroppedDownloadEndsEarly) {
  auto client = Dial();
  ASSERT_TRUE(client);
  PieceID piece = NewPiece(200);
  std::string data = RandomData(10000, 9);
  auto up = client->Upload(Context::Background(), Limit(piece, ::orders::PUT));
  ASSERT_TRUE(up);
  ASSERT_TRUE((*up)->Write(io::AsBytes(data)));
  ASSERT_TRUE((*up)->Commit().status);
  // Set only after the commit, so the fault applies to the download alone. Half of the 10000 bytes
  // may pass before the stream drops.
  net_->Node(0).SetFaults({.DropDownloadAfter = 5000});
  auto dl = client->Download(Context::Background(), Limit(piece, ::orders::GET), 0, 10000);
  ASSERT_TRUE(dl);
  auto got = io::ReadAll(**dl);
  // The node drops the stream: fewer bytes, then its error.
  if (got) {
    EXPECT_LT(got->size(), data.size());
  }
  // Holds whether ReadAll gave short data or an error: Close must fail in both cases, as it does
  // when a node stops half way over the fake stream.
  EXPECT_FALSE((*dl)->Close());
}

TEST_F(PiecestoreNetwork, CancellingTheContextEndsAStalledDownload) {
  auto client = Dial();
  ASSERT_TRUE(client);
  PieceID piece = NewPiece(300);
  std::string data = RandomData(5000, 10);
  auto up = client->Upload(Context::Background(), Limit(piece, ::orders::PUT));
  ASSERT_TRUE(up);
  ASSERT_TRUE((*up)->Write(io::AsBytes(data)));
  ASSERT_TRUE((*up)->Commit().status);
  // The node never sends its data, so the read below can end only through the cancelled context.
  net_->Node(0).SetFaults({.DownloadDelay = testnet::kForever});
  context::CancelFunc cancel;
  Result<std::unique_ptr<Downloader>> dl = std::unexpected(Error.New("not opened"));
  {
    // The caller keeps only the cancel function; the download keeps the context.
    auto made = context::WithCancel(Context::Background());
    // The pair, and the context in it, goes away at the end of this block. If the download did not
    // hold the context itself, cancel would have nothing left to reach and the read would block.
    cancel = made.second;
    dl = client->Download(made.first, Limit(piece, ::orders::GET), 0, 5000);
  }
  ASSERT_TRUE(dl);
  // The pause gives the read time to be waiting when the cancel comes. The thread is declared
  // after dl, so it is joined before the download is destroyed, and it works on its own copy of
  // cancel.
  std::jthread canceller([cancel = cancel] {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    cancel();
  });
  std::string buf(100, '\0');
  auto n = (*dl)->Read(io::AsWritableBytes(buf));
  EXPECT_FALSE(n);
  (void)(*dl)->Close();
}

}  // namespace
}  // namespace nyrda::piecestore
