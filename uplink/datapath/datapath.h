// The data path of a bucket, built in one place: erasure code -> share-size
// check -> redundancy strategy -> encrypted segment size -> segment store ->
// stream store.
//
//   auto path = datapath::Build(metainfo, ec, settings, key);
//   if (!path) return Unexpected(myText(path.error()));   // the caller words the failure
//   kvmetainfo::New(..., path->Streams, path->Segments, ..., path->Strategy, ...);
//
// The settings may come from a stored bucket record or a configuration file,
// so every number is checked before it sizes or divides anything: the code's
// counts by the erasure code, the share size by the share-size check (positive,
// and one stripe of share size x required shares must fit an int).
//
// A failure names the step that failed and carries that step's own error
// (the erasure code's, the strategy's, ...; the share-size check's is the
// plain "invalid erasure share size N"), so that each caller keeps the error
// texts it has always given: the library's data-path functions pass them
// through; opening a project and the configuration word them (Worded).
// Steps run in the order above and the first failure ends the build; nothing
// a step makes needs undoing.
//
// Thread safety: Build may be called from any thread; what it returns is as
// thread-safe as the stores themselves.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>

#include "pkg/eestream/rs.h"
#include "pkg/nyrda/encryption.h"
#include "pkg/storage/ec/client.h"
#include "pkg/storage/segments/store.h"
#include "pkg/storage/streams/store.h"
#include "platform/errs/errs.h"
#include "uplink/metainfo/metainfo.h"

namespace nyrda::datapath {

// Erasure-code settings, in ints wide enough for every caller's fields.
struct Redundancy {
  int RequiredShares = 0;
  int RepairShares = 0;
  int OptimalShares = 0;
  int TotalShares = 0;
  int64_t ShareSize = 0;  // bytes of one erasure share
};

struct Settings {
  Redundancy RS;
  EncryptionScheme Encryption;  // cipher and block size of the stream store
  int64_t SegmentSize = 0;      // plaintext bytes of a full segment
  int64_t MaxInlineSize = 0;    // segments of at most this many bytes stay inline
  // What the satellite is told an upload may produce; when absent, the
  // encrypted size of a full segment.
  std::optional<int64_t> MaxEncryptedSegmentSize;
};

enum class Step { ErasureCode, ShareSize, Strategy, EncryptedSize, StreamStore };

struct StepError {
  Step step;
  Error error;
};

template <typename T>
using StepResult = std::expected<T, StepError>;

struct DataPath {
  eestream::RedundancyStrategy Strategy;
  std::shared_ptr<segments::Store> Segments;
  streams::StorePtr Streams;
};

// The strategy alone: erasure code, share-size check, thresholds.
StepResult<eestream::RedundancyStrategy> NewStrategy(const Redundancy& rs);

// The whole path over the satellite client and the segment client (null when
// every segment stays inline). The stream store keeps key.
StepResult<DataPath> Build(std::shared_ptr<metainfo::Client> metainfo,
                           std::shared_ptr<ec::Client> ec, const Settings& settings,
                           std::shared_ptr<const Key> key);

// A failed step as the project and the configuration word it, of class cls:
// "failed to create erasure coding client: <the step's error>", "failed to
// create redundancy strategy: ..." (share size and strategy), "failed to
// calculate max encrypted segment size: ..." and "failed to create stream
// store: ...".
Error Worded(const StepError& failed, const ErrorClass& cls);

}  // namespace nyrda::datapath
