#pragma once

// The gate every procedure that mints key material or a seed passes first.

namespace fenra::keyring {

// Returns when the operating system's random source passed its start-up health test, running
// the test on the first call in the process. Throws KeyringError::KeyGenerationFailed with
// "RNG health latch is FAILED; refusing to mint key material" when the latch already reads
// failed, or with "SP 800-90B startup health check FAILED (<test>: <detail>); refusing to mint
// key material" when the outcome it takes is a failure; so in a failing process the caller that
// triggered the test gets the detailed text and every later caller the short one. Draws no
// randomness and takes no lock of its own; thread-safe.
void ensure_rng_healthy();

}  // namespace fenra::keyring
