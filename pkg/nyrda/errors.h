// The error classes by which callers recognise missing buckets and objects.
// An error of one of these classes made with an empty message reads as the
// class text alone.
#pragma once

#include "platform/errs/errs.h"

namespace nyrda {

inline constexpr ErrorClass ErrBucketNotFound("bucket not found");
inline constexpr ErrorClass ErrNoBucket("no bucket specified");
inline constexpr ErrorClass ErrNoPath("no path specified");
inline constexpr ErrorClass ErrObjectNotFound("object not found");

}  // namespace nyrda
