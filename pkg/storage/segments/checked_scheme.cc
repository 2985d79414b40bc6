/*
 * Forwards each call to a wrapped erasure scheme and adds one check of its own, on the number of
 * shares given to Decode. Encoding is untouched, so shares are the same with or without the
 * wrapper.
 */
#include "pkg/storage/segments/checked_scheme.h"

#include <utility>

#include "platform/fec/fec.h"

namespace nyrda::segments::detail {
namespace {

class checkedSchemeImpl final : public eestream::ErasureScheme {
 public:
  explicit checkedSchemeImpl(eestream::ErasureSchemePtr inner) : inner_(std::move(inner)) {}

  Result<io::Bytes> Decode(io::Bytes out, const std::map<int, io::ByteSpan>& in) const override {
    // Equality is refused too: with a required count of 2, two shares fail and three go on to the
    // wrapped decoder.
    if (static_cast<int>(in.size()) <= inner_->RequiredCount())
      return std::unexpected(fec::NotEnoughShares());
    return inner_->Decode(std::move(out), in);
  }
  Status Encode(io::ConstByteSpan input,
                const std::function<void(int, io::ConstByteSpan)>& output) const override {
    return inner_->Encode(input, output);
  }
  Status EncodeSingle(io::ConstByteSpan input, io::ByteSpan output, int num) const override {
    return inner_->EncodeSingle(input, output, num);
  }
  int ErasureShareSize() const override { return inner_->ErasureShareSize(); }
  // Still the wrapped scheme's count, not one more, although Decode here needs more.
  int RequiredCount() const override { return inner_->RequiredCount(); }
  int StripeSize() const override { return inner_->StripeSize(); }
  int TotalCount() const override { return inner_->TotalCount(); }

 private:
  eestream::ErasureSchemePtr inner_;
};

}  // namespace

eestream::ErasureSchemePtr checkedScheme(eestream::ErasureSchemePtr inner) {
  // Null stays null, so the wrapper's methods can use inner_ unchecked.
  if (!inner) return inner;
  return std::make_shared<checkedSchemeImpl>(std::move(inner));
}

}  // namespace nyrda::segments::detail
