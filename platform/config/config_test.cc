/*
 * Exercises Reader through text, real files and process environment variables, then Expand through
 * a table of inputs. Checks compare the source as well as the value where layers compete, and a
 * single Reader is often reused so that the effect of one load on the next shows. Variables set
 * here are process-wide, so the tests unset them at the end.
 */
#include "platform/config/config.h"

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>

#include <gtest/gtest.h>

#include "testing/support/temp_dir.h"

namespace nyrda::config {
namespace {

TEST(Reader, Precedence) {
  cli::FlagSet fs;
  std::string a, b, c, d;
  fs.StringVar(&a, "client.a-key", "def-a", "");
  fs.StringVar(&b, "b", "def-b", "");
  fs.StringVar(&c, "c", "def-c", "");
  fs.StringVar(&d, "d", "def-d", "");
  // Only this flag is marked as changed; the other three can supply nothing but defaults.
  ASSERT_TRUE(fs.Parse({"--client.a-key=flag"}));
  Reader r;
  r.SetEnvPrefix("NYRDATEST");
  ASSERT_TRUE(r.BindFlags(fs));
  ASSERT_TRUE(
      r.ReadText("client:\n  A-Key: file-a\nb: file-b\nc: file-c\nextra.key: 1\nnested:\n  deep:\n "
                 "   x: y\n"));
  // With these variables each key settles at a different layer: the flag beats env-a, env-b beats
  // file-b, c falls to the file and d to its default.
  setenv("NYRDATEST_CLIENT_A_KEY", "env-a", 1);
  setenv("NYRDATEST_B", "env-b", 1);
  setenv("NYRDATEST_C", "", 1);  // empty counts as unset
  EXPECT_EQ(r.EnvName("client.a-key"), "NYRDATEST_CLIENT_A_KEY");
  auto ga = r.Get("client.a-key");
  EXPECT_EQ(ga.value, "flag");
  EXPECT_EQ(ga.source, Source::Flag);
  EXPECT_EQ(r.Get("b").value, "env-b");
  EXPECT_EQ(r.Get("b").source, Source::Env);
  EXPECT_EQ(r.Get("c").value, "file-c");
  EXPECT_EQ(r.Get("c").source, Source::File);
  EXPECT_EQ(r.Get("d").value, "def-d");
  EXPECT_EQ(r.Get("d").source, Source::Default);
  EXPECT_EQ(r.Get("nested.deep.x").value, "y");
  EXPECT_EQ(r.Get("missing").source, Source::None);
  // Keys present in both flags and file appear once; "d" comes from the flags alone and
  // "extra.key" from the file alone.
  EXPECT_EQ(r.AllKeys(), (std::vector<std::string>{"b", "c", "client.a-key", "d", "extra.key",
                                                   "nested.deep.x"}));
  unsetenv("NYRDATEST_CLIENT_A_KEY");
  unsetenv("NYRDATEST_B");
  unsetenv("NYRDATEST_C");
}

TEST(Reader, FileErrors) {
  Reader r;
  auto st = r.ReadFile("/nonexistent/config.yaml");
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Text(), "open /nonexistent/config.yaml: No such file or directory");
  auto bad = r.ReadText("a: [1, 2\n");
  ASSERT_FALSE(bad);
  // rfind with position 0 is a prefix test; the rest of the message is the YAML library's own
  // wording.
  EXPECT_EQ(bad.error().Text().rfind("While parsing config: ", 0), 0u);
  // Valid YAML, but the root is a list, not a map.
  EXPECT_FALSE(r.ReadText("- a\n- b\n"));
  // Empty text is a successful load that leaves no file keys.
  ASSERT_TRUE(r.ReadText(""));
  EXPECT_TRUE(r.AllKeys().empty());
  ASSERT_TRUE(r.ReadText("list: [1, 2]\nq: \"quoted \\\"x\\\"\"\n"));
  EXPECT_EQ(r.Get("list").source, Source::None);
  EXPECT_EQ(r.Get("q").value, "quoted \"x\"");

  testsupport::TempDir tmp("cfgtest");
  auto path = tmp.Path() / "cfg.yaml";
  // The temporary stream is destroyed at the end of the statement, which flushes the file before
  // it is read.
  std::ofstream(path) << "# comment\nk: v\n";
  ASSERT_TRUE(r.ReadFile(path.string()));
  EXPECT_EQ(r.Get("k").value, "v");
  std::filesystem::remove(path);

  // A directory, or a file too large, is a read error.
  auto dir = tmp.Path() / "cfgdir";
  std::filesystem::create_directories(dir);
  // Opening a directory read-only succeeds and the first read fails, hence "read" and not "open"
  // in the message.
  auto isdir = r.ReadFile(dir.string());
  ASSERT_FALSE(isdir);
  EXPECT_EQ(isdir.error().Text(), "read " + dir.string() + ": Is a directory");
  auto big = dir / "big.yaml";
  {
    std::ofstream out(big);
    // Each line is 2 + 1048576 + 1 = 1048579 bytes, so 17 lines make 17825843, above the limit of
    // 16777216. They are comments, so only the size can cause the failure.
    std::string line = "# " + std::string(1 << 20, 'x') + "\n";
    for (int i = 0; i < 17; i++) out << line;
  }
  auto too_big = r.ReadFile(big.string());
  ASSERT_FALSE(too_big);
  EXPECT_EQ(too_big.error().Text(), "read " + big.string() + ": larger than 16777216 bytes");
}

TEST(Reader, AliasesThatMultiplyAreRefused) {
  // Nine levels of ten aliases each would name 10^9 keys.
  std::string text = "l0: &l0 {a: 1, b: 1, c: 1, d: 1, e: 1, f: 1, g: 1, h: 1, i: 1, j: 1}\n";
  // Levels l0 to l3 cost 11 + 111 + 1111 + 11111 = 12344 entries, and l4 alone would cost 111111,
  // so the walk gives up inside l4.
  for (int i = 1; i < 9; i++) {
    text += "l" + std::to_string(i) + ": &l" + std::to_string(i) + " {";
    for (int j = 0; j < 10; j++)
      text += (j ? ", k" : "k") + std::to_string(j) + ": *l" + std::to_string(i - 1);
    text += "}\n";
  }
  Reader r;
  ASSERT_TRUE(r.ReadText("keep: 1\n"));
  auto st = r.ReadText(text);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Text(), "While parsing config: more than 100000 entries");
  EXPECT_EQ(r.Get("keep").value, "1");  // the earlier file stays
  // A few aliases are fine.
  ASSERT_TRUE(r.ReadText("base: &b {x: 1}\ncopy: *b\n"));
  EXPECT_EQ(r.Get("copy.x").value, "1");
}

// Random bytes and random YAML-ish texts give errors or values, never a crash.
TEST(Reader, RandomInput) {
  // A fixed seed gives the same inputs on every run.
  std::mt19937 rng(14);
  const std::string alphabet = "ab:- \n\t{}[],&*!|>'\"#%@`?.0\\";
  Reader r;
  for (int i = 0; i < 3000; i++) {
    std::string text(rng() % 64, ' ');
    // Odd rounds use arbitrary bytes; even rounds draw from YAML punctuation to get deeper into
    // the parser.
    for (auto& c : text) c = i % 2 ? static_cast<char>(rng()) : alphabet[rng() % alphabet.size()];
    (void)r.ReadText(text);
    // After a failed load these are the keys of the last text that loaded.
    for (const auto& k : r.AllKeys()) (void)r.Get(k);
  }
}

TEST(Expand, ShellRules) {
  auto m = [](std::string_view n) -> std::string {
    if (n == "HOME") return "/home/u";
    if (n == "1") return "one";
    return "";
  };
  struct Case {
    // In "$$" the second "$" is itself a one-character name, which the mapping turns into nothing.
    std::string in, want;
  } cases[] = {{"$HOME/x", "/home/u/x"}, {"${HOME}/x", "/home/u/x"},
               {"$NONE/x", "/x"},        {"a$", "a$"},
               {"$/x", "$/x"},           {"${}x", "x"},
               {"${HOME", "HOME"},       {"$1$HOME", "one/home/u"},
               {"plain", "plain"},       {"$$", ""}};
  for (const auto& c : cases) EXPECT_EQ(Expand(c.in, m), c.want) << c.in;
  setenv("NYRDA_EXPAND_T", "v", 1);
  // The braces are needed: without them the name would run on into the "y".
  EXPECT_EQ(ExpandEnv("x${NYRDA_EXPAND_T}y"), "xvy");
  unsetenv("NYRDA_EXPAND_T");
}

}  // namespace
}  // namespace nyrda::config
