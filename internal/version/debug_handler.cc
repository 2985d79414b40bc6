/*
 * Serves the build information by encoding a copy of it and sending the text in a single write.
 */
#include "internal/version/debug_handler.h"

#include "internal/version/version.h"
#include "platform/log/log.h"

namespace nyrda::version {

void DebugHandler(http::Request& r, http::ResponseWriter& w) {
  Info copy = Build();
  auto j = copy.Marshal();
  if (!j) {
    (void)w.WriteHeader(500);
    return;
  }
  std::string body = *j + "\n";
  w.SetHeader("Content-Type", "application/json");
  // The length includes the added line feed, so the body must be complete before this is set.
  w.SetHeader("Content-Length", std::to_string(body.size()));
  (void)w.WriteHeader(200);
  auto st = w.WriteString(body);
  if (!st) log::L().Errorf("error writing data to client {}", st.error().Text());
}

}  // namespace nyrda::version
