// The bounds one gateway process keeps on its work, so that slow or idle
// clients and load turn into 503 SlowDown answers instead of requests that
// wait for ever or a process that runs out of threads.
//
//   s3gw::Limits limits;                        // the defaults below
//   limits.UploadIdleTime = std::chrono::seconds(1);  // for a test
//   auto gw = s3gw::NewNyrdaGateway(..., limits);
//
// Thread safety: plain values, fixed once the gateway is built.
#pragma once

#include <chrono>
#include <cstddef>

namespace nyrda::s3gw {

struct Limits {
  // How long a writer of a key (PUT, DELETE, the destination of a copy, a
  // multipart upload's task) waits for the reads and the write in progress
  // on it before it answers 503 SlowDown.
  std::chrono::milliseconds LockWait = std::chrono::seconds(15);
  // Pending multipart uploads one gateway holds; a new one past it answers
  // 503 SlowDown.
  size_t MaxPendingUploads = 100;
  // A pending multipart upload that receives no part for this long is
  // aborted (its task and threads end; its ID answers 404 NoSuchUpload).
  std::chrono::milliseconds UploadIdleTime = std::chrono::minutes(10);
  // Object transfers (PUT, GET, copy) running at once; one more answers 503
  // SlowDown. Each runs a few dozen threads while it moves data.
  size_t MaxTransfers = 64;
  // Completed multipart uploads whose answer a repeated Complete gets.
  size_t CompletedUploadsKept = 256;
};

}  // namespace nyrda::s3gw
