#pragma once

// The operating system's random source behind a start-up health test (SP 800-90B repetition
// count and adaptive proportion tests over one 4096-byte sample). The outcome is computed once
// per process and latched; every draw of fresh randomness reads the latch and refuses once it
// says the test failed. Thread-safe: the latch is an atomic byte (release on write, acquire on
// read), the outcome a once-initialised cell that concurrent first callers wait for.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace fenra::crypto {

enum class RngLatch : std::uint8_t { NotRun = 0, Passed = 1, Failed = 2 };

struct RngHealthFailure {
  std::string_view test;  // "os-rng-draw", "repetition-count" or "adaptive-proportion"
  std::string detail;
  bool operator==(const RngHealthFailure&) const = default;
};

inline constexpr std::size_t kRngHealthSampleBytes = 4096;

// The latch as it stands now; NotRun until the test has completed in this process.
RngLatch rng_health_latch() noexcept;

// Runs the test on the first call (on the calling thread) and returns the stored outcome on
// every call: nullopt when the test passed.
const std::optional<RngHealthFailure>& run_rng_startup_health_check();

// The two statistical steps over a given sample, without touching the latch. Exposed so that
// tests can feed exact samples at the cut-offs.
std::optional<RngHealthFailure> rng_health_test_sample(
    std::span<const std::uint8_t, kRngHealthSampleBytes> sample);

// Fills `out` from the operating system's random source, after the latch check.
// Throws CryptoError::RngHealthCheckFailed when the latch reads Failed (even for an empty
// buffer), CryptoError::SerializationError("OsRng fill: ...") when the source fails.
void fill_random(std::span<std::uint8_t> out);

namespace testing {
// Replaces the operating-system source for this process (nullptr restores getrandom).
// The function fills `out` and returns 0, or returns a positive errno value on failure.
// Only for tests that run the health test in a child process.
using OsRandomSource = int (*)(std::uint8_t* out, std::size_t len);
void set_os_random_source(OsRandomSource source) noexcept;
}  // namespace testing

}  // namespace fenra::crypto
