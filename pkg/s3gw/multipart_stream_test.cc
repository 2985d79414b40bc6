// The multipart stream: order, duplicates, failures, abort and the end of
// its upload task, driven by a reader thread standing in for the task.
#include "pkg/s3gw/multipart_stream.h"

#include <cstring>
#include <future>
#include <thread>

#include <gtest/gtest.h>

#include "pkg/s3gw/errors.h"
#include "pkg/s3gw/part_body_test.h"
#include "testing/support/status_matchers.h"

namespace nyrda::s3gw {
namespace {

using test::PartBody;

// Reads the stream to its end or first error, as the upload task does.
struct Drain {
  // The thread starts while the members are still being initialized, so it must stay the last
  // member: data and err, which it writes, are then already constructed.
  explicit Drain(MultipartStream& s)
      : thread([this, &s] {
          // Five bytes make a longer body take several reads: "second" (6 bytes) needs at least
          // two, so sizes must add up across them.
          std::byte buf[5];
          for (;;) {
            auto n = s.Read(buf);
            if (!n) {
              if (!io::IsEof(n.error())) err = n.error();
              return;
            }
            // A count of 0 marks the end of one part, not of the stream: nothing is appended and
            // the loop goes on to the next part.
            data.append(reinterpret_cast<const char*>(buf), *n);
          }
        }) {}
  // Joining is what makes data and err readable without a lock. It returns only once the stream
  // was closed, failed or ended, and may be called once.
  std::string Wait() {
    thread.join();
    return data;
  }
  std::string data;
  std::optional<nyrda::Error> err;
  std::thread thread;
};

std::shared_ptr<StreamPart> Add(MultipartStream& s, int id, std::shared_ptr<PartBody> body) {
  auto p = s.AddPart(id, body);
  EXPECT_OK(p);
  return *p;
}

// The async policy forces a real thread; a deferred task would make wait_for report deferred
// instead of timeout. The future's destructor blocks, so the part must be released before it goes
// out of scope.
std::future<Status> Waiter(MultipartStream& s, std::shared_ptr<StreamPart> p) {
  return std::async(std::launch::async, [&s, p] { return s.WaitReleased(p, false); });
}

TEST(MultipartStream, PartsAreReadInIDOrderWhateverTheirArrival) {
  MultipartStream s;
  auto b1 = std::make_shared<PartBody>("one-", std::nullopt, /*gated=*/true);
  auto p3 = Add(s, 3, std::make_shared<PartBody>("three"));
  Drain d(s);
  auto p1 = Add(s, 1, b1);
  auto p2 = Add(s, 2, std::make_shared<PartBody>("two-"));
  auto w3 = Waiter(s, p3);
  b1->WaitEntered();
  // Part 1 is being read: part 3 cannot have been released.
  EXPECT_EQ(w3.wait_for(std::chrono::seconds(0)), std::future_status::timeout);
  b1->Open();
  EXPECT_TRUE(s.WaitReleased(p1, false));
  EXPECT_TRUE(s.WaitReleased(p2, false));
  EXPECT_TRUE(w3.get());
  // With three parts read, the reader waits for ID 4; without Close the join below would hang
  // until the idle time, a year by default.
  s.Close();
  EXPECT_EQ(d.Wait(), "one-two-three");
  EXPECT_FALSE(d.err);
  // Numbers follow arrival (3, 1, 2 gives 0, 1, 2), while the data follows the IDs.
  EXPECT_EQ(p3->Number, 0);
  EXPECT_EQ(p1->Number, 1);
  EXPECT_EQ(p2->Number, 2);
  EXPECT_EQ(p1->Size(), 4);
  EXPECT_EQ(p2->Size(), 4);
  EXPECT_EQ(p3->Size(), 5);
}

TEST(MultipartStream, APartSentTwiceWhileWaitingTakesTheSecondBody) {
  MultipartStream s;
  auto first = Add(s, 1, std::make_shared<PartBody>("first body"));
  auto second = Add(s, 1, std::make_shared<PartBody>("second"));
  EXPECT_EQ(first, second);
  auto w1 = Waiter(s, first);
  auto w2 = Waiter(s, second);
  // Started only after both adds: had the reader taken part 1 earlier, nextID_ would be 2 and the
  // second add refused.
  Drain d(s);
  EXPECT_TRUE(w1.get());
  EXPECT_TRUE(w2.get());
  s.Close();
  EXPECT_EQ(d.Wait(), "second");
  EXPECT_EQ(first->Size(), 6);
  EXPECT_EQ(first->Number, 0);
}

TEST(MultipartStream, PartIDsBelowTheNextOneAreRefused) {
  MultipartStream s;
  auto zero = s.AddPart(0, std::make_shared<PartBody>("x"));
  ASSERT_FALSE(zero);
  EXPECT_TRUE(zero.error().Has(Error));
  EXPECT_EQ(zero.error().Text(), "Nyrda Gateway error: part 0 already uploaded, next part ID is 1");
  Drain d(s);
  auto p1 = Add(s, 1, std::make_shared<PartBody>("abc"));
  // The release proves that the reader took part 1, so nextID_ is 2 and the next add fails on its
  // ID; the stream is still open.
  EXPECT_TRUE(s.WaitReleased(p1, false));
  auto again = s.AddPart(1, std::make_shared<PartBody>("abc"));
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().Text(),
            "Nyrda Gateway error: part 1 already uploaded, next part ID is 2");
  s.Close();
  EXPECT_EQ(d.Wait(), "abc");
}

TEST(MultipartStream, ABodyThatFailsReleasesEveryWaiterWithItsError) {
  MultipartStream s;
  auto bad = nyrda::Error("checksum mismatch");
  auto p2 = Add(s, 2, std::make_shared<PartBody>("two"));
  auto p3 = Add(s, 3, std::make_shared<PartBody>("three"));
  auto p1 = Add(s, 1, std::make_shared<PartBody>("one", bad));
  auto p1again = Add(s, 1, std::make_shared<PartBody>("uno", bad));
  std::vector<std::future<Status>> waiters;
  for (auto& p : {p1, p1again, p2, p3}) waiters.push_back(Waiter(s, p));
  Drain d(s);
  // No Close is needed, as the failed read ends the stream. It also releases parts 2 and 3, which
  // were never read.
  d.Wait();
  ASSERT_TRUE(d.err);
  EXPECT_TRUE(d.err->Has(Error));
  EXPECT_TRUE(d.err->Is(bad));
  for (auto& w : waiters) {
    auto st = w.get();
    ASSERT_FALSE(st);
    EXPECT_TRUE(st.error().Is(bad));
  }
  // The error is latched: later parts and reads see it at once.
  auto late = s.AddPart(4, std::make_shared<PartBody>("four"));
  ASSERT_FALSE(late);
  // AddPart checks the latched error before the closed state, so the late part gets this error and
  // not the one about a completed upload.
  EXPECT_TRUE(late.error().Is(bad));
  std::byte buf[4];
  auto r = s.Read(buf);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is(bad));
}

TEST(MultipartStream, AbortCancelsTheBodyBeingReadAndLeavesItToTheReader) {
  MultipartStream s;
  auto abort = Error.New("abort");
  std::weak_ptr<PartBody> watch;
  std::shared_ptr<StreamPart> p1, p2;
  {
    auto b1 = std::make_shared<PartBody>("one", std::nullopt, /*gated=*/true);
    watch = b1;
    p1 = Add(s, 1, b1);
    p2 = Add(s, 2, std::make_shared<PartBody>("two"));
  }
  Drain d(s);
  // Abort cancels a body only while inRead_ is set, so the reader must be inside it first.
  watch.lock()->WaitEntered();
  s.Abort(abort);
  // The request of part 1 is released and may go; the reader still holds
  // the body and lets go of it when its read returns.
  auto st1 = s.WaitReleased(p1, false);
  ASSERT_FALSE(st1);
  EXPECT_TRUE(st1.error().SameAs(abort));
  auto st2 = s.WaitReleased(p2, false);
  ASSERT_FALSE(st2);
  EXPECT_TRUE(st2.error().SameAs(abort));
  d.Wait();
  ASSERT_TRUE(d.err);
  EXPECT_TRUE(d.err->SameAs(abort));
  p1.reset();
  // The release dropped the part's reference and the join guarantees that Read's local one is
  // gone, so nothing holds the body.
  EXPECT_TRUE(watch.expired());
  // A second abort changes nothing.
  s.Abort(Error.New("other"));
  EXPECT_TRUE(s.Err()->SameAs(abort));
}

TEST(MultipartStream, AbortCancelsOnlyABodyInARead) {
  MultipartStream s;
  auto b1 = std::make_shared<PartBody>("one");
  auto p1 = Add(s, 1, b1);
  // Without a Drain no part is current: part 1 still waits in parts_ and is released without a
  // Cancel.
  s.Abort(Error.New("abort"));
  EXPECT_EQ(b1->Cancels(), 0);
  EXPECT_FALSE(s.WaitReleased(p1, false));
}

TEST(MultipartStream, WaitIdleWaitsUntilTheReaderLeftTheBody) {
  MultipartStream s;
  auto b1 = std::make_shared<PartBody>("one", std::nullopt, /*gated=*/true);
  auto p1 = Add(s, 1, b1);
  Drain d(s);
  b1->WaitEntered();
  s.Abort(Error.New("abort"));
  // The release alone does not end this wait: inRead_ must also be cleared, which Read does after
  // the cancelled body returns.
  EXPECT_FALSE(s.WaitReleased(p1, /*wait_idle=*/true));
  d.Wait();
}

TEST(MultipartStream, ClosedOrEndedStreamsRefuseParts) {
  MultipartStream s;
  s.Close();
  auto r = s.AddPart(1, std::make_shared<PartBody>("x"));
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Has(Error));

  MultipartStream e;
  // End latches no error when given none; the ended state alone makes AddPart refuse.
  e.End(std::nullopt);
  EXPECT_FALSE(e.AddPart(1, std::make_shared<PartBody>("x")));
}

TEST(MultipartStream, CloseEndsTheStreamAtTheFirstMissingPart) {
  MultipartStream s;
  auto p1 = Add(s, 1, std::make_shared<PartBody>("one"));
  auto p3 = Add(s, 3, std::make_shared<PartBody>("three"));
  s.Close();
  Drain d(s);
  // After part 1, nextID_ is 2 but the front part is 3, so the closed stream reports its end and
  // part 3 stays unreleased.
  EXPECT_EQ(d.Wait(), "one");
  EXPECT_FALSE(d.err);
  EXPECT_TRUE(s.WaitReleased(p1, false));
  // The task ends cleanly; part 3 beyond the gap is released with an error.
  s.End(std::nullopt);
  auto st = s.WaitReleased(p3, false);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Text(), "Nyrda Gateway error: the upload ended without part 2");
}

TEST(MultipartStream, EndReleasesWaitingPartsWithTheTaskError) {
  MultipartStream s;
  auto p2 = Add(s, 2, std::make_shared<PartBody>("two"));
  auto p3 = Add(s, 3, std::make_shared<PartBody>("three"));
  auto task = nyrda::Error("satellite unavailable");
  s.End(task);
  for (auto& p : {p2, p3}) {
    auto st = s.WaitReleased(p, false);
    ASSERT_FALSE(st);
    // Waiters get the task's error as it was passed, without wrapping, hence SameAs.
    EXPECT_TRUE(st.error().SameAs(task));
  }
}

}  // namespace
}  // namespace nyrda::s3gw
