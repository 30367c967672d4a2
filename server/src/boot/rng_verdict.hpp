#pragma once

// The first serve of a process says in its log how the operating system's random source fared in
// the start-up health test that every key mint is gated on. It refuses nothing itself; the gate
// (keyring::ensure_rng_healthy) does. Runs the test on the calling thread when it has not run
// yet; later calls in the process do nothing. Thread-safe.

namespace fenra::server::boot {

void announce_rng_verdict();

}  // namespace fenra::server::boot
