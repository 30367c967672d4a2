// The capacity scorer task: its knobs from the configuration plane and the testing overrides,
// the pass decision, the scorer's slot, and a live task that runs, skips an unchanged corpus,
// retunes its cadence mid-wait and retries a failed pass at the next tick.

#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "fenra/testing/scoped_env.hpp"
#include "fenra/base/json/reader.hpp"
#include "fenra/base/log.hpp"
#include "fenra/engine/engine.hpp"
#include "loops/scoring/scorer_task.hpp"
#include "test_signers.hpp"
#include "trace_test_support.hpp"

namespace fenra::server::loops::scoring {
namespace {

namespace json = base::json;
namespace tt = engine::trace::test;

// Knobs held in a map that the test changes while the task runs.
struct Knobs {
  // The scorer's thread reads the map through reader() while the test thread calls set().
  std::mutex mutex;
  // The transparent comparator lets find() take a string_view without building a string.
  std::map<std::string, std::string, std::less<>> values;  // JSON texts
  void set(std::string key, std::string json_text) {
    std::lock_guard lock(mutex);
    values[std::move(key)] = std::move(json_text);
  }
  // The returned function keeps a pointer to this object, so the Knobs must outlive the task that
  // holds the reader. An absent key yields nullopt, which leaves the parameter at its default.
  ConfigReader reader() {
    return [this](std::string_view key) -> std::optional<json::Value> {
      std::lock_guard lock(mutex);
      const auto it = values.find(key);
      if (it == values.end()) return std::nullopt;
      return json::parse(it->second);
    };
  }
};

using fenra::test_support::ScopedEnv;

TEST(ScorerParams, ConfiguredKnobsTheirBoundsAndTheTestingOverrides) {
  // The three variables are cleared first, so that settings in the caller's environment cannot
  // disturb the defaults checked below.
  ScopedEnv mode("FENRA_TESTING_MODE", nullptr);
  ScopedEnv cadence("FENRA_TEST_SCORER_CADENCE_SECS", nullptr);
  ScopedEnv gate("FENRA_TEST_SCORER_SAMPLE_GATE", nullptr);
  Knobs knobs;
  const ScorerParams defaults = scorer_params(knobs.reader());
  EXPECT_EQ(defaults.cadence_secs, 60u);
  EXPECT_EQ(defaults.window, 500u);
  EXPECT_EQ(defaults.sample_gate, 20u);
  EXPECT_EQ(defaults.target_n_eff, 8.0);
  knobs.set("scorer.cadence_secs", "300");
  // 10000 is the largest window accepted, as the 10001 below is refused, and a sample gate of 0 is
  // a valid setting rather than a missing one.
  knobs.set("scorer.window", "10000");
  knobs.set("scorer.sample_gate", "0");
  knobs.set("scorer.target_n_eff", "3");
  ScorerParams set = scorer_params(knobs.reader());
  EXPECT_EQ(set.cadence_secs, 300u);
  EXPECT_EQ(set.window, 10000u);
  EXPECT_EQ(set.sample_gate, 0u);
  EXPECT_EQ(set.target_n_eff, 3.0);
  // Values out of their bounds leave the default.
  for (const auto& [key, value] : std::vector<std::pair<std::string, std::string>>{
           {"scorer.cadence_secs", "0"}, {"scorer.window", "10001"},
           {"scorer.sample_gate", "4294967296"}, {"scorer.target_n_eff", "-1"},
           {"scorer.window", "\"12\""}, {"scorer.cadence_secs", "1.5"}}) {
    // Each bad value gets a fresh map, and all four parameters are checked, so a refused value
    // neither takes effect nor upsets the others. The values include 2^32, one past the 32-bit
    // range, a number given as a string, and a fraction.
    Knobs one;
    one.set(key, value);
    EXPECT_EQ(scorer_params(one.reader()).cadence_secs, 60u) << key << value;
    EXPECT_EQ(scorer_params(one.reader()).window, 500u) << key << value;
    EXPECT_EQ(scorer_params(one.reader()).sample_gate, 20u) << key << value;
    EXPECT_EQ(scorer_params(one.reader()).target_n_eff, 8.0) << key << value;
  }
  // Both overrides are set while testing mode is still off, which shows that they have no effect
  // on their own.
  cadence.set("0");
  gate.set("-3");
  EXPECT_EQ(scorer_params(knobs.reader()).cadence_secs, 300u);  // not in testing mode
  // The mode is matched exactly, so upper case does not switch it on.
  mode.set("TRUE");
  EXPECT_EQ(scorer_params(knobs.reader()).cadence_secs, 300u);
  mode.set("true");
  // The override of 0 is raised to 1 instead of falling back to the configured 300, so the cadence
  // is never zero.
  EXPECT_EQ(scorer_params(knobs.reader()).cadence_secs, 1u);
  EXPECT_EQ(scorer_params(knobs.reader()).sample_gate, 0u);  // -3 does not parse: configured
  // A leading plus sign parses, and the override then beats the configured 0.
  gate.set("+7");
  EXPECT_EQ(scorer_params(knobs.reader()).sample_gate, 7u);
}

TEST(PassDecision, BaselineChangeAndTheHourlyRefresh) {
  const CorpusFingerprint a{3, base::Instant{100, 0}};
  // Differs from the first fingerprint only in its count, so a new count at the same instant is
  // enough to run a pass.
  const CorpusFingerprint b{4, base::Instant{100, 0}};
  const CorpusFingerprint empty{0, std::nullopt};
  EXPECT_EQ(decide_pass(std::nullopt, a, 0), PassDecision::kRunNoBaseline);
  // A missing fingerprint on either side means there is nothing to compare, so the pass runs.
  EXPECT_EQ(decide_pass(a, std::nullopt, 0), PassDecision::kRunNoBaseline);
  EXPECT_EQ(decide_pass(b, a, 0), PassDecision::kRunCorpusChanged);
  EXPECT_EQ(decide_pass(a, a, 3599), PassDecision::kSkip);
  // The refresh is due at 3600 s exactly; one second less still skips.
  EXPECT_EQ(decide_pass(a, a, 3600), PassDecision::kRunIdleRefresh);
  // An empty corpus has a fingerprint of its own, so two empty ones are equal and skip, unlike a
  // missing fingerprint.
  EXPECT_EQ(decide_pass(empty, empty, 10), PassDecision::kSkip);
}

// Counts exact message matches and asks for at least that many, so a false result with the default
// of 1 means that the message was never logged.
bool has(const base::log::Capture& capture, std::string_view message, std::size_t times = 1) {
  std::size_t n = 0;
  for (const auto& e : capture.events()) n += e.message == message;
  return n >= times;
}

// The task's timer heartbeat comes this soon after its start, not after the hosts' 2 s.
constexpr std::chrono::milliseconds kHeartbeat{100};

bool wait_for(const std::function<bool()>& done, std::chrono::seconds limit) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  // One last look after the deadline, so a condition met during the final sleep still counts.
  return done();
}

TEST(CapacityScorerTask, RunsThenSkipsAnUnchangedCorpusAndRetunesMidWait) {
  tt::SqliteFixture fx;
  const engine::test::Identity node = engine::test::make_identity("node", 40);
  engine::EngineParts parts;
  parts.backend = fx.backend;
  engine::EngineServices services;
  services.directory = fx.directory;
  services.local_signer = node.local;
  services.classical_signer = node.classical;
  // The knobs and the capture are declared before the scorer, so they are still there if an early
  // return destroys the task.
  Knobs knobs;
  knobs.set("scorer.cadence_secs", "1");
  base::log::Capture capture;
  auto scorer = CapacityScorer::spawn(parts, services, knobs.reader(), kHeartbeat);
  ASSERT_NE(scorer, nullptr);
  ASSERT_TRUE(wait_for([&] { return has(capture, "capacity scorer pass done"); },
                       std::chrono::seconds(15)));
  // Nothing writes to the store, so the second tick sees the same fingerprint well within the hour
  // and skips.
  ASSERT_TRUE(wait_for([&] {
    return has(capture, "capacity scorer pass SKIPPED \u2014 corpus unchanged since the last pass");
  }, std::chrono::seconds(10)));
  knobs.set("scorer.cadence_secs", "2");
  // The change may be noticed during the wait or at a tick, depending on timing, so either message
  // will do.
  EXPECT_TRUE(wait_for([&] {
    return has(capture, "capacity scorer cadence retuned from config:* (hot, mid-sleep re-arm)") ||
           has(capture, "capacity scorer cadence retuned from config:* (hot)");
  }, std::chrono::seconds(10)));
  // The task is ended before the events are copied, so the list is complete.
  scorer.reset();
  const auto events = capture.events();
  EXPECT_TRUE(has(capture, "capacity scorer timer heartbeat OK \u2014 time driver delivers on this "
                           "runtime; tick loop is live"));
  for (const auto& e : events) {
    if (e.message == "capacity scorer pass done") {
      // Only the first finished pass is checked: it had no earlier fingerprint, whereas a later
      // one would have run for another reason.
      EXPECT_EQ(e.fields[0].value, "RunNoBaseline");
      break;
    }
  }
}

TEST(CapacityScorerTask, AFailedPassIsRetriedAtTheNextTick) {
  const engine::test::Identity node = engine::test::make_identity("node", 40);
  engine::EngineParts no_store;  // no read-capable backend: every pass fails to read
  engine::EngineServices services;
  services.local_signer = node.local;
  Knobs knobs;
  knobs.set("scorer.cadence_secs", "1");
  base::log::Capture capture;
  auto scorer = CapacityScorer::spawn(no_store, services, knobs.reader(), kHeartbeat);
  ASSERT_NE(scorer, nullptr);
  // Two failures are needed, since the second is what proves that the first did not end the task.
  EXPECT_TRUE(wait_for([&] {
    return has(capture, "capacity scorer pass failed (will retry next cadence)", 2);
  }, std::chrono::seconds(15)));
  scorer.reset();
  EXPECT_FALSE(has(capture, "capacity scorer pass done"));
  // Without any signer there is nobody to author scores, so spawn starts no task and returns null.
  EXPECT_EQ(CapacityScorer::spawn(no_store, engine::EngineServices{}, knobs.reader()), nullptr);
}

}  // namespace
}  // namespace fenra::server::loops::scoring
