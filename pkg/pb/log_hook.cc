#include "pkg/pb/log_hook.h"

#include <mutex>
#include <string>

#include <google/protobuf/stubs/logging.h>

#include "platform/log/log.h"

namespace nyrda::pb {
namespace {

void Handler(google::protobuf::LogLevel level, const char* filename, int line,
             const std::string& message) {
  auto logger = log::L().Named("protobuf");
  auto file = log::String("file", filename ? filename : "");
  auto at = log::Int("line", line);
  switch (level) {
    case google::protobuf::LOGLEVEL_INFO:
      logger.Info(message, file, at);
      break;
    case google::protobuf::LOGLEVEL_WARNING:
      logger.Warn(message, file, at);
      break;
    default:  // errors; a fatal message ends the process in the library itself
      logger.Error(message, file, at);
      break;
  }
}

}  // namespace

void RouteLibraryLog() {
  static std::once_flag once;
  std::call_once(once, [] { google::protobuf::SetLogHandler(&Handler); });
}

}  // namespace nyrda::pb
