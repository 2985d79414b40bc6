/*
 * Pins the behaviour of identity versions from the table up to the extension handlers, including
 * exact error texts. The early tests read the table, the allowed-versions string and hand-made
 * certificates; the later ones take the same rules through the handler, the registry and real
 * self-signed certificates. Because the table knows just number 0, numbers such as 1 and 7 serve
 * as unknown versions. A second table entry would therefore change several expectations here at
 * once.
 */
#include "pkg/nyrda/id_version.h"

#include <gtest/gtest.h>

#include "pkg/peertls/peertls.h"

namespace nyrda {
namespace {

TEST(IDVersion, Table) {
  EXPECT_EQ(IDVersions().size(), 1u);
  EXPECT_EQ(LatestIDVersion().Number, 0);
  auto v0 = GetIDVersion(0).value();
  // Must stop the test on null, because the next statement calls through this pointer.
  ASSERT_NE(v0.NewPrivateKey, nullptr);
  auto key = v0.NewPrivateKey();
  ASSERT_TRUE(key);
  EXPECT_EQ(key->Kind(), pkcrypto::KeyKind::kECDSA);
  auto missing = GetIDVersion(1);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().Text(), "node ID version error: unknown version");
}

// Each string is checked against version 0. Entries are read left to right and the first match
// ends the search, so "0,x" passes while "x,0" fails on the parse. "-1" splits into a range with
// an empty left side, hence the error about parsing "". In "1-256" the upper end wraps to 0, which
// is what lets version 0 in.
TEST(IDVersion, InVersions) {
  struct Case {
    std::string_view versions;
    bool allowed;
    std::string_view text;  // empty: only the class is checked
  } cases[] = {
      {"", false, "node ID version error: no allowed peer identity versions specified"},
      {"*", true, ""},
      {"latest", true, ""},
      {"0", true, ""},
      {"1,0", true, ""},
      {"0-3", true, ""},
      {"256", true, ""},
      {"+0", true, ""},
      {"1", false, "node ID version error: version 0 not in versions 1"},
      {"1-3", false, "node ID version error: version 0 not in versions 1-3"},
      {"3-0", false, "node ID version error: version 0 not in versions 3-0"},
      {"0,x", true, ""},
      {"x,0", false, "node ID version error: strconv.ParseInt: parsing \"x\": invalid syntax"},
      {"1-2-3", false, "node ID version error: malformed PeerIDVersions string: 1-2-3"},
      {"-1", false, "node ID version error: strconv.ParseInt: parsing \"\": invalid syntax"},
      {" 0", false, "node ID version error: strconv.ParseInt: parsing \" 0\": invalid syntax"},
      {"LATEST", false,
       "node ID version error: strconv.ParseInt: parsing \"LATEST\": invalid syntax"},
      {"99999999999999999999", false, ""},
      // Ranges near the integer limits are decided without looping.
      {"0-9223372036854775807", true, ""},
      {"9223372036854775552-9223372036854775807", true, ""},
      {"9223372036854775806-9223372036854775807", false, ""},
      {"9223372036854775807-9223372036854775807", false, ""},
      {"255-256", true, ""},  // 256 wraps to 0
      {"250-255", false, ""},
      {"1-255", false, ""},
      {"1-256", true, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.versions));
    auto st = IDVersionInVersions(0, c.versions);
    EXPECT_EQ(bool(st), c.allowed);
    if (!st) {
      EXPECT_TRUE(st.error().Has(ErrVersion));
      if (!c.text.empty()) {
        EXPECT_EQ(st.error().Text(), c.text);
      }
    }
  }
  EXPECT_TRUE(IDVersionInVersions(5, "3-7"));
  // 257 modulo 256 is 1.
  EXPECT_TRUE(IDVersionInVersions(1, "257"));
  EXPECT_FALSE(IDVersionInVersions(1, "latest"));
  // The lower end is 252 below 2^63, a multiple of 256, so it reduces to 4 and the range means 4
  // to 5.
  EXPECT_TRUE(IDVersionInVersions(4, "9223372036854775556-9223372036854775557"));
}

TEST(IDVersion, Extension) {
  auto ext = NewVersionExt(GetIDVersion(0).value());
  EXPECT_EQ(ext.id, "2.999.2.1");
  EXPECT_FALSE(ext.critical);
  EXPECT_EQ(ext.value, std::vector<std::byte>{std::byte{0}});

  // With no extensions at all the lookup falls back to V0, the sole case here that does.
  pkcrypto::Certificate cert;
  EXPECT_EQ(IDVersionFromCert(cert).value().Number, 0);
  cert.extensions.push_back({"2.999.2.1", false, {std::byte{7}}});
  auto r = IDVersionFromCert(cert);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), "node ID version error: unknown version");
  // An extension that is present but empty is an error, not a reason to fall back to V0.
  cert.extensions[0].value.clear();
  r = IDVersionFromCert(cert);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), "node ID version error: unknown version");
  // The first such extension decides; extra value bytes are not looked at.
  cert.extensions[0].value = {std::byte{0}, std::byte{9}};
  // Version 7 would fail if it were consulted, so success shows that the search stops at the first
  // match.
  cert.extensions.push_back({"2.999.2.1", false, {std::byte{7}}});
  EXPECT_EQ(IDVersionFromCert(cert).value().Number, 0);
}

}  // namespace
}  // namespace nyrda

namespace nyrda {
namespace {

TEST(IDVersion, Handler) {
  extensions::Options opts;
  opts.PeerIDVersions = "0";
  auto h = IDVersionHandler().NewHandlerFunc(opts);
  EXPECT_EQ(IDVersionHandler().ID(), "2.999.2.1");
  EXPECT_TRUE(h({"2.999.2.1", false, {std::byte{0}}}, {}));
  // The refusal quotes the allowed string instead of saying "unknown version": a one-byte value is
  // judged by the options. An empty value has no number to judge and gets the other text.
  auto st = h({"2.999.2.1", false, {std::byte{1}}}, {});
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Text(), "node ID version error: version 1 not in versions 0");
  st = h({"2.999.2.1", false, {}}, {});
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Text(), "node ID version error: unknown version");
  // A new handler is built from the changed options; the test says nothing about whether `h` would
  // see the change.
  opts.PeerIDVersions = "";
  EXPECT_FALSE(idVersionHandler(opts)({"2.999.2.1", false, {std::byte{0}}}, {}));
}

TEST(IDVersion, AllHandlersOrder) {
  const auto& list = AllHandlers().List();
  ASSERT_EQ(list.size(), 4u);
  EXPECT_EQ(list[0].ID(), "2.999.1.1");
  EXPECT_EQ(list[1].ID(), "2.999.1.2");
  EXPECT_EQ(list[2].ID(), "2.999.1.2");
  EXPECT_EQ(list[3].ID(), "2.999.2.1");
  EXPECT_EQ(&AllHandlers(), &AllHandlers());
  auto map = AllHandlers().WithOptions(extensions::Options{});
  EXPECT_EQ(map.size(), 4u);
}

TEST(IDVersion, FromRealCertificate) {
  auto key = pkcrypto::GeneratePrivateKey().value();
  auto tmpl = peertls::CATemplate().value();
  auto plain = peertls::CreateSelfSignedCertificate(key, tmpl).value();
  EXPECT_EQ(IDVersionFromCert(plain).value().Number, 0);
  // Changes `tmpl` in place, so the next certificate carries the extension that `plain` lacked.
  // Both report version 0, which is why the last step looks at the extension itself.
  ASSERT_TRUE(extensions::AddExtraExtension(tmpl, {NewVersionExt(LatestIDVersion())}));
  auto ca = peertls::CreateSelfSignedCertificate(key, tmpl).value();
  EXPECT_EQ(IDVersionFromCert(ca).value().Number, 0);
  // Re-signing keeps the version extension.
  auto again = peertls::CreateSelfSignedCertificate(key, ca).value();
  ASSERT_EQ(again.extensions.back().id, "2.999.2.1");
  EXPECT_EQ(IDVersionFromCert(again).value().Number, 0);
}

}  // namespace
}  // namespace nyrda
