// A program that links the protocol code through several targets still has
// every file registered.
#include <google/protobuf/descriptor.h>
#include <gtest/gtest.h>

TEST(Link, EveryFileRegistered) {
  for (const char* f :
       {"bandwidth.proto", "certificate.proto", "datarepair.proto", "inspector.proto", "meta.proto",
        "metainfo.proto", "node.proto", "orders.proto", "overlay.proto", "piecestore.proto",
        "piecestore2.proto", "pointerdb.proto", "streams.proto"}) {
    EXPECT_NE(google::protobuf::DescriptorPool::generated_pool()->FindFileByName(f), nullptr) << f;
  }
}
