// A minimal reader and writer of ASN.1 DER, enough for certificate slicing,
// ECDSA signatures and the simple extension values of this system.
//
// The reader only accepts definite lengths in minimal form and never reads
// outside its input; every failure is a plain error whose text starts
// with "asn1: ".
//
// Thread safety: plain values.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/errs/errs.h"

namespace nyrda::pkcrypto::der {

using Bytes = std::vector<std::byte>;
using ConstBytes = std::span<const std::byte>;

inline constexpr uint8_t kBoolean = 0x01;
inline constexpr uint8_t kInteger = 0x02;
inline constexpr uint8_t kBitString = 0x03;
inline constexpr uint8_t kOctetString = 0x04;
inline constexpr uint8_t kOID = 0x06;
inline constexpr uint8_t kSequence = 0x30;

struct Element {
  uint8_t tag = 0;
  ConstBytes content;  // the content octets
  ConstBytes whole;    // tag, length and content
};

// Reads one element from the front of `in`; `rest` receives what follows it.
Result<Element> ReadElement(ConstBytes in, ConstBytes* rest);
// Reads one element and checks its tag ("asn1: structure error: ..." if not).
Result<Element> ReadTagged(ConstBytes in, uint8_t tag, ConstBytes* rest);

// The magnitude of a DER INTEGER's content: minimal encoding is checked; a
// negative value is reported through *negative.
Result<Bytes> IntegerMagnitude(ConstBytes content, bool* negative);

// Writers: each appends one element to `out`.
void AppendHeader(Bytes& out, uint8_t tag, size_t length);
void AppendElement(Bytes& out, uint8_t tag, ConstBytes content);
// A non-negative INTEGER from its big-endian magnitude.
void AppendUnsignedInteger(Bytes& out, ConstBytes magnitude);
// An OBJECT IDENTIFIER from its dotted text; false when the text is malformed.
bool AppendOID(Bytes& out, std::string_view dotted);
// The dotted text of an OBJECT IDENTIFIER's content.
Result<std::string> OIDText(ConstBytes content);

}  // namespace nyrda::pkcrypto::der
