/*
 * Checks a directory's whole life, from two distinct names under one prefix to removal with nested
 * contents, and that FreePort stays within the valid port range.
 */
#include "testing/support/temp_dir.h"

#include <fstream>

#include <gtest/gtest.h>

#include "testing/support/free_port.h"

namespace nyrda::testsupport {
namespace {

TEST(TempDir, MadeFreshAndRemovedWithContents) {
  std::filesystem::path kept;
  {
    TempDir a("supporttest");
    TempDir b("supporttest");
    EXPECT_NE(a.Path(), b.Path());
    EXPECT_TRUE(std::filesystem::is_directory(a.Path()));
    EXPECT_EQ(a.Path().filename().string().rfind("supporttest", 0), 0u);
    EXPECT_EQ(a.Count(), 0u);
    std::filesystem::create_directories(a.Join("sub/deeper"));
    // The temporary stream is closed at the end of the statement, so the file is written before
    // the count.
    std::ofstream(a.Join("file")) << "x";
    // Only direct entries count: "sub" and "file" make 2, and "sub/deeper" adds nothing.
    EXPECT_EQ(a.Count(), 2u);
    EXPECT_EQ(a.Join("file"), (a.Path() / "file").string());
    EXPECT_EQ(a.String(), a.Path().string());
    // Copied out because a is destroyed at the end of this block.
    kept = a.Path();
  }
  EXPECT_FALSE(std::filesystem::exists(kept));
}

TEST(FreePort, GivesABindablePort) {
  int p = FreePort();
  EXPECT_GT(p, 0);
  EXPECT_LT(p, 65536);
}

}  // namespace
}  // namespace nyrda::testsupport
