// gateway: the Nyrda client-side S3 gateway (commands.h).
#include <string>
#include <vector>

#include "cmd/gateway/commands.h"
#include "pkg/process/process.h"
#include "pkg/runtime/runtime.h"

int main(int argc, char** argv) {
  nyrda::runtime::Configure();
  nyrda::cli::SetProgramArgs(std::vector<std::string>(argv, argv + argc));
  nyrda::process::Exec(nyrda::gateway::Init());
}
