// Hand-written operations of the older bandwidth-allocation records.
//
// SetCerts and SetSignature set a record's own certificate list or
// signature (on a renter allocation, the embedded payer allocation's stay as
// they were). Clone gives an independent copy of a payer allocation's
// declared fields, without its unknown-field bytes.
//
// Thread safety: plain functions on records owned by the caller.
#pragma once

#include <string>
#include <vector>

#include "pkg/pb/piecestore.pb.h"

namespace nyrda::pb {

void SetCerts(piecestoreroutes::PayerBandwidthAllocation* m, std::vector<std::string> certs);
void SetCerts(piecestoreroutes::RenterBandwidthAllocation* m, std::vector<std::string> certs);
void SetCerts(piecestoreroutes::SignedHash* m, std::vector<std::string> certs);

void SetSignature(piecestoreroutes::PayerBandwidthAllocation* m, std::string signature);
void SetSignature(piecestoreroutes::RenterBandwidthAllocation* m, std::string signature);
void SetSignature(piecestoreroutes::SignedHash* m, std::string signature);

piecestoreroutes::PayerBandwidthAllocation Clone(
    const piecestoreroutes::PayerBandwidthAllocation& m);

}  // namespace nyrda::pb
