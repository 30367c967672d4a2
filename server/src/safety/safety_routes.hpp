#pragma once

// The safety route group under /v1/safety/: writes authorized by a request signature over the
// raw body alone.

#include "http/router.hpp"

namespace fenra::engine {
struct EngineParts;
struct EngineServices;
}

namespace fenra::server::safety {

// The engine's services over the directory of its own store (SQLite or PostgreSQL).
engine::EngineServices store_services(const engine::EngineParts& engine);

http::Router safety_router(const engine::EngineParts& engine);

}  // namespace fenra::server::safety
