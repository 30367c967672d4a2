/*
 * Tests the startup health check of the OS random source, the latch that stores its outcome, and
 * the chunked draws of fill_random. The sample test runs the statistics directly on built byte
 * patterns; the others mostly swap in sources that record, stick or fail, and look at the requests
 * or errors that result. The latch belongs to the process and is set by the first check, so tests
 * that run the check do so in a forked child, which hands back a string for the parent to compare.
 * Tests in this process must leave the latch at NotRun, since one of them asserts it.
 */
#include "fenra/crypto/rng.hpp"

#include <gtest/gtest.h>
#include <sys/random.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <thread>
#include <vector>

#include "fenra/crypto/error.hpp"
#include "fenra/crypto/kdf.hpp"
#include "fenra/crypto/mldsa65.hpp"
#include "test_support.hpp"

namespace fenra::crypto {

// Stands outside the unnamed namespace, beside the type, so that GoogleTest finds it by
// argument-dependent lookup and prints a failure's two texts instead of its raw bytes.
void PrintTo(const RngHealthFailure& f, std::ostream* os) {
  *os << "{" << f.test << ", " << f.detail << "}";
}

namespace {

using test::eagain_source;
using test::run_in_child;
using Sample = std::array<std::uint8_t, kRngHealthSampleBytes>;

// Values 2..255 cycling: no 0x00 or 0x01 byte, no two equal neighbours, every value at most 3
// times in any 512-byte window.
Sample baseline() {
  Sample s;
  // Index 253 gives 255 and index 254 starts again at 2. A window of 512 holds two full cycles and
  // 4 bytes more, hence at most 3 of a value.
  for (std::size_t i = 0; i < s.size(); ++i) s[i] = static_cast<std::uint8_t>(2 + i % 254);
  return s;
}

Sample with_run(std::size_t start, std::size_t length, std::uint8_t value) {
  Sample s = baseline();
  // start + length must not pass the end of the sample. The run is exactly as long as asked for
  // only if the bytes beside it differ from `value`, which holds for the uses of 0xab and 0x00
  // below.
  for (std::size_t i = start; i < start + length; ++i) s[i] = value;
  return s;
}

// `count` copies of `value` at start, start + step, ...
Sample with_spaced(std::size_t start, std::size_t step, std::size_t count, std::uint8_t value,
                   Sample s = baseline()) {
  // A step of 2 or more keeps the copies apart, so the repetition test stays quiet and the window
  // count decides. The last copy lands at start + (count - 1) * step, which must lie inside the
  // sample. Passing in a sample lays a second value over an earlier pattern.
  for (std::size_t k = 0; k < count; ++k) s[start + k * step] = value;
  return s;
}

struct SampleCase {
  const char* name;
  Sample sample;
  std::optional<RngHealthFailure> expected;
};

std::optional<RngHealthFailure> failure(std::string_view test, std::string detail) {
  return RngHealthFailure{test, std::move(detail)};
}

TEST(RngHealthTestSample, CutOffsOfBothTests) {
  // The text names the limit and not the length of the run, so one expected value serves wherever
  // the run lies.
  const auto rep33 =
      failure("repetition-count", "byte value 0xab repeated > 32 times consecutively");
  // Here the text carries the number counted, so the cases can tell at which point the test
  // stopped counting.
  const auto apt = [](const char* value, int count) {
    return failure("adaptive-proportion", std::string("byte value ") + value + " occurred " +
                                              std::to_string(count) +
                                              " times in a 512-byte window (cutoff 128)");
  };
  // Copies 3 apart span 128 * 3 + 1 = 385 bytes for 129 of them, so they fit one window. From
  // offset 1000 they run to 1384: fixed blocks of 512 would split them at 1024 into 8 and 121 and
  // pass, so this case needs a window that slides. The last case ends on the final byte, so 129
  // are together in the final window position alone. The 150 ones and 140 zeros interleave in the
  // first window, both over the cutoff, and the lower value is reported.
  const SampleCase cases[] = {
      {"baseline passes", baseline(), std::nullopt},
      {"32 in a row pass", with_run(1000, 32, 0xab), std::nullopt},
      {"33 in a row fail", with_run(1000, 33, 0xab), rep33},
      {"33 at the start fail", with_run(0, 33, 0xab), rep33},
      {"33 ending at the last byte fail", with_run(kRngHealthSampleBytes - 33, 33, 0xab), rep33},
      {"a long run is reported by the repetition test", with_run(100, 300, 0x00),
       failure("repetition-count", "byte value 0x00 repeated > 32 times consecutively")},
      {"128 in the first window pass", with_spaced(0, 3, 128, 0x00), std::nullopt},
      {"129 in the first window fail", with_spaced(0, 3, 129, 0x00), apt("0x00", 129)},
      {"first window reports the actual count", with_spaced(0, 2, 200, 0x00), apt("0x00", 200)},
      {"first window reports the lowest failing value, not the first or the most frequent",
       with_spaced(1, 2, 140, 0x00, with_spaced(0, 2, 150, 0x01)), apt("0x00", 140)},
      {"128 in a later window pass", with_spaced(1000, 3, 128, 0x00), std::nullopt},
      {"129 in a later window fail", with_spaced(1000, 3, 129, 0x00), apt("0x00", 129)},
      {"129 only in the last window fail",
       with_spaced(kRngHealthSampleBytes - 1 - 3 * 128, 3, 129, 0x00), apt("0x00", 129)},
  };
  // An expected nullopt means that the sample passes. The trace names the pattern, as the samples
  // themselves are too long to read.
  for (const SampleCase& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(rng_health_test_sample(c.sample), c.expected);
  }
}

// Injected OS sources record every request; they run in this process or in a forked child.
std::mutex g_calls_mutex;
std::vector<std::size_t> g_calls;  // request sizes, guarded by g_calls_mutex

// Returns the 1-based number of this call, taken under the same lock as the entry, so two threads
// cannot get the same number.
std::size_t record(std::size_t len) {
  std::lock_guard lock(g_calls_mutex);
  g_calls.push_back(len);
  return g_calls.size();
}

// Reads and empties the list in one step, so each check sees the requests made since the last one.
std::vector<std::size_t> take_calls() {
  std::lock_guard lock(g_calls_mutex);
  return std::exchange(g_calls, {});
}

// Gives real random bytes, so the health check can pass while its requests are recorded. A source
// returns 0 for success or an error code, and a short read counts as a failure because the rest of
// the buffer would be unfilled.
int recording_os_source(std::uint8_t* out, std::size_t len) {
  record(len);
  return ::getrandom(out, len, 0) == static_cast<ssize_t>(len) ? 0 : EIO;
}

// Fills each request with its 1-based call number.
int call_number_source(std::uint8_t* out, std::size_t len) {
  // memset keeps the low byte of the number, which is enough for the four calls that the chunk
  // test makes.
  std::memset(out, static_cast<int>(record(len)), len);
  return 0;
}

// Succeeds each time with the same byte, so the failure must be found in the data. It records
// nothing.
int constant_source(std::uint8_t* out, std::size_t len) {
  std::memset(out, 0x42, len);
  return 0;
}

int eagain_on_second_call_source(std::uint8_t* out, std::size_t len) {
  // Only the second call fails; a third would succeed. A caller that carried on after the error
  // would therefore show up as an extra recorded request.
  if (record(len) == 2) return EAGAIN;
  std::memset(out, 0x11, len);
  return 0;
}

// Fails the fifth request with a code that names no OS error.
int internal_error_on_fifth_call_source(std::uint8_t* out, std::size_t len) {
  if (record(len) == 5) return -3;
  std::memset(out, 0, len);
  return 0;
}

// Installs a source for the scope of a test in this process.
class SourceGuard {
 public:
  explicit SourceGuard(testing::OsRandomSource source) {
    // Drops requests left over from an earlier test, so that the next take_calls() belongs to this
    // scope.
    take_calls();
    testing::set_os_random_source(source);
  }
  // A null source puts the default one back. Requests recorded during the scope stay in the list.
  ~SourceGuard() { testing::set_os_random_source(nullptr); }
};

// Asks for random bytes after a failed check and returns a text for the child to pass on. The
// exact kind and wording are checked, so a failure of the source itself would not be taken for the
// refusal.
std::string expect_refusal(std::span<std::uint8_t> buffer) {
  try {
    fill_random(buffer);
  } catch (const CryptoError& e) {
    CHILD_CHECK(e.kind() == CryptoError::Kind::RngHealthCheckFailed);
    CHILD_CHECK(std::string(e.what()) ==
                "RNG health-check failed: OS RNG failed the SP 800-90B startup health-check; "
                "refusing to draw");
    return "";
  }
  return "fill_random drew after a failed health test";
}

TEST(RngStartupHealthCheck, PassesOnTheOsSourceAndDrawsTheSampleIn256ByteCalls) {
  EXPECT_EQ(run_in_child([] {
              testing::set_os_random_source(recording_os_source);
              // Checked in the fresh child before the first run, so that the later change to
              // Passed is known to come from this check.
              CHILD_CHECK(rng_health_latch() == RngLatch::NotRun);
              const auto& outcome = run_rng_startup_health_check();
              CHILD_CHECK(!outcome.has_value());
              CHILD_CHECK(rng_health_latch() == RngLatch::Passed);
              // Sixteen requests of 256 bytes make up the 4096-byte sample.
              CHILD_CHECK(take_calls() == std::vector<std::size_t>(16, 256));
              // Later callers get the stored outcome without another draw.
              CHILD_CHECK(&run_rng_startup_health_check() == &outcome);
              CHILD_CHECK(take_calls().empty());
              std::array<std::uint8_t, 64> buffer{};
              fill_random(buffer);
              // After a pass, fill_random draws just what was asked for, here 64 bytes in one
              // call, and does not repeat the health sample.
              CHILD_CHECK(take_calls() == std::vector<std::size_t>{64});
              return std::string();
            }),
            "");
}

// Installs no source, so the whole path to the real OS generator is run once.
TEST(RngStartupHealthCheck, UnmodifiedGetrandomPasses) {
  EXPECT_EQ(run_in_child([] {
              CHILD_CHECK(!run_rng_startup_health_check().has_value());
              CHILD_CHECK(rng_health_latch() == RngLatch::Passed);
              return std::string();
            }),
            "");
}

TEST(RngStartupHealthCheck, StuckSourceLatchesFailureAndGatesOnlyFreshRandomness) {
  EXPECT_EQ(run_in_child([] {
              testing::set_os_random_source(constant_source);
              // The reference is kept because its address is compared below: a second call must
              // return the stored outcome, not an equal new one.
              const auto& outcome = run_rng_startup_health_check();
              CHILD_CHECK(outcome == failure("repetition-count",
                                             "byte value 0x42 repeated > 32 times consecutively"));
              CHILD_CHECK(rng_health_latch() == RngLatch::Failed);
              CHILD_CHECK(&run_rng_startup_health_check() == &outcome);

              // Refused even for an empty buffer, and whatever the source would do now.
              if (auto r = expect_refusal({}); !r.empty()) return r;
              // With the real source back, a draw would succeed if it were tried. The refusal
              // therefore rests on the latch, which a repaired source does not clear.
              testing::set_os_random_source(nullptr);
              std::array<std::uint8_t, 16> buffer{};
              if (auto r = expect_refusal(buffer); !r.empty()) return r;

              // Derivations from given inputs go on; signing needs fresh randomness and stops.
              const std::array<std::uint8_t, 32> seed{};
              // Key derivation and HKDF work on the bytes they are given, so the failed latch must
              // not stop them.
              const auto pair = mldsa65_keypair_from_seed(seed);
              CHILD_CHECK(hkdf_sha256(seed, {}, {}, 32).size() == 32);
              try {
                mldsa65_sign(pair.signing_key(), test::bytes_of("m"));
                return std::string("signing drew after a failed health test");
              } catch (const CryptoError& e) {
                CHILD_CHECK(e.kind() == CryptoError::Kind::RngHealthCheckFailed);
              }
              return std::string();
            }),
            "");
}

TEST(RngStartupHealthCheck, OsFailureDuringTheDrawIsTheOutcome) {
  EXPECT_EQ(run_in_child([] {
              // This source fails from the start, so there is no sample to judge. The outcome
              // carries the OS error text under the test name os-rng-draw, and later draws are
              // refused just as after a failed statistic.
              testing::set_os_random_source(eagain_source);
              CHILD_CHECK(run_rng_startup_health_check() ==
                          failure("os-rng-draw",
                                  "OsRng failed to provide a health-check sample: Resource "
                                  "temporarily unavailable (os error 11)"));
              CHILD_CHECK(rng_health_latch() == RngLatch::Failed);
              return expect_refusal({});
            }),
            "");
  // A second child is needed because the first one's outcome is already stored and would be
  // returned again.
  EXPECT_EQ(run_in_child([] {
              // A negative code has no OS error text, so the message must show the number itself.
              testing::set_os_random_source(internal_error_on_fifth_call_source);
              CHILD_CHECK(run_rng_startup_health_check() ==
                          failure("os-rng-draw",
                                  "OsRng failed to provide a health-check sample: internal error "
                                  "of the OS random source (code -3)"));
              // The draw stopped at the failing call; an all-zero partial sample would have
              // failed the repetition test instead.
              CHILD_CHECK(take_calls() == std::vector<std::size_t>(5, 256));
              return std::string();
            }),
            "");
}

// Eight threads ask for the check at once. One run makes 16 requests, so 16 in all, and not up to
// 128, shows that the others waited for its outcome and did not sample for themselves.
TEST(RngStartupHealthCheck, ConcurrentFirstCallersShareOneRun) {
  EXPECT_EQ(run_in_child([] {
              testing::set_os_random_source(recording_os_source);
              // Atomic because the threads add to it at the same time; it is read after the joins,
              // when all have finished.
              std::atomic<int> passed{0};
              std::vector<std::thread> threads;
              for (int i = 0; i < 8; ++i) {
                threads.emplace_back([&] {
                  if (!run_rng_startup_health_check().has_value()) ++passed;
                });
              }
              for (auto& t : threads) t.join();
              CHILD_CHECK(passed == 8);
              CHILD_CHECK(take_calls().size() == 16);
              return std::string();
            }),
            "");
}

TEST(FillRandom, DrawsInChunksOfAtMost256BytesBeforeTheTestHasRun) {
  // The other tests run the check in children, so this process still has an unset latch. Were the
  // check to run here first, the claim in the test's name would no longer be tested.
  ASSERT_EQ(rng_health_latch(), RngLatch::NotRun);
  SourceGuard guard(call_number_source);
  std::vector<std::uint8_t> buffer(1000);
  fill_random(buffer);
  // 1000 = 3 * 256 + 232. The source writes its call number, so the bytes at 255 and 256 show
  // where the first chunk ends, and byte 999 that the fourth one reached the end.
  EXPECT_EQ(take_calls(), (std::vector<std::size_t>{256, 256, 256, 232}));
  EXPECT_EQ(buffer[0], 1);
  EXPECT_EQ(buffer[255], 1);
  EXPECT_EQ(buffer[256], 2);
  EXPECT_EQ(buffer[999], 4);

  // An empty request succeeds without asking the source, and the latch is still unset afterwards:
  // fill_random does not start the health check itself.
  fill_random({});
  EXPECT_TRUE(take_calls().empty());
  EXPECT_EQ(rng_health_latch(), RngLatch::NotRun);
}

TEST(FillRandom, OsFailureIsASerializationError) {
  SourceGuard guard(eagain_on_second_call_source);
  // 600 bytes would take requests of 256, 256 and 88. The second fails, so the third must not
  // appear in the record.
  std::vector<std::uint8_t> buffer(600);
  try {
    fill_random(buffer);
    FAIL() << "no error";
  } catch (const CryptoError& e) {
    // An OS error during a draw is a different kind from the refusal after a failed health check,
    // so callers can tell the two apart.
    EXPECT_EQ(e.kind(), CryptoError::Kind::SerializationError);
    EXPECT_STREQ(e.what(),
                 "Serialization error: OsRng fill: Resource temporarily unavailable (os error 11)");
  }
  // The fill stopped at the failing call.
  EXPECT_EQ(take_calls(), (std::vector<std::size_t>{256, 256}));
}

}  // namespace
}  // namespace fenra::crypto
