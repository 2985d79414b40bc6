/*
 * Converts between raw DER bytes and the pieces callers need: element slices, integer magnitudes
 * and dotted object identifiers. ReadElement parses the header and ReadTagged adds a tag check;
 * both return spans into the caller's buffer, which must outlive the Element. IntegerMagnitude and
 * OIDText take an element's content without its header. On the writing side AppendHeader emits tag
 * and length, and the other writers go through it to grow the caller's vector at its end.
 */
#include "pkg/pkcrypto/der.h"

#include <charconv>

namespace nyrda::pkcrypto::der {

Result<Element> ReadElement(ConstBytes in, ConstBytes* rest) {
  if (in.size() < 2) return std::unexpected(Error("asn1: syntax error: data truncated"));
  Element e;
  e.tag = std::to_integer<uint8_t>(in[0]);
  // Five low bits all set mean the tag number continues in further bytes, which the one-byte tag
  // field cannot hold.
  if ((e.tag & 0x1F) == 0x1F) {
    return std::unexpected(Error("asn1: syntax error: high-tag-number form not supported"));
  }
  size_t pos = 1;
  size_t len = std::to_integer<uint8_t>(in[pos++]);
  // A first length byte below 0x80 is the length itself; otherwise its low seven bits count the
  // length bytes that follow. For 04 82 01 2c, n is 2 and len becomes 0x012c, or 300.
  if (len & 0x80) {
    size_t n = len & 0x7F;
    if (n == 0)
      return std::unexpected(Error("asn1: syntax error: indefinite length found (not DER)"));
    // At most four length bytes keep len within 32 bits, so the shifts below lose nothing.
    if (n > 4) return std::unexpected(Error("asn1: structure error: length too large"));
    if (in.size() < pos + n) return std::unexpected(Error("asn1: syntax error: data truncated"));
    len = 0;
    for (size_t i = 0; i < n; ++i) len = (len << 8) | std::to_integer<uint8_t>(in[pos++]);
    if (std::to_integer<uint8_t>(in[2]) == 0 || len < 0x80) {
      return std::unexpected(Error("asn1: structure error: non-minimal length"));
    }
  }
  // pos never exceeds the size here, so the subtraction cannot wrap, while pos + len could with a
  // 32-bit size_t.
  if (len > in.size() - pos) return std::unexpected(Error("asn1: syntax error: data truncated"));
  e.content = in.subspan(pos, len);
  e.whole = in.first(pos + len);
  if (rest) *rest = in.subspan(pos + len);
  return e;
}

Result<Element> ReadTagged(ConstBytes in, uint8_t tag, ConstBytes* rest) {
  // rest moves on before the tag is compared, so after a mismatch it already points past the
  // element.
  auto e = ReadElement(in, rest);
  if (!e) return e;
  if (e->tag != tag) {
    return std::unexpected(Error(fmt::format(
        "asn1: structure error: tags don't match (expected tag 0x{:02x}, found 0x{:02x})", tag,
        e->tag)));
  }
  return e;
}

Result<Bytes> IntegerMagnitude(ConstBytes c, bool* negative) {
  if (c.empty()) return std::unexpected(Error("asn1: syntax error: empty integer"));
  auto b0 = std::to_integer<uint8_t>(c[0]);
  if (c.size() > 1) {
    auto b1 = std::to_integer<uint8_t>(c[1]);
    // A leading 00 is needed only before a byte with its top bit set (00 ff is 255), and a leading
    // ff only before one with it clear (ff 7f is -129).
    if ((b0 == 0 && !(b1 & 0x80)) || (b0 == 0xFF && (b1 & 0x80))) {
      return std::unexpected(Error("asn1: structure error: integer not minimally-encoded"));
    }
  }
  *negative = (b0 & 0x80) != 0;
  Bytes mag(c.begin(), c.end());
  if (*negative) {
    // Two's complement negation gives the magnitude.
    bool carry = true;
    // Runs from the last byte so the carry moves upward: ff 00 (-256) inverts to 00 ff, and adding
    // one gives 01 00.
    for (size_t i = mag.size(); i-- > 0;) {
      unsigned v = (~std::to_integer<unsigned>(mag[i])) & 0xFF;
      if (carry) {
        v += 1;
        carry = v > 0xFF;
        v &= 0xFF;
      }
      mag[i] = std::byte(v);
    }
  }
  // Zero has no significant bytes, so it comes out as an empty vector.
  size_t skip = 0;
  while (skip < mag.size() && mag[skip] == std::byte{0}) ++skip;
  mag.erase(mag.begin(), mag.begin() + skip);
  return mag;
}

void AppendHeader(Bytes& out, uint8_t tag, size_t length) {
  out.push_back(std::byte(tag));
  if (length < 0x80) {
    out.push_back(std::byte(length));
    return;
  }
  uint8_t buf[8];
  int n = 0;
  for (size_t l = length; l > 0; l >>= 8) buf[n++] = uint8_t(l & 0xFF);
  out.push_back(std::byte(0x80 | n));
  while (n > 0) out.push_back(std::byte(buf[--n]));
}

void AppendElement(Bytes& out, uint8_t tag, ConstBytes content) {
  AppendHeader(out, tag, content.size());
  out.insert(out.end(), content.begin(), content.end());
}

void AppendUnsignedInteger(Bytes& out, ConstBytes magnitude) {
  size_t skip = 0;
  while (skip < magnitude.size() && magnitude[skip] == std::byte{0}) ++skip;
  auto m = magnitude.subspan(skip);
  // A set top bit would read back as negative, and zero still needs one content byte; both cases
  // get a leading 00.
  bool pad = m.empty() || (std::to_integer<uint8_t>(m[0]) & 0x80);
  AppendHeader(out, kInteger, m.size() + (pad ? 1 : 0));
  if (pad) out.push_back(std::byte{0});
  out.insert(out.end(), m.begin(), m.end());
}

bool AppendOID(Bytes& out, std::string_view dotted) {
  std::vector<uint64_t> arcs;
  size_t pos = 0;
  while (true) {
    size_t dot = dotted.find('.', pos);
    std::string_view part =
        dotted.substr(pos, dot == std::string_view::npos ? dotted.npos : dot - pos);
    uint64_t v = 0;
    auto [p, ec] = std::from_chars(part.data(), part.data() + part.size(), v);
    if (part.empty() || ec != std::errc() || p != part.data() + part.size()) return false;
    arcs.push_back(v);
    if (dot == std::string_view::npos) break;
    pos = dot + 1;
  }
  if (arcs.size() < 2 || arcs[0] > 2 || (arcs[0] < 2 && arcs[1] >= 40)) return false;
  // The first arc adds at most 80, so this bound keeps the combined value from wrapping.
  if (arcs[1] > UINT64_MAX - 80) return false;
  Bytes content;
  auto put = [&](uint64_t v) {
    uint8_t buf[10];
    int n = 0;
    do {
      buf[n++] = uint8_t(v & 0x7F);
      v >>= 7;
    } while (v > 0);
    while (n > 0) {
      --n;
      content.push_back(std::byte(buf[n] | (n > 0 ? 0x80 : 0)));
    }
  };
  put(arcs[0] * 40 + arcs[1]);
  for (size_t i = 2; i < arcs.size(); ++i) put(arcs[i]);
  // out is first touched here, so a false return leaves it unchanged.
  AppendElement(out, kOID, content);
  return true;
}

Result<std::string> OIDText(ConstBytes c) {
  if (c.empty()) return std::unexpected(Error("asn1: syntax error: zero length OBJECT IDENTIFIER"));
  std::vector<uint64_t> vals;
  uint64_t v = 0;
  int n = 0;
  for (size_t i = 0; i < c.size(); ++i) {
    auto b = std::to_integer<uint8_t>(c[i]);
    if (n == 0 && b == 0x80)
      return std::unexpected(
          Error("asn1: structure error: base 128 integer not minimally-encoded"));
    // Nine groups of seven bits make 63, which fits v.
    if (++n > 9) return std::unexpected(Error("asn1: structure error: base 128 integer too large"));
    v = (v << 7) | (b & 0x7F);
    if (!(b & 0x80)) {
      vals.push_back(v);
      v = 0;
      n = 0;
    }
  }
  if (n != 0) return std::unexpected(Error("asn1: syntax error: truncated base 128 integer"));
  std::string out;
  uint64_t first = vals[0];
  // The first two arcs share one value: 43 is 1.3, and 1079 is 2.999 because only arc 2 allows a
  // second arc above 39.
  if (first < 80) {
    out = fmt::format("{}.{}", first / 40, first % 40);
  } else {
    out = fmt::format("2.{}", first - 80);
  }
  for (size_t i = 1; i < vals.size(); ++i) out += fmt::format(".{}", vals[i]);
  return out;
}

}  // namespace nyrda::pkcrypto::der
