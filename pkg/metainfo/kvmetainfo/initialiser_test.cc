#include <gtest/gtest.h>

#include "platform/monitor/monitor.h"

namespace nyrda::kvmetainfo {
namespace {

// Nothing of the module is called here: linking it is what registers the
// scope.
TEST(Initialiser, ScopeRegisteredAtStartUp) {
  const monitor::Scope* found = nullptr;
  for (const monitor::Scope* s : monitor::Registry::Default().Scopes())
    if (s->Name() == "pkg/metainfo/kvmetainfo") found = s;
  ASSERT_NE(found, nullptr);
  EXPECT_TRUE(found->Funcs().empty());
}

}  // namespace
}  // namespace nyrda::kvmetainfo
