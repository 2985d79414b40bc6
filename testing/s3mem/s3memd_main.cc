// s3memd: the S3 framework serving the in-memory object layer, for tests.
//
//   s3memd --address 127.0.0.1:PORT --config-dir DIR [--quiet]
//
// The keys come from NYRDA_S3_ACCESS_KEY and NYRDA_S3_SECRET_KEY; with
// NYRDA_S3MEM_ORDERED_PARTS=1 part requests wait for the lower part numbers
// (as the gateway's streaming multipart upload does); with
// NYRDA_S3MEM_NO_ETAGS=1 objects and parts carry no ETags (as the gateway's
// records do). Runs the
// framework's main entry as "s3memd gateway s3mem <arguments>" and serves
// until SIGINT or SIGTERM.
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "platform/s3/main.h"
#include "testing/s3mem/memory_layer.h"

int main(int argc, char** argv) {
  namespace s3 = nyrda::s3;
  s3::GatewayCommand cmd;
  cmd.name = "s3mem";
  cmd.usage = "In-memory S3 object layer (tests only)";
  cmd.flags = s3::ServerFlags();
  for (auto& f : s3::GlobalFlags()) cmd.flags.push_back(f);
  cmd.hide_help = true;
  nyrda::s3mem::Options options;
  const char* ordered = std::getenv("NYRDA_S3MEM_ORDERED_PARTS");
  options.ordered_parts = ordered != nullptr && std::string(ordered) == "1";
  const char* no_etags = std::getenv("NYRDA_S3MEM_NO_ETAGS");
  options.report_etags = !(no_etags != nullptr && std::string(no_etags) == "1");
  if (options.ordered_parts) {
    std::fprintf(stderr, "s3memd: part requests wait for lower part numbers\n");
    options.on_part_waits = [](int part_id) {
      std::fprintf(stderr, "s3memd: part %d waits for lower parts\n", part_id);
    };
  }
  cmd.action = [options](const s3::CLIContext& ctx) -> nyrda::Status {
    return s3::StartGateway(ctx, std::make_shared<nyrda::s3mem::MemoryGateway>(options));
  };
  s3::RegisterGatewayCommand(std::move(cmd));
  std::vector<std::string> args = {"s3memd", "gateway", "s3mem"};
  for (int i = 1; i < argc; ++i) args.emplace_back(argv[i]);
  return s3::Main(args);
}
