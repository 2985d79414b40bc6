// The API-key injector of satellite connections.
//
// The satellite knows its users by an API key that travels with every call
// as the call metadata "apikey". NewAPIKeyInjector makes a unary client
// interceptor for a connection (installed with
// transport::WithUnaryInterceptor) that adds exactly that one entry to every
// unary call, after whatever metadata the call's own options already put on
// it; the call itself, its result and its error pass through unchanged.
//
// Extra call options given to the injector are applied to every call after
// the call's own options, when the call starts (so only settings that a
// started call still honours, such as metadata, take effect).
//
// Thread safety: an injector keeps nothing per call; one connection may run
// any number of calls through it at once.
#pragma once

#include <string>

#include "pkg/pb/rpc.h"
#include "pkg/transport/transport.h"

namespace nyrda::grpcauth {

// The metadata key under which the API key travels.
inline constexpr const char* kAPIKeyMetadata = "apikey";

// An interceptor maker for a connection: each call gets the "apikey" entry
// with apiKey, then the extra options.
transport::InterceptorMaker NewAPIKeyInjector(std::string apiKey, pb::CallOptions extra = {});

}  // namespace nyrda::grpcauth
