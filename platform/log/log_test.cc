/*
 * Checks the logger by comparing its output with exact text where that can be predicted and with
 * patterns where it holds a time or line number. The formatting tests build a Logger over an
 * in-memory sink, write a few entries and read the text back. The file test goes through
 * Config::Build and a real path, and the global test records entries in an observer. Level
 * parsing, duration text and escaping are checked by calling their functions directly.
 */
#include "platform/log/log.h"

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <regex>

#include <gtest/gtest.h>

#include "testing/support/temp_dir.h"

namespace nyrda::log {
namespace {

// Leaves out the parts that change between runs or edits (time, caller, stack), so tests can
// compare output byte for byte. The level is Debug so that no entry is filtered out.
Config NoTime(std::string encoding) {
  Config c;
  c.encoding = std::move(encoding);
  c.encoder.time_key = "";
  c.disable_caller = true;
  c.disable_stacktrace = true;
  c.level = Level::Debug;
  return c;
}

TEST(Log, ConsoleLine) {
  auto sink = std::make_shared<MemorySink>();
  auto l = New(sink, NoTime("console")).Named("gateway");
  l.Info("hello", String("k", "v"), Int("n", -3), Bool("b", true),
         Duration("d", std::chrono::milliseconds(1500)));
  // With no fields, the line ends right after the message: no trailing tab and no empty object.
  l.Debug("plain");
  EXPECT_EQ(sink->Text(),
            "INFO\tgateway\thello\t{\"k\":\"v\",\"n\":-3,\"b\":true,\"d\":\"1.5s\"}\n"
            "DEBUG\tgateway\tplain\n");
}

TEST(Log, JSONLine) {
  auto sink = std::make_shared<MemorySink>();
  // Fields bound by With come before those of the call, so "u" precedes "error" in the expected
  // text.
  auto l = New(sink, NoTime("json")).Named("a").Named("b").With({Uint("u", 7)});
  l.Error("bad \"x\"\n", Err(Error("boom")), Float64("f", 0.5));
  EXPECT_EQ(sink->Text(),
            "{\"L\":\"ERROR\",\"N\":\"a.b\",\"M\":\"bad \\\"x\\\"\\n\",\"u\":7,"
            "\"error\":\"boom\",\"f\":0.5}\n");
}

TEST(Log, TimeCallerAndStack) {
  auto sink = std::make_shared<MemorySink>();
  Config c;
  c.level = Level::Debug;
  // Only the level differs from the defaults, so time, caller and stack trace are all on here.
  auto l = New(sink, c);
  l.Warn("w");
  l.Error("e");
  auto lines = sink->Lines();
  // One line for the warning, one for the error and at least one of stack. It must be an ASSERT
  // because lines[0] and lines[1] are indexed below.
  ASSERT_GE(lines.size(), 3u);
  std::regex re(
      R"(^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}(Z|[+-]\d{4})\tWARN\tlog/log_test\.cc:\d+\tw$)");
  EXPECT_TRUE(std::regex_match(lines[0], re)) << lines[0];
  // Finding the error at index 1 also shows that the warning before it wrote no stack lines.
  EXPECT_NE(lines[1].find("\tERROR\tlog/log_test.cc:"), std::string::npos);
  // An error entry carries a stack trace on the following lines.
  EXPECT_GT(lines.size(), 2u);
}

TEST(Log, JSONTimeKeyAndLevels) {
  auto sink = std::make_shared<MemorySink>();
  Config c;
  c.encoding = "json";
  c.disable_caller = true;
  c.level = Level::Warn;
  auto l = New(sink, c);
  l.Info("hidden");
  l.Warn("shown");
  auto lines = sink->Lines();
  ASSERT_EQ(lines.size(), 1u);
  // Stack traces are still enabled, yet the pattern closes right after "M": a warning carries no
  // "S" key.
  std::regex re(R"(^\{"L":"WARN","T":"[^"]+","M":"shown"\}$)");
  EXPECT_TRUE(std::regex_match(lines[0], re)) << lines[0];
}

TEST(Log, Sugared) {
  auto sink = std::make_shared<MemorySink>();
  auto l = New(sink, NoTime("console"));
  // The quotes reach the console unescaped, unlike in the JSON encoding, where a message's quotes
  // get a backslash.
  l.Infof("Got a signal from the OS: \"{}\"", "interrupt");
  EXPECT_EQ(sink->Text(), "INFO\tGot a signal from the OS: \"interrupt\"\n");
}

// Mixed case such as "Info" is rejected, as is empty text. In the failing rows the want value is
// only a filler and is not compared.
TEST(Log, Levels) {
  struct Case {
    std::string text;
    bool ok;
    Level want;
  } cases[] = {{"debug", true, Level::Debug},   {"INFO", true, Level::Info},
               {"warn", true, Level::Warn},     {"error", true, Level::Error},
               {"dpanic", true, Level::DPanic}, {"PANIC", true, Level::Panic},
               {"fatal", true, Level::Fatal},   {"Info", false, Level::Info},
               {"", false, Level::Info},        {"verbose", false, Level::Info}};
  for (const auto& c : cases) {
    auto got = ParseLevel(c.text);
    EXPECT_EQ(got.has_value(), c.ok) << c.text;
    if (got) {
      EXPECT_EQ(*got, c.want);
    }
  }
  LevelValue v(Level::Warn);
  EXPECT_EQ(v.String(), "warn");
  EXPECT_TRUE(v.Set("DEBUG"));
  EXPECT_EQ(v.String(), "debug");
  // A failed Set must leave the earlier value in place, so the level is still Debug afterwards.
  EXPECT_FALSE(v.Set("x"));
  EXPECT_EQ(v.Get(), Level::Debug);
}

TEST(Log, DPanicOnlyLogsInDevelopmentMode) {
  for (bool development : {false, true}) {
    auto sink = std::make_shared<MemorySink>();
    Config c = NoTime("console");
    c.development = development;
    auto l = New(sink, c);
    l.DPanic("odd");
    l.DPanicf("odd {}", 2);
    // Reaching this entry proves that neither DPanic call ended the process, in either mode.
    l.Info("still here");
    EXPECT_EQ(sink->Text(), "DPANIC\todd\nDPANIC\todd 2\nINFO\tstill here\n") << development;
  }
}

TEST(Log, DurationText) {
  using namespace std::chrono;
  // Below one second the unit shrinks to fit (1100 ns gives 1.1 with the micro sign, written as
  // UTF-8 bytes). From a minute up, the smaller units stay even when zero, as in "1m0s".
  struct Case {
    nanoseconds d;
    std::string want;
  } cases[] = {{nanoseconds(0), "0s"},
               {nanoseconds(1), "1ns"},
               {nanoseconds(1100), "1.1\xc2\xb5s"},
               {milliseconds(500), "500ms"},
               {milliseconds(1500), "1.5s"},
               {seconds(20), "20s"},
               {minutes(1), "1m0s"},
               {hours(1), "1h0m0s"},
               {hours(1) + minutes(30) + seconds(5), "1h30m5s"},
               {-seconds(2), "-2s"}};
  for (const auto& c : cases) EXPECT_EQ(DurationString(c.d), c.want);
}

TEST(Log, Escaping) {
  std::string out;
  AppendJSONEscaped(out, std::string("a\\b\"\t\x01\xff\xc3\xa9", 9));
  EXPECT_EQ(out, "a\\\\b\\\"\\t\\u0001\\ufffd\xc3\xa9");
}

TEST(Log, BuildErrorsAndFileOutput) {
  Config bad;
  bad.encoding = "xml";
  EXPECT_FALSE(bad.Build());
  Config nofile;
  // The parent directory does not exist, so the file cannot be created and Build has to fail.
  nofile.output_paths = {"/nonexistent-dir/x/log.txt"};
  EXPECT_FALSE(nofile.Build());

  testsupport::TempDir tmp("logtest");
  const std::filesystem::path& dir = tmp.Path();
  Config c = NoTime("console");
  c.output_paths = {(dir / "out.log").string()};
  auto l = c.Build();
  ASSERT_TRUE(l);
  l->Info("to file");
  // The file is read back while the logger is still alive, so the output is flushed first.
  ASSERT_TRUE(l->Sync());
  std::ifstream in(dir / "out.log");
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_EQ(text, "INFO\tto file\n");
}

TEST(Log, GlobalsAndStdRedirect) {
  auto [obs, logs] = NewObserver(Level::Debug);
  EXPECT_FALSE(L().Enabled(Level::Fatal));  // the initial logger discards
  auto restore = ReplaceGlobals(obs);
  L().Info("one", String("k", "v"));
  // L() already returns the observer here, so the standard logger's line lands in the same log.
  auto undo = RedirectStdLog(L());
  StdPrintf("from std {}", 1);
  undo();
  restore();
  // Goes to the restored discarding logger, which is why two entries are expected and not three.
  L().Info("dropped");
  auto all = logs->All();
  ASSERT_EQ(all.size(), 2u);
  EXPECT_EQ(all[0].message, "one");
  ASSERT_EQ(all[0].fields.size(), 1u);
  EXPECT_EQ(all[0].fields[0].str, "v");
  EXPECT_EQ(all[1].message, "from std 1");
  EXPECT_EQ(all[1].level, Level::Info);
}

}  // namespace
}  // namespace nyrda::log
