/*
 * Checks how the application directory is chosen from the environment and which directories setup
 * may use. The first test starts with the relevant variables cleared and sets them from the
 * weakest to the strongest, so a new non-empty value must win over those already there; its steps
 * depend on that order. The second builds its cases side by side in one temporary directory.
 */
#include "internal/fpath/fpath.h"

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "testing/support/temp_dir.h"

namespace nyrda::fpath {
namespace {

namespace fs = std::filesystem;

// Clears the listed variables for one test and puts them back at the end of the scope, so the
// results do not depend on the machine's environment.
class EnvGuard {
 public:
  EnvGuard() {
    for (const char* n : kNames) {
      const char* v = std::getenv(n);
      // The value is copied before unsetenv, which may invalidate the pointer from getenv. Unset
      // is kept apart from empty, so the destructor can restore either.
      saved_.emplace_back(n, v ? std::optional<std::string>(v) : std::nullopt);
      unsetenv(n);
    }
  }
  ~EnvGuard() {
    for (auto& [n, v] : saved_) {
      if (v)
        setenv(n, v->c_str(), 1);
      else
        unsetenv(n);
    }
  }
  static constexpr const char* kNames[] = {"AppData", "AppDataLocal",    "UserProfile",
                                           "Home",    "XDG_CONFIG_HOME", "HOME"};

 private:
  std::vector<std::pair<const char*, std::optional<std::string>>> saved_;
};

TEST(Fpath, ApplicationDir) {
  EnvGuard g;
  EXPECT_EQ(ApplicationDir({"nyrda", "gateway"}), "Nyrda/Gateway");
  setenv("HOME", "/home/u", 1);
  EXPECT_EQ(ApplicationDir({"nyrda", "gateway"}), "/home/u/.config/Nyrda/Gateway");
  setenv("XDG_CONFIG_HOME", "/xdg/", 1);
  // The slash that ends "/xdg/" must not be doubled in the result.
  EXPECT_EQ(ApplicationDir({"nyrda", "identity", "gateway"}), "/xdg/Nyrda/Identity/Gateway");
  setenv("Home", "/h", 1);
  EXPECT_EQ(ApplicationDir({"nyrda", "gateway"}), "/h/Nyrda/Gateway");
  setenv("UserProfile", "/profile", 1);
  EXPECT_EQ(ApplicationDir({"nyrda", "gateway"}), "/profile/Nyrda/Gateway");
  setenv("AppDataLocal", "", 1);  // empty counts as unset
  EXPECT_EQ(ApplicationDir({"nyrda", "gateway"}), "/profile/Nyrda/Gateway");
  setenv("AppData", "/f", 1);
  EXPECT_EQ(ApplicationDir({"nyrda", "gateway"}), "/f/Nyrda/Gateway");
  EXPECT_EQ(Title("hello big_world-x"), "Hello Big_world-X");
}

TEST(Fpath, IsValidSetupDir) {
  testsupport::TempDir tmp("fpathtest");
  const fs::path& dir = tmp.Path();

  auto missing = IsValidSetupDir((dir / "none").string());
  EXPECT_TRUE(missing.ok);
  EXPECT_TRUE(missing.err.has_value());

  fs::create_directories(dir / "empty");
  auto empty = IsValidSetupDir((dir / "empty").string());
  EXPECT_TRUE(empty.ok);
  EXPECT_FALSE(empty.err.has_value());

  fs::create_directories(dir / "capital");
  std::ofstream(dir / "capital" / "Config.yaml") << "x";
  EXPECT_TRUE(IsValidSetupDir((dir / "capital").string()).ok);

  // A directory named config.yaml blocks setup just as a file of that name does.
  fs::create_directories(dir / "folder" / "config.yaml");
  EXPECT_FALSE(IsValidSetupDir((dir / "folder").string()).ok);

  fs::create_directories(dir / "many");
  // With 150 other entries around it, config.yaml must still be found in a long listing.
  for (int i = 0; i < 150; i++) std::ofstream(dir / "many" / ("f" + std::to_string(i))) << "x";
  std::ofstream(dir / "many" / "config.yaml") << "x";
  auto many = IsValidSetupDir((dir / "many").string());
  EXPECT_FALSE(many.ok);
  EXPECT_FALSE(many.err.has_value());

  std::ofstream(dir / "plain") << "x";
  // A path that is a plain file is refused with an error, unlike a missing path, which is accepted
  // with one.
  auto plain = IsValidSetupDir((dir / "plain").string());
  EXPECT_FALSE(plain.ok);
  EXPECT_TRUE(plain.err.has_value());

  EXPECT_EQ(NyrdaSchemes().count("ny"), 1u);
}

}  // namespace
}  // namespace nyrda::fpath
