// The protocol's enum constants under their network names: the enum's name,
// an underscore and the value's name for top-level enums (PieceAction_PUT),
// the outer message's name, an underscore and the value's name for enums
// nested in a message (Pointer_INLINE). They sit beside the generated
// constants in each schema package's namespace.
#pragma once

#include "pkg/pb/bandwidth.pb.h"
#include "pkg/pb/node.pb.h"
#include "pkg/pb/orders.pb.h"
#include "pkg/pb/overlay.pb.h"
#include "pkg/pb/piecestore.pb.h"
#include "pkg/pb/pointerdb.pb.h"

namespace node {
inline constexpr NodeType NodeType_INVALID = INVALID;
inline constexpr NodeType NodeType_SATELLITE = SATELLITE;
inline constexpr NodeType NodeType_STORAGE = STORAGE;
inline constexpr NodeType NodeType_UPLINK = UPLINK;
inline constexpr NodeType NodeType_BOOTSTRAP = BOOTSTRAP;
inline constexpr NodeTransport NodeTransport_TCP_TLS_GRPC = TCP_TLS_GRPC;
}  // namespace node

namespace orders {
inline constexpr PieceAction PieceAction_INVALID = INVALID;
inline constexpr PieceAction PieceAction_PUT = PUT;
inline constexpr PieceAction PieceAction_GET = GET;
inline constexpr PieceAction PieceAction_GET_AUDIT = GET_AUDIT;
inline constexpr PieceAction PieceAction_GET_REPAIR = GET_REPAIR;
inline constexpr PieceAction PieceAction_PUT_REPAIR = PUT_REPAIR;
inline constexpr PieceAction PieceAction_DELETE = DELETE;
inline constexpr SettlementResponse_Status SettlementResponse_INVALID =
    SettlementResponse_Status_INVALID;
inline constexpr SettlementResponse_Status SettlementResponse_ACCEPTED =
    SettlementResponse_Status_ACCEPTED;
inline constexpr SettlementResponse_Status SettlementResponse_REJECTED =
    SettlementResponse_Status_REJECTED;
}  // namespace orders

namespace pointerdb {
inline constexpr RedundancyScheme_SchemeType RedundancyScheme_RS = RedundancyScheme_SchemeType_RS;
inline constexpr Pointer_DataType Pointer_INLINE = Pointer_DataType_INLINE;
inline constexpr Pointer_DataType Pointer_REMOTE = Pointer_DataType_REMOTE;
}  // namespace pointerdb

namespace overlay {
inline constexpr Restriction_Operator Restriction_LT = Restriction_Operator_LT;
inline constexpr Restriction_Operator Restriction_EQ = Restriction_Operator_EQ;
inline constexpr Restriction_Operator Restriction_GT = Restriction_Operator_GT;
inline constexpr Restriction_Operator Restriction_LTE = Restriction_Operator_LTE;
inline constexpr Restriction_Operator Restriction_GTE = Restriction_Operator_GTE;
inline constexpr Restriction_Operand Restriction_FREE_BANDWIDTH =
    Restriction_Operand_FREE_BANDWIDTH;
inline constexpr Restriction_Operand Restriction_FREE_DISK = Restriction_Operand_FREE_DISK;
}  // namespace overlay

namespace piecestoreroutes {
inline constexpr BandwidthAction BandwidthAction_PUT = PUT;
inline constexpr BandwidthAction BandwidthAction_GET = GET;
inline constexpr BandwidthAction BandwidthAction_GET_AUDIT = GET_AUDIT;
inline constexpr BandwidthAction BandwidthAction_GET_REPAIR = GET_REPAIR;
inline constexpr BandwidthAction BandwidthAction_PUT_REPAIR = PUT_REPAIR;
}  // namespace piecestoreroutes

namespace bandwidth {
inline constexpr AgreementsSummary_Status AgreementsSummary_FAIL = AgreementsSummary_Status_FAIL;
inline constexpr AgreementsSummary_Status AgreementsSummary_OK = AgreementsSummary_Status_OK;
inline constexpr AgreementsSummary_Status AgreementsSummary_REJECTED =
    AgreementsSummary_Status_REJECTED;
}  // namespace bandwidth
