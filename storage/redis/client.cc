/*
 * Implements a key-value store on a Redis server over one hiredis connection. The store's methods
 * build arguments for Command and check the type of its reply; Command holds the mutex for one
 * exchange, connects when there is no connection and tries once more when a reused one has broken.
 * AUTH and SELECT are sent while connecting. SCAN returns keys in no order, so Iterate collects
 * the matching items in memory and has them sorted before the callback runs.
 */
#include "storage/redis/client.h"

#include <charconv>
#include <set>

#include <hiredis/hiredis.h>

namespace nyrda::redis {
namespace {

using storage::ErrEmptyKey;
using storage::ErrKeyNotFound;
using storage::Key;
using storage::Value;

const char* ReplyKind(int type) {
  switch (type) {
    case REDIS_REPLY_STRING:
      return "string";
    case REDIS_REPLY_ARRAY:
      return "array";
    case REDIS_REPLY_INTEGER:
      return "integer";
    case REDIS_REPLY_NIL:
      return "nil";
    case REDIS_REPLY_STATUS:
      return "status";
    case REDIS_REPLY_ERROR:
      return "error";
    default:
      return "unknown";
  }
}

int HexVal(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Percent-decoding of one query component ("+" is a blank).
Result<std::string> Unescape(std::string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '+') {
      out += ' ';
    } else if (s[i] == '%') {
      // The length test comes first because the two digits are read right after it: '%4' at the
      // end of the text is refused, while '%2F' gives 2 * 16 + 15 = 47, a slash.
      if (i + 2 >= s.size() || HexVal(s[i + 1]) < 0 || HexVal(s[i + 2]) < 0) {
        return std::unexpected(nyrda::Error("invalid URL escape"));
      }
      out += static_cast<char>(HexVal(s[i + 1]) * 16 + HexVal(s[i + 2]));
      i += 2;
    } else {
      out += s[i];
    }
  }
  return out;
}

// query keeps the decoded pairs in URL order, repeated names included, and First returns the
// earliest match, so in 'db=1&db=2' the 1 counts.
struct ParsedURL {
  std::string scheme;
  std::string host;  // host and port
  std::vector<std::pair<std::string, std::string>> query;
  std::optional<std::string> First(std::string_view k) const {
    for (const auto& [key, v] : query)
      if (key == k) return v;
    return std::nullopt;
  }
};

// A URL parse; its errors never repeat the URL, which may carry a password.
Result<ParsedURL> ParseURL(std::string_view u) {
  ParsedURL p;
  if (auto h = u.find('#'); h != std::string_view::npos) u = u.substr(0, h);
  auto colon = u.find(':');
  if (colon == std::string_view::npos || colon == 0) {
    return std::unexpected(nyrda::Error("parse redis URL: missing protocol scheme"));
  }
  for (size_t i = 0; i < colon; ++i) {
    char c = u[i];
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
              (i > 0 && ((c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.'));
    if (!ok)
      return std::unexpected(
          nyrda::Error("parse redis URL: first path segment in URL cannot contain colon"));
  }
  for (char c : u.substr(0, colon))
    p.scheme += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  std::string_view rest = u.substr(colon + 1);
  std::string_view query;
  // The query is split off before the host is looked for, so a slash or '@' in a parameter is not
  // taken for part of the authority.
  if (auto q = rest.find('?'); q != std::string_view::npos) {
    query = rest.substr(q + 1);
    rest = rest.substr(0, q);
  }
  if (rest.starts_with("//")) {
    rest = rest.substr(2);
    auto slash = rest.find('/');
    std::string_view authority = rest.substr(0, slash);
    // Drop any user information; only the host and port are used.
    if (auto at = authority.rfind('@'); at != std::string_view::npos)
      authority = authority.substr(at + 1);
    p.host = std::string(authority);
  }
  while (!query.empty()) {
    auto amp = query.find('&');
    std::string_view part = query.substr(0, amp);
    query = amp == std::string_view::npos ? std::string_view{} : query.substr(amp + 1);
    if (part.empty()) continue;
    auto eq = part.find('=');
    auto k = Unescape(part.substr(0, eq));
    auto v = Unescape(eq == std::string_view::npos ? std::string_view{} : part.substr(eq + 1));
    if (!k || !v) continue;  // a malformed pair is ignored, as the query reader does
    p.query.emplace_back(std::move(*k), std::move(*v));
  }
  return p;
}

// Decimal integer parse with the standard library's error texts.
Result<int> Atoi(const std::string& s) {
  std::string_view v = s;
  bool neg = false;
  if (!v.empty() && (v[0] == '+' || v[0] == '-')) {
    neg = v[0] == '-';
    v.remove_prefix(1);
  }
  // The range is checked after each digit, so n cannot overflow however long the text is. The loop
  // lets 2147483648 through because -2147483648 is a valid int; the check after the sign is
  // applied refuses it for positive numbers.
  long long n = 0;
  auto bad = [&] {
    return std::unexpected(
        nyrda::Error(fmt::format("strconv.Atoi: parsing \"{}\": invalid syntax", s)));
  };
  if (v.empty()) return bad();
  for (char c : v) {
    if (c < '0' || c > '9') return bad();
    n = n * 10 + (c - '0');
    if (n > 2147483648LL) {
      return std::unexpected(
          nyrda::Error(fmt::format("strconv.Atoi: parsing \"{}\": value out of range", s)));
    }
  }
  if (neg) n = -n;
  if (n > 2147483647LL) {
    return std::unexpected(
        nyrda::Error(fmt::format("strconv.Atoi: parsing \"{}\": value out of range", s)));
  }
  return static_cast<int>(n);
}

// Accepts a host, a host with port and a bracketed IPv6 address, and fills gaps with localhost and
// 6379: ':7000' is port 7000 on localhost. IPv6 needs the brackets, since otherwise the text after
// the last colon is taken for the port: '::1' would be host ':' and port 1.
Result<std::pair<std::string, int>> SplitHostPort(const std::string& address) {
  std::string host;
  std::string port;
  if (!address.empty() && address[0] == '[') {
    auto close = address.find(']');
    if (close == std::string::npos) return std::unexpected(Error.New("address: missing ']'"));
    host = address.substr(1, close - 1);
    if (close + 1 < address.size() && address[close + 1] == ':') port = address.substr(close + 2);
  } else {
    auto colon = address.rfind(':');
    if (colon == std::string::npos) {
      host = address;
    } else {
      host = address.substr(0, colon);
      port = address.substr(colon + 1);
    }
  }
  if (host.empty()) host = "localhost";
  int p = 6379;
  if (!port.empty()) {
    // from_chars stops at the first character that is no digit, so ptr must have reached the end;
    // otherwise '70x' would pass as 70.
    auto [ptr, ec] = std::from_chars(port.data(), port.data() + port.size(), p);
    if (ec != std::errc() || ptr != port.data() + port.size() || p <= 0 || p > 65535) {
      return std::unexpected(Error.Newf("invalid port {:?}", port));
    }
  }
  return std::make_pair(host, p);
}

}  // namespace

// Makes each character stand for itself in a SCAN MATCH pattern: 'a*b' becomes 'a\*b'. The
// backslash is escaped too, or it would change the meaning of the character after it.
std::string escapeMatch(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (char c : s) {
    if (c == '*' || c == '?' || c == '[' || c == '\\' || c == ']') out += '\\';
    out += c;
  }
  return out;
}

void Client::ReplyDeleter::operator()(redisReply* r) const { freeReplyObject(r); }

Result<std::unique_ptr<Client>> Client::NewClient(const std::string& address,
                                                  const std::string& password, int db) {
  auto hp = SplitHostPort(address);
  if (!hp) return std::unexpected(Error.New(fmt::format("ping failed: {}", hp.error().Message())));
  std::unique_ptr<Client> c(new Client(hp->first, hp->second, password, db));
  // PING makes Command connect, so an unreachable server or a refused password or database number
  // shows up here and not at the first use.
  auto r = c->Command({"PING"});
  if (!r) return std::unexpected(Error.Newf("ping failed: {}", r.error().Text()));
  return c;
}

Result<std::unique_ptr<Client>> Client::NewClientFrom(const std::string& url) {
  auto u = ParseURL(url);
  if (!u) return std::unexpected(u.error());
  if (u->scheme != "redis") return std::unexpected(Error.New("not a redis:// formatted address"));
  auto db = Atoi(u->First("db").value_or(""));
  if (!db) return std::unexpected(db.error());
  return NewClient(u->host, u->First("password").value_or(""), *db);
}

Client::~Client() {
  sync::MutexLock g(mu_);
  dropLocked();
}

// mu_ must be held. Resetting ctx_ makes a repeated call do nothing and tells Command to connect
// anew.
void Client::dropLocked() {
  if (ctx_) redisFree(ctx_);
  ctx_ = nullptr;
}

// Called with mu_ held and ctx_ null. The login and the selected database belong to a connection,
// so both are set up again at each reconnect.
Status Client::connectLocked() {
  struct timeval tv {
    10, 0
  };
  redisContext* ctx = redisConnectWithTimeout(host_.c_str(), port_, tv);
  if (!ctx) return std::unexpected(nyrda::Error("cannot allocate redis context"));
  // hiredis reports a failed connect through err on a context that still has to be freed; errstr
  // lies inside it and is copied into the message first.
  if (ctx->err) {
    nyrda::Error err(fmt::format("dial {}:{}: {}", host_, port_, ctx->errstr));
    redisFree(ctx);
    return std::unexpected(err);
  }
  struct timeval io {
    30, 0
  };
  redisSetTimeout(ctx, io);
  // Kept before the setup commands run, so that dropLocked can free it if one of them fails.
  ctx_ = ctx;
  auto setup = [&](std::vector<std::string_view> args) -> Status {
    std::vector<const char*> argv;
    std::vector<size_t> lens;
    for (auto a : args) {
      argv.push_back(a.data());
      lens.push_back(a.size());
    }
    // ctx is the connection just kept in ctx_ (the lambda runs under the lock).
    Reply r(static_cast<redisReply*>(
        redisCommandArgv(ctx, static_cast<int>(argv.size()), argv.data(), lens.data())));
    if (!r) return std::unexpected(nyrda::Error(ctx->errstr));
    if (r->type == REDIS_REPLY_ERROR)
      return std::unexpected(nyrda::Error(std::string(r->str, r->len)));
    return Ok();
  };
  Status st = Ok();
  // AUTH goes first because a server that demands a password refuses SELECT before it. A new
  // connection starts in database 0, which needs no SELECT.
  if (!password_.empty()) st = setup({"AUTH", password_});
  std::string dbs = std::to_string(db_);
  if (st && db_ != 0) st = setup({"SELECT", dbs});
  if (!st) dropLocked();
  return st;
}

// Sends one command and waits for its reply with mu_ held throughout, so threads take turns and
// each gets its own reply. Callers must not hold mu_. Arguments go with explicit lengths, so keys
// and values may contain zero bytes.
Result<Client::Reply> Client::Command(const std::vector<std::string_view>& args) {
  sync::MutexLock g(mu_);
  if (closed_) return std::unexpected(nyrda::Error("redis: client is closed"));
  std::vector<const char*> argv;
  std::vector<size_t> lens;
  for (auto a : args) {
    argv.push_back(a.data());
    lens.push_back(a.size());
  }
  for (int attempt = 0;; ++attempt) {
    bool fresh = false;
    if (!ctx_) {
      NY_RETURN_IF_ERROR(connectLocked());
      fresh = true;
    }
    Reply r(static_cast<redisReply*>(
        redisCommandArgv(ctx_, static_cast<int>(argv.size()), argv.data(), lens.data())));
    if (!r) {
      nyrda::Error err(ctx_->errstr[0] ? ctx_->errstr : "connection lost");
      dropLocked();
      // ctx_ is null now, so the second round connects anew and cannot be followed by a third. The
      // server may already have run the first copy, so a command has to bear being run twice, as
      // SET or DEL with the same arguments do.
      if (attempt == 0 && !fresh) continue;  // the connection went stale: retry once
      return std::unexpected(err);
    }
    if (r->type == REDIS_REPLY_ERROR)
      return std::unexpected(nyrda::Error(std::string(r->str, r->len)));
    return r;
  }
}

Status Client::Close() {
  sync::MutexLock g(mu_);
  // With closed_ set, Command fails instead of reconnecting after the drop.
  closed_ = true;
  dropLocked();
  return Ok();
}

Result<Value> Client::Get(const Key& key) {
  if (key.IsZero()) return std::unexpected(ErrEmptyKey.New());
  auto r = Command({"GET", key.String()});
  if (!r) return std::unexpected(Error.Newf("get error: {}", r.error().Text()));
  // nil means that the key does not exist; an empty value is a string reply of length 0 and is
  // returned as a value.
  if ((*r)->type == REDIS_REPLY_NIL) return std::unexpected(ErrKeyNotFound.New(key.String()));
  if ((*r)->type != REDIS_REPLY_STRING) {
    return std::unexpected(Error.Newf("get error: invalid result type {}", ReplyKind((*r)->type)));
  }
  return Value(std::string((*r)->str, (*r)->len));
}

Status Client::Put(const Key& key, const Value& value) {
  if (key.IsZero()) return std::unexpected(ErrEmptyKey.New());
  Result<Reply> r = std::unexpected(nyrda::Error("unset"));
  // PX takes milliseconds, so TTL.count() has to be in that unit. With zero or less the key is set
  // without expiry, which also clears one left by an earlier Put.
  if (TTL.count() > 0) {
    std::string ms = std::to_string(TTL.count());
    r = Command({"SET", key.String(), value.String(), "PX", ms});
  } else {
    r = Command({"SET", key.String(), value.String()});
  }
  if (!r) return std::unexpected(Error.Newf("put error: {}", r.error().Text()));
  return Ok();
}

Status Client::Delete(const Key& key) {
  if (key.IsZero()) return std::unexpected(ErrEmptyKey.New());
  // DEL answers with the number of keys removed, which is not looked at, so deleting a missing key
  // succeeds.
  auto r = Command({"DEL", key.String()});
  if (!r) return std::unexpected(Error.Newf("delete error: {}", r.error().Text()));
  return Ok();
}

Result<storage::Values> Client::GetAll(const storage::Keys& keys) {
  if (keys.size() > static_cast<size_t>(storage::LookupLimit)) {
    return std::unexpected(storage::ErrLimitExceeded());
  }
  // The server refuses MGET without keys; no keys simply have no values.
  if (keys.empty()) return storage::Values{};
  std::vector<std::string_view> args{"MGET"};
  for (const auto& k : keys) args.push_back(k.String());
  auto r = Command(args);
  if (!r) return std::unexpected(r.error());
  const redisReply* rep = r->get();
  // The loop below pairs element i with keys[i], so the counts have to match.
  if (rep->type != REDIS_REPLY_ARRAY || rep->elements != keys.size()) {
    return std::unexpected(Error.Newf("invalid result type {}", ReplyKind(rep->type)));
  }
  storage::Values out;
  out.reserve(keys.size());
  for (size_t i = 0; i < rep->elements; ++i) {
    const redisReply* e = rep->element[i];
    // A missing key keeps its place as an empty entry: asking for a, b, a with b missing gives
    // three entries, the middle one empty.
    if (e->type == REDIS_REPLY_NIL) {
      out.emplace_back();
    } else if (e->type == REDIS_REPLY_STRING) {
      out.emplace_back(Value(std::string(e->str, e->len)));
    } else {
      return std::unexpected(Error.Newf("invalid result type {}", ReplyKind(e->type)));
    }
  }
  return out;
}

Result<storage::Keys> Client::List(const Key& first, int limit) {
  return storage::ListKeys(*this, first, limit);
}

// Both bounds are inclusive, and a null pointer means no bound. Each accepted key costs one GET
// after the scan found it, so the result is no snapshot: writes made meanwhile may show.
Result<storage::Items> Client::allPrefixedItems(const Key& prefix, const Key* lower,
                                                const Key* upper) {
  std::string pattern = escapeMatch(prefix.String()) + "*";
  std::set<std::string> seen;
  storage::Items items;
  std::string cursor = "0";
  // A page may be empty before the end; only a cursor of '0' coming back from the server ends the
  // scan. The first request sends '0' as well, which is why the test is at the bottom.
  do {
    auto r = Command({"SCAN", cursor, "MATCH", pattern});
    if (!r) return std::unexpected(Error.Newf("scan error: {}", r.error().Text()));
    const redisReply* rep = r->get();
    if (rep->type != REDIS_REPLY_ARRAY || rep->elements != 2 ||
        rep->element[0]->type != REDIS_REPLY_STRING || rep->element[1]->type != REDIS_REPLY_ARRAY) {
      return std::unexpected(Error.New("scan error: malformed reply"));
    }
    cursor.assign(rep->element[0]->str, rep->element[0]->len);
    const redisReply* keys = rep->element[1];
    for (size_t i = 0; i < keys->elements; ++i) {
      const redisReply* kr = keys->element[i];
      if (kr->type != REDIS_REPLY_STRING) continue;
      Key key(std::string(kr->str, kr->len));
      if (lower && key.Less(*lower)) continue;
      if (upper && upper->Less(key)) continue;
      // SCAN may report a key more than once. Noting it before the GET also saves the second
      // request.
      if (!seen.insert(key.String()).second) continue;
      auto v = Get(key);
      if (!v) {
        // A key deleted since the scan is simply no longer part of the walk.
        if (v.error().Has(ErrKeyNotFound)) continue;
        return std::unexpected(v.error());
      }
      items.push_back({std::move(key), std::move(*v), false});
    }
  } while (cursor != "0");
  std::sort(items.begin(), items.end(),
            [](const storage::ListItem& a, const storage::ListItem& b) { return a.Less(b); });
  return items;
}

Status Client::Iterate(const storage::IterateOptions& opts, const storage::IterateFunc& fn) {
  // First bounds the walk where it begins: it is the lowest key going forward and the highest in
  // reverse.
  const Key* first = opts.First.IsZero() ? nullptr : &opts.First;
  auto items =
      allPrefixedItems(opts.Prefix, opts.Reverse ? nullptr : first, opts.Reverse ? first : nullptr);
  if (!items) return std::unexpected(items.error());
  if (!opts.Recurse) storage::SortAndCollapse(*items, opts.Prefix);
  if (opts.Reverse) storage::ReverseItems(*items);
  // Everything has been read by now, so a scan error is returned without calling fn. The iterator
  // is a local object and must not be used after fn returns.
  storage::StaticIterator it(std::move(*items));
  return fn(it);
}

Status Client::FlushDB() {
  auto r = Command({"FLUSHDB"});
  if (!r) return std::unexpected(r.error());
  return Ok();
}

}  // namespace nyrda::redis
