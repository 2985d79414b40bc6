/*
 * Feeds process and machine readings into a Registry. Each register function adds one source, a
 * callback that takes fresh readings from /proc, system calls and the OOM log whenever it runs and
 * appends them to the vector it is given. The helpers report -1 for a reading they cannot obtain,
 * so such a value still appears in the output.
 */
#include "platform/monitor/environment.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <fstream>
#include <set>
#include <sstream>
#include <string_view>

#include "platform/sync/mutex.h"

namespace nyrda::monitor {

namespace {

// Set during static initialisation, so uptime counts from about process start; the steady clock
// keeps it unaffected by changes to the wall time.
const auto kStart = std::chrono::steady_clock::now();

// Skipping names with a leading dot drops "." and "..", which readdir also returns.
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
    // The colon makes the whole key match, not just a prefix of a longer one, and rfind at
    // position 0 looks only at the start of the line.
    if (line.rfind(key + ":", 0) != 0) continue;
    std::istringstream ss(line.substr(key.size() + 1));
    double v = 0;
    // Extraction skips the padding and stops before the unit: "VmRSS:   2048 kB" gives 2048,
    // returned as 2097152 bytes.
    ss >> v;
    return v * 1024;
  }
  return -1;
}

// Out-of-memory notices in the last MiB of the OOM log; -1 when it cannot be
// read. Only a regular file is read (a device or a pipe named by the setting
// would never end or never answer), and never more than that MiB.
int64_t CountOOM() {
  constexpr off_t kTail = 1 << 20;
  // The file type is known only after opening, and without O_NONBLOCK opening a pipe that has no
  // writer would block right here.
  int fd = ::open(OOMLogPath().c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return -1;
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return -1;
  }
  // A 3 MiB log is read from offset 2 MiB; the first piece may then be the end of a cut line.
  off_t start = st.st_size > kTail ? st.st_size - kTail : 0;
  std::string text;
  char buf[65536];
  // Bounds the read by what has been collected, since the log may grow meanwhile.
  while (text.size() < static_cast<size_t>(kTail)) {
    size_t want = std::min(sizeof buf, static_cast<size_t>(kTail) - text.size());
    // The offset follows from the bytes already held, so a retry after EINTR asks for the same
    // position again.
    ssize_t n = ::pread(fd, buf, want, start + static_cast<off_t>(text.size()));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    text.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  int64_t count = 0;
  size_t pos = 0;
  while (pos < text.size()) {
    size_t nl = text.find('\n', pos);
    // The last line may lack a newline; it then runs to the end of the text.
    if (nl == std::string::npos) nl = text.size();
    std::string_view line(text.data() + pos, nl - pos);
    // Counts lines, not events: a line with both phrases adds one.
    if (line.find("Out of memory") != std::string_view::npos ||
        line.find("oom-kill") != std::string_view::npos)
      count++;
    pos = nl + 1;
  }
  return count;
}

bool Once(Registry& reg, const char* what) {
  static sync::Mutex* mu = new sync::Mutex();  // never destroyed
  static auto* done = new std::set<std::pair<Registry*, std::string>>();
  sync::MutexLock g(*mu);
  // True only for the first call with this registry and name; another Registry object gets its own
  // entry.
  return done->insert({&reg, what}).second;
}

}  // namespace

// Returns a reference to the stored path, so an assignment through it takes effect at the next
// count.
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
    // Joins whole seconds and microseconds: 2 s and 500000 us give 2.5.
    add("cpu.user", static_cast<double>(ru.ru_utime.tv_sec) + ru.ru_utime.tv_usec / 1e6);
    add("cpu.system", static_cast<double>(ru.ru_stime.tv_sec) + ru.ru_stime.tv_usec / 1e6);
    // Linux reports ru_maxrss in KiB, hence the factor to bytes.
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
    // Fewer than three samples means no load values are added, rather than misleading zeros.
    if (getloadavg(load, 3) == 3) {
      add("load.1", load[0]);
      add("load.5", load[1]);
      add("load.15", load[2]);
    }
  });
}

}  // namespace nyrda::monitor
