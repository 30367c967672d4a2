#pragma once

// The io_context behind a Runtime, for the few files that do network I/O or run timers and
// coroutines on the engine's workers. Include only there: it pulls in Asio.

#include <boost/asio/io_context.hpp>

#include "fenra/engine/runtime.hpp"

namespace fenra::engine {

// Valid as long as `runtime`; stopped when the runtime ends.
boost::asio::io_context& io_context(Runtime& runtime);

}  // namespace fenra::engine
