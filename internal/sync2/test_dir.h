// A temporary directory for one test, removed with its contents at the end.
#pragma once

#include <stdlib.h>

#include <filesystem>
#include <string>

namespace nyrda::sync2::testing {

class TempDir {
 public:
  TempDir() {
    std::string t = (std::filesystem::temp_directory_path() / "sync2testXXXXXX").string();
    path_ = ::mkdtemp(t.data());
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  const std::string& path() const { return path_; }
  size_t Count() const {
    size_t n = 0;
    for ([[maybe_unused]] auto& e : std::filesystem::directory_iterator(path_)) n++;
    return n;
  }
  std::filesystem::path Only() const {
    for (auto& e : std::filesystem::directory_iterator(path_)) return e.path();
    return {};
  }

 private:
  std::string path_;
};

}  // namespace nyrda::sync2::testing
