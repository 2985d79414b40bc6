#include "pkg/pb/log_hook.h"

#include <mutex>
#include <string>

#include <google/protobuf/stubs/logging.h>
#include <grpc/support/log.h>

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

// gRPC's own lines describe transport events inside the library (a TLS
// server name without a match, a subchannel dropped while a dial is
// cancelled); failures that matter reach callers as status errors. They go
// to the process logger under "grpc", errors at info level and the rest at
// debug level, so the default level keeps the console quiet.
void GrpcHandler(gpr_log_func_args* args) {
  if (args == nullptr) return;
  auto logger = log::L().Named("grpc");
  std::string message = args->message ? args->message : "";
  auto file = log::String("file", args->file ? args->file : "");
  auto at = log::Int("line", args->line);
  if (args->severity == GPR_LOG_SEVERITY_ERROR) {
    logger.Info(message, file, at);
  } else {
    logger.Debug(message, file, at);
  }
}

}  // namespace

void RouteLibraryLog() {
  static std::once_flag once;
  std::call_once(once, [] {
    google::protobuf::SetLogHandler(&Handler);
    gpr_set_log_function(&GrpcHandler);
  });
}

}  // namespace nyrda::pb
