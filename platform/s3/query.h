// The query string of a request: its parameters and their integer arguments.
//
// Pure functions; callable from any thread.
#pragma once

#include <map>
#include <string>

#include "platform/errs/errs.h"

namespace nyrda::s3::api {

using Query = std::multimap<std::string, std::string>;

// Splits a raw query at '&' and '=' and percent-decodes names and values;
// an encoding that does not decode is kInvalidArgument.
Result<Query> ParseQuery(const std::string& raw);

// A 32-bit integer argument; anything else is kInvalidArgument naming it.
Result<int> ParseIntArg(const std::string& text, const char* what);

}  // namespace nyrda::s3::api
