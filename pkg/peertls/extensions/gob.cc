/*
 * Writes a revocation record as a fixed type definition followed by one value message, and reads
 * such a record back from streams that may describe it differently. Decode cuts the stream into
 * length-prefixed messages; definitions fill the type table, and the first value ends the loop.
 * ReadRecord then matches the announced fields to the record's by name and uses the table to skip
 * the others. Input is read through Cursor, which checks the bytes left before it moves, so a
 * message cannot read past its declared length.
 */
#include "pkg/peertls/extensions/gob.h"

#include <map>
#include <optional>
#include <string>

#include <fmt/format.h>

namespace nyrda::extensions::gob {
namespace {

using Bytes = std::vector<std::byte>;
using ConstBytes = std::span<const std::byte>;

// Built-in type ids.
constexpr int64_t kBool = 1, kInt = 2, kUint = 3, kFloat = 4, kBytes = 5, kString = 6, kComplex = 7,
                  kInterface = 8;
// Lowest id a definition may claim, so a stream cannot redefine a built-in type. It is also the id
// that EncodeRevocation gives its own record.
constexpr int64_t kFirstUserID = 65;
// Element ids are not checked when a type is defined, so a type may contain itself, such as a
// slice 66 of 66. This limit bounds the recursion in SkipValue for such types.
constexpr int kMaxDepth = 64;

// The 65-byte definition message of the record's struct type (id 65).
constexpr uint8_t kTypeDefinition[] = {
    0x40, 0xFF, 0x81, 0x03, 0x01, 0x01, 0x0A, 0x52, 0x65, 0x76, 0x6F, 0x63, 0x61,
    0x74, 0x69, 0x6F, 0x6E, 0x01, 0xFF, 0x82, 0x00, 0x01, 0x03, 0x01, 0x09, 0x54,
    0x69, 0x6D, 0x65, 0x73, 0x74, 0x61, 0x6D, 0x70, 0x01, 0x04, 0x00, 0x01, 0x07,
    0x4B, 0x65, 0x79, 0x48, 0x61, 0x73, 0x68, 0x01, 0x0A, 0x00, 0x01, 0x09, 0x53,
    0x69, 0x67, 0x6E, 0x61, 0x74, 0x75, 0x72, 0x65, 0x01, 0x0A, 0x00, 0x00, 0x00};
static_assert(sizeof(kTypeDefinition) == 65);

// A value below 0x80 is one byte. A larger one is its byte count, negated, then its bytes with the
// highest first: 2000 becomes FE 07 D0.
void PutUint(Bytes& out, uint64_t v) {
  if (v < 0x80) {
    out.push_back(std::byte(v));
    return;
  }
  uint8_t buf[8];
  int n = 0;
  // Collects the low byte first; the loop at the end writes them in reverse. Zero was handled
  // above, so n is at least 1.
  for (uint64_t x = v; x > 0; x >>= 8) buf[n++] = uint8_t(x & 0xFF);
  out.push_back(std::byte(uint8_t(-n)));
  while (n > 0) out.push_back(std::byte(buf[--n]));
}

// Moves the sign into the lowest bit so that small negative numbers stay short: 1000 becomes 2000,
// and -7 becomes 13. The shift is done on unsigned values, where it cannot overflow.
void PutInt(Bytes& out, int64_t v) {
  uint64_t u = v < 0 ? ((~uint64_t(v)) << 1) | 1 : uint64_t(v) << 1;
  PutUint(out, u);
}

Error Corrupt(std::string_view what) { return Error(fmt::format("gob: {}", what)); }

// A cursor over the bytes of one message.
class Cursor {
 public:
  explicit Cursor(ConstBytes b) : b_(b) {}
  // Cannot wrap below zero, because each method checks what is left before advancing pos_.
  size_t Remaining() const { return b_.size() - pos_; }
  bool Empty() const { return pos_ == b_.size(); }

  Result<uint64_t> Uint() {
    if (Empty()) return std::unexpected(Corrupt("decoding uint: unexpected EOF"));
    auto first = std::to_integer<uint8_t>(b_[pos_++]);
    if (first < 0x80) return first;
    // The first byte is 0x80 or more here, so n lies between 1 and 128: FE gives 2, F8 gives 8.
    // Anything above 8 would not fit in 64 bits.
    int n = -int(int8_t(first));
    if (n > 8) return std::unexpected(Corrupt("decoding uint: invalid uint data length"));
    if (size_t(n) > Remaining()) return std::unexpected(Corrupt("decoding uint: unexpected EOF"));
    uint64_t v = 0;
    for (int i = 0; i < n; ++i) v = (v << 8) | std::to_integer<uint8_t>(b_[pos_++]);
    return v;
  }

  Result<int64_t> Int() {
    auto u = NY_TRY(Uint());
    // Reverses PutInt: 13 has its low bit set, so the result is the complement of 6, which is -7.
    if (u & 1) return int64_t(~(u >> 1));
    return int64_t(u >> 1);
  }

  // A length or count, which cannot exceed what remains of the input.
  Result<size_t> Count(std::string_view what) {
    auto n = NY_TRY(Uint());
    // Each counted item takes at least one byte, so a count above the remaining bytes cannot be
    // honest. This also bounds the loops that run up to the count.
    if (n > Remaining()) return std::unexpected(Corrupt(fmt::format("{} too large", what)));
    return size_t(n);
  }

  // Reads a length and then that many bytes. The result is a view into the input, so callers copy
  // what they keep.
  Result<ConstBytes> Take(std::string_view what) {
    size_t n = NY_TRY(Count(what));
    ConstBytes out = b_.subspan(pos_, n);
    pos_ += n;
    return out;
  }

  // For a length the caller has already read, where Take would read another one from the input.
  Result<ConstBytes> TakeN(size_t n) {
    if (n > Remaining()) return std::unexpected(Corrupt("unexpected EOF"));
    ConstBytes out = b_.subspan(pos_, n);
    pos_ += n;
    return out;
  }

  Result<std::string> String() {
    auto b = NY_TRY(Take("string length"));
    return std::string(reinterpret_cast<const char*>(b.data()), b.size());
  }

 private:
  ConstBytes b_;
  size_t pos_ = 0;
};

// The wire types announced by a stream.
struct Field {
  std::string name;
  // Either a built-in id or a key of the type table; it is not looked up until a value of the
  // field has to be skipped.
  int64_t id = 0;
};
struct WireType {
  enum Kind { kArray, kSlice, kStruct, kMap, kOpaque } kind = kStruct;
  std::vector<Field> fields;  // struct
  // Zero is no known type id, so an element type that was never announced fails in SkipValue.
  int64_t elem = 0, key = 0;  // array, slice, map
};

class Decoder {
 public:
  Result<RevocationFields> Decode(ConstBytes data);

 private:
  Status ReadDefinition(Cursor& c, int64_t id);
  Result<std::string> ReadCommonType(Cursor& c, int64_t* id);
  Status SkipValue(Cursor& c, int64_t id, int depth);
  Status SkipStruct(Cursor& c, const WireType& t, int depth);
  Result<RevocationFields> ReadRecord(Cursor& c, const WireType& t);

  // Filled by ReadDefinition under the positive id, and read by Decode and SkipValue. It lives as
  // long as the decoder, which serves one stream.
  std::map<int64_t, WireType> types_;
};

// Struct fields arrive as steps from the previous field number, starting at -1, and a step of zero
// ends the struct. A first step of 2 therefore leaves out the name and goes straight to the id.
// When the id is absent, the caller's variable is untouched.
Result<std::string> Decoder::ReadCommonType(Cursor& c, int64_t* id) {
  std::string name;
  int64_t field = -1;
  while (true) {
    auto delta = NY_TRY(c.Uint());
    if (delta == 0) return name;
    if (delta > 2) return std::unexpected(Corrupt("bad CommonType field"));
    field += int64_t(delta);
    if (field == 0) {
      name = NY_TRY(c.String());
    } else if (field == 1) {
      *id = NY_TRY(c.Int());
    } else {
      return std::unexpected(Corrupt("bad CommonType field"));
    }
  }
}

// The type is filed under the id of the message, already made positive by the caller, and not
// under the id inside its common part.
Status Decoder::ReadDefinition(Cursor& c, int64_t id) {
  if (id < kFirstUserID) return std::unexpected(Corrupt("type id out of range"));
  if (types_.count(id)) return std::unexpected(Corrupt("duplicate type definition"));
  // wireType: one present member picks the kind.
  auto delta = NY_TRY(c.Uint());
  if (delta == 0 || delta > 7) return std::unexpected(Corrupt("bad wireType"));
  // The step counts from -1, so a step of 3 selects member 2, the struct type.
  int64_t member = int64_t(delta) - 1;
  WireType t;
  int64_t field = -1;
  int64_t inner = 0;
  while (true) {
    auto d = NY_TRY(c.Uint());
    if (d == 0) break;
    if (d > 3) return std::unexpected(Corrupt("bad type field"));
    field += int64_t(d);
    if (field == 0) {
      // The common part is handled here for all kinds, so the cases below see field 1 or higher.
      NY_TRY(ReadCommonType(c, &inner));
      continue;
    }
    switch (member) {
      case 0:  // arrayType {CommonType, Elem, Len}
        t.kind = WireType::kArray;
        if (field == 1) {
          t.elem = NY_TRY(c.Int());
        } else if (field == 2) {
          // The declared array length is read only to get past it; SkipValue goes by the count
          // sent with the value.
          NY_TRY(c.Int());
        } else {
          return std::unexpected(Corrupt("bad arrayType field"));
        }
        break;
      case 1:  // sliceType {CommonType, Elem}
        t.kind = WireType::kSlice;
        if (field != 1) return std::unexpected(Corrupt("bad sliceType field"));
        t.elem = NY_TRY(c.Int());
        break;
      case 2: {  // structType {CommonType, Field []fieldType}
        if (field != 1) return std::unexpected(Corrupt("bad structType field"));
        // The list grows one parsed entry at a time, and each entry is a small struct of its own,
        // closed by a zero step.
        size_t n = NY_TRY(c.Count("field count"));
        for (size_t i = 0; i < n; ++i) {
          Field f;
          int64_t ff = -1;
          while (true) {
            auto fd = NY_TRY(c.Uint());
            if (fd == 0) break;
            ff += int64_t(fd);
            if (ff == 0) {
              f.name = NY_TRY(c.String());
            } else if (ff == 1) {
              f.id = NY_TRY(c.Int());
            } else {
              return std::unexpected(Corrupt("bad fieldType field"));
            }
          }
          t.fields.push_back(std::move(f));
        }
        break;
      }
      case 3:  // mapType {CommonType, Key, Elem}
        t.kind = WireType::kMap;
        if (field == 1) {
          t.key = NY_TRY(c.Int());
        } else if (field == 2) {
          t.elem = NY_TRY(c.Int());
        } else {
          return std::unexpected(Corrupt("bad mapType field"));
        }
        break;
      default:  // GobEncoder, BinaryMarshaler, TextMarshaler: CommonType only
        return std::unexpected(Corrupt("bad gobEncoderType field"));
    }
  }
  // The member alone decides the kind, also when it carried no field but its
  // common part (an array, slice or map without an element type then fails
  // when a value of it is skipped, instead of passing as an empty struct).
  static constexpr WireType::Kind kKinds[] = {WireType::kArray, WireType::kSlice, WireType::kStruct,
                                              WireType::kMap};
  // Members 4 to 6 send their values as length-prefixed bytes, so one kind covers all three.
  t.kind = member < 4 ? kKinds[member] : WireType::kOpaque;
  // The wireType struct ends after its one member.
  auto end = NY_TRY(c.Uint());
  if (end != 0) return std::unexpected(Corrupt("bad wireType end"));
  // Stored last, so a definition that fails halfway leaves no entry behind.
  types_[id] = std::move(t);
  return Ok();
}

Status Decoder::SkipStruct(Cursor& c, const WireType& t, int depth) {
  int64_t field = -1;
  while (true) {
    auto delta = NY_TRY(c.Uint());
    if (delta == 0) return Ok();
    // The first test refuses huge steps before they are cast to a signed type; the second keeps
    // the index in range. With three fields, a step of 2 from field 1 would reach 3 and is
    // refused.
    if (delta > t.fields.size() || field + int64_t(delta) >= int64_t(t.fields.size())) {
      return std::unexpected(Corrupt("field number out of range"));
    }
    field += int64_t(delta);
    NY_RETURN_IF_ERROR(SkipValue(c, t.fields[size_t(field)].id, depth + 1));
  }
}

Status Decoder::SkipValue(Cursor& c, int64_t id, int depth) {
  if (depth > kMaxDepth) return std::unexpected(Corrupt("type nesting too deep"));
  switch (id) {
    case kBool:
    case kInt:
    case kUint:
    case kFloat:
      // These four types each travel as a single unsigned integer, so skipping needs no knowledge
      // of sign or format.
      NY_TRY(c.Uint());
      return Ok();
    case kComplex:
      NY_TRY(c.Uint());
      NY_TRY(c.Uint());
      return Ok();
    case kBytes:
    case kString:
      NY_TRY(c.Take("byte slice length"));
      return Ok();
    case kInterface:
      // Reached only when the field is present in the value; a type that merely declares an
      // interface field still decodes.
      return std::unexpected(Corrupt("interface values are not supported"));
    default:
      break;
  }
  auto it = types_.find(id);
  if (it == types_.end()) return std::unexpected(Corrupt(fmt::format("unknown type id {}", id)));
  const WireType& t = it->second;
  switch (t.kind) {
    case WireType::kStruct:
      return SkipStruct(c, t, depth);
    case WireType::kArray:
    case WireType::kSlice: {
      size_t n = NY_TRY(c.Count("slice length"));
      for (size_t i = 0; i < n; ++i) NY_RETURN_IF_ERROR(SkipValue(c, t.elem, depth + 1));
      return Ok();
    }
    case WireType::kMap: {
      size_t n = NY_TRY(c.Count("map length"));
      for (size_t i = 0; i < n; ++i) {
        NY_RETURN_IF_ERROR(SkipValue(c, t.key, depth + 1));
        NY_RETURN_IF_ERROR(SkipValue(c, t.elem, depth + 1));
      }
      return Ok();
    }
    case WireType::kOpaque:
      NY_TRY(c.Take("encoded value length"));
      return Ok();
  }
  return Ok();
}

Result<RevocationFields> Decoder::ReadRecord(Cursor& c, const WireType& t) {
  // Match the stream's fields to the record's by name.
  struct Want {
    const char* name;
    int64_t id;
  } const want[] = {{"Timestamp", kInt}, {"KeyHash", kBytes}, {"Signature", kBytes}};
  // Maps each field of the stream to its index in want; -1 marks a field to skip.
  std::vector<int> local(t.fields.size(), -1);
  bool any = false;
  for (size_t i = 0; i < t.fields.size(); ++i) {
    for (int w = 0; w < 3; ++w) {
      if (t.fields[i].name != want[w].name) continue;
      // Types are compared before the value is read, so a mismatch fails even when the value
      // leaves the field out.
      if (t.fields[i].id != want[w].id) {
        return std::unexpected(Corrupt(
            fmt::format("decoding into local type Revocation: field {} has an incompatible type",
                        want[w].name)));
      }
      local[i] = w;
      any = true;
    }
  }
  if (!any) {
    return std::unexpected(
        Corrupt("type mismatch: no fields matched compiling decoder for Revocation"));
  }
  // Fields left out of the value keep these defaults, which is how zero and empty ones come back.
  RevocationFields r;
  int64_t field = -1;
  while (true) {
    auto delta = NY_TRY(c.Uint());
    if (delta == 0) return r;
    if (delta > t.fields.size() || field + int64_t(delta) >= int64_t(t.fields.size())) {
      return std::unexpected(Corrupt("field number out of range"));
    }
    field += int64_t(delta);
    switch (local[size_t(field)]) {
      case 0:
        r.Timestamp = NY_TRY(c.Int());
        break;
      case 1: {
        auto b = NY_TRY(c.Take("byte slice length"));
        r.KeyHash.assign(b.begin(), b.end());
        break;
      }
      case 2: {
        auto b = NY_TRY(c.Take("byte slice length"));
        r.Signature.assign(b.begin(), b.end());
        break;
      }
      default:
        NY_RETURN_IF_ERROR(SkipValue(c, t.fields[size_t(field)].id, 1));
    }
  }
}

Result<RevocationFields> Decoder::Decode(ConstBytes data) {
  Cursor stream(data);
  if (stream.Empty()) return std::unexpected(Error("EOF"));
  while (true) {
    auto len = stream.Uint();
    // A malformed length, a zero length and one larger than the rest of the stream all give the
    // same error.
    if (!len || *len == 0 || *len > stream.Remaining()) {
      return std::unexpected(Error("unexpected EOF"));
    }
    // Everything of the message lies inside its declared length.
    Cursor msg(NY_TRY(stream.TakeN(size_t(*len))));

    auto id = NY_TRY(msg.Int());
    // A negative id announces a definition of the type with the positive id; otherwise the message
    // holds a value.
    if (id < 0) {
      NY_RETURN_IF_ERROR(ReadDefinition(msg, -id));
      if (!msg.Empty()) return std::unexpected(Corrupt("extra data in type definition"));
      // A value has to follow, so a stream that ends after its definitions counts as cut off.
      if (stream.Empty()) return std::unexpected(Error("unexpected EOF"));
      continue;
    }
    auto it = types_.find(id);
    if (it == types_.end()) {
      return std::unexpected(Corrupt(fmt::format("unknown type id {}", id)));
    }
    if (it->second.kind != WireType::kStruct) {
      return std::unexpected(
          Corrupt("decoding into local type Revocation: remote type is not a struct"));
    }
    return ReadRecord(msg, it->second);
  }
}

}  // namespace

std::vector<std::byte> EncodeRevocation(const RevocationFields& r) {
  Bytes out;
  for (uint8_t b : kTypeDefinition) out.push_back(std::byte(b));
  Bytes body;
  PutInt(body, kFirstUserID);
  // Number of the last field written; each field is preceded by its distance from it. With a zero
  // timestamp, the key hash gets 1 - (-1) = 2.
  int64_t last = -1;
  if (r.Timestamp != 0) {
    PutUint(body, uint64_t(0 - last));
    PutInt(body, r.Timestamp);
    last = 0;
  }
  if (!r.KeyHash.empty()) {
    PutUint(body, uint64_t(1 - last));
    PutUint(body, r.KeyHash.size());
    body.insert(body.end(), r.KeyHash.begin(), r.KeyHash.end());
    last = 1;
  }
  if (!r.Signature.empty()) {
    PutUint(body, uint64_t(2 - last));
    PutUint(body, r.Signature.size());
    body.insert(body.end(), r.Signature.begin(), r.Signature.end());
  }
  body.push_back(std::byte{0});
  // The length goes before the body, so the body is built separately first.
  PutUint(out, body.size());
  out.insert(out.end(), body.begin(), body.end());
  return out;
}

Result<RevocationFields> DecodeRevocation(std::span<const std::byte> data) {
  Decoder d;
  return d.Decode(data);
}

}  // namespace nyrda::extensions::gob
