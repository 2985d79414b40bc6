/*
 * Starts child processes with a given environment and collected output, keeps one server process
 * alive between Start and Stop, and makes single HTTP exchanges over plain sockets. Client
 * commands and the server both go through Spawn, which sends their output to a file that is read
 * back afterwards. The server's state hangs on pid_: it is positive while there is a child to
 * reap, and each path that reaps the child sets it back to -1, so that no signal reaches a process
 * that was given the same number later. The port is chosen anew by each start attempt, so it means
 * nothing before Start has succeeded.
 */
#include "tests/s3clients/harness.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include "testing/support/free_port.h"
#include "testing/support/loopback.h"

namespace nyrda::s3clients {
namespace fs = std::filesystem;

namespace {

// Builds the "NAME=value" strings of the child's environment. Nothing else of the parent's
// environment gets through: only PATH, when env has none, and the sanitizer variables, where a
// value in env wins over the parent's.
std::vector<std::string> EnvList(const std::map<std::string, std::string>& env) {
  std::vector<std::string> out;
  bool has_path = false;
  for (auto& [k, v] : env) {
    out.push_back(k + "=" + v);
    if (k == "PATH") has_path = true;
  }
  if (!has_path) {
    const char* p = std::getenv("PATH");
    out.push_back(std::string("PATH=") + (p ? p : "/usr/bin:/bin"));
  }
  // Sanitizer settings of the test run reach the fixture too.
  for (const char* name : {"ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS"})
    if (const char* v = std::getenv(name); v && !env.count(name))
      out.push_back(std::string(name) + "=" + v);
  return out;
}

// The program as found on the child's own PATH (posix_spawnp would search
// the parent's).
std::string Resolve(const std::string& name, const std::map<std::string, std::string>& env) {
  if (name.find('/') != std::string::npos) return name;
  auto it = env.find("PATH");
  std::string path =
      it != env.end() ? it->second : (std::getenv("PATH") ? std::getenv("PATH") : "/usr/bin:/bin");
  size_t start = 0;
  // With "/usr/bin:/bin" the first colon is at 8, so the second entry starts at 9 and the missing
  // next colon ends the loop. Empty entries, which a shell reads as the current directory, are
  // skipped.
  while (start <= path.size()) {
    auto colon = path.find(':', start);
    std::string d =
        path.substr(start, colon == std::string::npos ? std::string::npos : colon - start);
    if (!d.empty()) {
      std::string candidate = d + "/" + name;
      if (access(candidate.c_str(), X_OK) == 0) return candidate;
    }
    if (colon == std::string::npos) break;
    start = colon + 1;
  }
  // Not found: posix_spawn searches no PATH, so the bare name is then taken as a relative path and
  // normally the start fails.
  return name;
}

// Gives the child's pid, or -1 when it could not be started. The caller has to reap the child,
// through WaitExit or waitpid.
pid_t Spawn(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env,
            const std::string& dir, const std::string& log_path) {
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  // The actions run in this order in the child. The log is opened before the change of directory,
  // so a relative log_path counts from the parent's directory, and descriptor 1 must be open
  // before it is copied to 2. Appending keeps the output of earlier server start attempts.
  posix_spawn_file_actions_addopen(&fa, 1, log_path.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
  posix_spawn_file_actions_adddup2(&fa, 1, 2);
  posix_spawn_file_actions_addchdir_np(&fa, dir.c_str());
  std::vector<char*> args;
  std::string program = Resolve(argv[0], env);
  args.push_back(program.data());
  for (size_t i = 1; i < argv.size(); ++i) args.push_back(const_cast<char*>(argv[i].c_str()));
  args.push_back(nullptr);
  // Complete before any pointer is taken: a later push_back could move the strings and leave envp
  // dangling.
  auto envs = EnvList(env);
  std::vector<char*> envp;
  for (auto& e : envs) envp.push_back(e.data());
  envp.push_back(nullptr);
  pid_t pid = -1;
  int rc = posix_spawn(&pid, args[0], &fa, nullptr, args.data(), envp.data());
  posix_spawn_file_actions_destroy(&fa);
  return rc == 0 ? pid : -1;
}

// Follows the shell's convention: the exit status itself, or 128 plus the signal number, so a
// child ended by SIGKILL (9) gives 137.
int WaitExit(pid_t pid) {
  int st = 0;
  while (waitpid(pid, &st, 0) < 0) {
    if (errno != EINTR) return -1;
  }
  if (WIFEXITED(st)) return WEXITSTATUS(st);
  if (WIFSIGNALED(st)) return 128 + WTERMSIG(st);
  return -1;
}

bool CanConnect(int port) {
  int fd = testsupport::ConnectLoopback(static_cast<uint16_t>(port));
  if (fd < 0) return false;
  close(fd);
  return true;
}

}  // namespace

CommandResult RunCommand(const std::vector<std::string>& argv,
                         const std::map<std::string, std::string>& env, const std::string& dir) {
  CommandResult r;
  std::string log = dir + "/.command-output";
  std::error_code ec;
  // Spawn appends, so without this the output of the previous command in the same directory would
  // show up in this result.
  fs::remove(log, ec);
  pid_t pid = Spawn(argv, env, dir, log);
  if (pid < 0) {
    r.output = "cannot start " + argv[0];
    return r;
  }
  r.exit_code = WaitExit(pid);
  r.output = ReadFile(log);
  return r;
}

Server::Server(std::string binary, std::string access_key, std::string secret_key)
    : binary_(std::move(binary)),
      access_key_(std::move(access_key)),
      secret_key_(std::move(secret_key)) {}

Server::~Server() {
  if (pid_ > 0) Stop();
}

bool Server::Start(std::string* why) {
  // A port is free only at the moment it is picked; another process may take it before the server
  // binds it. Each attempt therefore takes a new one.
  for (int attempt = 0; attempt < 3; ++attempt) {
    port_ = testsupport::FreePort();
    std::string addr = "127.0.0.1:" + std::to_string(port_);
    std::map<std::string, std::string> env = {
        {"NYRDA_S3_ACCESS_KEY", access_key_},
        {"NYRDA_S3_SECRET_KEY", secret_key_},
        {"HOME", dir_.String()},
    };
    // Applied last, so a variable from set_env replaces a default of the same name.
    for (auto& [k, v] : extra_env_) env[k] = v;
    pid_ = Spawn({binary_, "--address", addr, "--config-dir", config_dir()}, env, dir_.String(),
                 dir_.String() + "/server.log");
    if (pid_ < 0) {
      *why = "cannot start " + binary_;
      return false;
    }
    // Wait for the listener (or the process's end); no fixed deadline beyond
    // a generous bound for a slow sanitizer build.
    for (int i = 0; i < 600; ++i) {
      if (CanConnect(port_)) return true;
      int st = 0;
      if (waitpid(pid_, &st, WNOHANG) == pid_) {
        pid_ = -1;
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    // Alive but not listening: it is killed and reaped here, so that no attempt leaves a process
    // behind.
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      WaitExit(pid_);
      pid_ = -1;
    }
  }
  *why = "the fixture server did not come up:\n" + Log();
  return false;
}

// Allows about 20 seconds (400 rounds of 50 ms) for an orderly end. After that the server is
// killed and the result is 137, so a caller that expects 0 notices the hang.
int Server::Stop() {
  if (pid_ <= 0) return -1;
  kill(pid_, SIGTERM);
  for (int i = 0; i < 400; ++i) {
    int st = 0;
    pid_t r = waitpid(pid_, &st, WNOHANG);
    if (r == pid_) {
      pid_ = -1;
      if (WIFEXITED(st)) return WEXITSTATUS(st);
      return 128 + (WIFSIGNALED(st) ? WTERMSIG(st) : 0);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  kill(pid_, SIGKILL);
  int code = WaitExit(pid_);
  pid_ = -1;
  return code;
}

// Reaps the server if it has ended, which uses up its exit status: a Stop after that gives -1.
bool Server::Running() {
  if (pid_ <= 0) return false;
  int st = 0;
  if (waitpid(pid_, &st, WNOHANG) == pid_) {
    pid_ = -1;
    return false;
  }
  return true;
}

std::string Server::Log() const { return ReadFile(dir_.String() + "/server.log"); }

// Names are stored in lower case and compared exactly, so ask for "content-encoding". The first of
// several equal names wins.
std::string HTTPResponse::Header(const std::string& name) const {
  for (auto& [k, v] : headers)
    if (k == name) return v;
  return "";
}

HTTPResponse RawExchange(int port, const std::string& bytes, bool shut_write) {
  HTTPResponse resp;
  int fd = testsupport::ConnectLoopback(static_cast<uint16_t>(port));
  if (fd < 0) return resp;
  // A bound on a stalled exchange, so a broken server fails the test instead of hanging it.
  timeval tv{30, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  size_t off = 0;
  while (off < bytes.size()) {
    ssize_t n = send(fd, bytes.data() + off, bytes.size() - off, MSG_NOSIGNAL);
    // A failed send does not end the exchange: the server may have answered and closed before
    // taking the whole body, and that answer is still read below.
    if (n <= 0) break;
    off += static_cast<size_t>(n);
  }
  if (shut_write) shutdown(fd, SHUT_WR);
  std::string in;
  char buf[65536];
  size_t header_end = std::string::npos;
  long long content_length = -1;
  while (true) {
    ssize_t n = recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    in.append(buf, static_cast<size_t>(n));
    if (header_end == std::string::npos) {
      // Skip interim 100 Continue answers.
      while (in.rfind("HTTP/1.1 100", 0) == 0) {
        auto e = in.find("\r\n\r\n");
        if (e == std::string::npos) break;
        in.erase(0, e + 4);
        resp.saw_continue = true;
      }
      header_end = in.find("\r\n\r\n");
      if (header_end != std::string::npos) {
        std::istringstream hs(in.substr(0, header_end));
        std::string line;
        std::getline(hs, line);
        // In "HTTP/1.1 200 OK" the status digits start at index 9.
        if (line.size() > 12) resp.status = std::atoi(line.c_str() + 9);
        while (std::getline(hs, line)) {
          if (!line.empty() && line.back() == '\r') line.pop_back();
          auto colon = line.find(':');
          if (colon == std::string::npos) continue;
          std::string k = line.substr(0, colon), v = line.substr(colon + 1);
          for (auto& c : k) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
          while (!v.empty() && v.front() == ' ') v.erase(0, 1);
          if (k == "content-length") content_length = std::atoll(v.c_str());
          resp.headers.emplace_back(k, v);
        }
      }
    }
    if (header_end != std::string::npos && content_length >= 0 &&
        in.size() - header_end - 4 >= static_cast<size_t>(content_length))
      break;
  }
  close(fd);
  if (header_end != std::string::npos) {
    resp.body = in.substr(header_end + 4);
    if (content_length >= 0 && resp.body.size() > static_cast<size_t>(content_length))
      resp.body.resize(static_cast<size_t>(content_length));
  }
  return resp;
}

bool WriteSelfSignedCertificate(const std::string& cert_path, const std::string& key_path) {
  EVP_PKEY* key = EVP_EC_gen("P-256");
  X509* cert = X509_new();
  bool ok = key && cert;
  if (ok) {
    X509_set_version(cert, 2);
    // Version value 2 means X.509 v3, which the extensions below need.
    ASN1_INTEGER_set(X509_get_serialNumber(cert), 1);
    X509_gmtime_adj(X509_getm_notBefore(cert), -3600);
    X509_gmtime_adj(X509_getm_notAfter(cert), 2 * 24 * 3600);
    X509_set_pubkey(cert, key);
    X509_NAME* name = X509_get_subject_name(cert);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                               reinterpret_cast<const unsigned char*>("127.0.0.1"), -1, -1, 0);
    // Subject and issuer are the same name, as a self-signed certificate requires; with CA:TRUE a
    // client can be given this certificate as its own trust root.
    X509_set_issuer_name(cert, name);
    X509V3_CTX ctx;
    X509V3_set_ctx_nodb(&ctx);
    X509V3_set_ctx(&ctx, cert, cert, nullptr, nullptr, 0);
    for (auto [nid, value] : {std::pair{NID_subject_alt_name, "IP:127.0.0.1"},
                              std::pair{NID_basic_constraints, "critical,CA:TRUE"}}) {
      X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
      ok = ok && ext && X509_add_ext(cert, ext, -1) == 1;
      // X509_add_ext stores a copy, so the extension is freed here whether or not it was added.
      X509_EXTENSION_free(ext);
    }
    ok = ok && X509_sign(cert, key, EVP_sha256()) > 0;
  }
  if (ok) {
    FILE* c = fopen(cert_path.c_str(), "w");
    FILE* k = fopen(key_path.c_str(), "w");
    ok = c && k && PEM_write_X509(c, cert) == 1 &&
         PEM_write_PrivateKey(k, key, nullptr, nullptr, 0, nullptr, nullptr) == 1;
    if (c) fclose(c);
    if (k) fclose(k);
  }
  X509_free(cert);
  EVP_PKEY_free(key);
  return ok;
}

std::string ErrorCode(const std::string& xml) {
  auto b = xml.find("<Code>");
  auto e = xml.find("</Code>");
  if (b == std::string::npos || e == std::string::npos || e < b) return "";
  // 6 is the length of "<Code>": in "<Code>NoSuchKey</Code>" b is 0 and e is 15, which leaves 9
  // characters from index 6.
  return xml.substr(b + 6, e - b - 6);
}

// A file that cannot be opened reads as "", the same as an empty one.
std::string ReadFile(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

void WriteFile(const std::string& path, const std::string& data) {
  std::ofstream f(path, std::ios::binary | std::ios::trunc);
  f << data;
}

}  // namespace nyrda::s3clients
