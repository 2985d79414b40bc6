/*
 * Runs the prompts against streams it controls and compares both the returned value or error text
 * and the exact text printed. Word prompts read from an in-memory stream, while the passphrase
 * prompt gets a pseudo-terminal whose master side plays the typist. Two tests fork, so that a real
 * signal can hit a process waiting in the prompt. There the parent watches the terminal's echo
 * flag to learn when the prompt is reading, and must see it go off before it sends anything.
 */
#include "pkg/cfgstruct/utils.h"

#include <pty.h>
#include <signal.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "testing/support/status_matchers.h"

namespace nyrda::cfgstruct {
namespace {

// A console reading the given text and collecting what is printed.
class TextConsole {
 public:
  // The stream reads directly from input_, not from the caller's string, so input_ must stay
  // unchanged and in place until the stream is closed.
  explicit TextConsole(const std::string& input) : input_(input) {
    c_.in = fmemopen(input_.data(), input_.size(), "r");
    c_.out = std::tmpfile();
  }
  ~TextConsole() {
    // Some C libraries refuse a zero-length fmemopen, which leaves a null stream for the input "".
    if (c_.in) std::fclose(c_.in);
    std::fclose(c_.out);
  }
  const Console& console() const { return c_; }
  // Rewinds and reads from the start, so each call returns everything printed so far. Reading up
  // to the end leaves the position there, and later output is appended.
  std::string Printed() const {
    std::fflush(c_.out);
    std::rewind(c_.out);
    std::string s;
    // ch is an int so that the byte 0xFF stays distinct from EOF.
    for (int ch; (ch = std::fgetc(c_.out)) != EOF;) s.push_back(char(ch));
    return s;
  }

 private:
  std::string input_;
  Console c_;
};

TEST(Prompts, SatelliteChoicesAndAddresses) {
  std::string addr;
  cli::Command cmd;
  cmd.Flags().StringVar(&addr, "satellite-addr", "127.0.0.1:7777",
                        "the address to use for the satellite");
  const std::string first(kSatelliteChoices[0]), second(kSatelliteChoices[1]);
  // The inputs cover both ways a line can end: "2\n" with a newline and "3" with the end of input.
  // Blanks alone count as an empty line, so "  \t\n" gives the first choice, and a choice gets its
  // port 7777 from the flag.
  struct Case {
    std::string input, want;
  } cases[] = {
      {"\n", first + ":7777"},
      {"", first + ":7777"},
      {"  \t\n", first + ":7777"},
      {"2\n", second + ":7777"},
      {"3", std::string(kSatelliteChoices[2]) + ":7777"},
      {"example:7000\n", "example:7000"},
      {":7000\n", "127.0.0.1:7000"},
      {"myhost\n", "myhost:7777"},
      {"myhost:\n", "myhost:7777"},
      {"[::1]:7000\n", "[::1]:7000"},
      {"  spaced:1  \n", "spaced:1"},
      {":7000:8000\n", "127.0.0.1:7000"},
      {"myhost::\n", "myhost:7777"},
  };
  for (const auto& c : cases) {
    TextConsole tc(c.input);
    auto got = PromptForSatelitte(cmd, tc.console());
    ASSERT_OK(got) << c.input;
    EXPECT_EQ(*got, c.want) << c.input;
  }
  TextConsole tc("\n");
  ASSERT_TRUE(PromptForSatelitte(cmd, tc.console()));
  EXPECT_EQ(tc.Printed(),
            "\nPick satellite to use:\n  [1] " + first + "\n  [2] " + second + "\n  [3] " +
                std::string(kSatelliteChoices[2]) +
                "\nPlease enter numeric choice or enter satellite address manually [1]: ");
}

TEST(Prompts, SatelliteDefaultFollowsTheFlag) {
  std::string addr;
  cli::Command cmd;
  cmd.Flags().StringVar(&addr, "satellite-addr", "127.0.0.1:7777", "");
  ASSERT_TRUE(cmd.Flags().Set("satellite-addr", "10.0.0.1:10000"));
  TextConsole tc(":9\n");
  EXPECT_EQ(PromptForSatelitte(cmd, tc.console()).value_or(""), "10.0.0.1:9");
  ASSERT_TRUE(cmd.Flags().Set("satellite-addr", "noport"));
  // "x:1" needs nothing from the default address, yet the prompt still fails, because a default
  // without a port is an error whatever was typed.
  TextConsole bad("x:1\n");
  auto got = PromptForSatelitte(cmd, bad.console());
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().Text(), "address noport: missing port in address");
}

TEST(Prompts, SatelliteRefusals) {
  std::string addr;
  cli::Command cmd;
  cmd.Flags().StringVar(&addr, "satellite-addr", "127.0.0.1:7777", "");
  // "7" shows that a digit outside 1 to 3 is refused by its length, like any other single
  // character, and is not taken as a host name.
  struct Case {
    std::string input, text;
  } cases[] = {
      {"7\n", "Satellite address cannot be one character"},
      {"x\n", "Satellite address cannot be one character"},
      {"one two\n", "expected newline"},
  };
  for (const auto& c : cases) {
    TextConsole tc(c.input);
    auto got = PromptForSatelitte(cmd, tc.console());
    ASSERT_FALSE(got) << c.input;
    EXPECT_EQ(got.error().Text(), c.text);
  }
}

TEST(Prompts, APIKey) {
  TextConsole ok("  key-123 \n");
  EXPECT_EQ(PromptForAPIKey(ok.console()).value_or(""), "key-123");
  EXPECT_EQ(ok.Printed(), "Enter your API key: ");
  for (const std::string in : {"\n", ""}) {
    TextConsole tc(in);
    auto got = PromptForAPIKey(tc.console());
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().Text(), "API key cannot be empty");
  }
  TextConsole two("a b\n");
  EXPECT_EQ(PromptForAPIKey(two.console()).error().Text(), "expected newline");
}

// An input that fails before anything was read (here a directory, whose
// reads fail with EISDIR) is an empty answer: the first satellite, and an
// empty API key.
TEST(Prompts, ReadErrorWithNothingReadIsAnEmptyAnswer) {
  std::string addr;
  cli::Command cmd;
  cmd.Flags().StringVar(&addr, "satellite-addr", "127.0.0.1:7777", "");
  auto console = [](std::FILE* in) { return Console{in, std::tmpfile()}; };
  std::FILE* dir = std::fopen("/", "r");
  ASSERT_NE(dir, nullptr);
  Console c = console(dir);
  // The fallback "failed" keeps an error apart from the expected answer.
  EXPECT_EQ(PromptForSatelitte(cmd, c).value_or("failed"),
            std::string(kSatelliteChoices[0]) + ":7777");
  // Reuses the stream whose read has already failed once, so the second prompt must cope with that
  // state too.
  auto key = PromptForAPIKey(c);
  ASSERT_FALSE(key);
  EXPECT_EQ(key.error().Text(), "API key cannot be empty");
  std::fclose(c.out);
  std::fclose(dir);
}

// An fmemopen stream has no file descriptor, so no terminal can be found behind it. The prompt
// text is printed before that is noticed, and the error's wording is left unchecked.
TEST(Prompts, PassphraseNeedsATerminal) {
  TextConsole tc("secret\nsecret\n");
  auto got = PromptForEncryptionKey(tc.console());
  ASSERT_FALSE(got);
  EXPECT_EQ(tc.Printed(), "Enter your encryption passphrase: ");
}

// The passphrase prompt on a pseudo-terminal: the answers are typed into
// the terminal's master side.
class Terminal {
 public:
  Terminal() {
    EXPECT_EQ(openpty(&master_, &slave_, nullptr, nullptr, nullptr), 0);
    // From here in_ owns slave_: closing the stream closes the descriptor, which is why the
    // destructor closes only master_ itself.
    in_ = fdopen(slave_, "r");
    out_ = std::tmpfile();
  }
  ~Terminal() {
    std::fclose(in_);
    std::fclose(out_);
    ::close(master_);
  }
  void Type(const std::string& text) {
    // A failed ASSERT returns from Type only; the calling test is marked as failed but runs on.
    ASSERT_EQ(::write(master_, text.data(), text.size()), ssize_t(text.size()));
  }
  Console console() const { return {in_, out_}; }
  std::string Printed() const {
    std::fflush(out_);
    std::rewind(out_);
    std::string s;
    for (int ch; (ch = std::fgetc(out_)) != EOF;) s.push_back(char(ch));
    return s;
  }
  // What the terminal echoed back to the typist.
  std::string Echoed() {
    // Takes what is waiting on the master side without blocking, and consumes it, so a second call
    // returns only newer output.
    std::string s;
    char buf[256];
    for (;;) {
      // select overwrites the set and may change the timeout, so both are built anew for each
      // pass.
      fd_set r;
      FD_ZERO(&r);
      FD_SET(master_, &r);
      timeval zero{0, 0};
      if (select(master_ + 1, &r, nullptr, nullptr, &zero) != 1) break;
      ssize_t n = ::read(master_, buf, sizeof buf);
      if (n <= 0) break;
      s.append(buf, size_t(n));
    }
    return s;
  }
  // The echo flag belongs to the terminal, not to a process or descriptor, so the parent sees here
  // what a forked child has changed.
  bool EchoOn() const {
    termios t{};
    tcgetattr(slave_, &t);
    return (t.c_lflag & ECHO) != 0;
  }

 private:
  int master_ = -1, slave_ = -1;
  std::FILE* in_ = nullptr;
  std::FILE* out_ = nullptr;
};

TEST(Prompts, PassphraseOnATerminal) {
  struct Case {
    std::string typed, want, error, warning;
  } cases[] = {
      {"correct horse\ncorrect horse\n", "correct horse", "", ""},
      {"one\ntwo\n", "", "encryption passphrases doesn't match", ""},
      {"\n\n", "", "", "Warning: Encryption passphrase is empty!\n"},
  };
  for (const auto& c : cases) {
    Terminal t;
    // The answers wait in the terminal's buffer until the prompt reads them.
    t.Type(c.typed);
    // Both lines were typed before the prompt began, so it must turn the echo off without
    // discarding pending input, or it would wait here forever.
    auto got = PromptForEncryptionKey(t.console());
    if (c.error.empty()) {
      ASSERT_OK(got);
      EXPECT_EQ(*got, c.want);
    } else {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().Text(), c.error);
    }
    // The line break after each question comes from the prompt itself, since the typist's own
    // newline never reaches out_. The second question is asked even when the entries differ.
    EXPECT_EQ(t.Printed(),
              "Enter your encryption passphrase: \nEnter your encryption passphrase again: \n" +
                  c.warning);
    EXPECT_TRUE(t.EchoOn()) << "the terminal's echo is restored";
  }
}

TEST(Prompts, PassphraseIsNotEchoed) {
  Terminal t;
  // Starts as an error, so a prompt that never stored its result cannot pass for a success.
  Result<std::string> got = std::unexpected(Error("not run"));
  std::jthread prompt([&] { got = PromptForEncryptionKey(t.console()); });
  // Typed once the prompt has turned the echo off.
  while (t.EchoOn()) std::this_thread::yield();
  // A terminal echoes characters as they arrive, not when they are read, so typing any earlier
  // would show the words however the prompt behaved.
  t.Type("hidden words\nhidden words\n");
  prompt.join();
  ASSERT_OK(got);
  EXPECT_EQ(*got, "hidden words");
  EXPECT_TRUE(t.EchoOn());
  EXPECT_EQ(t.Echoed().find("hidden"), std::string::npos) << "the passphrase was echoed";
}

TEST(Prompts, InterruptedPassphraseGivesTheEchoBack) {
  for (int signo : {SIGINT, SIGTERM, SIGHUP}) {
    Terminal t;
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    // The child leaves through _exit, so it runs neither the destructors nor the rest of the
    // tests. A prompt that returns ends it with a normal exit, which the WIFSIGNALED check below
    // rejects.
    if (pid == 0) {
      (void)PromptForEncryptionKey(t.console());
      _exit(0);
    }
    int status = 0;
    bool ended = false;
    // Echo going off is the parent's only sign that the prompt is under way. Polling with WNOHANG
    // keeps the loop from spinning forever if the child exits first; that call also reaps the
    // child, so the later waitpid must not run then.
    while (t.EchoOn() && !ended) {
      ended = waitpid(pid, &status, WNOHANG) == pid;
      std::this_thread::yield();
    }
    ASSERT_FALSE(ended) << "the prompt ended before it read";
    // The signal may land the moment the echo is off, so the prompt needs its handlers in place
    // before it changes the terminal.
    ASSERT_EQ(kill(pid, signo), 0);
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == signo)
        << "the signal still ends the process";
    // The parent still holds the slave side open, so the settings the child left behind can be
    // read after its death.
    EXPECT_TRUE(t.EchoOn()) << "signal " << signo << " left the terminal without echo";
  }
}

// A handler the process had installed with SA_SIGINFO gets the signal's own
// information while the passphrase is read, and the read goes on.
int siginfoReport = -1;
void ReportSiginfo(int signo, siginfo_t* info, void*) {
  // kill sets si_code to SI_USER and si_pid to the sender, here the parent process. Only getppid
  // and write are called, both permitted inside a signal handler.
  const char seen = info != nullptr && info->si_signo == signo && info->si_code == SI_USER &&
                            info->si_pid == getppid()
                        ? 'y'
                        : 'n';
  (void)!::write(siginfoReport, &seen, 1);
}

TEST(Prompts, PreviousSiginfoHandlerGetsTheSignalsInformation) {
  Terminal t;
  int report[2];
  ASSERT_EQ(pipe(report), 0);
  const pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    siginfoReport = report[1];
    struct sigaction sa {};
    sa.sa_sigaction = ReportSiginfo;
    sa.sa_flags = SA_SIGINFO | SA_RESTART;
    sigemptyset(&sa.sa_mask);
    // Installed in the child and before the prompt starts, so that it is the previous handler the
    // prompt finds; the test process keeps its own.
    sigaction(SIGHUP, &sa, nullptr);
    auto got = PromptForEncryptionKey(t.console());
    // Code 3 stands for an error or a wrong passphrase, and 0 is what the parent expects at the
    // end.
    _exit(got && *got == "words" ? 0 : 3);
  }
  ::close(report[1]);
  int status = 0;
  bool ended = false;
  while (t.EchoOn() && !ended) {
    ended = waitpid(pid, &status, WNOHANG) == pid;
    std::this_thread::yield();
  }
  ASSERT_FALSE(ended) << "the prompt ended before it read";
  ASSERT_EQ(kill(pid, SIGHUP), 0);
  char seen = 0;
  // Waits for the handler's byte. As the parent has closed its copy of the write end, a child that
  // died gives 0 bytes here instead of blocking the read.
  EXPECT_EQ(::read(report[0], &seen, 1), 1) << "the previous handler did not run";
  EXPECT_EQ(seen, 'y') << "the previous handler got no or other signal information";
  // Typed only after the handler has reported, so the signal is known to have arrived while the
  // first answer was still awaited.
  t.Type("words\nwords\n");
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the read went on after the signal";
  ::close(report[0]);
}

TEST(Prompts, DefaultHostAndPort) {
  // "myhost::8000" splits into "myhost", "" and "8000"; the empty second piece makes the first
  // colon decide, so 8000 is dropped and the default port used. "::1" also has empty pieces but is
  // an IPv6 host, so it gains brackets and a port. ":" takes both parts from the default, and the
  // brackets of [::1] must survive that.
  struct Case {
    std::string address, def, want;
  } cases[] = {
      {"", "127.0.0.1:7777", "127.0.0.1:7777"},
      {"example:7000", "127.0.0.1:7777", "example:7000"},
      {":7000", "127.0.0.1:7777", "127.0.0.1:7000"},
      {"myhost", "127.0.0.1:7777", "myhost:7777"},
      {"myhost:", "127.0.0.1:7777", "myhost:7777"},
      {":7000:8000", "127.0.0.1:7777", "127.0.0.1:7000"},
      {":7000:", "127.0.0.1:7777", "127.0.0.1:7000"},
      {"myhost::", "127.0.0.1:7777", "myhost:7777"},
      {"myhost::8000", "127.0.0.1:7777", "myhost:7777"},
      {"a:b:c", "127.0.0.1:7777", "a:b:c"},
      {"[::1]:7000", "127.0.0.1:7777", "[::1]:7000"},
      {"::1", "127.0.0.1:7777", "[::1]:7777"},
      {"[::1]", "127.0.0.1:7777", "[::1]:7777"},
      {":", "[::1]:7777", "[::1]:7777"},
      {"myhost", "[::1]:10000", "myhost:10000"},
  };
  for (const auto& c : cases) {
    auto got = applyDefaultHostAndPortToAddr(c.address, c.def);
    ASSERT_OK(got) << c.address;
    EXPECT_EQ(*got, c.want) << c.address << " with " << c.def;
  }
  auto bad = applyDefaultHostAndPortToAddr("x", "127.0.0.1");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Text(), "address 127.0.0.1: missing port in address");
}

}  // namespace
}  // namespace nyrda::cfgstruct
