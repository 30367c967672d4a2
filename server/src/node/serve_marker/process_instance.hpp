#pragma once

// The once-per-process identity of the running host process: a random version-4 UUID and the
// time it was first asked for. Created under a once-only initialization, never changed.

#include <string>

#include "fenra/base/instant.hpp"

namespace fenra::server::node::serve_marker {

struct ProcessInstance {
  std::string instance_id;
  base::Instant started_at;
};

const ProcessInstance& process_instance();

// RFC 3339 in UTC with exactly three fractional digits and 'Z' (2026-05-01T09:30:00.250Z).
std::string rfc3339_millis(base::Instant instant);

}  // namespace fenra::server::node::serve_marker
