// Splitting of database connection texts ("driver://source").
//
// Thread safety: plain functions.
#pragma once

#include <string>
#include <string_view>
#include <utility>

#include "platform/errs/errs.h"

namespace nyrda::dbutil {

// Splits at the first "://": the driver before it, the source after it, except
// that a "postgres" source is the whole text. Without the separator: the plain
// error "Could not parse DB URL <text>", where the value of a "password" query
// parameter in the text reads "xxxxx".
Result<std::pair<std::string, std::string>> SplitConnstr(std::string_view s);

}  // namespace nyrda::dbutil
