// Process-environment and hardware statistics as registry sources.
//
// RegisterEnvironment adds the scope "env" with values of the running
// process (uptime, CPU times, resident and virtual memory, threads, open
// files, out-of-memory notices found in the OOM log); RegisterHardware adds
// "hardware" (processors, total and available memory, load averages). Each
// registers once per registry however often it is called.
//
// Thread safety: the sources may be read from any thread.
#pragma once

#include <string>

#include "platform/monitor/monitor.h"

namespace nyrda::monitor {

void RegisterEnvironment(Registry& reg);
void RegisterHardware(Registry& reg);

// The file searched for out-of-memory notices (default "/var/log/kern.log");
// the process frame binds it to a flag. Set before the sources run.
std::string& OOMLogPath();

}  // namespace nyrda::monitor
