// The local debug HTTP endpoint.
#include <dirent.h>
#include <malloc.h>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <thread>

#include <fmt/format.h>

#include "internal/version/debug_handler.h"
#include "pkg/process/process.h"
#include "platform/http/server.h"
#include "platform/monitor/present.h"
#include "platform/sync/mutex.h"

namespace nyrda::process {

namespace {

struct DebugState {
  sync::Mutex mu;
  // Empty until initDebug has a listening server.
  std::optional<std::string> address NY_GUARDED_BY(mu);
};
DebugState& D() {
  static auto* d = new DebugState();  // never destroyed
  return *d;
}

// Reads to the end of the stream instead of asking for a size, since files under /proc report a
// size of zero. A file that cannot be opened gives an empty string.
std::string ReadFile(const std::string& path) {
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// The threads of the process with their names and states.
std::string ThreadsPage() {
  std::string out;
  DIR* d = opendir("/proc/self/task");
  int n = 0;
  std::string lines;
  if (d) {
    while (auto* e = readdir(d)) {
      if (e->d_name[0] == '.') continue;
      std::string base = std::string("/proc/self/task/") + e->d_name;
      // A thread may end between readdir and these reads; it is then listed with an empty name and
      // state "?".
      std::string comm = ReadFile(base + "/comm");
      if (!comm.empty() && comm.back() == '\n') comm.pop_back();
      std::string stat = ReadFile(base + "/stat");
      std::string state = "?";
      // The state letter follows the thread name in parentheses. The name may itself contain ")",
      // so the last one is searched for. In "42 (io) R 1" it is at index 6 and the state is at 8.
      auto paren = stat.rfind(')');
      if (paren != std::string::npos && paren + 2 < stat.size()) state = stat.substr(paren + 2, 1);
      lines += fmt::format("thread {} {} state {}\n", e->d_name, comm, state);
      n++;
    }
    closedir(d);
  }
  out = fmt::format("threads: {}\n\n", n) + lines;
  return out;
}

// The process's memory as the system and the allocator see it.
std::string HeapPage() {
  std::string out;
  std::istringstream status(ReadFile("/proc/self/status"));
  std::string line;
  while (std::getline(status, line))
    if (line.rfind("Vm", 0) == 0 || line.rfind("Rss", 0) == 0) out += line + "\n";
  char* buf = nullptr;
  size_t size = 0;
  // The stream grows a malloc'ed buffer. buf and size are reliable only after fclose, and the
  // buffer must then be freed here.
  FILE* f = open_memstream(&buf, &size);
  if (f) {
    malloc_info(0, f);
    fclose(f);
    out += "\nallocator:\n";
    out.append(buf, size);
    free(buf);
  }
  return out;
}

void Text(http::ResponseWriter& w, int status, const std::string& body) {
  http::WriteResponse(w, status, "text/plain; charset=utf-8", body);
}

// Builds a handler that answers 501. It keeps its own copy of the text, so it stays valid after
// this call returns.
http::Handler NotAvailable(std::string what) {
  return [what](http::Request&, http::ResponseWriter& w) {
    Text(w, 501, what + " is not available in this program.\n");
  };
}

http::Router MakeRouter(monitor::Registry& registry) {
  http::Router r;
  r.Handle("/debug/pprof/", [](http::Request& req, http::ResponseWriter& w) {
    // One handler serves the whole subtree and chooses by the full path; anything it does not
    // recognise ends in the 404 below.
    const std::string& p = req.Path();
    if (p == "/debug/pprof/" || p == "/debug/pprof/index") {
      http::WriteResponse(
          w, 200, "text/html; charset=utf-8",
          "<html><head><title>/debug/pprof/</title></head><body>\n"
          "<p>Profiles of this process:</p>\n<ul>\n"
          "<li><a href=\"threads\">threads</a>: every thread with its name and state</li>\n"
          "<li><a href=\"heap\">heap</a>: memory use as the system and the allocator report "
          "it</li>\n"
          "</ul>\n<p>Not available here: CPU profile (profile), symbol lookup (symbol), execution "
          "trace (trace), goroutines, blocking and mutex profiles. The command line and the "
          "environment are never served (they may hold secrets).</p>\n</body></html>\n");
      return;
    }
    // The goroutine path is answered with the thread list as well.
    if (p == "/debug/pprof/threads" || p == "/debug/pprof/goroutine")
      return Text(w, 200, ThreadsPage());
    if (p == "/debug/pprof/heap") return Text(w, 200, HeapPage());
    if (p == "/debug/pprof/cmdline")
      return Text(w, 404, "The command line is not served: it may hold secrets.\n");
    if (p == "/debug/pprof/profile") return NotAvailable("CPU profiling")(req, w);
    if (p == "/debug/pprof/symbol") return NotAvailable("Symbol lookup")(req, w);
    if (p == "/debug/pprof/trace") return NotAvailable("Execution tracing")(req, w);
    Text(w, 404, "Unknown profile\n");
  });
  // The prefix is removed without its final slash, so the inner handler sees a path that still
  // begins with "/".
  r.Handle("/version/", http::StripPrefix("/version", version::DebugHandler));
  r.Handle("/mon/", http::StripPrefix("/mon", monitor::HTTPHandler(registry)));
  r.Handle("/health", [](http::Request&, http::ResponseWriter& w) { Text(w, 200, "OK\n"); });
  return r;
}

}  // namespace

// Returns a copy made under the lock, or nothing when no debug server has been started.
std::optional<std::string> DebugAddress() {
  sync::MutexLock g(D().mu);
  return D().address;
}

Status initDebug(const log::Logger& logger, monitor::Registry& registry) {
  http::Router router = MakeRouter(registry);
  // Listening happens on the caller's thread, so an address that cannot be used is returned as an
  // error; RunWrapped logs it and runs the command anyway.
  auto srv = http::Server::Listen(Standard().debug_addr, router.AsHandler());
  if (!srv) return std::unexpected(srv.error());
  // The server serves for the rest of the process and is never destroyed.
  http::Server* server = srv->release();
  {
    sync::MutexLock g(D().mu);
    // The address is published before the serving thread starts, so DebugAddress has a value as
    // soon as this function returns Ok.
    D().address = server->Address();
  }
  // The thread is detached and may outlive the caller, so it takes a copy of the logger and a
  // pointer to the server that was released above.
  std::thread([logger, server] {
    logger.Debugf("debug server listening on {}", server->Address());
    auto st = server->Serve();
    if (!st) logger.Error("debug server died", log::Err(st.error()));
  }).detach();
  return Ok();
}

}  // namespace nyrda::process
