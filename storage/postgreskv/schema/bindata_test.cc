/*
 * Checks the embedded migrations and the gzip reader behind them: both files load with the
 * expected names and sizes, the lookups by table and by tree know the same files, and damaged
 * input yields an error carrying the name. Two of the tests compress samples of their own with
 * zlib, since the stored data cannot be reached from outside its file, and then cut or alter them.
 */
#include "storage/postgreskv/schema/bindata.h"

#include <zlib.h>

#include <random>

#include <gtest/gtest.h>

#include "testing/support/status_matchers.h"

namespace nyrda::schema {
namespace {

TEST(Schema, FilesLoad) {
  auto up = _2018092201_initialTablesUpSql();
  ASSERT_OK(up);
  EXPECT_EQ(up->info.Name(), "2018092201_initial-tables.up.sql");
  // The exact byte count of the SQL text, comments included; an edit that changes its length has
  // to change this number, and likewise 365 for the down file below.
  EXPECT_EQ(up->bytes.size(), 8059u);
  EXPECT_EQ(up->info.Size(), static_cast<int64_t>(up->bytes.size()));
  EXPECT_EQ(up->info.Mode(), 420u);
  EXPECT_FALSE(up->info.IsDir());
  EXPECT_EQ(up->info.Sys(), nullptr);
  EXPECT_EQ(up->info.ModTime(), Time::Date(2018, 10, 8, 19));
  for (const char* want :
       {"CREATE TABLE buckets", "CREATE TABLE pathdata", "CREATE VIEW pathdata_pretty",
        "truncate_after", "bytea_increment", "component_increment", "path_and_meta",
        "list_directory(", "list_directory_reverse("}) {
    EXPECT_NE(up->bytes.find(want), std::string::npos) << want;
  }
  auto down = _2018092201_initialTablesDownSql();
  ASSERT_TRUE(down);
  EXPECT_EQ(down->info.Name(), "2018092201_initial-tables.down.sql");
  EXPECT_EQ(down->bytes.size(), 365u);
  EXPECT_EQ(down->info.Size(), static_cast<int64_t>(down->bytes.size()));
  // Dropped in the reverse order of creation.
  EXPECT_LT(down->bytes.find("list_directory_reverse"), down->bytes.find("DROP TABLE buckets"));
}

TEST(Schema, TableAndTree) {
  EXPECT_EQ(AssetNames(), (std::vector<std::string>{"2018092201_initial-tables.down.sql",
                                                    "2018092201_initial-tables.up.sql"}));
  auto dir = AssetDir("");
  ASSERT_TRUE(dir);
  EXPECT_EQ(dir->size(), 2u);
  EXPECT_FALSE(AssetDir("nope"));
  // A file name is refused just like an unknown name, because the node found has a loader.
  EXPECT_FALSE(AssetDir("2018092201_initial-tables.up.sql"));
  auto a = Asset("2018092201_initial-tables.down.sql");
  ASSERT_TRUE(a);
  EXPECT_EQ(AssetInfo("2018092201_initial-tables.down.sql")->Size(),
            static_cast<int64_t>(a->size()));
  auto missing = Asset("x.sql");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().Text(), "Asset x.sql not found");
}

TEST(Schema, BrokenDataFailsWithName) {
  auto r = bindataRead("not gzip at all", "f.sql");
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Text().starts_with("Read \"f.sql\": ")) << r.error().Text();
  // A stream cut short fails too, also when only its end is missing, and so
  // does one whose checksum at the end is wrong.
  std::string text(5000, 'x');
  // 31 is 15 window bits plus 16 for the gzip wrapper, the format that bindataRead takes.
  z_stream zs{};
  ASSERT_EQ(deflateInit2(&zs, 9, Z_DEFLATED, 31, 8, Z_DEFAULT_STRATEGY), Z_OK);
  std::string gz(deflateBound(&zs, text.size()) + 32, '\0');
  zs.next_in = reinterpret_cast<Bytef*>(text.data());
  zs.avail_in = static_cast<uInt>(text.size());
  zs.next_out = reinterpret_cast<Bytef*>(gz.data());
  zs.avail_out = static_cast<uInt>(gz.size());
  ASSERT_EQ(deflate(&zs, Z_FINISH), Z_STREAM_END);
  gz.resize(zs.total_out);
  deflateEnd(&zs);
  auto ok = bindataRead(gz, "g");
  ASSERT_TRUE(ok);
  EXPECT_EQ(*ok, text);
  // A gzip stream ends with 8 bytes, 4 of checksum and then 4 of length. Without the last 4 the
  // whole text can be unpacked, yet the end of the stream is never reached.
  auto cut = bindataRead(std::string_view(gz).substr(0, gz.size() - 4), "g");
  ASSERT_FALSE(cut);
  EXPECT_EQ(cut.error().Text(), "Read \"g\": unexpected EOF");
  std::string bad = gz;
  bad[bad.size() - 6] ^= 1;  // inside the checksum
  auto crc = bindataRead(bad, "g");
  ASSERT_FALSE(crc);
  EXPECT_TRUE(crc.error().Text().starts_with("Read \"g\": ")) << crc.error().Text();
  std::string empty;
  auto e = bindataRead(empty, "e");
  ASSERT_FALSE(e);
  EXPECT_EQ(e.error().Text(), "Read \"e\": unexpected EOF");
}

// Damaged compressed data (bytes changed, cut, or random) gives an error or
// some text, never a crash.
TEST(Schema, DamagedDataNeverCrashes) {
  auto up = _2018092201_initialTablesUpSql();
  ASSERT_TRUE(up);
  z_stream zs{};
  ASSERT_EQ(deflateInit2(&zs, 9, Z_DEFLATED, 31, 8, Z_DEFAULT_STRATEGY), Z_OK);
  std::string gz(deflateBound(&zs, up->bytes.size()) + 32, '\0');
  zs.next_in = reinterpret_cast<Bytef*>(up->bytes.data());
  zs.avail_in = static_cast<uInt>(up->bytes.size());
  zs.next_out = reinterpret_cast<Bytef*>(gz.data());
  zs.avail_out = static_cast<uInt>(gz.size());
  ASSERT_EQ(deflate(&zs, Z_FINISH), Z_STREAM_END);
  gz.resize(zs.total_out);
  deflateEnd(&zs);

  // The fixed seed makes every run damage the data in the same way.
  std::mt19937 rng(1);
  int failures = 0;
  for (int i = 0; i < 1500; ++i) {
    std::string in = gz;
    switch (i % 3) {
      case 0:
        // The bound is drawn anew at each check, so between 1 and 4 bytes are overwritten: 0 is
        // below any bound, and 4 is below none.
        for (int k = 0; k < 1 + static_cast<int>(rng() % 4); ++k)
          in[rng() % in.size()] = static_cast<char>(rng());
        break;
      case 1:
        // The new length is at least one byte short of the full one, so the stream is incomplete
        // in each of these rounds.
        in.resize(rng() % in.size());
        break;
      default:
        in.assign(rng() % 64, '\0');
        for (auto& c : in) c = static_cast<char>(rng());
        break;
    }
    auto r = bindataRead(in, "f");
    if (!r) {
      ++failures;
      EXPECT_TRUE(r.error().Text().starts_with("Read \"f\": ")) << r.error().Text();
    }
  }
  // 1500 rounds give 500 of each kind. Cut and random input can add at most 1000 failures, so
  // passing this also takes failures among the overwritten copies, some of which may still unpack.
  EXPECT_GT(failures, 1000);
}

}  // namespace
}  // namespace nyrda::schema
