/*
 * Runs real key searches and certificate signing, then checks the results through the same public
 * calls a user of the package would make. Most tests build a CA or a full identity with NewCA or
 * NewFullIdentity and compare chains, node IDs and extensions against values recomputed from the
 * certificates. StringWriter stands in as the logger, so that tests can read the progress text and
 * also react to it while a search is still running. The last larger test drives GenerateKeys
 * directly with a callback that holds its workers at a meeting point.
 */
#include "pkg/identity/identity.h"

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <set>
#include <thread>

#include <gtest/gtest.h>

#include "pkg/peertls/extensions/extensions.h"
#include "testing/support/status_matchers.h"

namespace nyrda::identity {
namespace {

// Collects all logged text in one growing string. The lock is there because key-search workers may
// write at the same time. onWrite runs with mu held and gets the whole text so far, not just the
// new piece, so it must not lock mu or write to this object again.
class StringWriter : public io::Writer {
 public:
  Result<size_t> Write(io::ConstByteSpan buf) override {
    std::lock_guard<std::mutex> g(mu);
    text.append(reinterpret_cast<const char*>(buf.data()), buf.size());
    ++writes;
    if (onWrite) onWrite(text);
    return buf.size();
  }
  std::mutex mu;
  std::string text;
  int writes = 0;
  std::function<void(const std::string&)> onWrite;
};

bool HasExt(const Certificate& c, std::string_view oid) {
  for (const auto& e : c.extensions)
    if (e.id == oid) return true;
  return false;
}

TEST(NewFullIdentity, DifficultyZero) {
  StringWriter w;
  NewCAOptions opts;
  opts.Concurrency = 1;
  auto id = NewFullIdentity(Context::Background(), opts);
  ASSERT_OK(id);
  // The last byte of a node ID holds the identity version, here 0.
  EXPECT_EQ(id->ID.raw[31], std::byte{0});
  auto raw = id->RawChain();
  // A CA without a parent signs itself, so the chain is just leaf and CA and the rest is empty.
  ASSERT_EQ(raw.size(), 2u);
  EXPECT_EQ(raw[0], id->Leaf.raw);
  EXPECT_EQ(raw[1], id->CA.raw);
  EXPECT_TRUE(id->RawRestChain().empty());
  // The ID belongs to the CA certificate, not the leaf, and can be worked out again from that
  // certificate alone.
  EXPECT_EQ(*NodeIDFromCert(id->CA), id->ID);
  EXPECT_TRUE(HasExt(id->CA, extensions::IdentityVersionExtID));
  EXPECT_EQ(id->Version()->Number, 0);
  auto peer = id->PeerIdentity();
  EXPECT_EQ(peer.ID, id->ID);
  EXPECT_EQ(peer.Leaf.raw, id->Leaf.raw);
  // The leaf key is not the CA key.
  auto leafPub = pkcrypto::PublicKeyFromPrivate(id->Key);
  ASSERT_TRUE(leafPub);
  // Key must be the private half of the leaf certificate's key. A mix-up with the CA key would
  // leave the chain valid but the identity unable to prove that it owns its leaf.
  EXPECT_TRUE(leafPub->Equal(id->Leaf.public_key));
  EXPECT_FALSE(leafPub->Equal(id->CA.public_key));
  // The chain verifies.
  EXPECT_TRUE(peertls::VerifyPeerCertChains(raw, {id->Chain()}));
}

// A worker count of 0 taken literally would start no search at all; it must still yield a CA.
TEST(NewCA, ConcurrencyZeroRunsOneWorker) {
  NewCAOptions opts;
  opts.Concurrency = 0;
  auto ca = NewCA(Context::Background(), opts);
  ASSERT_OK(ca);
  EXPECT_TRUE(ca->RestChain.empty());
  EXPECT_EQ(ca->RawChain().size(), 1u);
  EXPECT_EQ(ca->PeerCA().ID, ca->ID);
}

TEST(NewCA, UnknownVersion) {
  StringWriter w;
  NewCAOptions opts;
  // The version is looked up inside NewCA, after the opening line is logged and before the search
  // starts, which the exact log text below pins down.
  opts.VersionNumber = 9;
  opts.Logger = &w;
  auto ca = NewCA(Context::Background(), opts);
  ASSERT_FALSE(ca);
  EXPECT_TRUE(ca.error().Has(ErrVersion));
  EXPECT_EQ(ca.error().Text(), "node ID version error: unknown version");
  // Only the opening line was written: no key was generated.
  EXPECT_EQ(w.text, "Generating key with a minimum a difficulty of 0...\n");
}

TEST(NewCA, CancelledContext) {
  auto [ctx, cancel] = context::WithCancel(Context::Background());
  // Cancelled before the search starts. Even with difficulty 0, where any key would do, the call
  // must report the cancellation and not return a CA.
  cancel();
  NewCAOptions opts;
  opts.Concurrency = 4;
  auto ca = NewCA(ctx, opts);
  ASSERT_FALSE(ca);
  EXPECT_TRUE(ca.error().Has(ErrNodeID));
  EXPECT_EQ(ca.error().Text(), "node ID error: context canceled");
}

TEST(NewCA, ProgressLines) {
  auto [ctx, cancel] = context::WithCancel(Context::Background());
  StringWriter w;
  // Cancels the search from inside a log write, once the count reaches 300. The text only grows,
  // so the condition stays true and later writes may call cancel again.
  w.onWrite = [&, c = cancel](const std::string& text) {
    if (text.find("Generated 300 keys") != std::string::npos) c();
  };
  NewCAOptions opts;
  // A node ID has 256 bits, so a match at 250 is out of reach and cancellation is the only way the
  // search ends.
  opts.Difficulty = 250;  // never reached
  opts.Concurrency = 2;
  opts.Logger = &w;
  auto ca = NewCA(ctx, opts);
  ASSERT_FALSE(ca);
  EXPECT_TRUE(ca.error().Has(ErrNodeID));
  std::lock_guard<std::mutex> g(w.mu);
  const std::string head = "Generating key with a minimum a difficulty of 250...\n";
  ASSERT_TRUE(w.text.starts_with(head)) << w.text;
  std::string rest = w.text.substr(head.size());
  // Each progress report starts with a carriage return and has no newline, so a terminal redraws
  // one line. A newline here would mean that the search claimed to have found a key.
  EXPECT_EQ(rest.find('\n'), std::string::npos);
  EXPECT_TRUE(rest.starts_with("\rGenerated ")) << rest;
  // The writer appends where a terminal would overwrite, so the reports for 100 and 200 are still
  // in the text when the one for 300 triggers the cancel.
  EXPECT_NE(rest.find("\rGenerated 100 keys; best difficulty so far: "), std::string::npos);
  EXPECT_NE(rest.find("\rGenerated 200 keys; best difficulty so far: "), std::string::npos);
}

TEST(NewCA, FoundLine) {
  StringWriter w;
  NewCAOptions opts;
  opts.Difficulty = 9;  // about one key in two
  opts.Logger = &w;
  auto ca = NewCA(Context::Background(), opts);
  ASSERT_OK(ca);
  // Difficulty is a minimum: the accepted key may well exceed 9, so neither this check nor the log
  // check names an exact value.
  EXPECT_GE(*ca->ID.Difficulty(), 9);
  // The leading newline ends the progress line that was being redrawn.
  EXPECT_NE(w.text.find("\nFound a key with difficulty "), std::string::npos) << w.text;
  EXPECT_TRUE(w.text.ends_with("!\n"));
}

TEST(NewCA, WithParent) {
  auto parent = NewCA(Context::Background(), {});
  ASSERT_TRUE(parent);
  NewCAOptions opts;
  // Certificate and key go together: the key signs the new CA, and the certificate becomes the
  // first entry of its rest chain.
  opts.ParentCert = parent->Cert;
  opts.ParentKey = parent->Key;
  auto ca = NewCA(Context::Background(), opts);
  ASSERT_OK(ca);
  ASSERT_EQ(ca->RestChain.size(), 1u);
  EXPECT_EQ(ca->RestChain[0].raw, parent->Cert.raw);
  auto id = ca->NewIdentity();
  ASSERT_TRUE(id);
  auto raw = id->RawChain();
  ASSERT_EQ(raw.size(), 3u);
  EXPECT_EQ(raw[0], id->Leaf.raw);
  EXPECT_EQ(raw[1], ca->Cert.raw);
  // The parent comes last. The order leaf, CA, parent lets each certificate be checked against the
  // one after it.
  EXPECT_EQ(raw[2], parent->Cert.raw);
  ASSERT_EQ(id->RawRestChain().size(), 1u);
  EXPECT_EQ(id->RawRestChain()[0], parent->Cert.raw);
  EXPECT_TRUE(peertls::VerifyPeerCertChains(raw, {id->Chain()}));

  // Only half of the parent pair is refused.
  NewCAOptions half;
  half.ParentCert = parent->Cert;
  EXPECT_FALSE(NewCA(Context::Background(), half));

  // A changed certificate must be signed again by its issuer. This CA was signed by the parent,
  // and it does not hold the parent's key, so the call has to refuse.
  auto add = ca->AddExtension({pkcrypto::Extension{"1.2.3.4", false, {std::byte{1}}}});
  ASSERT_FALSE(add);
  EXPECT_EQ(add.error().Text(), "adding extensions requires parent certificate's private key");
  EXPECT_EQ(add.error().Class(), nullptr);
}

TEST(FullCertificateAuthority, AddExtensionAndRevoke) {
  auto ca = NewCA(Context::Background(), {});
  ASSERT_TRUE(ca);
  // The ID depends on the CA's public key and version, neither of which an added extension
  // changes. It is kept here to show that signing again leaves it alone.
  NodeID before = ca->ID;
  ASSERT_TRUE(ca->AddExtension({pkcrypto::Extension{"1.2.3.4", true, {std::byte{7}}}}));
  // The version extension must survive the new signature, since the version is read from the
  // certificate.
  EXPECT_TRUE(HasExt(ca->Cert, extensions::IdentityVersionExtID));
  EXPECT_TRUE(HasExt(ca->Cert, "1.2.3.4"));
  for (const auto& e : ca->Cert.extensions)
    if (e.id == "1.2.3.4") {
      // The extension was passed in as critical but comes back as not critical.
      EXPECT_FALSE(e.critical);
    }
  EXPECT_EQ(*NodeIDFromCert(ca->Cert), before);

  ASSERT_TRUE(ca->Revoke());
  EXPECT_TRUE(HasExt(ca->Cert, extensions::RevocationExtID));
  extensions::Revocation rev;
  for (const auto& e : ca->Cert.extensions)
    if (e.id == extensions::RevocationExtID) {
      ASSERT_TRUE(rev.Unmarshal(e.value));
    }
  // The CA revokes itself: the record is signed with the CA's key, and its key hash is that of the
  // same CA.
  EXPECT_TRUE(rev.Verify(ca->Cert));
  EXPECT_EQ(rev.KeyHash, *peertls::DoubleSHA256PublicKey(ca->Cert.public_key));
}

TEST(FullCertificateAuthority, Sign) {
  auto ca = NewCA(Context::Background(), {});
  auto other = NewFullIdentity(Context::Background(), {});
  ASSERT_TRUE(ca && other);
  // The leaf was issued by a different CA. Signing replaces the issuer's signature but keeps the
  // subject's public key.
  auto resigned = ca->Sign(other->Leaf);
  ASSERT_OK(resigned);
  EXPECT_TRUE(peertls::verifyCertSignature(ca->Cert, *resigned));
  EXPECT_TRUE(resigned->public_key.Equal(other->Leaf.public_key));
}

TEST(PeerIdentityFromChain, Lengths) {
  auto parent = NewCA(Context::Background(), {});
  ASSERT_TRUE(parent);
  NewCAOptions opts;
  opts.ParentCert = parent->Cert;
  opts.ParentKey = parent->Key;
  auto id = NewFullIdentity(Context::Background(), opts);
  ASSERT_TRUE(id);

  // A lone leaf has no CA certificate to derive a node ID from, so two certificates are the
  // minimum.
  auto one = PeerIdentityFromChain({id->Leaf});
  ASSERT_FALSE(one);
  EXPECT_EQ(one.error().Text(), "pkg/identity error: invalid certificate chain");
  EXPECT_FALSE(PeerIdentityFromChain({}));

  // With the parent, the chain has three certificates, and whatever follows the CA goes into
  // RestChain.
  auto three = PeerIdentityFromChain(id->Chain());
  ASSERT_TRUE(three);
  EXPECT_EQ(three->RestChain.size(), 1u);
  EXPECT_EQ(three->ID, id->ID);
  EXPECT_EQ(three->CA.raw, id->CA.raw);
}

TEST(PeerIdentityFromPeer, NoAuthInfo) {
  auto r = PeerIdentityFromPeer(nullptr);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), "pkg/identity error: peer AuthInfo is nil");
}

TEST(GenerateKeys, CallbackErrorAndWorkersJoined) {
  static constexpr ErrorClass kStop{"stop"};
  // Counts worker threads that have ended (a thread's thread_local objects
  // are destroyed when it ends, before a join of it returns).
  static std::atomic<int> ended{0};
  // Adds to the count only when armed, which happens inside the callback, so just the threads that
  // really ran it are counted.
  struct EndMark {
    bool armed = false;
    ~EndMark() {
      if (armed) ended.fetch_add(1);
    }
  };
  constexpr int kWorkers = 4;
  std::mutex mu;
  std::condition_variable cv;
  std::set<std::thread::id> arrived;
  auto version = GetIDVersion(0);
  ASSERT_TRUE(version);
  auto st = GenerateKeys(Context::Background(), 0, kWorkers, *version,
                         [&](const pkcrypto::PrivateKey&, const NodeID&) -> Result<bool> {
                           thread_local EndMark mark;
                           mark.armed = true;
                           std::unique_lock<std::mutex> l(mu);
                           // Read under the lock before inserting, so exactly one call sees the
                           // empty set.
                           bool first = arrived.empty();
                           // A set of thread IDs counts threads, not calls. The wait below needs
                           // four different threads; with fewer workers the test would hang.
                           arrived.insert(std::this_thread::get_id());
                           cv.notify_all();
                           // Every worker is in a call before any of them fails.
                           cv.wait(l, [&] { return arrived.size() == kWorkers; });
                           // Released before the sleep, so that the other waiting workers can wake
                           // and leave the wait.
                           l.unlock();
                           // The others are still busy when the first error is posted.
                           if (!first) std::this_thread::sleep_for(std::chrono::milliseconds(100));
                           return std::unexpected(kStop.New("enough"));
                         });
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().Has(kStop));
  // Every worker has ended by the time GenerateKeys returns.
  EXPECT_EQ(ended.load(), kWorkers);

  auto key = GenerateKey(Context::Background(), 0, *version);
  ASSERT_TRUE(key);
  auto pub = pkcrypto::PublicKeyFromPrivate(key->first);
  // The key and ID are returned as a pair and must belong together, so the ID is computed again
  // from the key.
  EXPECT_EQ(*NodeIDFromKey(*pub, *version), key->second);
}

TEST(ErrZeroBytes, Text) { EXPECT_EQ(ErrZeroBytes().Text(), "byte slice was unexpectedly empty"); }

}  // namespace
}  // namespace nyrda::identity
