// Network addresses as "host:port", with an IPv6 host in square brackets
// ("[::1]:7000").
//
// SplitHostPort refuses a text without a port ("missing port in address"),
// an unbracketed host holding ":" ("too many colons in address") and stray
// brackets ("missing ']' in address", "unexpected '[' in address",
// "unexpected ']' in address"); the error text is "address <text>: <why>".
// Host and port may come out empty (":7000", "host:").
//
// Thread safety: pure functions.
#pragma once

#include <string>
#include <string_view>
#include <utility>

#include "platform/errs/errs.h"

namespace nyrda::cfgstruct {

Result<std::pair<std::string, std::string>> SplitHostPort(std::string_view address);
// host ":" port, the host in brackets when it holds a ":".
std::string JoinHostPort(std::string_view host, std::string_view port);

}  // namespace nyrda::cfgstruct
