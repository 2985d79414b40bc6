/*
 * Implements the setters and the copy for bandwidth-allocation records. The overloads of SetCerts
 * share one template, while Clone rebuilds a payer allocation field by field, which is what leaves
 * unknown bytes behind.
 */
#include "pkg/pb/bandwidth_utils.h"

namespace nyrda::pb {
namespace {

template <typename M>
void Certs(M* m, std::vector<std::string> certs) {
  auto* out = m->mutable_certs();
  // Clearing first makes this a replacement; without it, a second call would append to the earlier
  // certificates.
  out->Clear();
  out->Reserve(static_cast<int>(certs.size()));
  for (auto& c : certs) out->Add(std::move(c));
}

}  // namespace

void SetCerts(piecestoreroutes::PayerBandwidthAllocation* m, std::vector<std::string> certs) {
  Certs(m, std::move(certs));
}
void SetCerts(piecestoreroutes::RenterBandwidthAllocation* m, std::vector<std::string> certs) {
  Certs(m, std::move(certs));
}
void SetCerts(piecestoreroutes::SignedHash* m, std::vector<std::string> certs) {
  Certs(m, std::move(certs));
}

void SetSignature(piecestoreroutes::PayerBandwidthAllocation* m, std::string signature) {
  m->set_signature(std::move(signature));
}
void SetSignature(piecestoreroutes::RenterBandwidthAllocation* m, std::string signature) {
  m->set_signature(std::move(signature));
}
void SetSignature(piecestoreroutes::SignedHash* m, std::string signature) {
  m->set_signature(std::move(signature));
}

piecestoreroutes::PayerBandwidthAllocation Clone(
    const piecestoreroutes::PayerBandwidthAllocation& m) {
  piecestoreroutes::PayerBandwidthAllocation out;
  // The getter gives an empty string for an absent identifier. Setting that would make it present
  // with length 0, which the codec refuses, so absence is carried over.
  if (m.has_satellite_id()) out.set_satellite_id(m.satellite_id());
  if (m.has_uplink_id()) out.set_uplink_id(m.uplink_id());
  out.set_max_size(m.max_size());
  out.set_expiration_unix_sec(m.expiration_unix_sec());
  // A field newly declared in the record must be added to this list, or clones lose it.
  out.set_serial_number(m.serial_number());
  out.set_action(m.action());
  out.set_created_unix_sec(m.created_unix_sec());
  *out.mutable_certs() = m.certs();
  out.set_signature(m.signature());
  return out;
}

}  // namespace nyrda::pb
