#include "pkg/cfgstruct/utils.h"

#include <arpa/inet.h>
#include <signal.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <iterator>

#include <openssl/crypto.h>

#include "pkg/cfgstruct/hostport.h"

namespace nyrda::cfgstruct {
namespace {

Status Print(const Console& c, std::string_view text) {
  if (std::fwrite(text.data(), 1, text.size(), c.out) != text.size() || std::fflush(c.out) != 0) {
    return std::unexpected(Error(fmt::format("write: {}", std::strerror(errno))));
  }
  return Ok();
}

// One line without its line end; an empty text at the end of input. A read
// error after nothing was read counts as the end of input when
// nothingIsTheEnd is set.
Result<std::string> ReadLine(std::FILE* in, bool nothingIsTheEnd = false) {
  std::string line;
  for (;;) {
    int ch = std::fgetc(in);
    if (ch == EOF) {
      if (std::ferror(in) && !(nothingIsTheEnd && line.empty())) {
        return std::unexpected(Error(fmt::format("read: {}", std::strerror(errno))));
      }
      return line;
    }
    if (ch == '\n') break;
    line.push_back(char(ch));
  }
  if (!line.empty() && line.back() == '\r') line.pop_back();
  return line;
}

bool Blank(char c) { return c == ' ' || c == '\t' || c == '\r'; }

// The one word on the line ("" when none, also when reading fails before
// anything was read).
Result<std::string> ReadWord(const Console& c) {
  std::string line = NY_TRY(ReadLine(c.in, true));
  size_t i = 0;
  while (i < line.size() && Blank(line[i])) i++;
  size_t end = i;
  while (end < line.size() && !Blank(line[end])) end++;
  std::string word = line.substr(i, end - i);
  while (end < line.size() && Blank(line[end])) end++;
  if (end != line.size()) return std::unexpected(Error("expected newline"));
  return word;
}

// The terminal a secret is being read from, for a signal that ends the
// process meanwhile: its handler gives the terminal its echo back.
constexpr int kEndingSignals[] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT};
int secretFd = -1;
termios secretSaved{};
struct sigaction secretPrevious[std::size(kEndingSignals)];

// A signal the process ignores stays ignored and one it handles goes to its
// handler (the read goes on); one that ends the process ends it with the
// terminal restored.
void OnSignalDuringSecret(int signo, siginfo_t* info, void* context) {
  for (size_t i = 0; i < std::size(kEndingSignals); i++) {
    if (kEndingSignals[i] != signo) continue;
    const struct sigaction& before = secretPrevious[i];
    if ((before.sa_flags & SA_SIGINFO) != 0) {
      before.sa_sigaction(signo, info, context);
    } else if (before.sa_handler == SIG_DFL) {
      (void)::tcsetattr(secretFd, TCSANOW, &secretSaved);
      (void)::sigaction(signo, &before, nullptr);
      (void)::raise(signo);  // delivered with the default action once this returns
    } else if (before.sa_handler != SIG_IGN) {
      before.sa_handler(signo);
    }
  }
}

// Reads a line from the terminal on c.in with echo off; the terminal's
// settings are restored before returning, and also when a signal ends the
// process during the read.
Result<std::string> ReadSecret(const Console& c) {
  const int fd = ::fileno(c.in);
  termios old{};
  if (fd < 0 || ::tcgetattr(fd, &old) != 0) return std::unexpected(Error(std::strerror(errno)));
  termios quiet = old;
  quiet.c_lflag &= ~tcflag_t(ECHO);
  quiet.c_lflag |= ICANON | ISIG;
  secretFd = fd;
  secretSaved = old;
  struct sigaction restore {};
  restore.sa_sigaction = OnSignalDuringSecret;
  sigemptyset(&restore.sa_mask);
  restore.sa_flags = SA_RESTART | SA_SIGINFO;
  for (size_t i = 0; i < std::size(kEndingSignals); i++) {
    (void)::sigaction(kEndingSignals[i], &restore, &secretPrevious[i]);
  }
  Result<std::string> line = std::unexpected(Error("not read"));
  if (::tcsetattr(fd, TCSANOW, &quiet) != 0) {
    line = std::unexpected(Error(std::strerror(errno)));
  } else {
    line = ReadLine(c.in);
  }
  (void)::tcsetattr(fd, TCSANOW, &old);
  for (size_t i = 0; i < std::size(kEndingSignals); i++) {
    (void)::sigaction(kEndingSignals[i], &secretPrevious[i], nullptr);
  }
  return line;
}

void Wipe(std::string& s) { OPENSSL_cleanse(s.data(), s.size()); }

bool IsIPv6(const std::string& text) {
  in6_addr a{};
  return ::inet_pton(AF_INET6, text.c_str(), &a) == 1;
}

}  // namespace

Result<std::string> PromptForSatelitte(cli::Command& cmd, const Console& console) {
  std::string menu = "\nPick satellite to use:\n";
  for (size_t n = 0; n < kSatelliteChoices.size(); n++) {
    menu += fmt::format("  [{}] {}\n", n + 1, kSatelliteChoices[n]);
  }
  menu += "Please enter numeric choice or enter satellite address manually [1]: ";
  NY_RETURN_IF_ERROR(Print(console, menu));
  std::string answer = NY_TRY(ReadWord(console));
  if (answer.empty()) answer = std::string(kSatelliteChoices[0]);
  if (answer.size() == 1) {
    if (answer[0] < '1' || answer[0] > '3')
      return std::unexpected(Error("Satellite address cannot be one character"));
    answer = std::string(kSatelliteChoices[size_t(answer[0] - '1')]);
  }
  std::string def;
  if (cli::Flag* f = cmd.Flags().Lookup("satellite-addr"); f != nullptr && f->value)
    def = f->value->String();
  return applyDefaultHostAndPortToAddr(answer, def);
}

Result<std::string> PromptForAPIKey(const Console& console) {
  NY_RETURN_IF_ERROR(Print(console, "Enter your API key: "));
  std::string key = NY_TRY(ReadWord(console));
  if (key.empty()) return std::unexpected(Error("API key cannot be empty"));
  return key;
}

Result<std::string> PromptForEncryptionKey(const Console& console) {
  NY_RETURN_IF_ERROR(Print(console, "Enter your encryption passphrase: "));
  std::string first = NY_TRY(ReadSecret(console));
  if (auto ok = Print(console, "\n"); !ok) {
    Wipe(first);
    return std::unexpected(ok.error());
  }
  auto asked = Print(console, "Enter your encryption passphrase again: ");
  if (!asked) {
    Wipe(first);
    return std::unexpected(asked.error());
  }
  auto second = ReadSecret(console);
  if (!second) {
    Wipe(first);
    return std::unexpected(second.error());
  }
  const bool same = first.size() == second->size() &&
                    CRYPTO_memcmp(first.data(), second->data(), first.size()) == 0;
  Wipe(*second);
  auto ended = Print(console, "\n");
  if (!ended || !same) {
    Wipe(first);
    if (!ended) return std::unexpected(ended.error());
    return std::unexpected(Error("encryption passphrases doesn't match"));
  }
  if (first.empty())
    NY_RETURN_IF_ERROR(Print(console, "Warning: Encryption passphrase is empty!\n"));
  return first;
}

Result<std::string> applyDefaultHostAndPortToAddr(std::string_view address,
                                                  std::string_view defaultAddress) {
  auto [defHost, defPort] = NY_TRY(SplitHostPort(defaultAddress));
  if (address.empty()) return std::string(defaultAddress);
  auto split = SplitHostPort(address);
  if (!split) {
    const std::string text(address);
    if (text.find(':') == std::string::npos || IsIPv6(text)) return JoinHostPort(text, defPort);
    // A bracketed IPv6 host without a port.
    if (text.size() > 2 && text.front() == '[' && text.back() == ']' &&
        IsIPv6(text.substr(1, text.size() - 2))) {
      return JoinHostPort(text.substr(1, text.size() - 2), defPort);
    }
    // Several colons: a host and a port both given are kept as typed;
    // otherwise the first colon decides (":7000:8000" takes the default
    // host and port 7000, "myhost::" the default port).
    const size_t first = text.find(':');
    const size_t second = text.find(':', first + 1);
    if (first > 0 && second != first + 1) return text;
    if (first == 0) return JoinHostPort(defHost, text.substr(1, second - 1));
    return JoinHostPort(text.substr(0, first), defPort);
  }
  auto& [host, port] = *split;
  if (!host.empty() && !port.empty()) return std::string(address);
  return JoinHostPort(host.empty() ? defHost : host, port.empty() ? defPort : port);
}

}  // namespace nyrda::cfgstruct
