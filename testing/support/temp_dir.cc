/*
 * Makes the directory in the constructor and deletes it in the destructor, so its life is that of
 * the object.
 */
#include "testing/support/temp_dir.h"

#include <stdlib.h>

#include <cstdio>
#include <cstdlib>
#include <system_error>

namespace nyrda::testsupport {

TempDir::TempDir(std::string_view prefix) {
  std::string tmpl =
      (std::filesystem::temp_directory_path() / (std::string(prefix) + "XXXXXX")).string();
  // mkdtemp replaces the six X's in place, so tmpl holds the real name afterwards.
  if (::mkdtemp(tmpl.data()) == nullptr) {
    std::perror("mkdtemp");
    std::abort();
  }
  path_ = tmpl;
}

TempDir::~TempDir() {
  std::error_code ec;
  // The error_code overload reports failures without throwing filesystem errors out of the
  // destructor.
  std::filesystem::remove_all(path_, ec);
}

size_t TempDir::Count() const {
  size_t n = 0;
  for ([[maybe_unused]] auto& e : std::filesystem::directory_iterator(path_)) n++;
  return n;
}

}  // namespace nyrda::testsupport
