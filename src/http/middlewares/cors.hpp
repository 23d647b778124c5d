#pragma once
// The CORS middleware: every response it sees carries
// "Access-Control-Allow-Origin" (the request's Origin when it is visible
// ASCII, else "*"), plus "Vary: Origin" so shared caches keep answers for
// different origins apart. A preflight (OPTIONS) is answered here: 200, the
// allowed methods and headers, no body. No credentials header is ever set.

#include "http/app.hpp"

namespace kiv_server::http::middlewares {

Flow cors_middleware(Request& request, Response& response);
// Its stage: it waits on nothing and ends preflight requests.
Stage cors_stage(const Request& request);

}  // namespace kiv_server::http::middlewares
