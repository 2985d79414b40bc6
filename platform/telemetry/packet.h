// The telemetry packet writer: encodes registry values into compact UDP
// datagrams and sends them, unconnected, to a collector.
//
// Datagram format (all integers little-endian; "uvarint" is the unsigned
// LEB128 encoding; texts are a uvarint byte count followed by UTF-8 bytes):
//
//   magic        4 bytes  "NYT1"
//   application  text
//   instance     text (the instance ID's bytes)
//   sent at      uvarint  Unix milliseconds of the report
//   packet       uvarint  index of this datagram within the report, from 0
//   width        1 byte   0: 16-bit, 1: 32-bit, 2: 64-bit IEEE floats
//   then entries until the end of the datagram:
//     scope      text
//     name       text
//     field      text
//     value      2, 4 or 8 bytes, an IEEE binary16/32/64 float
//
// A report is split over as many datagrams as needed, none larger than the
// packet size; every datagram carries the full header, so each stands on its
// own. An entry that cannot fit into an empty datagram is left out.
//
// Thread safety: the functions are reentrant.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "platform/context/context.h"
#include "platform/errs/errs.h"
#include "platform/monitor/monitor.h"

namespace nyrda::telemetry::packet {

extern const ErrorClass kPacketError;  // "telemetry packet"

struct Options {
  std::string application;
  std::string instance;
  std::string address;  // "host:port" of the collector
  int packet_size = 1000;
  monitor::Registry* registry = nullptr;  // nullptr: the default registry
  int float_encoding = 1;                 // 0: 16-bit, 1: 32-bit, 2: 64-bit
};

struct Entry {
  std::string scope, name, field;
  double value = 0;
};

struct Decoded {
  std::string application;
  std::string instance;
  uint64_t sent_at_ms = 0;
  uint64_t index = 0;
  int float_encoding = 0;
  std::vector<Entry> entries;
};

// Encodes the values into datagrams.
Result<std::vector<std::string>> Encode(const Options& opts, uint64_t sent_at_ms,
                                        const std::vector<monitor::Value>& values);
// Decodes one datagram (for collectors and tests); malformed input fails.
Result<Decoded> Decode(std::string_view datagram);

// Reads every value of the registry and sends the report.
Status Send(const Context& ctx, const Options& opts);

// IEEE binary16 conversions (round to nearest even).
uint16_t FloatToHalf(float f);
float HalfToFloat(uint16_t h);

}  // namespace nyrda::telemetry::packet
