// Application directories.
//
// ApplicationDir finds the per-user directory in which the program keeps its
// configuration and identity by default; IsValidSetupDir tells whether a
// directory may be used by setup (it must not already hold config.yaml).
//
// Thread safety: both functions may be called from any thread.
#pragma once

#include <initializer_list>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/errs/errs.h"

namespace nyrda::fpath {

// The per-user application directory joined with the subdirectory names,
// each title-cased ("gateway" becomes "Gateway"). The base is the first set,
// non-empty one of $AppData, $AppDataLocal, $UserProfile, $Home; on systems
// where none is set, $XDG_CONFIG_HOME, then $HOME/.config; with nothing at
// all the result is a relative path.
std::string ApplicationDir(std::initializer_list<std::string_view> subdirs);
std::string ApplicationDir(const std::vector<std::string>& subdirs);

// Title-cases every word: the first letter of each word upper case.
std::string Title(std::string_view s);

// The outcome of IsValidSetupDir: ok says whether setup may use the
// directory; err is the failure met on the way (a missing directory is ok,
// with its not-exists error).
struct SetupDirCheck {
  bool ok = false;
  std::optional<Error> err;
};
SetupDirCheck IsValidSetupDir(const std::string& name);

// URL schemes of remote paths ("ny", "s3"); nothing in the program reads it.
const std::set<std::string>& NyrdaSchemes();

}  // namespace nyrda::fpath
