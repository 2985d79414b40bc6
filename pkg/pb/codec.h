// Encoding and decoding of the protocol records.
//
// The generated records are encoded by the Protocol Buffers library; this
// layer closes the gaps between stock proto3 and the network's protocol, for
// every record, by one walk over the custom field options:
//   - identifier fields (bytes with a custom identifier type, optional on
//     the wire) are always written at full length, all zeros when never set;
//     a present identifier of another length (0 included) fails encoding and
//     decoding with the identifier type's own error, an absent one reads as
//     all zeros;
//   - not-nullable sub-messages are always written, empty when never set;
//   - every string field, map keys and values included, must be valid UTF-8,
//     else encoding (and decoding) fails with an error naming the field;
//   - timestamps must lie between 0001-01-01 and 9999-12-31 (see
//     timestamp.h) on encoding and decoding.
// Unknown fields are kept and written again after the known ones, so the
// bytes of a signed record that is decoded and re-encoded stay the same.
//
// Use Marshal/Unmarshal wherever records cross the wire or are stored;
// MessageToWire prepares a record for a writer that encodes it itself (the
// RPC framework), Check validates a record that such a reader decoded.
//
// All functions may be called from any thread; a record itself must not be
// changed while another thread reads it.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include <google/protobuf/message.h>

#include "platform/errs/errs.h"

namespace nyrda::pb {

using Message = google::protobuf::Message;

// Failures of the wire format ("proto: cannot parse invalid wire-format
// data", "proto: field objects.SerializableMeta.content_type contains
// invalid UTF-8").
inline constexpr ErrorClass ErrProto("proto");

// Validates a record and everything in it: identifier lengths, UTF-8 of
// strings, timestamp ranges. Absent fields are fine.
Status Check(const Message& msg);

// True when the record (or a sub-record) lacks an identifier or a
// not-nullable sub-message that the encoding must carry.
bool NeedsCompletion(const Message& msg);

// Sets every absent identifier to its zero value and creates every absent
// not-nullable sub-message, throughout the record.
void Complete(Message* msg);

// The encoding of the record (Check, then the completed record's bytes).
Result<std::string> Marshal(const Message& msg);

// Decodes into msg, which is cleared first; then Check. On failure msg holds
// whatever was decoded before the failure.
Status Unmarshal(std::string_view data, Message* msg);

// For writers that encode the record themselves: validates it and gives the
// record to encode, which is msg itself or, when completion is needed, a
// completed copy kept in holder.
Result<const Message*> MessageToWire(const Message& msg, std::unique_ptr<Message>* holder);

// The compact one-line text form of a record (for logs and error texts).
std::string String(const Message& msg);

// True when the text is valid UTF-8 (no surrogates, nothing beyond
// U+10FFFF, no overlong forms).
bool ValidUTF8(std::string_view text);

}  // namespace nyrda::pb
