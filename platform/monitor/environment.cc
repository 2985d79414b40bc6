#include "platform/monitor/environment.h"

#include <dirent.h>
#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <mutex>
#include <set>
#include <sstream>

namespace nyrda::monitor {

namespace {

const auto kStart = std::chrono::steady_clock::now();

int CountDir(const char* path) {
  DIR* d = opendir(path);
  if (!d) return -1;
  int n = 0;
  while (auto* e = readdir(d))
    if (e->d_name[0] != '.') n++;
  closedir(d);
  return n;
}

// Values of "Key:   123 kB" lines.
double StatusKB(const std::string& file, const std::string& key) {
  std::ifstream in(file);
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind(key + ":", 0) != 0) continue;
    std::istringstream ss(line.substr(key.size() + 1));
    double v = 0;
    ss >> v;
    return v * 1024;
  }
  return -1;
}

int64_t CountOOM() {
  std::ifstream in(OOMLogPath(), std::ios::binary);
  if (!in) return -1;
  // Only the last MiB is read.
  in.seekg(0, std::ios::end);
  std::streamoff size = in.tellg();
  if (size > (1 << 20)) in.seekg(size - (1 << 20));
  else in.seekg(0);
  int64_t n = 0;
  std::string line;
  while (std::getline(in, line))
    if (line.find("Out of memory") != std::string::npos || line.find("oom-kill") != std::string::npos)
      n++;
  return n;
}

bool Once(Registry& reg, const char* what) {
  static std::mutex* mu = new std::mutex();
  static auto* done = new std::set<std::pair<Registry*, std::string>>();
  std::lock_guard<std::mutex> g(*mu);
  return done->insert({&reg, what}).second;
}

}  // namespace

std::string& OOMLogPath() {
  static auto* p = new std::string("/var/log/kern.log");
  return *p;
}

void RegisterEnvironment(Registry& reg) {
  if (!Once(reg, "env")) return;
  reg.AddSource("env", [](std::vector<Value>& out) {
    auto add = [&](const char* name, double v) { out.push_back({"env", "process", name, v}); };
    add("uptime", std::chrono::duration<double>(std::chrono::steady_clock::now() - kStart).count());
    struct rusage ru {};
    getrusage(RUSAGE_SELF, &ru);
    add("cpu.user", static_cast<double>(ru.ru_utime.tv_sec) + ru.ru_utime.tv_usec / 1e6);
    add("cpu.system", static_cast<double>(ru.ru_stime.tv_sec) + ru.ru_stime.tv_usec / 1e6);
    add("memory.maxrss", static_cast<double>(ru.ru_maxrss) * 1024);
    add("memory.rss", StatusKB("/proc/self/status", "VmRSS"));
    add("memory.virtual", StatusKB("/proc/self/status", "VmSize"));
    add("threads", CountDir("/proc/self/task"));
    add("fds", CountDir("/proc/self/fd"));
    add("oom.notices", static_cast<double>(CountOOM()));
  });
}

void RegisterHardware(Registry& reg) {
  if (!Once(reg, "hardware")) return;
  reg.AddSource("hardware", [](std::vector<Value>& out) {
    auto add = [&](const char* name, double v) { out.push_back({"hardware", "machine", name, v}); };
    add("cpus", static_cast<double>(sysconf(_SC_NPROCESSORS_ONLN)));
    add("memory.total", StatusKB("/proc/meminfo", "MemTotal"));
    add("memory.available", StatusKB("/proc/meminfo", "MemAvailable"));
    double load[3] = {0, 0, 0};
    if (getloadavg(load, 3) == 3) {
      add("load.1", load[0]);
      add("load.5", load[1]);
      add("load.15", load[2]);
    }
  });
}

}  // namespace nyrda::monitor
