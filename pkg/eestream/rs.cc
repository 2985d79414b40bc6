/*
 * Presents a fec::FEC with a fixed share size as an ErasureScheme, and checks the thresholds that
 * turn a scheme into a RedundancyStrategy. The scheme keeps no counts of its own: k and n come
 * from fc_, and the stripe size is derived from them.
 */
#include "pkg/eestream/rs.h"

#include <climits>
#include <vector>

namespace nyrda::eestream {

namespace {

class rsScheme final : public ErasureScheme {
 public:
  rsScheme(std::shared_ptr<const fec::FEC> fc, int s) : fc_(std::move(fc)), erasureShareSize_(s) {}

  Result<io::Bytes> Decode(io::Bytes out, const std::map<int, io::ByteSpan>& in) const override {
    std::vector<fec::Share> shares;
    shares.reserve(in.size());
    for (const auto& [num, data] : in) shares.push_back({num, data});
    // The stripe is rebuilt in out itself, which is then returned; on failure the caller gets the
    // error and not the buffer.
    NY_RETURN_IF_ERROR(fc_->Decode(out, shares));
    return out;
  }
  Status Encode(io::ConstByteSpan input,
                const std::function<void(int, io::ConstByteSpan)>& output) const override {
    return fc_->Encode(input, output);
  }
  Status EncodeSingle(io::ConstByteSpan input, io::ByteSpan output, int num) const override {
    return fc_->EncodeSingle(input, output, num);
  }
  int ErasureShareSize() const override { return erasureShareSize_; }
  int RequiredCount() const override { return fc_->Required(); }
  // For example 29 shares of 1024 bytes make a stripe of 29696.
  int StripeSize() const override { return erasureShareSize_ * fc_->Required(); }
  int TotalCount() const override { return fc_->Total(); }

 private:
  std::shared_ptr<const fec::FEC> fc_;
  int erasureShareSize_;
};

}  // namespace

ErasureSchemePtr NewRSScheme(std::shared_ptr<const fec::FEC> fc, int erasureShareSize) {
  return std::make_shared<const rsScheme>(std::move(fc), erasureShareSize);
}

Result<RedundancyStrategy> NewRedundancyStrategy(ErasureSchemePtr es, int repairThreshold,
                                                 int optimalThreshold) {
  const int k = es->RequiredCount(), n = es->TotalCount();
  // Zeros are replaced before any check, so the defaults are checked too: with n = 130, repair 0
  // and optimal 80, repair becomes 130 and is refused as greater than optimal.
  if (repairThreshold == 0) repairThreshold = n;
  if (optimalThreshold == 0) optimalThreshold = n;
  if (repairThreshold < 0) return std::unexpected(Error.New("negative repair threshold"));
  if (repairThreshold > 0 && repairThreshold < k) {
    return std::unexpected(Error.New("repair threshold less than required count"));
  }
  if (repairThreshold > n)
    return std::unexpected(Error.New("repair threshold greater than total count"));
  if (optimalThreshold < 0) return std::unexpected(Error.New("negative optimal threshold"));
  if (optimalThreshold > 0 && optimalThreshold < k) {
    return std::unexpected(Error.New("optimal threshold less than required count"));
  }
  if (optimalThreshold > n) {
    return std::unexpected(Error.New("optimal threshold greater than total count"));
  }
  if (repairThreshold > optimalThreshold) {
    return std::unexpected(Error.New("repair threshold greater than optimal threshold"));
  }
  // es is given away only here, after every check has passed; k and n were copied out earlier.
  return RedundancyStrategy(std::move(es), repairThreshold, optimalThreshold);
}

}  // namespace nyrda::eestream
