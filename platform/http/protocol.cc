/*
 * Shared error values, ASCII case folding for header names, and the reason phrase for a response's
 * status line.
 */
#include <boost/beast/http/status.hpp>

#include "platform/http/server.h"

namespace nyrda::http {

namespace bhttp = boost::beast::http;

constinit const ErrorClass kHTTPError("http");
constinit const ErrorClass kMalformedBody("http: malformed body");

const Error& Timeout() {
  // Heap-allocated and not deleted, so the reference stays valid while other statics are destroyed
  // at exit.
  static const Error* e = new Error(kHTTPError.New("i/o timeout"));
  return *e;
}

bool EqualFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); i++) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

std::string_view StatusText(int status) {
  auto sv = bhttp::obsolete_reason(static_cast<bhttp::status>(status));
  // Beast's text for a code it does not list, such as 299, becomes "Unknown".
  if (sv.empty() || sv == "<unknown-status>") return "Unknown";
  return {sv.data(), sv.size()};
}

}  // namespace nyrda::http
