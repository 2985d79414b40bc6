// Small read-closers used by the range readers.
//
//   FatalReadCloser(err)   every read fails with err; closing does nothing.
//   LazyReadCloser(open)   opens its source on the first read; an opening
//                          failure is returned and retried by the next read.
//   LimitReadCloser(r, n)  reads at most n bytes of r, then Eof; closes r.
//   MultiReadCloser(rs)    reads the sources in turn, closing each as soon as
//                          it ends; a close error surfaces on the read that
//                          finished that source.
//
// Thread safety: a read-closer belongs to the one task that reads it.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include "platform/errs/errs.h"
#include "platform/io/io.h"

namespace nyrda::readcloser {

using ReadCloserPtr = std::unique_ptr<io::ReadCloser>;
using Opener = std::function<Result<ReadCloserPtr>()>;

ReadCloserPtr FatalReadCloser(errs::Error err);
ReadCloserPtr LazyReadCloser(Opener fn);
ReadCloserPtr LimitReadCloser(ReadCloserPtr r, int64_t n);
ReadCloserPtr MultiReadCloser(std::vector<ReadCloserPtr> readers);

}  // namespace nyrda::readcloser
