// Segment paths: "<segment>/<bucket>/<object path>".
//
// The segment component is "l" for the last segment of an object (index -1)
// or "s" followed by the decimal index counted from 0 ("s0", "s1", ...). The
// object path may itself hold "/" and empty components; it is opaque here.
//
// Thread safety: pure functions.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "platform/errs/errs.h"

namespace nyrda::segments {

struct PathFragments {
  std::string Bucket;
  std::string Path;
  int64_t Index = 0;
};

// Splits a segment path. "l/photos/a/b" gives photos, a/b, -1; "l" alone an
// empty bucket and path. A first component that is neither "l" nor "s"
// followed by a number fails with class Error.
Result<PathFragments> splitPathFragments(std::string_view path);

// The index of a segment component: "l" gives -1, "s<n>" gives n (a sign is
// accepted, so "s-1" gives -1).
Result<int64_t> convertSegmentIndex(std::string_view component);

}  // namespace nyrda::segments
