/*
 * Builds the stores of a bucket's data path from plain settings, stopping at the first step that
 * fails. NewStrategy covers the erasure code and its thresholds; Build starts with it, then
 * settles the encrypted segment size and stacks the stream store on the segment store. Errors
 * leave here tagged with their step and otherwise unchanged, and Worded turns such a pair into
 * text for callers that want it.
 */
#include "uplink/datapath/datapath.h"

#include <climits>

#include <fmt/format.h>

#include "pkg/encryption/encryption.h"
#include "platform/fec/fec.h"

namespace nyrda::datapath {

namespace {

// Returns the bare unexpected value, which converts to a StepResult of whichever type the caller
// returns.
std::unexpected<StepError> failed(Step step, Error err) {
  return std::unexpected(StepError{step, std::move(err)});
}

}  // namespace

StepResult<eestream::RedundancyStrategy> NewStrategy(const Redundancy& rs) {
  // Must come before the share-size check, which divides by RequiredShares: counts of 0 are
  // refused here.
  auto code = fec::FEC::New(rs.RequiredShares, rs.TotalShares);
  if (!code) return failed(Step::ErasureCode, code.error());
  // The erasure code accepted the counts, so RequiredShares is positive and
  // the stripe's bound is checked without overflow.
  if (rs.ShareSize <= 0 || rs.ShareSize > INT_MAX / rs.RequiredShares) {
    return failed(Step::ShareSize,
                  Error(fmt::format("invalid erasure share size {}", rs.ShareSize)));
  }
  // The cast to int loses nothing after the check above. With 4 required shares the largest size
  // let through is 536870911.
  auto strategy = eestream::NewRedundancyStrategy(
      eestream::NewRSScheme(std::move(*code), static_cast<int>(rs.ShareSize)), rs.RepairShares,
      rs.OptimalShares);
  if (!strategy) return failed(Step::Strategy, strategy.error());
  return std::move(*strategy);
}

StepResult<DataPath> Build(std::shared_ptr<metainfo::Client> metainfo,
                           std::shared_ptr<ec::Client> ec, const Settings& settings,
                           std::shared_ptr<const Key> key) {
  auto strategy = NewStrategy(settings.RS);
  if (!strategy) return std::unexpected(strategy.error());

  int64_t maxEncryptedSegmentSize = 0;
  // Only an absent value triggers the calculation; a given one, even 0, is passed on as it stands.
  if (settings.MaxEncryptedSegmentSize) {
    maxEncryptedSegmentSize = *settings.MaxEncryptedSegmentSize;
  } else {
    auto size = encryption::CalcEncryptedSize(settings.SegmentSize, settings.Encryption);
    if (!size) return failed(Step::EncryptedSize, size.error());
    maxEncryptedSegmentSize = *size;
  }

  DataPath path;
  path.Strategy = std::move(*strategy);
  // Both clients are moved into the segment store here, so they cannot be used further down. The
  // strategy is passed from path, which still holds it for the caller.
  path.Segments = segments::NewSegmentStore(std::move(metainfo), std::move(ec), path.Strategy,
                                            settings.MaxInlineSize, maxEncryptedSegmentSize);
  // The stream store works on top of path.Segments, so that member has to be set first.
  auto streams = streams::NewStreamStore(path.Segments, settings.SegmentSize, std::move(key),
                                         settings.Encryption.BlockSize, settings.Encryption.Cipher);
  if (!streams) return failed(Step::StreamStore, streams.error());
  path.Streams = std::move(*streams);
  return path;
}

// ShareSize and Strategy share one wording, so only the step's own error text tells them apart: a
// share size of 0 gives "failed to create redundancy strategy: invalid erasure share size 0" under
// the class prefix.
Error Worded(const StepError& failed, const ErrorClass& cls) {
  const char* what = "";
  switch (failed.step) {
    case Step::ErasureCode:
      what = "failed to create erasure coding client";
      break;
    case Step::ShareSize:
    case Step::Strategy:
      what = "failed to create redundancy strategy";
      break;
    case Step::EncryptedSize:
      what = "failed to calculate max encrypted segment size";
      break;
    case Step::StreamStore:
      what = "failed to create stream store";
      break;
  }
  return cls.Newf("{}: {}", what, failed.error.Text());
}

}  // namespace nyrda::datapath
