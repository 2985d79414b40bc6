/*
 * Carries the up and down migration of the PostgreSQL key-value tables as two SQL texts and serves
 * them by file name. During static initialisation Gzip packs each text into a string that is never
 * freed; a request then runs a loader, which unpacks that string with bindataRead and attaches the
 * file information. Asset and AssetInfo find the loader in a flat map, while AssetDir walks a tree
 * whose root has no loader. Nothing unpacked is kept, so each request inflates again and the
 * caller owns what it gets.
 */
#include "storage/postgreskv/schema/bindata.h"

#include <zlib.h>

#include <algorithm>

#include "platform/format/format.h"

namespace nyrda::schema {
namespace {

// The two names serve as keys of the file table, as nodes of the tree and as the Name in the file
// information, so those places agree through these constants.
constexpr std::string_view kUpName = "2018092201_initial-tables.up.sql";
constexpr std::string_view kDownName = "2018092201_initial-tables.down.sql";

// Everything between the raw string's parentheses is embedded data, its SQL comments included, so
// added or removed text changes the size that the test expects. To follow a listing, take
// directory 'a/', delimiter '/' (byte 47) and stored path 'a/b/c': component_start is 3, the next
// delimiter is at position 2 of 'b/c', and truncate_after keeps 3 + 2 - 1 = 4 bytes, 'a/b/'.
// component_increment makes that 'a/b0', past all paths below 'a/b/', and the search goes on from
// there. The reverse walk needs no increment, since 'a/b/' sorts before everything below it.
constexpr std::string_view kUpSql =
    R"sql(-- The key-value store over PostgreSQL: one row per stored path.
-- A bucket names its own path delimiter.
--
-- Listing a directory does not scan the whole table: list_directory and
-- list_directory_reverse jump from one distinct entry below the directory to
-- the next with an index lookup each, using component_increment to find the
-- first path past everything below a collapsed entry. The helper functions
-- are IMMUTABLE and STRICT: a null argument gives a null result.
--
-- Objects, in the order created here (the down migration drops them in the
-- reverse order):
--   buckets                 the buckets with their delimiters
--   pathdata                the stored paths with their metadata
--   pathdata_pretty         the stored paths as readable text
--   truncate_after          a path cut after its next delimiter
--   bytea_increment         the first byte string after a prefix range
--   component_increment     the first path after a directory entry
--   path_and_meta           the row type of a listing
--   list_directory          a directory listing, ascending
--   list_directory_reverse  a directory listing, descending

-- table for keeping serialized pathdata
CREATE TABLE buckets (
    bucketname BYTEA
        PRIMARY KEY,
    delim INT
        NOT NULL
        CHECK (delim > 0 AND delim < 255)
);

-- the bucket with an empty name holds paths stored without a bucket
INSERT INTO buckets (bucketname, delim) VALUES (''::BYTEA, ascii('/'));

CREATE TABLE pathdata (
    bucket BYTEA
        NOT NULL
        REFERENCES buckets (bucketname),
    fullpath BYTEA
        NOT NULL
        CHECK (fullpath <> ''),
    metadata BYTEA
        NOT NULL,
    PRIMARY KEY (bucket, fullpath)
);

-- the stored paths as readable text
CREATE VIEW pathdata_pretty AS
    SELECT encode(bucket, 'escape') AS bucket,
           encode(fullpath, 'escape') AS fullpath,
           encode(metadata, 'escape') AS metadata
      FROM pathdata;

-- truncate_after returns the path cut just after the first delimiter found at
-- or after the 1-based start position, or the whole path when there is none.
CREATE FUNCTION truncate_after(bpath BYTEA, delim INTEGER, after INTEGER)
RETURNS BYTEA AS $$
DECLARE
    suffixpos INTEGER;
BEGIN
    suffixpos := position(set_byte(' '::BYTEA, 0, delim) IN substring(bpath FROM after));
    IF suffixpos = 0 THEN
        RETURN bpath;
    END IF;
    RETURN substring(bpath FOR (after + suffixpos - 1));
END;
$$ LANGUAGE 'plpgsql' IMMUTABLE STRICT;

-- bytea_increment drops trailing 0xff bytes, then increases the last byte by
-- one; when nothing is left, the result is null.
CREATE FUNCTION bytea_increment(bytes BYTEA)
RETURNS BYTEA AS $$
BEGIN
    WHILE length(bytes) > 0 AND get_byte(bytes, length(bytes) - 1) = 255 LOOP
        bytes := substring(bytes FOR length(bytes) - 1);
    END LOOP;
    IF length(bytes) = 0 THEN
        RETURN NULL;
    END IF;
    RETURN set_byte(bytes, length(bytes) - 1, get_byte(bytes, length(bytes) - 1) + 1);
END;
$$ LANGUAGE 'plpgsql' IMMUTABLE STRICT;

-- component_increment gives the first path that can follow every path below
-- the given one: a path ending in the delimiter has that byte increased, any
-- other path is followed by a zero byte.
CREATE FUNCTION component_increment(bpath BYTEA, delim INTEGER)
RETURNS BYTEA AS $$
BEGIN
    IF length(bpath) > 0 AND get_byte(bpath, length(bpath) - 1) = delim THEN
        IF delim = 255 THEN
            RETURN bytea_increment(bpath);
        END IF;
        RETURN set_byte(bpath, length(bpath) - 1, delim + 1);
    END IF;
    RETURN bpath || '\000'::BYTEA;
END;
$$ LANGUAGE 'plpgsql' IMMUTABLE STRICT;

CREATE TYPE path_and_meta AS (
    fullpath BYTEA,
    metadata BYTEA
);

-- list_directory walks the entries of a bucket directly below a directory
-- path in ascending order, each cut after its next delimiter, from the start
-- path on, up to the limit.
CREATE FUNCTION list_directory(bucket BYTEA, dirpath BYTEA, start_at BYTEA = ''::BYTEA, limit_to INTEGER = NULL)
RETURNS SETOF path_and_meta AS $$
    WITH RECURSIVE
        inputs AS (
            SELECT CASE WHEN length(dirpath) = 0 THEN NULL ELSE dirpath END AS range_low,
                   CASE WHEN length(dirpath) = 0 THEN NULL ELSE bytea_increment(dirpath) END AS range_high,
                   octet_length(dirpath) + 1 AS component_start,
                   b.delim AS delim,
                   b.bucketname AS bucket
              FROM buckets b
             WHERE bucketname = bucket
        ),
        distinct_prefix (truncatedpath) AS (
            SELECT (SELECT truncate_after(pd.fullpath, i.delim, i.component_start)
                      FROM pathdata pd
                     WHERE (i.range_low IS NULL OR pd.fullpath > i.range_low)
                       AND (i.range_high IS NULL OR pd.fullpath < i.range_high)
                       AND (start_at = '' OR pd.fullpath >= start_at)
                       AND pd.bucket = i.bucket
                     ORDER BY pd.fullpath
                     LIMIT 1)
              FROM inputs i
            UNION ALL
            SELECT (SELECT truncate_after(pd.fullpath, i.delim, i.component_start)
                      FROM pathdata pd
                     WHERE pd.fullpath >= component_increment(pfx.truncatedpath, i.delim)
                       AND (i.range_high IS NULL OR pd.fullpath < i.range_high)
                       AND pd.bucket = i.bucket
                     ORDER BY pd.fullpath
                     LIMIT 1)
              FROM distinct_prefix pfx, inputs i
             WHERE pfx.truncatedpath IS NOT NULL
        )
    SELECT prx.truncatedpath AS fullpath, pd.metadata
      FROM distinct_prefix prx
           LEFT OUTER JOIN pathdata pd ON pd.fullpath = prx.truncatedpath
     WHERE prx.truncatedpath IS NOT NULL
    UNION ALL
    SELECT pd.fullpath, pd.metadata
      FROM pathdata pd
     WHERE pd.fullpath = dirpath
       AND pd.bucket = bucket
     ORDER BY fullpath
     LIMIT limit_to;
$$ LANGUAGE 'sql' STABLE;

-- list_directory_reverse walks the same entries in descending order, from the
-- start path downward.
CREATE FUNCTION list_directory_reverse(bucket BYTEA, dirpath BYTEA, start_at BYTEA = ''::BYTEA, limit_to INTEGER = NULL)
RETURNS SETOF path_and_meta AS $$
    WITH RECURSIVE
        inputs AS (
            SELECT CASE WHEN length(dirpath) = 0 THEN NULL ELSE dirpath END AS range_low,
                   CASE WHEN length(dirpath) = 0 THEN NULL ELSE bytea_increment(dirpath) END AS range_high,
                   octet_length(dirpath) + 1 AS component_start,
                   b.delim AS delim,
                   b.bucketname AS bucket
              FROM buckets b
             WHERE bucketname = bucket
        ),
        distinct_prefix (truncatedpath) AS (
            SELECT (SELECT truncate_after(pd.fullpath, i.delim, i.component_start)
                      FROM pathdata pd
                     WHERE (i.range_low IS NULL OR pd.fullpath > i.range_low)
                       AND (i.range_high IS NULL OR pd.fullpath < i.range_high)
                       AND (start_at = '' OR pd.fullpath <= start_at)
                       AND pd.bucket = i.bucket
                     ORDER BY pd.fullpath DESC
                     LIMIT 1)
              FROM inputs i
            UNION ALL
            SELECT (SELECT truncate_after(pd.fullpath, i.delim, i.component_start)
                      FROM pathdata pd
                     WHERE pd.fullpath < pfx.truncatedpath
                       AND (i.range_low IS NULL OR pd.fullpath > i.range_low)
                       AND pd.bucket = i.bucket
                     ORDER BY pd.fullpath DESC
                     LIMIT 1)
              FROM distinct_prefix pfx, inputs i
             WHERE pfx.truncatedpath IS NOT NULL
        )
    SELECT prx.truncatedpath AS fullpath, pd.metadata
      FROM distinct_prefix prx
           LEFT OUTER JOIN pathdata pd ON pd.fullpath = prx.truncatedpath
     WHERE prx.truncatedpath IS NOT NULL
     ORDER BY fullpath DESC
     LIMIT limit_to;
$$ LANGUAGE 'sql' STABLE;
)sql";

// No statement uses CASCADE, so the order counts: the list functions return path_and_meta and go
// before the type, the view reads pathdata and goes before it, and pathdata refers to buckets and
// goes before that table. PostgreSQL tells functions apart by their argument types, so a changed
// parameter list in the up text has to be repeated here.
constexpr std::string_view kDownSql =
    R"sql(DROP FUNCTION list_directory_reverse(BYTEA, BYTEA, BYTEA, INTEGER);
DROP FUNCTION list_directory(BYTEA, BYTEA, BYTEA, INTEGER);
DROP TYPE path_and_meta;
DROP FUNCTION component_increment(BYTEA, INTEGER);
DROP FUNCTION bytea_increment(BYTEA);
DROP FUNCTION truncate_after(BYTEA, INTEGER, INTEGER);
DROP VIEW pathdata_pretty;
DROP TABLE pathdata;
DROP TABLE buckets;
)sql";

// gzip-compresses at start-up, so the stored form is the compressed one.
std::string Gzip(std::string_view in) {
  // A zeroed z_stream makes zlib use its own allocator. Adding 16 to the 15 window bits selects
  // the gzip wrapper with header and checksum trailer, which bindataRead expects in turn.
  z_stream zs{};
  deflateInit2(&zs, Z_BEST_COMPRESSION, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY);
  // deflateBound is the most output one pass can need, so the single Z_FINISH call below gets
  // through all of the input without a loop.
  std::string out(deflateBound(&zs, in.size()) + 32, '\0');
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
  zs.avail_in = static_cast<uInt>(in.size());
  zs.next_out = reinterpret_cast<Bytef*>(out.data());
  zs.avail_out = static_cast<uInt>(out.size());
  deflate(&zs, Z_FINISH);
  // The buffer was sized for the worst case; total_out is the length really written, and without
  // this cut the stored data would end in zero bytes.
  out.resize(zs.total_out);
  deflateEnd(&zs);
  return out;
}

// Compresses on the first call; a function-local static is initialised once, even when threads
// meet here. The string is created with new and never deleted, so it stays usable during static
// initialisation and destruction, whatever their order.
const std::string& UpStored() {
  static const std::string* s = new std::string(Gzip(kUpSql));
  return *s;
}
const std::string& DownStored() {
  static const std::string* s = new std::string(Gzip(kDownSql));
  return *s;
}

// 8 October 2018, 19:00 UTC.
nyrda::Time ModTime() { return nyrda::Time::Date(2018, 10, 8, 19, 0, 0).Local(); }

// Turns a stored text into content plus file information. The name goes to bindataRead for its
// error text and into the information; the mode 420 is octal 644 (6 * 64 + 4 * 8 + 4).
Result<asset> Load(std::string_view stored, std::string_view name) {
  auto bytes = bindataRead(stored, name);
  if (!bytes) return std::unexpected(bytes.error());
  // The size is taken before the content is moved into the asset: braces evaluate from left to
  // right, so asking for it in the second initialiser would see a moved-from string.
  int64_t size = static_cast<int64_t>(bytes->size());
  return asset{std::move(*bytes), bindataFileInfo(std::string(name), size, 420, ModTime())};
}

}  // namespace

// Inflates in pieces of up to 4096 bytes, so the unpacked size need not be known beforehand. The
// text is returned only after Z_STREAM_END, which zlib reports once the checksum and length in the
// trailer match; whatever was unpacked before an error is dropped.
Result<std::string> bindataRead(std::string_view data, std::string_view name) {
  auto fail = [&](std::string_view why) {
    return std::unexpected(nyrda::Error(fmt::format("Read {}: {}", format::Quote(name), why)));
  };
  z_stream zs{};
  // The same 15 + 16 as in Gzip, so a bare zlib stream without the gzip header is refused.
  if (inflateInit2(&zs, 15 + 16) != Z_OK) return fail("gzip: cannot initialise");
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  zs.avail_in = static_cast<uInt>(data.size());
  std::string out;
  char buf[4096];
  int rc = Z_OK;
  while (rc != Z_STREAM_END) {
    // Each round offers the whole buffer again, and avail_out afterwards counts the unused bytes.
    // For 5000 bytes of text the first round appends 4096 and the second 904.
    zs.next_out = reinterpret_cast<Bytef*>(buf);
    zs.avail_out = sizeof buf;
    rc = inflate(&zs, Z_NO_FLUSH);
    out.append(buf, sizeof buf - zs.avail_out);
    if (rc == Z_STREAM_END) break;
    // A truncated stream does not fail at once: inflate uses up the input and returns Z_OK, and a
    // later call with no input left makes no progress and returns Z_BUF_ERROR. Empty input gets
    // here in the first round.
    if (rc == Z_BUF_ERROR && zs.avail_in == 0) {
      inflateEnd(&zs);
      return fail("unexpected EOF");
    }
    // Covers damaged data and a wrong checksum. msg can be null, in which case zError supplies a
    // general text for the code; the message is copied before inflateEnd releases the stream.
    if (rc != Z_OK) {
      std::string why = zs.msg ? zs.msg : zError(rc);
      inflateEnd(&zs);
      return fail(why);
    }
  }
  inflateEnd(&zs);
  return out;
}

Result<asset> _2018092201_initialTablesUpSql() { return Load(UpStored(), kUpName); }
Result<asset> _2018092201_initialTablesDownSql() { return Load(DownStored(), kDownName); }

// Maps a name to its loader and not to its content, so building the table unpacks nothing. A new
// file needs an entry here and one in _bintree, since Asset reads only the former and AssetDir
// only the latter.
const std::map<std::string, AssetFunc>& _bindata() {
  static const auto* m = new std::map<std::string, AssetFunc>{
      {std::string(kUpName), _2018092201_initialTablesUpSql},
      {std::string(kDownName), _2018092201_initialTablesDownSql},
  };
  return *m;
}

// An empty Func marks a directory and a set one a file; AssetDir relies on this. Both files hang
// directly below the root because their names contain no slash.
const bintree& _bintree() {
  static const bintree* t =
      new bintree{nullptr,
                  {
                      {std::string(kUpName), bintree{_2018092201_initialTablesUpSql, {}}},
                      {std::string(kDownName), bintree{_2018092201_initialTablesDownSql, {}}},
                  }};
  return *t;
}

namespace {
// Filled at start-up, as the module's initialiser does.
[[maybe_unused]] const bool initialised = (_bindata(), _bintree(), UpStored(), DownStored(), true);
}  // namespace

// An error is either an unknown name or one passed on from bindataRead. The asset is a local
// value, so its bytes can be moved out instead of copied.
Result<std::string> Asset(std::string_view name) {
  auto it = _bindata().find(std::string(name));
  if (it == _bindata().end())
    return std::unexpected(nyrda::Error(fmt::format("Asset {} not found", name)));
  auto a = it->second();
  if (!a) return std::unexpected(a.error());
  return std::move(a->bytes);
}

// Runs the full loader too, because the size in the information is counted from the unpacked text.
Result<bindataFileInfo> AssetInfo(std::string_view name) {
  auto it = _bindata().find(std::string(name));
  if (it == _bindata().end())
    return std::unexpected(nyrda::Error(fmt::format("AssetInfo {} not found", name)));
  auto a = it->second();
  if (!a) return std::unexpected(a.error());
  return a->info;
}

// std::map iterates in key order, which is where the sorting comes from: the down file precedes
// the up file.
std::vector<std::string> AssetNames() {
  std::vector<std::string> names;
  for (const auto& [k, v] : _bindata()) names.push_back(k);
  return names;
}

Result<std::vector<std::string>> AssetDir(std::string_view name) {
  const bintree* node = &_bintree();
  // Walks the tree one component at a time: 'a/b' looks for 'a' in the root and then for 'b' below
  // it. An empty name skips the walk and stays at the root. A trailing slash asks for one more
  // component with an empty name, so 'a/' is not the same as 'a'.
  if (!name.empty()) {
    size_t start = 0;
    while (start <= name.size()) {
      auto slash = name.find('/', start);
      std::string part(name.substr(
          start, slash == std::string_view::npos ? std::string_view::npos : slash - start));
      auto it = node->Children.find(part);
      if (it == node->Children.end())
        return std::unexpected(nyrda::Error(fmt::format("Error {} not found", name)));
      node = &it->second;
      if (slash == std::string_view::npos) break;
      start = slash + 1;
    }
  }
  // A node with a loader is a file and has nothing to list; it gets the same error as an unknown
  // name.
  if (node->Func) return std::unexpected(nyrda::Error(fmt::format("Error {} not found", name)));
  std::vector<std::string> out;
  for (const auto& [k, v] : node->Children) out.push_back(k);
  return out;
}

}  // namespace nyrda::schema
