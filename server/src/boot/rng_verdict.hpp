#pragma once

// The first serve of a process says in its log how the operating system's random source fared in
// the start-up health test that every key mint is gated on. It refuses nothing itself; the gate
// (keyring::ensure_rng_healthy) does. Runs the test on the calling thread when it has not run
// yet; later calls in the process do nothing. Thread-safe.

#include <optional>

#include "fenra/crypto/rng.hpp"
#include "fenra/records/node_outcomes.hpp"

namespace fenra::server::boot {

// The health test's stored outcome as the node reports it: Healthy when it passed.
records::RngHealthOutcome rng_health_outcome(
    const std::optional<crypto::RngHealthFailure>& failure);

// The announcement itself, its `verdict` field the outcome's debug text. Logs on every call.
void log_rng_verdict(const records::RngHealthOutcome& outcome);

void announce_rng_verdict();

}  // namespace fenra::server::boot
