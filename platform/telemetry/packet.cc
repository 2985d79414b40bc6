/*
 * Turns monitor values into size-limited datagrams, parses such datagrams back, and sends a report
 * over UDP. Send takes a snapshot of the registry, has Encode split it into packets, then resolves
 * the address and sends them one by one. Encode and Decode mirror each other through small put and
 * get helpers, so a change to the field order or to a width has to be made on both sides.
 */
#include "platform/telemetry/packet.h"

#include <netdb.h>
#include <sys/socket.h>
#include <unistd.h>

#include <bit>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstring>

#include <fmt/format.h>

namespace nyrda::telemetry::packet {

const ErrorClass kPacketError("telemetry packet");

namespace {

// Writes seven bits at a time, lowest first, with the high bit set on each byte but the last: 300
// becomes AC 02, and 0 is a single zero byte.
void PutUvarint(std::string& out, uint64_t v) {
  while (v >= 0x80) {
    out += static_cast<char>((v & 0x7f) | 0x80);
    v >>= 7;
  }
  out += static_cast<char>(v);
}

void PutText(std::string& out, std::string_view s) {
  PutUvarint(out, s.size());
  out.append(s);
}

template <typename T>
void PutLE(std::string& out, T v) {
  for (size_t i = 0; i < sizeof(T); i++) out += static_cast<char>((v >> (8 * i)) & 0xff);
}

void PutFloat(std::string& out, double v, int width) {
  switch (width) {
    case 0:
      PutLE<uint16_t>(out, FloatToHalf(static_cast<float>(v)));
      break;
    case 2:
      PutLE<uint64_t>(out, std::bit_cast<uint64_t>(v));
      break;
    default:
      PutLE<uint32_t>(out, std::bit_cast<uint32_t>(static_cast<float>(v)));
      break;
  }
}

// Has to agree with what PutFloat writes for the same width, as Decode uses it to cut out the
// value.
int FloatBytes(int width) { return width == 0 ? 2 : width == 2 ? 8 : 4; }

// Reads forward through a datagram. pos_ never passes d_.size(), so the subtraction in the length
// checks cannot wrap. After a failed read the position may have moved, so the caller gives up on
// the datagram.
class Cursor {
 public:
  explicit Cursor(std::string_view d) : d_(d) {}
  bool Empty() const { return pos_ >= d_.size(); }
  bool Uvarint(uint64_t& v) {
    v = 0;
    // Shifts run from 0 to 63, so at most ten bytes are read; a tenth that still has its high bit
    // set fails.
    for (int shift = 0; shift < 64; shift += 7) {
      if (pos_ >= d_.size()) return false;
      uint8_t b = static_cast<uint8_t>(d_[pos_++]);
      v |= static_cast<uint64_t>(b & 0x7f) << shift;
      if (!(b & 0x80)) return true;
    }
    return false;
  }
  bool Text(std::string& s) {
    uint64_t n;
    // Compares n with the bytes left instead of adding it to pos_, since a huge n from the input
    // could overflow the sum.
    if (!Uvarint(n) || n > d_.size() - pos_) return false;
    s.assign(d_.substr(pos_, n));
    pos_ += n;
    return true;
  }
  bool Bytes(size_t n, std::string_view& out) {
    if (n > d_.size() - pos_) return false;
    out = d_.substr(pos_, n);
    pos_ += n;
    return true;
  }

 private:
  std::string_view d_;
  size_t pos_ = 0;
};

// b must hold at least sizeof(T) bytes. The cast through uint8_t keeps a byte of 0x80 or more from
// being sign-extended over the higher ones.
template <typename T>
T GetLE(std::string_view b) {
  T v = 0;
  for (size_t i = 0; i < sizeof(T); i++) v |= static_cast<T>(static_cast<uint8_t>(b[i])) << (8 * i);
  return v;
}

}  // namespace

uint16_t FloatToHalf(float f) {
  uint32_t x = std::bit_cast<uint32_t>(f);
  uint16_t sign = static_cast<uint16_t>((x >> 16) & 0x8000);
  uint32_t mant = x & 0x7fffff;
  int32_t exp = static_cast<int32_t>((x >> 23) & 0xff);
  if (exp == 0xff) return sign | 0x7c00 | (mant ? 0x200 : 0);  // inf or nan
  // Moves the exponent from binary32's bias of 127 to binary16's 15: 1.0f has exp 127, so e is 15
  // and the result is 0x3C00.
  int32_t e = exp - 127 + 15;
  if (e >= 0x1f) return sign | 0x7c00;  // overflow to infinity
  if (e <= 0) {
    // Below 2^-25, half of the smallest subnormal, the result is a zero that keeps its sign. At e
    // == -10 the rounding below still decides.
    if (e < -10) return sign;  // underflow to zero
    // A subnormal half has no implicit leading bit, so it is made explicit before the shift.
    // Rounding up from 0x3FF gives 0x400, which is the smallest normal half.
    mant |= 0x800000;
    uint32_t shift = static_cast<uint32_t>(14 - e);
    uint32_t half = mant >> shift;
    uint32_t rem = mant & ((1u << shift) - 1);
    uint32_t mid = 1u << (shift - 1);
    if (rem > mid || (rem == mid && (half & 1))) half++;
    return sign | static_cast<uint16_t>(half);
  }
  uint32_t half = (static_cast<uint32_t>(e) << 10) | (mant >> 13);
  uint32_t rem = mant & 0x1fff;
  // For example 65520 is a tie with half at the odd 0x7BFF, so it becomes 0x7C00, infinity.
  if (rem > 0x1000 || (rem == 0x1000 && (half & 1))) half++;  // may carry into the exponent
  return sign | static_cast<uint16_t>(half);
}

float HalfToFloat(uint16_t h) {
  uint32_t sign = static_cast<uint32_t>(h & 0x8000) << 16;
  uint32_t exp = (h >> 10) & 0x1f;
  uint32_t mant = h & 0x3ff;
  if (exp == 0) {
    // Zero and subnormals are mant x 2^-24. The sign is applied to the float afterwards, so 0x8000
    // gives -0.
    float v = std::ldexp(static_cast<float>(mant), -24);
    return sign ? -v : v;
  }
  if (exp == 0x1f) return std::bit_cast<float>(sign | 0x7f800000 | (mant << 13));
  return std::bit_cast<float>(sign | ((exp - 15 + 127) << 23) | (mant << 13));
}

Result<std::vector<std::string>> Encode(const Options& opts, uint64_t sent_at_ms,
                                        const std::vector<monitor::Value>& values) {
  if (opts.packet_size <= 0)
    return std::unexpected(kPacketError.New("packet size must be positive"));
  int width = opts.float_encoding;
  if (width < 0 || width > 2)
    return std::unexpected(kPacketError.Newf("unknown float encoding {}", width));
  size_t limit = static_cast<size_t>(opts.packet_size);
  std::vector<std::string> packets;
  auto header = [&](uint64_t index) {
    std::string h = "NYT1";
    PutText(h, opts.application);
    PutText(h, opts.instance);
    PutUvarint(h, sent_at_ms);
    PutUvarint(h, index);
    h += static_cast<char>(width);
    return h;
  };
  std::string cur = header(0);
  size_t header_size = cur.size();
  if (header_size > limit)
    return std::unexpected(kPacketError.New("packet size too small for the header"));
  bool has_entries = false;
  for (const auto& v : values) {
    std::string e;
    PutText(e, v.scope);
    PutText(e, v.name);
    PutText(e, v.field);
    PutFloat(e, v.value, width);
    // A full packet is closed and the entry tried again behind a fresh header, whose index is the
    // number of packets already closed.
    if (cur.size() + e.size() > limit) {
      if (has_entries) {
        packets.push_back(std::move(cur));
        cur = header(packets.size());
        has_entries = false;
      }
      // Here cur holds just a header. The entry is dropped without an error and the next ones are
      // still tried.
      if (cur.size() + e.size() > limit) continue;  // never fits
    }
    cur += e;
    has_entries = true;
  }
  // A report without entries still gives one packet with only the header; after earlier packets, a
  // header left without entries is not sent.
  if (has_entries || packets.empty()) packets.push_back(std::move(cur));
  return packets;
}

Result<Decoded> Decode(std::string_view datagram) {
  auto bad = [] { return std::unexpected(kPacketError.New("malformed datagram")); };
  // Has to come before the substr(4) below, which throws on input shorter than four bytes;
  // substr(0, 4) merely gives a shorter view.
  if (datagram.substr(0, 4) != "NYT1") return bad();
  Cursor c(datagram.substr(4));
  Decoded d;
  std::string_view w;
  if (!c.Text(d.application) || !c.Text(d.instance) || !c.Uvarint(d.sent_at_ms) ||
      !c.Uvarint(d.index) || !c.Bytes(1, w))
    return bad();
  d.float_encoding = static_cast<uint8_t>(w[0]);
  if (d.float_encoding > 2) return bad();
  // Entries have no count, so the last must end exactly at the end of the datagram; a partial one
  // fails the whole decode.
  while (!c.Empty()) {
    Entry e;
    std::string_view raw;
    if (!c.Text(e.scope) || !c.Text(e.name) || !c.Text(e.field) ||
        !c.Bytes(static_cast<size_t>(FloatBytes(d.float_encoding)), raw))
      return bad();
    switch (d.float_encoding) {
      case 0:
        e.value = HalfToFloat(GetLE<uint16_t>(raw));
        break;
      case 2:
        e.value = std::bit_cast<double>(GetLE<uint64_t>(raw));
        break;
      default:
        e.value = std::bit_cast<float>(GetLE<uint32_t>(raw));
        break;
    }
    d.entries.push_back(std::move(e));
  }
  return d;
}

Status Send(const Context& ctx, const Options& opts) {
  NY_RETURN_IF_ERROR(ctx.Err());
  monitor::Registry& reg = opts.registry ? *opts.registry : monitor::Registry::Default();
  auto now = std::chrono::system_clock::now().time_since_epoch();
  auto packets = Encode(
      opts,
      static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(now).count()),
      reg.Values());
  if (!packets) return std::unexpected(packets.error());

  // The last colon separates the port, so an IPv6 host may contain colons: "[::1]:9000" gives
  // "[::1]" and "9000", and the brackets are then removed for getaddrinfo.
  auto colon = opts.address.rfind(':');
  if (colon == std::string::npos)
    return std::unexpected(kPacketError.Newf("address {}: missing port", opts.address));
  std::string host = opts.address.substr(0, colon);
  std::string port = opts.address.substr(colon + 1);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']')
    host = host.substr(1, host.size() - 2);
  struct addrinfo hints {};
  hints.ai_socktype = SOCK_DGRAM;
  struct addrinfo* res = nullptr;
  // With a null host and no AI_PASSIVE flag, getaddrinfo gives the loopback address.
  int rc = getaddrinfo(host.empty() ? nullptr : host.c_str(), port.c_str(), &hints, &res);
  if (rc != 0)
    return std::unexpected(kPacketError.Newf("lookup {}: {}", opts.address, gai_strerror(rc)));
  int fd = socket(res->ai_family, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    freeaddrinfo(res);
    return std::unexpected(kPacketError.Newf("socket: {}", std::strerror(errno)));
  }
  // A failed send does not stop the remaining packets, as each can be decoded alone; the failures
  // are reported together.
  std::vector<Error> errs;
  for (const auto& p : *packets) {
    if (sendto(fd, p.data(), p.size(), 0, res->ai_addr, res->ai_addrlen) < 0)
      errs.push_back(kPacketError.Newf("send to {}: {}", opts.address, std::strerror(errno)));
  }
  close(fd);
  freeaddrinfo(res);
  return errs::CombineAll(errs);
}

}  // namespace nyrda::telemetry::packet
