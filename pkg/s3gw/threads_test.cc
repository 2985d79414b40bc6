// A thread the system refuses, wherever in a request it was refused (a
// start in the data path's worker tasks, or a std::thread thrown deep in a
// library call), answers 503 SlowDown, which clients retry.
#include <system_error>

#include <gtest/gtest.h>

#include "internal/errs2/thread.h"
#include "pkg/s3gw/gateway_layer.h"
#include "platform/s3/errors.h"

namespace nyrda::s3gw {
namespace {

TEST(ThreadsBounded, ARefusedThreadAnswersSlowDown) {
  constinit static const ErrorClass kSegment("segment error");
  const auto refused = errs2::ErrThreadStart.New("Resource temporarily unavailable");
  const struct {
    const char* what;
    std::function<Status()> op;
  } cases[] = {
      {"from a data-path task", [&] { return Status(std::unexpected(kSegment.Wrap(refused))); }},
      {"thrown by a thread start",
       []() -> Status {
         throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again));
       }},
  };
  for (const auto& c : cases) {
    Status st = threadsBounded(c.op);
    ASSERT_FALSE(st) << c.what;
    EXPECT_TRUE(st.error().Has(s3::kSlowDown)) << c.what << ": " << st.error().Text();
  }
  // Other failures pass unchanged.
  Status other = threadsBounded([]() -> Status { return std::unexpected(Error("other")); });
  ASSERT_FALSE(other);
  EXPECT_FALSE(other.error().Has(s3::kSlowDown));
}

}  // namespace
}  // namespace nyrda::s3gw
