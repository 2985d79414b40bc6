// Erasure schemes and redundancy strategies.
//
// An ErasureScheme turns a stripe of k x s bytes into n shares of s bytes, any
// k of which rebuild the stripe; rsScheme does so with the Reed-Solomon code of
// platform/fec, whose shares storage nodes keep and other clients decode, so
// they are bit-exact. A RedundancyStrategy adds the two thresholds of an
// upload: the repair threshold (the least number of pieces an upload must
// place) and the optimal threshold (where it stops waiting for the rest), with
// k <= repair <= optimal <= n.
//
// Thread safety: schemes and strategies are immutable values; one may be shared
// by every task that encodes or decodes with it.
#pragma once

#include <functional>
#include <map>
#include <memory>

#include "platform/errs/errs.h"
#include "platform/fec/fec.h"
#include "platform/io/io.h"

namespace pointerdb {
class RedundancyScheme;
}

namespace nyrda::eestream {

// The error class of this module: "eestream error".
inline constexpr errs::ErrorClass Error{"eestream error"};

class ErasureScheme {
 public:
  virtual ~ErasureScheme() = default;
  // Rebuilds one stripe from the shares held (share number to bytes),
  // correcting wrong ones where the extra shares allow; the shares' bytes may
  // be rewritten. The stripe is built in out, whose storage is reused.
  virtual Result<io::Bytes> Decode(io::Bytes out, const std::map<int, io::ByteSpan>& in) const = 0;
  // Hands all n shares of the stripe to output in share-number order.
  virtual Status Encode(io::ConstByteSpan input,
                        const std::function<void(int, io::ConstByteSpan)>& output) const = 0;
  // Writes share num of the stripe into output (s bytes).
  virtual Status EncodeSingle(io::ConstByteSpan input, io::ByteSpan output, int num) const = 0;
  virtual int ErasureShareSize() const = 0;
  virtual int RequiredCount() const = 0;
  virtual int StripeSize() const = 0;
  virtual int TotalCount() const = 0;
};

using ErasureSchemePtr = std::shared_ptr<const ErasureScheme>;

// The Reed-Solomon scheme over fc with share size s. The share size must be
// positive and s x k must fit an int (NewRedundancyStrategyFromProto checks
// values that come from stored pointers).
ErasureSchemePtr NewRSScheme(std::shared_ptr<const fec::FEC> fc, int erasureShareSize);

class RedundancyStrategy final : public ErasureScheme {
 public:
  RedundancyStrategy() = default;

  Result<io::Bytes> Decode(io::Bytes out, const std::map<int, io::ByteSpan>& in) const override {
    return es_->Decode(std::move(out), in);
  }
  Status Encode(io::ConstByteSpan input,
                const std::function<void(int, io::ConstByteSpan)>& output) const override {
    return es_->Encode(input, output);
  }
  Status EncodeSingle(io::ConstByteSpan input, io::ByteSpan output, int num) const override {
    return es_->EncodeSingle(input, output, num);
  }
  int ErasureShareSize() const override { return es_->ErasureShareSize(); }
  int RequiredCount() const override { return es_->RequiredCount(); }
  int StripeSize() const override { return es_->StripeSize(); }
  int TotalCount() const override { return es_->TotalCount(); }

  int RepairThreshold() const { return repairThreshold_; }
  int OptimalThreshold() const { return optimalThreshold_; }
  const ErasureSchemePtr& Scheme() const { return es_; }

 private:
  friend Result<RedundancyStrategy> NewRedundancyStrategy(ErasureSchemePtr, int, int);
  RedundancyStrategy(ErasureSchemePtr es, int repair, int optimal)
      : es_(std::move(es)), repairThreshold_(repair), optimalThreshold_(optimal) {}

  ErasureSchemePtr es_;
  int repairThreshold_ = 0;
  int optimalThreshold_ = 0;
};

// A threshold of 0 becomes n; refuses thresholds outside k <= repair <=
// optimal <= n.
Result<RedundancyStrategy> NewRedundancyStrategy(ErasureSchemePtr es, int repairThreshold,
                                                 int optimalThreshold);

// Builds the strategy of a stored pointer's scheme (a null message reads as
// all zeros). A refusal of the code comes wrapped in Error.
Result<RedundancyStrategy> NewRedundancyStrategyFromProto(
    const pointerdb::RedundancyScheme* scheme);

}  // namespace nyrda::eestream
