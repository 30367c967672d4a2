#pragma once
// The server's own files spell the HTTP layer "http/…"; it is a library of its own (server/http/)
// so that the lens read API routes, which the node mounts, build below the server.
#include "fenra/server/http/router.hpp"
