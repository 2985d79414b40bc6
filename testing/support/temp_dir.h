// A temporary directory for one test, made under the system's temporary
// directory and removed with everything in it when the object goes away.
//
//   testsupport::TempDir dir;
//   auto db = Open(dir.Join("db"));
//
// Thread safety: the object is immutable once made; the directory's contents
// are the test's business.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

namespace nyrda::testsupport {

class TempDir {
 public:
  // A fresh directory whose name starts with prefix; a test fails (and the
  // process stops) if none can be made.
  explicit TempDir(std::string_view prefix = "nyrdatest");
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::filesystem::path& Path() const { return path_; }
  // The directory's path as text.
  std::string String() const { return path_.string(); }
  // The path of name inside the directory (made by nobody).
  std::string Join(std::string_view name) const { return (path_ / name).string(); }
  // How many entries the directory has now.
  size_t Count() const;

 private:
  std::filesystem::path path_;
};

}  // namespace nyrda::testsupport
