#include "testing/support/testnet_clients.h"

#include <grpcpp/support/status.h>
#include <gtest/gtest.h>

#include "testing/support/status_matchers.h"

namespace nyrda::testsupport {
namespace {

TEST(TestnetClients, DialTheNetworksSatellite) {
  auto clients = TestnetClients::Start({.StorageNodes = 1});
  ASSERT_OK(clients);
  ASSERT_NE((*clients)->Net, nullptr);
  ASSERT_NE((*clients)->Transport, nullptr);
  ASSERT_NE((*clients)->Metainfo, nullptr);
  // The API key is the network's: a question about a missing segment is
  // answered, not refused.
  auto info = (*clients)->Metainfo->SegmentInfo(Context::Background(), "bucket", "path", -1);
  ASSERT_FALSE(info);
  EXPECT_EQ(info.error().Code(), int(grpc::StatusCode::NOT_FOUND)) << info.error().Text();
}

}  // namespace
}  // namespace nyrda::testsupport
