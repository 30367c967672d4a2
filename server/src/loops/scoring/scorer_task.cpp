/*
 * Runs the capacity scorer on one dedicated thread. spawn resolves the node's key id and builds
 * the object, whose constructor starts run(); run() waits out one heartbeat, arms a ticker, then
 * alternates between wait_tick and a pass. At each tick it reads the knobs again, takes a
 * fingerprint of the trace corpus and lets decide_pass compare that with the baseline of the last
 * successful pass. stopping_, guarded by mutex_ and announced through wake_, is the state shared
 * with the destructor; the baseline, the cadence and the ticker are locals of run(), so they need
 * no lock.
 */
#include "loops/scoring/scorer_task.hpp"

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <pthread.h>

#include "fenra/base/json/value.hpp"
#include "fenra/base/log.hpp"
#include "fenra/engine/engine.hpp"
#include "fenra/engine/key_id.hpp"
#include "fenra/engine/trace/analytics.hpp"
#include "fenra/store/common/read_query/pages.hpp"
#include "node/loop_cadence/loop_grid.hpp"
#include "loops/scoring/scoring_pass.hpp"
#include "fenra/store/backend.hpp"

namespace fenra::server::loops::scoring {

namespace json = base::json;
using Clock = std::chrono::steady_clock;

namespace {

// Measured from the end of the last successful pass, so an unchanged corpus is still scored again
// about once an hour.
constexpr std::uint64_t kIdleRefreshSecs = 3600;

// A JSON number that is a whole number in [lo, hi].
std::optional<std::uint64_t> whole(const std::optional<json::Value>& value, std::uint64_t lo,
                                   std::uint64_t hi) {
  if (!value || !value->is_number()) return std::nullopt;
  // Parsing the number's text keeps full 64-bit precision, which a double would lose above 2^53.
  // The whole text has to be digits: "60" gives 60, while "60.0", "6e1" and "-1" give none, as
  // does a value that overflows 64 bits.
  const std::string& text = value->as_number().text;
  std::uint64_t out = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  if (out < lo || out > hi) return std::nullopt;
  return out;
}

// Unset, malformed and too large all give none, so the caller keeps the value it already had.
std::optional<std::uint64_t> env_unsigned(const char* name, std::uint64_t max) {
  const char* raw = std::getenv(name);
  if (raw == nullptr) return std::nullopt;
  std::string_view text(raw);
  // from_chars accepts no leading plus sign, so one is dropped here: "+5" gives 5, "++5" gives
  // none.
  if (text.starts_with('+')) text.remove_prefix(1);
  std::uint64_t out = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
  if (text.empty() || ec != std::errc() || end != text.data() + text.size() || out > max) {
    return std::nullopt;
  }
  return out;
}

// Two cheap reads stand in for the corpus: its row count and the time of its newest summary. A
// missing backend or a failed read gives none, which decide_pass answers with a run rather than a
// skip.
std::optional<CorpusFingerprint> take_fingerprint(const engine::EngineParts& engine) {
  if (!engine.backend) return std::nullopt;
  try {
    CorpusFingerprint fingerprint;
    // Counted under the same unauthenticated scope that read_scoring_summaries uses, so both
    // halves of the fingerprint look through the same gate.
    fingerprint.rows = static_cast<std::uint64_t>(engine::analytics::count_traces(
        engine, store::read_query::CallerScope::unauthenticated(), {}));
    const auto newest = read_scoring_summaries(engine, 1);
    if (!newest.empty()) {
      // A summary without an admission time is represented by its completion time. With no
      // summaries the field stays empty, and two empty corpora compare equal.
      fingerprint.last_admitted_at = newest.front().admitted_at.value_or(newest.front().completed_at);
    }
    return fingerprint;
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

// Truncates towards zero: 1999 microseconds give 1. The callers pass a later steady-clock reading
// minus an earlier one, so the cast never sees a negative count.
std::uint64_t whole_ms(Clock::duration d) {
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(d).count());
}

}  // namespace

// Each knob is judged by itself, and a value that is missing or out of range leaves the default in
// place instead of being clamped: a window of 20000 gives the default, not 10000.
ScorerParams scorer_params(const ConfigReader& read) {
  ScorerParams params;
  if (auto v = whole(read("scorer.cadence_secs"), 1, std::numeric_limits<std::uint64_t>::max())) {
    params.cadence_secs = *v;
  }
  if (auto v = whole(read("scorer.window"), 1, 10000)) params.window = *v;
  if (auto v = whole(read("scorer.sample_gate"), 0, std::numeric_limits<std::uint32_t>::max())) {
    params.sample_gate = static_cast<std::uint32_t>(*v);
  }
  if (const auto v = read("scorer.target_n_eff"); v && v->is_number()) {
    // strtod turns an oversized number such as 1e999 into infinity, which the next check refuses.
    const double target = std::strtod(v->as_number().text.c_str(), nullptr);
    if (std::isfinite(target) && target > 0) params.target_n_eff = target;
  }
  const char* testing = std::getenv("FENRA_TESTING_MODE");
  // These overrides come after the configuration reads so that they win over them.
  if (testing != nullptr && std::string_view(testing) == "true") {
    if (auto v = env_unsigned("FENRA_TEST_SCORER_CADENCE_SECS",
                              std::numeric_limits<std::uint64_t>::max())) {
      params.cadence_secs = std::max<std::uint64_t>(*v, 1);
    }
    if (auto v = env_unsigned("FENRA_TEST_SCORER_SAMPLE_GATE",
                              std::numeric_limits<std::uint32_t>::max())) {
      params.sample_gate = static_cast<std::uint32_t>(*v);
    }
  }
  return params;
}

std::string_view decision_name(PassDecision decision) noexcept {
  switch (decision) {
    case PassDecision::kRunNoBaseline:
      return "RunNoBaseline";
    case PassDecision::kRunCorpusChanged:
      return "RunCorpusChanged";
    case PassDecision::kRunIdleRefresh:
      return "RunIdleRefresh";
    case PassDecision::kSkip:
      return "Skip";
  }
  // Reached only by a value outside the enumerators; it keeps the function total.
  return "Skip";
}

PassDecision decide_pass(const std::optional<CorpusFingerprint>& now_taken,
                         const std::optional<CorpusFingerprint>& baseline,
                         std::uint64_t secs_since_last_pass) {
  // A missing fingerprint on either side proves nothing about the corpus, so the pass runs. This
  // covers the first tick and a fingerprint read that failed.
  if (!now_taken || !baseline) return PassDecision::kRunNoBaseline;
  // Tests for difference, not growth, so a corpus that lost rows is scored again too.
  if (!(*now_taken == *baseline)) return PassDecision::kRunCorpusChanged;
  // At 3599 seconds an unchanged corpus is skipped, at 3600 it is scored.
  return secs_since_last_pass >= kIdleRefreshSecs ? PassDecision::kRunIdleRefresh
                                                  : PassDecision::kSkip;
}

std::unique_ptr<CapacityScorer> CapacityScorer::spawn(const engine::EngineParts& engine,
                                                      engine::EngineServices services,
                                                      ConfigReader read_config,
                                                      std::chrono::milliseconds heartbeat) {
  std::string attester;
  try {
    // Thrown so that a missing signer takes the same warn-and-return-null path as a failed key
    // derivation.
    if (!services.local_signer) throw base::Error("this Engine has no local signer");
    attester = engine::derive_key_id(*services.local_signer);
  } catch (const std::exception& e) {
    base::log::warn(kScorerTarget,
                    "capacity scorer: cannot resolve the node identity \u2014 scorer NOT running",
                    {{"error", e.what()}});
    return nullptr;
  }
  // The constructor is private, so std::make_unique cannot call it.
  return std::unique_ptr<CapacityScorer>(new CapacityScorer(
      engine, std::move(services), std::move(read_config), std::move(attester), heartbeat));
}

CapacityScorer::CapacityScorer(const engine::EngineParts& engine, engine::EngineServices services,
                               ConfigReader read_config, std::string attester,
                               std::chrono::milliseconds heartbeat)
    : engine_(engine),
      services_(std::move(services)),
      read_config_(std::move(read_config)),
      attester_(std::move(attester)),
      heartbeat_(heartbeat) {
  // Started in the body, once every member is initialised, because run() uses them at once.
  thread_ = std::thread([this] { run(); });
}

CapacityScorer::~CapacityScorer() {
  {
    // Setting the flag under the mutex closes the gap between a waiter's check of stopping_ and
    // its sleep, in which the notification would be lost.
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  wake_.notify_all();
  // The flag is looked at only while waiting, so a pass in progress runs to its end before the
  // join returns.
  if (thread_.joinable()) thread_.join();
}

bool CapacityScorer::wait_tick(node::loop_cadence::LoopCadence& ticker, std::uint64_t& cadence) {
  std::unique_lock lock(mutex_);
  while (!stopping_) {
    const auto now = Clock::now();
    const auto due = node::loop_cadence::cadence_due(ticker);
    if (now >= due) {
      node::loop_cadence::take_cadence_tick(ticker, now);
      return true;
    }
    // With 60 seconds left this waits 1 second, re-reads the cadence and goes round again. An
    // early or spurious wake only brings that re-read forward.
    const auto slice = std::min<Clock::duration>(due - now, std::chrono::seconds(1));
    wake_.wait_for(lock, slice);
    if (stopping_) break;
    // The knob reader runs without the mutex, so a slow read does not keep the destructor from
    // setting stopping_. The loop condition then sees a stop that came during the read.
    lock.unlock();
    const ScorerParams live = scorer_params(read_config_);
    lock.lock();
    if (live.cadence_secs != cadence) {
      // Written back to the caller's variable, so run() does not see the same change again and
      // retune twice.
      cadence = live.cadence_secs;
      node::loop_cadence::retune_loop_cadence(ticker, node::loop_cadence::period_of_secs(cadence));
      base::log::info(kScorerTarget, "capacity scorer cadence retuned from config:* (hot, mid-sleep re-arm)",
                      {{"cadence_secs", cadence}});
    }
  }
  return false;
}

void CapacityScorer::run() {
  pthread_setname_np(pthread_self(), "fenra-scorer");
  base::log::info(kScorerTarget,
                  "capacity scorer task STARTED \u2014 timer heartbeat (2s) next; if no heartbeat "
                  "line follows, THIS runtime's time driver is not delivering",
                  {{"thread", "fenra-scorer"},
                   {"thread_id", static_cast<std::uint64_t>(pthread_self())},
                   {"runtime_flavor", "MultiThread"}});
  const auto heartbeat_start = Clock::now();
  {
    std::unique_lock lock(mutex_);
    // The predicate makes a stop during the heartbeat end the thread before a ticker exists.
    if (wake_.wait_for(lock, heartbeat_, [&] { return stopping_; })) return;
  }
  base::log::info(kScorerTarget,
                  "capacity scorer timer heartbeat OK \u2014 time driver delivers on this "
                  "runtime; tick loop is live",
                  {{"elapsed_ms", whole_ms(Clock::now() - heartbeat_start)}});

  std::uint64_t cadence = scorer_params(read_config_).cadence_secs;
  node::loop_cadence::LoopCadence ticker =
      node::loop_cadence::new_loop_cadence("scorer", node::loop_cadence::period_of_secs(cadence));
  // Armed: the immediate first tick runs no pass; the first pass is on the first slot time more
  // than one period from now.
  node::loop_cadence::take_cadence_tick(ticker, Clock::now());
  node::loop_cadence::defer_cadence_to(ticker, Clock::now() + ticker.period);
  // Empty until a pass succeeds, so the first tick decides RunNoBaseline.
  std::optional<CorpusFingerprint> baseline;
  Clock::time_point last_pass = Clock::now();
  while (wait_tick(ticker, cadence)) {
    base::log::info(kScorerTarget, "capacity scorer TICK \u2014 running pass",
                    {{"cadence_secs", cadence}});
    // Picks up the window, the gate and the target for this pass, and a cadence that changed after
    // wait_tick's last look.
    const ScorerParams params = scorer_params(read_config_);
    if (params.cadence_secs != cadence) {
      cadence = params.cadence_secs;
      node::loop_cadence::retune_loop_cadence(ticker, node::loop_cadence::period_of_secs(cadence));
      base::log::info(kScorerTarget, "capacity scorer cadence retuned from config:* (hot)",
                      {{"cadence_secs", cadence}});
    }
    // Taken before the pass, so traces that arrive while it runs differ from the baseline and
    // cause a pass at the next tick.
    const std::optional<CorpusFingerprint> fingerprint = take_fingerprint(engine_);
    const auto since = static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::seconds>(Clock::now() - last_pass).count());
    const PassDecision decision = decide_pass(fingerprint, baseline, since);
    // A skip is decided only when both fingerprints exist, so fingerprint has a value in this
    // branch.
    if (decision == PassDecision::kSkip) {
      base::log::info(kScorerTarget,
                      "capacity scorer pass SKIPPED \u2014 corpus unchanged since the last pass",
                      {{"last_admitted_at", fingerprint->last_admitted_at
                                                ? base::format_rfc3339(*fingerprint->last_admitted_at)
                                                : std::string("none")},
                       {"rows", fingerprint->rows},
                       {"since_last_pass_s", since},
                       {"idle_refresh_s", kIdleRefreshSecs}});
      continue;
    }
    const auto started = Clock::now();
    const auto result = run_scoring_pass(engine_, services_, attester_, params);
    if (const auto* emitted = std::get_if<std::uint64_t>(&result)) {
      // Moves together with last_pass and only on success. If the fingerprint read failed, this
      // stores none and the next tick runs again.
      baseline = fingerprint;
      last_pass = Clock::now();
      base::log::info(kScorerTarget, "capacity scorer pass done",
                      {{"decision", decision_name(decision)},
                       {"emitted", *emitted},
                       {"elapsed_ms", whole_ms(Clock::now() - started)}});
    } else {
      base::log::warn(kScorerTarget, "capacity scorer pass failed (will retry next cadence)",
                      {{"error", std::get<std::string>(result)},
                       {"elapsed_ms", whole_ms(Clock::now() - started)}});
    }
  }
}

}  // namespace fenra::server::loops::scoring
