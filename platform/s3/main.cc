/*
 * Takes a program from its command line to a serving S3 endpoint. Run looks up the named command
 * in the process-wide registry, parses its flags into a CLIContext and calls its action, which is
 * expected to end in StartGateway. That function prepares credentials, directories, TLS and the
 * object layer in turn, then starts the server and a watcher thread. A signal reaches the watcher
 * through a pipe; the watcher stops the server, shuts the layer down and ends the process, while
 * the calling thread stays in Serve.
 */
#include "platform/s3/main.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <future>
#include <thread>

#include <fmt/format.h>
#include <openssl/ssl.h>

#include "platform/s3/api_server.h"
#include "platform/sync/mutex.h"

namespace nyrda::s3 {

namespace {

// The registered gateways and their lock; never destroyed.
struct commandRegistry {
  sync::Mutex mu;
  std::vector<GatewayCommand> commands NY_GUARDED_BY(mu);
};
// The static is initialised on first use, so a command may be registered even from another file's
// static initialiser. As the registry is never deleted, code running during process exit can still
// use it.
commandRegistry& Registry() {
  static auto* r = new commandRegistry();
  return *r;
}

void PrintUsage(FILE* out) {
  std::fputs("Usage: <program> gateway <name> [flags]\n\nGateways:\n", out);
  commandRegistry& registry = Registry();
  sync::MutexLock lock(registry.mu);
  for (const auto& c : registry.commands)
    std::fprintf(out, "  %-12s %s\n", c.name.c_str(), c.usage.c_str());
}

bool FileExists(const std::string& p) {
  // stat follows symbolic links, so a link to a regular file counts. A failing stat, for whatever
  // reason, reads as "no such file".
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// Creates each prefix of the path in turn, parents first: "/a/b" gives "" (skipped), "/a" and
// "/a/b". Levels that already exist are accepted and keep their mode; new ones are open to the
// owner only.
Status MakeDirs(const std::string& path) {
  std::string cur;
  size_t pos = 0;
  while (pos <= path.size()) {
    size_t next = path.find('/', pos);
    if (next == std::string::npos) next = path.size();
    cur = path.substr(0, next);
    if (!cur.empty() && ::mkdir(cur.c_str(), 0700) != 0 && errno != EEXIST) {
      return std::unexpected(Error(fmt::format("s3: creating {}: {}", cur, std::strerror(errno))));
    }
    pos = next + 1;
  }
  return Ok();
}

// The framework's own configuration file: written once, kept afterwards.
Status EnsureConfig(const std::string& dir, const std::string& certs) {
  NY_RETURN_IF_ERROR(MakeDirs(dir));
  NY_RETURN_IF_ERROR(MakeDirs(certs));
  std::string file = dir + "/config.json";
  if (FileExists(file)) return Ok();
  // Writing beside the target and renaming means that config.json never appears half written under
  // its own name. A leftover .tmp from an interrupted start is truncated by the next one.
  std::string tmp = file + ".tmp";
  {
    // The inner block ends the stream's life, which flushes and closes the file before it is
    // renamed.
    std::ofstream out(tmp, std::ios::trunc);
    // Credentials are never written here: they come from the environment.
    out << "{\n  \"version\": \"1\",\n  \"region\": \"us-east-1\"\n}\n";
    if (!out) return std::unexpected(Error("s3: writing " + tmp));
  }
  ::chmod(tmp.c_str(), 0600);
  if (::rename(tmp.c_str(), file.c_str()) != 0) {
    return std::unexpected(Error(fmt::format("s3: writing {}: {}", file, std::strerror(errno))));
  }
  return Ok();
}

Result<SSL_CTX*> LoadTLS(const std::string& certs) {
  std::string crt = certs + "/public.crt", key = certs + "/private.key";
  // A null context is a success and means plain HTTP. It takes both files to turn TLS on; one
  // alone counts as none.
  if (!FileExists(crt) || !FileExists(key)) return nullptr;
  SSL_CTX* ctx = SSL_CTX_new(TLS_server_method());
  if (!ctx) return std::unexpected(Error("s3: cannot make a TLS context"));
  SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION);
  // The last check refuses a key that does not belong to the certificate, so a mismatch shows at
  // start and not at the first handshake.
  if (SSL_CTX_use_certificate_chain_file(ctx, crt.c_str()) != 1 ||
      SSL_CTX_use_PrivateKey_file(ctx, key.c_str(), SSL_FILETYPE_PEM) != 1 ||
      SSL_CTX_check_private_key(ctx) != 1) {
    SSL_CTX_free(ctx);
    return std::unexpected(
        Error(fmt::format("s3: cannot load the certificate and key in {}", certs)));
  }
  return ctx;
}

// Signals: a handler that writes the signal number to a pipe (and then runs
// any handler installed before it, so that a process frame watching the same
// signals still sees them), and a watcher thread that reads the pipe.
int g_signal_pipe[2] = {-1, -1};
// The actions in force before ours, filled in by sigaction and read by OnSignal to pass the signal
// on.
struct sigaction g_old_int {
}, g_old_term{};

void OnSignal(int signo, siginfo_t* info, void* uctx) {
  // The interrupted code may be about to read errno, which the write below can change, so it is
  // put back at the end.
  int saved = errno;
  unsigned char b = static_cast<unsigned char>(signo);
  (void)!::write(g_signal_pipe[1], &b, 1);
  const struct sigaction& old = signo == SIGINT ? g_old_int : g_old_term;
  // SA_SIGINFO tells which of the two handler fields is valid. SIG_DFL and SIG_IGN are markers,
  // not functions, and must not be called.
  if (old.sa_flags & SA_SIGINFO) {
    if (old.sa_sigaction) old.sa_sigaction(signo, info, uctx);
  } else if (old.sa_handler != SIG_DFL && old.sa_handler != SIG_IGN && old.sa_handler) {
    old.sa_handler(signo);
  }
  errno = saved;
}

Status InstallSignalHandlers() {
  // The pipe has to exist before the handlers are installed, as OnSignal writes to it at once.
  // O_CLOEXEC keeps both ends out of programs the process executes.
  if (::pipe2(g_signal_pipe, O_CLOEXEC) != 0) {
    return std::unexpected(Error(fmt::format("s3: signal pipe: {}", std::strerror(errno))));
  }
  struct sigaction sa {};
  sa.sa_sigaction = OnSignal;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = SA_RESTART | SA_SIGINFO;
  ::sigaction(SIGINT, &sa, &g_old_int);
  ::sigaction(SIGTERM, &sa, &g_old_term);
  return Ok();
}

// Blocks until OnSignal has written a byte and returns the signal number, or 0 when the pipe is
// closed or fails. The byte stays in the pipe, so a signal that arrives before the watcher starts
// is not lost.
int WaitSignal() {
  for (;;) {
    unsigned char b;
    ssize_t n = ::read(g_signal_pipe[0], &b, 1);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return 0;
    return b;
  }
}

}  // namespace

std::string CLIContext::String(const std::string& name) const {
  auto it = values.find(name);
  return it == values.end() ? "" : it->second;
}
bool CLIContext::Bool(const std::string& name) const {
  // Only these two spellings count as on: "--quiet=yes" reads as false.
  auto v = String(name);
  return v == "true" || v == "1";
}
// Tells a flag given on the command line from one that merely has its default, which String cannot
// do.
bool CLIContext::IsSet(const std::string& name) const {
  auto it = set.find(name);
  return it != set.end() && it->second;
}

std::vector<Flag> ServerFlags() {
  return {
      {"address", ":9000", "bind to a specific ADDRESS:PORT, ADDRESS can be an IP or hostname",
       false},
      {"config-dir", "", "path to the server's configuration directory", false},
      {"certs-dir", "", "path to the certificate directory (default: <config-dir>/certs)", false},
  };
}

std::vector<Flag> GlobalFlags() {
  return {
      {"quiet", "", "disable startup information", true},
      {"json", "", "output server logs and startup information in json format", true},
  };
}

void RegisterGatewayCommand(GatewayCommand cmd) {
  commandRegistry& registry = Registry();
  sync::MutexLock lock(registry.mu);
  registry.commands.push_back(std::move(cmd));
}

namespace {
int Run(const std::vector<std::string>& argv, bool exit_on_action_error) {
  if (argv.size() < 3 || argv[1] != "gateway") {
    PrintUsage(stderr);
    return 1;
  }
  // The command is copied out under the lock, and the lock is released before the action runs. An
  // action may serve until the process ends, and would otherwise block every later use of the
  // registry.
  GatewayCommand cmd;
  {
    commandRegistry& registry = Registry();
    sync::MutexLock lock(registry.mu);
    bool found = false;
    // The loop runs to the end, so of two commands registered under one name the later one wins.
    for (const auto& c : registry.commands) {
      if (c.name == argv[2]) {
        cmd = c;
        found = true;
      }
    }
    if (!found) {
      std::fprintf(stderr, "unknown gateway %s\n", argv[2].c_str());
      return 1;
    }
  }
  CLIContext ctx;
  ctx.command_ = cmd.name;
  // Defaults go in first and parsed flags overwrite them; ctx.set records only the latter.
  for (const auto& f : cmd.flags) ctx.values[f.name] = f.value;
  for (size_t i = 3; i < argv.size(); i++) {
    std::string a = argv[i];
    // A lone "-" counts as a positional argument. One dash or two introduce the same flag.
    if (a.rfind("--", 0) != 0 && !(a.size() > 1 && a[0] == '-')) {
      ctx.args_.push_back(a);
      continue;
    }
    std::string name = a.substr(a.rfind("--", 0) == 0 ? 2 : 1);
    std::optional<std::string> value;
    // The split is at the first '=', so "--config-dir=/x=y" gives the value "/x=y".
    if (auto eq = name.find('='); eq != std::string::npos) {
      value = name.substr(eq + 1);
      name = name.substr(0, eq);
    }
    const Flag* flag = nullptr;
    for (const auto& f : cmd.flags) {
      if (f.name == name) flag = &f;
    }
    if (!flag) {
      std::fprintf(stderr, "flag provided but not defined: -%s\n", name.c_str());
      return 1;
    }
    if (!value) {
      // A switch never takes the following argument: in "--quiet x", x is positional. Turning one
      // off needs the form "--quiet=false".
      if (flag->is_bool) {
        value = "true";
      } else if (i + 1 < argv.size()) {
        // The next argument is taken whatever it begins with, and the index moves on so that it is
        // not parsed again.
        value = argv[++i];
      } else {
        std::fprintf(stderr, "flag needs an argument: -%s\n", name.c_str());
        return 1;
      }
    }
    ctx.values[name] = *value;
    ctx.set[name] = true;
  }
  if (!cmd.action) return 0;
  auto st = cmd.action(ctx);
  if (!st) {
    std::fprintf(stderr, "%s\n", st.error().Text().c_str());
    if (exit_on_action_error) {
      // _exit skips exit handlers and static destructors, which could clash with threads the
      // action left running. It skips the stdio flush too, hence these calls.
      std::fflush(stdout);
      std::fflush(stderr);
      _exit(1);
    }
    return 1;
  }
  return 0;
}
}  // namespace

int Main(const std::vector<std::string>& argv) { return Run(argv, true); }
int RunGatewayCommand(const std::vector<std::string>& argv) { return Run(argv, false); }

// How long a stop waits for running requests before the process ends.
constexpr std::chrono::seconds kStopGrace{5};

Status StartGateway(const CLIContext& ctx, std::shared_ptr<Gateway> gateway) {
  const char* ak = std::getenv(kAccessKeyEnv);
  const char* sk = std::getenv(kSecretKeyEnv);
  Credentials creds{ak ? ak : "", sk ? sk : ""};
  // Checked before anything is written to disk, so a start without keys leaves no directories
  // behind.
  if (creds.access_key.empty() || creds.secret_key.empty()) {
    return std::unexpected(
        Error(fmt::format("s3: the access key and the secret key must be set in {} and {}",
                          kAccessKeyEnv, kSecretKeyEnv)));
  }
  std::string dir = ctx.String("config-dir");
  if (dir.empty()) {
    const char* home = std::getenv("HOME");
    dir = std::string(home ? home : ".") + "/.nyrda-s3";
  }
  std::string certs = ctx.String("certs-dir");
  if (certs.empty()) certs = dir + "/certs";
  NY_RETURN_IF_ERROR(EnsureConfig(dir, certs));
  SSL_CTX* tls = NY_TRY(LoadTLS(certs));

  auto layer = NY_TRY(gateway->NewGatewayLayer(creds));

  // Installed only once the layer is built, so a signal during a slow start still has its former
  // effect.
  NY_RETURN_IF_ERROR(InstallSignalHandlers());

  APIConfig cfg;
  cfg.address = ctx.String("address");
  if (cfg.address.empty()) cfg.address = ":9000";
  cfg.credentials = creds;
  cfg.http.tls = tls;
  if (const char* domains = std::getenv(kDomainEnv)) {
    std::string all = domains;
    size_t pos = 0;
    while (pos <= all.size()) {
      size_t comma = all.find(',', pos);
      if (comma == std::string::npos) comma = all.size();
      std::string d = all.substr(pos, comma - pos);
      // Empty pieces are dropped: "a,,b" gives two domains.
      if (!d.empty()) cfg.domains.push_back(d);
      pos = comma + 1;
    }
  }
  if (const char* max = std::getenv(kMaxRequestsEnv); max && *max) {
    char* end = nullptr;
    errno = 0;
    unsigned long long n = std::strtoull(max, &end, 10);
    // strtoull reports overflow only through errno, stops quietly at the "x" of "8x", and turns
    // "-1" into a huge number; each case has its own test here. An unset or empty variable leaves
    // the default limit alone.
    if (errno != 0 || *end != '\0' || max[0] == '-') {
      if (tls) SSL_CTX_free(tls);
      return std::unexpected(Error(
          fmt::format("s3: {} must be a number of requests, not \"{}\"", kMaxRequestsEnv, max)));
    }
    cfg.max_requests_in_flight = static_cast<size_t>(n);
  }
  auto server = APIServer::New(cfg, layer);
  if (tls) SSL_CTX_free(tls);
  if (!server) return std::unexpected(server.error());
  // Ownership is given up on purpose: the watcher and the stopper hold this raw pointer and may
  // use it up to the very end of the process.
  APIServer* srv = server->release();  // lives until the process ends

  if (!ctx.Bool("quiet")) {
    std::printf("Endpoint: %s://%s\nAccessKey: %s\n", tls ? "https" : "http",
                srv->Address().c_str(), creds.access_key.c_str());
    // Output to a pipe or file is buffered, so without the flush a program waiting for the
    // endpoint line might not see it while the server runs.
    std::fflush(stdout);
  }

  // The watcher stops the server and ends the process after a signal. This
  // function never returns: serving ends with the process, so the watcher is
  // joined (below) or still waiting for a signal when a failure ends it.
  auto watcher = http::StartThread([srv, layer] {
    (void)WaitSignal();
    // Stopping joins every connection thread, but a handler may be blocked in
    // the layer for good (a part request waiting for earlier parts that will
    // never come). So the server gets a grace period, then the process ends
    // anyway: the stopper is joined when it finished in time, and otherwise
    // ends with the process, still waiting for that handler.
    auto stopped = std::make_shared<std::promise<void>>();
    // The promise is shared with the stopper, so set_value has a live object even if the wait
    // below has given up.
    auto done = stopped->get_future();
    auto stopper = http::StartThread([srv, stopped] {
      srv->Stop();
      stopped->set_value();
    });
    if (!stopper) {
      std::fprintf(stderr, "s3: %s; stopping without waiting for requests\n",
                   stopper.error().Text().c_str());
    } else if (done.wait_for(kStopGrace) == std::future_status::ready) {
      stopper->join();
    } else {
      std::fprintf(stderr, "s3: requests still running after %llds; stopping anyway\n",
                   static_cast<long long>(kStopGrace.count()));
    }
    // Comes after the wait, so requests that finish within the grace period still find the layer
    // open. Its result becomes the exit status.
    auto st = layer->Shutdown(Context::Background());
    std::fflush(stdout);
    std::fflush(stderr);
    _exit(st ? 0 : 1);
  });
  if (!watcher) return std::unexpected(watcher.error());

  // Blocks while serving. On success the join below waits for a thread that ends in _exit and so
  // does not come back; the lines after it therefore run only with an error in st.
  auto st = srv->Serve();
  if (st) {
    // Stopped by the watcher, which ends the process after the shutdown.
    watcher->join();
  }
  std::fflush(stdout);
  std::fprintf(stderr, "%s\n", st.error().Text().c_str());
  std::fflush(stderr);
  _exit(1);
}

}  // namespace nyrda::s3
