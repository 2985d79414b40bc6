/*
 * Exercises flag parsing and command execution through the public interface, checking stored
 * values, error texts and printed usage. Define binds one flag of each built-in type to a Vars,
 * while Tree builds a small root command whose handlers and streams record into the fixture, so a
 * test calls Execute and then reads the fixture. Two pieces of state outlive a single test: the
 * process-wide flag set with its test.level flag, and the program arguments once they have been
 * replaced. The last test feeds seeded random command lines to one long-lived tree.
 */
#include "platform/cli/cli.h"

#include <random>
#include <sstream>

#include <gtest/gtest.h>

namespace nyrda::cli {
namespace {

using namespace std::chrono_literals;

// The flags write straight into these members, so an instance must stay in place for as long as
// its set parses.
struct Vars {
  bool b = false, v = false;
  std::string s;
  int i = 0;
  int64_t i64 = 0;
  unsigned u = 0;
  uint64_t u64 = 0;
  double f = 0;
  std::chrono::nanoseconds d{};
};

// Defining a flag also stores its default in the variable: i starts at 0 in Vars and is 3 once
// this returns, before anything is parsed.
void Define(FlagSet& fs, Vars& v) {
  fs.BoolVar(&v.b, "bool", false, "a bool", "b");
  fs.BoolVar(&v.v, "verbose", false, "verbose", "v");
  fs.StringVar(&v.s, "str", "def", "a string", "s");
  fs.IntVar(&v.i, "int", 3, "an int");
  fs.Int64Var(&v.i64, "int64", 0, "an int64");
  fs.UintVar(&v.u, "uint", 0, "a uint");
  fs.Uint64Var(&v.u64, "uint64", 0, "a uint64");
  fs.Float64Var(&v.f, "float", 0, "a float");
  fs.DurationVar(&v.d, "dur", 20s, "a duration");
}

TEST(FlagSet, ParseForms) {
  FlagSet fs;
  Vars v;
  Define(fs, v);
  EXPECT_EQ(v.s, "def");
  EXPECT_EQ(v.i, 3);
  // Integers take their base from the prefix, so 0x10 gives 16 and 010 gives 8. Only the first '='
  // splits, leaving "x=y" as the value. The "b" after -bv is positional because a bool never
  // consumes the next argument, and --str=z after "--" is kept as plain text.
  ASSERT_TRUE(fs.Parse({"a", "--str=x=y", "--int", "0x10", "-bv", "b", "--int64=-5", "--uint=010",
                        "--uint64", "7", "--float=1.5", "--dur=1m30s", "--", "--str=z"}));
  EXPECT_EQ(v.s, "x=y");
  EXPECT_EQ(v.i, 16);
  EXPECT_TRUE(v.b);
  EXPECT_TRUE(v.v);
  EXPECT_EQ(v.i64, -5);
  EXPECT_EQ(v.u, 8u);
  EXPECT_EQ(v.u64, 7u);
  EXPECT_DOUBLE_EQ(v.f, 1.5);
  EXPECT_EQ(v.d, 90s);
  EXPECT_EQ(fs.Args(), (std::vector<std::string>{"a", "b", "--str=z"}));
  EXPECT_TRUE(fs.Changed("str"));
  // The default text stays as it was at definition, although the value is now "x=y".
  EXPECT_FALSE(fs.Lookup("str")->def_value != "def");
  // The same set is parsed again. The earlier -bv left the bool true, so reading false afterwards
  // proves that --bool=false was applied.
  ASSERT_TRUE(fs.Parse({"-sval", "--bool=false"}));
  EXPECT_EQ(v.s, "val");
  EXPECT_FALSE(v.b);
}

TEST(FlagSet, ParseErrors) {
  // The message names a flag by all its forms: --int has no shorthand and stands alone, while -b
  // is reported as "-b, --bool". The '=' after a shorthand is a separator, so the bad text is
  // "maybe" and not "=maybe".
  struct Case {
    std::vector<std::string> args;
    std::string want;
  } cases[] = {
      {{"--nope"}, "unknown flag: --nope"},
      {{"-x"}, "unknown shorthand flag: 'x' in -x"},
      {{"--str"}, "flag needs an argument: --str"},
      {{"--int=abc"},
       "invalid argument \"abc\" for \"--int\" flag: strconv.ParseInt: parsing \"abc\": invalid "
       "syntax"},
      {{"-b=maybe"},
       "invalid argument \"maybe\" for \"-b, --bool\" flag: strconv.ParseBool: parsing \"maybe\": "
       "invalid syntax"},
      {{"---x"}, "bad flag syntax: ---x"},
  };
  for (const auto& c : cases) {
    FlagSet fs;
    Vars v;
    Define(fs, v);
    auto st = fs.Parse(c.args);
    // A status holds an error only when it failed, so this must stop the test before error() is
    // read.
    ASSERT_FALSE(st) << c.want;
    EXPECT_EQ(st.error().Text(), c.want);
  }
}

TEST(FlagSet, SetAnnotationsUsages) {
  FlagSet fs;
  Vars v;
  Define(fs, v);
  EXPECT_FALSE(fs.Changed("int"));
  ASSERT_TRUE(fs.Set("int", "9"));
  EXPECT_TRUE(fs.Changed("int"));
  EXPECT_FALSE(fs.Set("missing", "1"));
  ASSERT_TRUE(fs.SetAnnotation("str", "setup", {"true"}));
  EXPECT_EQ(fs.Lookup("str")->annotations["setup"], std::vector<std::string>{"true"});
  EXPECT_FALSE(fs.SetAnnotation("missing", "setup", {"true"}));
  std::string u = fs.FlagUsages();
  // Descriptions start three spaces after the widest entry, here "--dur duration" with 14
  // characters, so "--bool" is followed by 11 spaces. A false bool shows no default, and only
  // string defaults are quoted.
  EXPECT_NE(u.find("  -b, --bool           a bool\n"), std::string::npos) << u;
  EXPECT_NE(u.find("      --dur duration   a duration (default 20s)\n"), std::string::npos) << u;
  EXPECT_NE(u.find("  -s, --str string     a string (default \"def\")\n"), std::string::npos) << u;
  EXPECT_NE(u.find("      --int int        an int (default 3)\n"), std::string::npos) << u;
}

// The handlers capture this, and the root keeps pointers to dir, out and err, so a Tree must not
// be moved after construction. The raw run and sub pointers stay valid because the root shares
// ownership of its children.
struct Tree {
  std::shared_ptr<Command> root = std::make_shared<Command>();
  Command* run = nullptr;
  Command* sub = nullptr;
  std::string dir, name;
  int ran = 0;
  std::vector<std::string> got_args;
  std::ostringstream out, err;

  Tree() {
    root->use = "gateway";
    root->short_help = "The gateway";
    root->PersistentFlags().StringVar(&dir, "config-dir", "/etc", "config dir");
    root->SetOut(&out);
    root->SetErr(&err);
    auto r = std::make_shared<Command>();
    r->use = "run";
    r->short_help = "Run it";
    r->Flags().StringVar(&name, "name", "", "a name");
    r->run_e = [this](Command&, const std::vector<std::string>& a) -> Status {
      ran++;
      got_args = a;
      // Lets a test provoke a handler error from the command line alone, with --name=fail.
      if (name == "fail") return std::unexpected(Error("it failed"));
      return Ok();
    };
    run = root->AddCommand(r);
    auto s = std::make_shared<Command>();
    s->use = "setup";
    s->short_help = "Set up";
    s->annotations["type"] = "setup";
    s->run_e = [this](Command&, const std::vector<std::string>&) -> Status {
      ran++;
      return Ok();
    };
    sub = root->AddCommand(s);
  }
};

TEST(Command, RunsNestedWithPersistentFlags) {
  Tree t;
  // The persistent flag comes before the subcommand, so the search for the command has to step
  // over "/x" as that flag's value.
  ASSERT_TRUE(t.root->Execute({"--config-dir", "/x", "run", "--name=n", "pos"}));
  EXPECT_EQ(t.ran, 1);
  EXPECT_EQ(t.dir, "/x");
  EXPECT_EQ(t.name, "n");
  EXPECT_EQ(t.got_args, std::vector<std::string>{"pos"});
  EXPECT_EQ(t.root->Executed(), t.run);
  EXPECT_TRUE(t.run->Flags().Changed("config-dir"));
  EXPECT_NE(t.run->Flags().Lookup("help"), nullptr);
}

TEST(Command, FlagValueEqualToTheCommandName) {
  Tree t;
  // The first "run" is the value of --config-dir and the second is the command. Removing the first
  // by mistake would leave --config-dir directly followed by --name=x, and both values would come
  // out wrong.
  ASSERT_TRUE(t.root->Execute({"--config-dir", "run", "--name=x", "run", "pos"}));
  EXPECT_EQ(t.root->Executed(), t.run);
  EXPECT_EQ(t.dir, "run");
  EXPECT_EQ(t.name, "x");
  EXPECT_EQ(t.got_args, std::vector<std::string>{"pos"});
}

// Lives at namespace scope because the process-wide flag keeps writing to it after the defining
// test has ended.
int level = 0;
void DefineProcessFlag() {
  // Redefining a name stops the program, and more than one test calls this in the same process,
  // hence the lookup. Calling it in each test that needs the flag lets them run alone or in any
  // order.
  if (!CommandLine().Lookup("test.level")) CommandLine().IntVar(&level, "test.level", 1, "lvl");
}

TEST(Command, ProcessWideFlags) {
  DefineProcessFlag();
  Tree t;
  ASSERT_TRUE(t.root->Execute({"setup", "--test.level=4"}));
  EXPECT_EQ(level, 4);
  EXPECT_NE(t.root->UsageString().find("--test.level"), std::string::npos);
}

TEST(Command, Errors) {
  {
    Tree t;
    auto st = t.root->Execute({"runn"});
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().Text(),
              "unknown command \"runn\" for \"gateway\"\n\nDid you mean this?\n\trun\n");
    EXPECT_NE(t.err.str().find("Error: unknown command \"runn\""), std::string::npos);
    EXPECT_NE(t.err.str().find("Run 'gateway --help' for usage.\n"), std::string::npos);
    EXPECT_EQ(t.ran, 0);
  }
  {
    Tree t;
    auto st = t.root->Execute({"run", "--bogus"});
    ASSERT_FALSE(st);
    // Calling rfind with position 0 can match only at the start, so this checks that the error
    // line and usage come first in the output.
    EXPECT_EQ(t.err.str().rfind("Error: unknown flag: --bogus\nUsage:\n  gateway run [flags]\n", 0),
              0u)
        << t.err.str();
    // The flag is defined on the root, so for the subcommand it is listed as inherited.
    EXPECT_NE(t.err.str().find("Global Flags:\n      --config-dir string"), std::string::npos)
        << t.err.str();
  }
  {
    Tree t;
    auto st = t.root->Execute({"run", "--name=fail"});
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().Text(), "it failed");
  }
}

TEST(Command, Help) {
  DefineProcessFlag();
  Tree t;
  // The root has no handler, so an empty command line prints its help and succeeds.
  ASSERT_TRUE(t.root->Execute({}));
  std::string h = t.out.str();
  // The help command and -h flag appear although Tree adds neither. Each flag block is aligned on
  // its own. The default stays 1 even if an earlier test set the level to 4. Since the whole text
  // is compared, another visible process-wide flag defined in this binary would break the match.
  const std::string want =
      "The gateway\n\nUsage:\n  gateway [command]\n\nAvailable Commands:\n"
      "  help        Help about any command\n"
      "  run         Run it\n"
      "  setup       Set up\n\n"
      "Flags:\n"
      "      --config-dir string   config dir (default \"/etc\")\n"
      "  -h, --help                help for gateway\n\n"
      "Global Flags:\n"
      "      --test.level int   lvl (default 1)\n\n"
      "Use \"gateway [command] --help\" for more information about a command.\n";
  EXPECT_EQ(h, want);
  Tree t2;
  ASSERT_TRUE(t2.root->Execute({"run", "-h"}));
  EXPECT_EQ(t2.ran, 0);
  EXPECT_NE(t2.out.str().find("Run it\n\nUsage:\n  gateway run [flags]\n"), std::string::npos)
      << t2.out.str();
  Tree t3;
  ASSERT_TRUE(t3.root->Execute({"help", "setup"}));
  EXPECT_NE(t3.out.str().find("Usage:\n  gateway setup [flags]"), std::string::npos)
      << t3.out.str();
}

TEST(Command, ArgRules) {
  Tree t;
  t.run->args = NoArgs;
  auto st = t.root->Execute({"run", "x"});
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Text(), "unknown command \"x\" for \"gateway run\"");
  t.run->args = OnlyValidArgs;
  t.run->valid_args = {"a"};
  EXPECT_TRUE(t.root->Execute({"run", "a"}));
  EXPECT_FALSE(t.root->Execute({"run", "b"}));
  // The root's valid_args is empty, so a word that names no subcommand is refused.
  t.root->args = OnlyValidArgs;
  EXPECT_FALSE(t.root->Execute({"nothing"}));
}

// Set stores the length of the text, so "abcd" gives 4, which shows that the custom parser ran.
// Type is static because ValueOf calls it on the type, not on the object.
struct Custom {
  int v = 0;
  std::string String() const { return std::to_string(v); }
  Status Set(std::string_view t) {
    if (t == "bad") return std::unexpected(Error("bad"));
    v = static_cast<int>(t.size());
    return Ok();
  }
  static std::string_view Type() { return "custom"; }
};

TEST(FlagSet, CustomValue) {
  Custom c;
  FlagSet fs;
  fs.Var(std::make_unique<ValueOf<Custom>>(&c), "c", "custom");
  ASSERT_TRUE(fs.Parse({"--c", "abcd"}));
  EXPECT_EQ(c.v, 4);
  EXPECT_EQ(fs.Lookup("c")->value->Type(), "custom");
  EXPECT_FALSE(fs.Parse({"--c=bad"}));
}

}  // namespace
}  // namespace nyrda::cli

namespace nyrda::cli {
namespace {
TEST(ProgramArgs, FromSystemAndSet) {
  // Must be read before SetProgramArgs, whose list replaces the system's for later calls. The
  // check also ties the test to a binary whose path contains "platform_cli_test".
  auto sys = ProgramArgs();
  ASSERT_FALSE(sys.empty());
  EXPECT_NE(sys[0].find("platform_cli_test"), std::string::npos);
  SetProgramArgs({"prog", "--x"});
  EXPECT_EQ(ProgramArgs(), (std::vector<std::string>{"prog", "--x"}));
}
// Command lines are outside input: random ones run a command or fail with
// an error, never crash.
TEST(Command, RandomCommandLines) {
  const std::vector<std::string> words = {"run",
                                          "setup",
                                          "help",
                                          "--",
                                          "-",
                                          "--name",
                                          "--name=",
                                          "--config-dir",
                                          "--config-dir=",
                                          "-h",
                                          "--help",
                                          "-x",
                                          "--=",
                                          "---",
                                          "-=",
                                          "x",
                                          "",
                                          "--help=maybe",
                                          "=",
                                          "-hh",
                                          "--nope",
                                          "run=1"};
  // The fixed seed makes every run produce the same command lines, so a crash can be reproduced.
  std::mt19937 rng(2101);
  // One tree serves all 3000 rounds, so flag values and changed marks left by one line are present
  // for the next.
  Tree t;
  for (int i = 0; i < 3000; i++) {
    std::vector<std::string> args(rng() % 6);
    for (auto& a : args) {
      a = words[rng() % words.size()];
      // About one word in five gets an arbitrary byte appended, which may be NUL or outside ASCII.
      if (rng() % 5 == 0) a += static_cast<char>(rng());
    }
    (void)t.root->Execute(args);
    // Emptied each round so the captured output does not pile up.
    t.out.str("");
    t.err.str("");
  }
  SUCCEED();
}

}  // namespace
}  // namespace nyrda::cli
