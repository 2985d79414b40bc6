// The stub's header names the protocol's messages from the global namespace,
// so it compiles in a unit where this module's own namespace is already
// declared.
namespace nyrda::metainfo {
struct DeclaredFirst {};
}  // namespace nyrda::metainfo

#include <type_traits>

#include <gtest/gtest.h>

#include "pkg/pb/metainfo_client.h"

namespace nyrda::metainfo {
namespace {

TEST(MetainfoStubHeader, CompilesAfterTheModulesNamespace) {
  static_assert(std::is_abstract_v<pb::MetainfoClient>);
  using Call = decltype(&pb::MetainfoClient::SegmentInfo);
  static_assert(std::is_member_function_pointer_v<Call>);
}

}  // namespace
}  // namespace nyrda::metainfo
