#include "pkg/cfgstruct/cfgstruct.h"

#include <gtest/gtest.h>

namespace nyrda::cfgstruct {
namespace {

using namespace std::chrono_literals;

struct Inner {
  std::string Address;
  void Describe(Walker& w) {
    w.Field("Address", Address, R"(default:"127.0.0.1:7777" help:"addr")");
  }
};
// Its flag is expected as "address", not "np.address": noprefix drops the name of the enclosing
// record, while Inner without it yields "server.address".
struct NoPrefix {
  std::string Address;
  void Describe(Walker& w) { w.Field("Address", Address, R"(default:"x" noprefix:"true")"); }
};
struct Node {
  int64_t ID = 0;
  void Describe(Walker& w) { w.Field("ID", ID, R"(default:"1")"); }
};
// Bound with Embed rather than Record, so its flag is "max-inline-size" with no "emb." in front.
struct Embedded {
  int MaxInlineSize = 0;
  void Describe(Walker& w) { w.Field("MaxInlineSize", MaxInlineSize, R"(default:"7")"); }
};
struct Secret {
  bool Flag = false;
  void Describe(Walker& w) { w.Field("Flag", Flag, R"(default:"true")"); }
};

struct Config {
  Inner Server;
  NoPrefix NP;
  Embedded Emb;
  Secret Hidden;
  Secret SetupOnly;
  std::vector<Node> List;
  bool NonInteractive = false;
  memory::Size SegmentSize;
  std::chrono::nanoseconds Timeout{};
  int RSMin = 0;
  int Octal = 0;
  unsigned U = 0;
  uint64_t U64 = 0;
  double F = 0;
  std::string Dir, Home, Mixed;
  std::string APIKey;

  void Describe(Walker& w) {
    w.Record("Server", Server);
    w.Record("NP", NP);
    w.Embed(Emb);
    w.Record("Hidden", Hidden, R"(internal:"true")");
    w.Record("SetupOnly", SetupOnly, R"(setup:"true")");
    w.List("List", List);
    w.Field("NonInteractive", NonInteractive,
            R"(help:"disable interactive mode" default:"false" setup:"true")");
    w.Field("SegmentSize", SegmentSize, R"(help:"the size of a segment in bytes" default:"64MiB")");
    w.Field("Timeout", Timeout, R"(help:"timeout for request" default:"0h0m20s")");
    w.Field("RSMin", RSMin, R"(help:"k" releaseDefault:"29" devDefault:"4")");
    w.Field("Octal", Octal, R"(default:"010")");
    w.Field("U", U, R"(default:"0x10")");
    w.Field("U64", U64, R"(default:"5")");
    w.Field("F", F, R"(default:"1.5")");
    w.Field("Dir", Dir, R"(default:"$CONFDIR/s3")");
    w.Field("Home", Home, R"(default:"$HOME/x")");
    w.Field("Mixed", Mixed, R"(default:"${IDENTITYDIR}-$ a")");
    w.Field("APIKey", APIKey, R"(default:"" user:"true")");
  }
};

TEST(Cfgstruct, BindOrdinary) {
  cli::FlagSet fs;
  Config c;
  c.List.resize(3);
  ASSERT_TRUE(TryBind(fs, &c, false, {UseDevDefaults(), ConfDir("/a//b/"), IdentityDir("/id")}));
  EXPECT_NE(fs.Lookup("server.address"), nullptr);
  EXPECT_EQ(c.Server.Address, "127.0.0.1:7777");
  EXPECT_EQ(fs.Lookup("server.address")->usage, "addr");
  EXPECT_NE(fs.Lookup("address"), nullptr);
  EXPECT_NE(fs.Lookup("max-inline-size"), nullptr);
  EXPECT_EQ(c.Emb.MaxInlineSize, 7);
  EXPECT_EQ(fs.Lookup("hidden.flag"), nullptr);
  EXPECT_EQ(fs.Lookup("setup-only.flag"), nullptr);
  EXPECT_EQ(fs.Lookup("non-interactive"), nullptr);
  for (const char* n : {"list.0.id", "list.1.id", "list.2.id"})
    EXPECT_NE(fs.Lookup(n), nullptr) << n;
  EXPECT_EQ(c.SegmentSize, memory::Size(64 << 20));
  EXPECT_EQ(fs.Lookup("segment-size")->def_value, "64.0 MiB");
  EXPECT_EQ(fs.Lookup("segment-size")->value->Type(), "memory.Size");
  EXPECT_EQ(c.Timeout, 20s);
  EXPECT_EQ(fs.Lookup("timeout")->def_value, "20s");
  EXPECT_EQ(c.RSMin, 4);
  EXPECT_EQ(c.Octal, 8);
  EXPECT_EQ(c.U, 16u);
  EXPECT_EQ(c.U64, 5u);
  EXPECT_DOUBLE_EQ(c.F, 1.5);
  EXPECT_EQ(c.Dir, "/a/b/s3");
  EXPECT_EQ(c.Home, "/x");
  EXPECT_EQ(c.Mixed, "/id-$ a");
  EXPECT_EQ(fs.Lookup("api-key")->annotations["user"], std::vector<std::string>{"true"});
  // Flags write into the fields.
  ASSERT_TRUE(fs.Parse({"--server.address=h:1", "--segment-size=1500", "--list.1.id=9"}));
  EXPECT_EQ(c.Server.Address, "h:1");
  EXPECT_EQ(c.SegmentSize.Int64(), 1500);
  EXPECT_EQ(c.List[1].ID, 9);
}

TEST(Cfgstruct, BindSetupAndDefaults) {
  cli::FlagSet fs;
  Config c;
  // Ten elements make the index two digits wide, although the greatest index is 9: the names run
  // from list.00 to list.09, so they sort in order.
  c.List.resize(10);
  ASSERT_TRUE(TryBind(fs, &c, true, {UseReleaseDefaults()}));
  EXPECT_EQ(c.RSMin, 29);
  // These two were absent from the ordinary binding. In a setup binding they appear and carry the
  // "setup" annotation, while a field without that tag stays unannotated, as server.address shows.
  for (const char* n : {"setup-only.flag", "non-interactive"}) {
    ASSERT_NE(fs.Lookup(n), nullptr) << n;
    EXPECT_EQ(fs.Lookup(n)->annotations["setup"], std::vector<std::string>{"true"});
  }
  EXPECT_NE(fs.Lookup("list.00.id"), nullptr);
  EXPECT_NE(fs.Lookup("list.09.id"), nullptr);
  EXPECT_TRUE(fs.Lookup("server.address")->annotations.empty());
  EXPECT_EQ(c.Dir, "/s3");  // no CONFDIR variable
}

// A struct with a single field whose type and tag the test chooses. The tag is a runtime member,
// so one template serves all the fault cases; the field is described as "Value", hence "value" in
// the messages.
template <typename T>
struct One {
  T V{};
  const char* tag;
  void Describe(Walker& w) { w.Field("Value", V, tag); }
};

// Binds a One<T> with development defaults and returns the error text, or "" when the binding
// succeeds. An expected "" therefore means that the tag was accepted.
template <typename T>
std::string Fault(const char* tag) {
  cli::FlagSet fs;
  One<T> r{T{}, tag};
  auto st = TryBind(fs, &r, false, {UseDevDefaults()});
  return st ? "" : st.error().Text();
}

TEST(Cfgstruct, Faults) {
  EXPECT_EQ(Fault<bool>(R"(default:"")"), "invalid default value for value: \"\"");
  EXPECT_EQ(Fault<int>(R"(default:"abc")"), "invalid default value for value: \"abc\"");
  EXPECT_EQ(Fault<memory::Size>(R"(default:"")"), "invalid default value for value: \"\"");
  EXPECT_EQ(Fault<std::chrono::nanoseconds>(R"(default:"5")"),
            "invalid default value for value: \"5\"");
  EXPECT_EQ(Fault<int>(R"(devDefault:"1" releaseDefault:"2" default:"3")"),
            "\"devDefault\" defined along with \"default\" fallback for value");
  EXPECT_EQ(Fault<int>(R"(devDefault:"1")"),
            "\"devDefault\" defined but \"releaseDefault\" missing for value");
  EXPECT_EQ(Fault<int>(R"(releaseDefault:"1")"),
            "\"devDefault\" missing but \"releaseDefault\" defined for value");
  EXPECT_EQ(Fault<float>(R"(default:"1")"), "invalid field type: float");
  EXPECT_EQ(Fault<std::string>(R"(default:"")"), "");
  Config* none = nullptr;
  cli::FlagSet fs;
  EXPECT_FALSE(TryBind(fs, none, false));
}

TEST(Cfgstruct, SnakeCase) {
  struct Case {
    std::string in, want;
  } cases[] = {{"MaxInlineSize", "max_inline_size"},
               {"PeerCAWhitelistPath", "peer_ca_whitelist_path"},
               {"APIKey", "api_key"},
               {"RevocationDBURL", "revocation_dburl"},
               {"RS", "rs"},
               {"A", "a"},
               {"TCPPort", "tcp_port"},
               {"IDVersion", "id_version"},
               {"", ""}};
  for (const auto& c : cases) EXPECT_EQ(snakeCase(c.in), c.want) << c.in;
}

// Escaped quotes inside a value are unescaped and do not end it. A key that is absent and a tag
// that is not in key:"value" form both give nullopt, which differs from a key with an empty value.
TEST(Cfgstruct, TagLookup) {
  const char* tag = R"(help:"a \"q\" b" default:"1"  user:"true")";
  EXPECT_EQ(TagLookup(tag, "help"), "a \"q\" b");
  EXPECT_EQ(TagLookup(tag, "default"), "1");
  EXPECT_EQ(TagLookup(tag, "user"), "true");
  EXPECT_EQ(TagLookup(tag, "setup"), std::nullopt);
  EXPECT_EQ(TagLookup("bad", "bad"), std::nullopt);
}

TEST(Cfgstruct, FindFlagEarly) {
  std::vector<std::string> args = {"prog",           "--config-dir",   "a",
                                   "--defaults=DEV", "--config-dir=b", "--identity-dir"};
  EXPECT_EQ(FindFlagEarlyIn(args, "config-dir"), "b");
  EXPECT_EQ(FindFlagEarlyIn(args, "defaults"), "DEV");
  EXPECT_EQ(FindFlagEarlyIn(args, "identity-dir"), "");
  EXPECT_EQ(FindFlagEarlyIn({"p", "--x", "--y"}, "x"), "--y");
  EXPECT_EQ(FindFlagEarlyIn({"p", "-x", "v"}, "x"), "");
}

TEST(Cfgstruct, DefaultsAndSetupFlags) {
  {
    cli::SetProgramArgs({"prog", "--defaults=DEV", "--config-dir", "x//y"});
    cli::Command root;
    root.use = "gateway";
    auto opt = TryDefaultsFlag(root);
    ASSERT_TRUE(opt);
    EXPECT_EQ(opt->isDev, true);
    cli::Flag* f = root.PersistentFlags().Lookup("defaults");
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(f->def_value, "dev");  // a development build
    EXPECT_EQ(
        f->usage,
        "determines which set of configuration defaults to use. can either be 'dev' or 'release'");
    std::string dir;
    SetupFlag(log::NewNop(), root, &dir, "config-dir", "/default", "main directory");
    EXPECT_EQ(dir, "x//y");
    EXPECT_EQ(root.PersistentFlags().Lookup("config-dir")->annotations["setup"],
              std::vector<std::string>{"true"});
    Config c;
    cli::FlagSet fs;
    ASSERT_TRUE(TryBind(fs, &c, false, {*opt, ConfDir(dir)}));
    EXPECT_EQ(c.Dir, "x/y/s3");
    EXPECT_EQ(c.RSMin, 4);
  }
  {
    cli::SetProgramArgs({"prog", "--defaults", "release"});
    cli::Command root;
    auto opt = TryDefaultsFlag(root);
    ASSERT_TRUE(opt);
    EXPECT_EQ(opt->isDev, false);
  }
  {
    cli::SetProgramArgs({"prog", "--defaults=test"});
    cli::Command root;
    auto opt = TryDefaultsFlag(root);
    ASSERT_FALSE(opt);
    EXPECT_EQ(opt.error().Text(), "unsupported defaults value \"test\"");
  }
  cli::SetProgramArgs({"prog"});
}

TEST(CfgstructDeathTest, StopsAtStartUp) {
  cli::SetProgramArgs({"prog", "--defaults=Test"});
  cli::Command root;
  EXPECT_EXIT(DefaultsFlag(root), testing::ExitedWithCode(1),
              "unsupported defaults value \"Test\"");
  cli::SetProgramArgs({"prog"});
  auto bad_default = [] {
    cli::FlagSet fs;
    One<bool> r{false, R"(default:"")"};
    Bind(fs, &r);
  };
  EXPECT_EXIT(bad_default(), testing::ExitedWithCode(1), "invalid default value for value: \"\"");
}

TEST(Cfgstruct, CleanPath) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"", "."},    {"/", "/"}, {"a//b/", "a/b"}, {"/a/../..", "/"}, {"../a/./b/..", "../a"},
      {"a/..", "."}};
  for (const auto& c : cases) EXPECT_EQ(CleanPath(c.in), c.want) << c.in;
}

}  // namespace
}  // namespace nyrda::cfgstruct
