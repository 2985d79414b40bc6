// Routing of an authenticated, checked request to its handler by method,
// bucket, key and sub-resource. A sub-resource this server does not know
// (or a version other than "null") answers NotImplemented before any
// handler runs; a method a resource does not take answers MethodNotAllowed.
#pragma once

#include "platform/errs/errs.h"
#include "platform/s3/call.h"

namespace nyrda::s3::api {

Status Route(Call& c);

}  // namespace nyrda::s3::api
