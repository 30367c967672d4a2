#pragma once

// The task and thought stores fail with the agent-service stores' one error: a kind and a
// message, what() the kind's words around the message, code() the service's word joined to the
// kind's ("tasks_backend").

#include "fenra/engine/lens/lens_service_error.hpp"

namespace fenra::engine::tasks {
using lens::LensServiceError;
}  // namespace fenra::engine::tasks
