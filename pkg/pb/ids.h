// Identifier fields of the protocol records.
//
// A field declared as bytes with a custom identifier type holds a NodeID or
// PieceID (32 bytes) or a SerialNumber (16 bytes). The generated records
// keep it as an optional byte string: the codec of this module always writes
// it at full length (all zeros when it was never set) and refuses a present
// value of another length with the identifier type's own error. These
// helpers move identifiers between the typed values and the fields.
//
// All functions are pure and may be called from any thread.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "pkg/nyrda/node_id.h"
#include "pkg/nyrda/piece_id.h"
#include "pkg/nyrda/serial_number.h"
#include "platform/errs/errs.h"

namespace nyrda::pb {

enum class IdKind { None, NodeID, PieceID, SerialNumber };

// The kind named by a field's custom type ("NodeID", "PieceID",
// "SerialNumber"); None for any other text.
IdKind IdKindFromName(std::string_view customtype);
// 32, 32 or 16; 0 for None.
size_t IdSize(IdKind kind);
// Ok when the bytes have the identifier's length, else the identifier
// type's length error ("piece ID error: not enough bytes to make a piece ID;
// have 31, need 32").
Status CheckIdBytes(IdKind kind, std::string_view bytes);

// The identifier held by a field; an empty (absent) field gives the zero
// identifier, any other wrong length the type's error.
Result<NodeID> ToNodeID(std::string_view field);
Result<PieceID> ToPieceID(std::string_view field);
Result<SerialNumber> ToSerialNumber(std::string_view field);

// The bytes to store in a field (always full length).
std::string IdBytes(const NodeID& id);
std::string IdBytes(const PieceID& id);
std::string IdBytes(const SerialNumber& id);

}  // namespace nyrda::pb
