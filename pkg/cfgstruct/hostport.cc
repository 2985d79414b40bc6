#include "pkg/cfgstruct/hostport.h"

namespace nyrda::cfgstruct {
namespace {

Error AddrError(std::string_view address, std::string_view why) {
  return Error(fmt::format("address {}: {}", address, why));
}

}  // namespace

Result<std::pair<std::string, std::string>> SplitHostPort(std::string_view address) {
  const auto last = address.rfind(':');
  if (last == std::string_view::npos)
    return std::unexpected(AddrError(address, "missing port in address"));
  std::string_view host;
  size_t rest = 0;  // where the text after the host starts
  if (!address.empty() && address.front() == '[') {
    const auto end = address.find(']');
    if (end == std::string_view::npos)
      return std::unexpected(AddrError(address, "missing ']' in address"));
    if (end + 1 == address.size())
      return std::unexpected(AddrError(address, "missing port in address"));
    if (end + 1 != last) {
      if (address[end + 1] == ':')
        return std::unexpected(AddrError(address, "too many colons in address"));
      return std::unexpected(AddrError(address, "missing port in address"));
    }
    host = address.substr(1, end - 1);
    rest = 1;
  } else {
    host = address.substr(0, last);
    if (host.find(':') != std::string_view::npos) {
      return std::unexpected(AddrError(address, "too many colons in address"));
    }
  }
  if (address.find('[', rest) != std::string_view::npos) {
    return std::unexpected(AddrError(address, "unexpected '[' in address"));
  }
  if (address.substr(last).find(']') != std::string_view::npos ||
      (rest == 0 && address.find(']') != std::string_view::npos)) {
    return std::unexpected(AddrError(address, "unexpected ']' in address"));
  }
  return std::make_pair(std::string(host), std::string(address.substr(last + 1)));
}

std::string JoinHostPort(std::string_view host, std::string_view port) {
  if (host.find(':') != std::string_view::npos) return fmt::format("[{}]:{}", host, port);
  return fmt::format("{}:{}", host, port);
}

}  // namespace nyrda::cfgstruct
