#include "fenra/crypto/rng.hpp"

#include <fmt/format.h>
#include <sodium.h>
#include <sys/random.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <cstring>

#include "fenra/crypto/error.hpp"

namespace fenra::crypto {
namespace {

// The largest request one call to the OS source is asked for; getrandom(2) never returns
// short for requests of this size once the pool is initialised.
constexpr std::size_t kOsChunkBytes = 256;
constexpr std::size_t kRepetitionCutoff = 32;
constexpr std::size_t kProportionWindow = 512;
constexpr std::size_t kProportionCutoff = 128;

constexpr std::string_view kTestDraw = "os-rng-draw";
constexpr std::string_view kTestRepetition = "repetition-count";
constexpr std::string_view kTestProportion = "adaptive-proportion";

// Written once by the health test (release), read by every gated draw (acquire).
std::atomic<std::uint8_t> g_latch{static_cast<std::uint8_t>(RngLatch::NotRun)};

// Test hook; nullptr means getrandom(2).
std::atomic<testing::OsRandomSource> g_source{nullptr};

// Fills `out` (at most kOsChunkBytes) from the OS source. Returns 0, a positive errno value,
// or a non-positive code for a failure the source could not name.
int os_fill(std::uint8_t* out, std::size_t len) {
  if (auto source = g_source.load(std::memory_order_acquire)) {
    return source(out, len);
  }
  std::size_t done = 0;
  while (done < len) {
    const ssize_t got = ::getrandom(out + done, len - done, 0);
    if (got < 0) {
      if (errno == EINTR) continue;
      return errno > 0 ? errno : -1;
    }
    done += static_cast<std::size_t>(got);
  }
  return 0;
}

std::string render_os_error(int code) {
  if (code <= 0) {
    return fmt::format("internal error of the OS random source (code {})", code);
  }
  char buffer[256];
  // GNU strerror_r: returns a pointer that may or may not be `buffer`.
  const char* text = ::strerror_r(code, buffer, sizeof buffer);
  return fmt::format("{} (os error {})", text, code);
}

std::optional<RngHealthFailure> run_health_test_once() {
  std::array<std::uint8_t, kRngHealthSampleBytes> sample;
  std::optional<RngHealthFailure> outcome;
  for (std::size_t offset = 0; offset < sample.size(); offset += kOsChunkBytes) {
    if (const int code = os_fill(sample.data() + offset, kOsChunkBytes); code != 0) {
      outcome = RngHealthFailure{
          kTestDraw,
          fmt::format("OsRng failed to provide a health-check sample: {}", render_os_error(code))};
      break;
    }
  }
  if (!outcome) {
    outcome = rng_health_test_sample(sample);
  }
  // The sample is random output of the OS source; it is not kept past the test.
  sodium_memzero(sample.data(), sample.size());
  const RngLatch latch = outcome ? RngLatch::Failed : RngLatch::Passed;
  g_latch.store(static_cast<std::uint8_t>(latch), std::memory_order_release);
  return outcome;
}

}  // namespace

RngLatch rng_health_latch() noexcept {
  return static_cast<RngLatch>(g_latch.load(std::memory_order_acquire));
}

const std::optional<RngHealthFailure>& run_rng_startup_health_check() {
  // A function-local static: concurrent first callers block until the one running the test
  // has stored its outcome.
  static const std::optional<RngHealthFailure> outcome = run_health_test_once();
  return outcome;
}

std::optional<RngHealthFailure> rng_health_test_sample(
    std::span<const std::uint8_t, kRngHealthSampleBytes> sample) {
  // Repetition count: the 33rd identical byte in a row fails.
  std::size_t run = 1;
  for (std::size_t i = 1; i < sample.size(); ++i) {
    if (sample[i] != sample[i - 1]) {
      run = 1;
      continue;
    }
    if (run >= kRepetitionCutoff) {
      return RngHealthFailure{kTestRepetition,
                              fmt::format("byte value 0x{:02x} repeated > {} times consecutively",
                                          sample[i], kRepetitionCutoff)};
    }
    ++run;
  }

  // Adaptive proportion: counts over a sliding 512-byte window, updated incrementally.
  const auto proportion_failure = [](std::uint8_t value, std::size_t count) {
    return RngHealthFailure{
        kTestProportion,
        fmt::format("byte value 0x{:02x} occurred {} times in a {}-byte window (cutoff {})", value,
                    count, kProportionWindow, kProportionCutoff)};
  };
  std::array<std::uint16_t, 256> counts{};
  for (std::size_t i = 0; i < kProportionWindow; ++i) {
    ++counts[sample[i]];
  }
  for (std::size_t value = 0; value < counts.size(); ++value) {
    if (counts[value] > kProportionCutoff) {
      return proportion_failure(static_cast<std::uint8_t>(value), counts[value]);
    }
  }
  for (std::size_t start = 1; start + kProportionWindow <= sample.size(); ++start) {
    --counts[sample[start - 1]];
    const std::uint8_t entering = sample[start + kProportionWindow - 1];
    if (++counts[entering] > kProportionCutoff) {
      return proportion_failure(entering, counts[entering]);
    }
  }
  return std::nullopt;
}

void fill_random(std::span<std::uint8_t> out) {
  if (rng_health_latch() == RngLatch::Failed) {
    throw CryptoError::rng_health_check_failed(
        "OS RNG failed the SP 800-90B startup health-check; refusing to draw");
  }
  for (std::size_t offset = 0; offset < out.size(); offset += kOsChunkBytes) {
    const std::size_t len = std::min(kOsChunkBytes, out.size() - offset);
    if (const int code = os_fill(out.data() + offset, len); code != 0) {
      throw CryptoError::serialization_error(fmt::format("OsRng fill: {}", render_os_error(code)));
    }
  }
}

namespace testing {
void set_os_random_source(OsRandomSource source) noexcept {
  g_source.store(source, std::memory_order_release);
}
}  // namespace testing

}  // namespace fenra::crypto
