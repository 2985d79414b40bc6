// Memory figures of the benchmark's own process, read from /proc (Linux).
//
//   ResetPeak();           the peak resident size starts again from now
//   StatusKiB("VmHWM");    peak resident size in KiB (0 when unknown)
#pragma once

#include <cstdint>
#include <fstream>
#include <string>

namespace nyrda::bench {

// A field of /proc/self/status in KiB (VmHWM, VmRSS, ...); 0 when absent.
inline int64_t StatusKiB(const char* key) {
  std::ifstream f("/proc/self/status");
  std::string line;
  const std::string k = std::string(key) + ":";
  while (std::getline(f, line)) {
    if (line.rfind(k, 0) == 0) return std::stoll(line.substr(k.size()));
  }
  return 0;
}

// Resets the peak resident size to the current one.
inline void ResetPeak() {
  std::ofstream f("/proc/self/clear_refs");
  f << "5";
}

}  // namespace nyrda::bench
