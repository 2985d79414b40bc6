// The erasure encoding stream.
//
// EncodeReader turns one segment stream into n piece streams without holding
// the segment in memory: a fill task copies the source into a tee file
// (internal/sync2), and each piece reads the file from the start at its own
// pace, stripe by stripe, computing only its own share of every stripe. So
// piece i is share i of stripe 0, then of stripe 1, and so on; the source must
// already be padded to whole stripes, or the last read of every piece fails
// with the unexpected-end-of-stream error.
//
// The fill task ends when the source ends or fails, when the context ends
// (which also wakes it while it waits for readers), or when every piece has
// closed. It is joined when the last piece is destroyed; a piece destroyed
// without Close closes itself.
//
// Thread safety: each piece belongs to one task; different pieces may be read
// by different tasks at once.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "internal/readcloser/readcloser.h"
#include "pkg/eestream/rs.h"
#include "platform/context/context.h"
#include "platform/io/io.h"

namespace nyrda::eestream {

// One read-closer per share number, 0 .. n - 1. The tee file is made in
// tempDir, or the system's temporary directory when it is empty; failing to
// make it is returned and starts nothing. The source is not closed here.
Result<std::vector<readcloser::ReadCloserPtr>> EncodeReader(const Context& ctx,
                                                            std::shared_ptr<io::Reader> source,
                                                            const RedundancyStrategy& rs,
                                                            const std::string& tempDir = {});

}  // namespace nyrda::eestream
