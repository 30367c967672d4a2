#pragma once

// The capacity scorer's background task: on its cadence, in the scorer's slot of the loop grid,
// it runs a scoring pass unless the trace corpus is unchanged since the last successful pass
// (and an hour has not gone by). Its knobs come from the owner-signed configuration plane and
// take effect without a restart: the cadence even mid-wait, the rest at the next tick. A failed
// pass keeps the old baseline, so the next tick retries it.
//
// Threads: one thread of its own ("fenra-scorer"), started by spawn and stopped and joined by
// the destructor; the engine parts and the knob reader must outlive it.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "fenra/base/instant.hpp"
#include "fenra/engine/engine_services.hpp"
#include "loops/scoring/score_subject.hpp"

namespace fenra::base::json {
class Value;
}
namespace fenra::engine {
struct EngineParts;
}
namespace fenra::server::node::loop_cadence {
struct LoopCadence;
}

namespace fenra::server::loops::scoring {

// The live value of a configuration key, or none (no row, or the plane cannot be read).
using ConfigReader = std::function<std::optional<base::json::Value>(std::string_view key)>;

// The effective knobs: `scorer.cadence_secs` (> 0, default 60), `scorer.window` (1..10000,
// default 500), `scorer.sample_gate` (0..2^32-1, default 20), `scorer.target_n_eff` (finite,
// > 0, default 8.0); with FENRA_TESTING_MODE exactly "true", FENRA_TEST_SCORER_CADENCE_SECS
// (0 and 1 give 1) and FENRA_TEST_SCORER_SAMPLE_GATE override, read anew at every call.
ScorerParams scorer_params(const ConfigReader& read);

struct CorpusFingerprint {
  std::uint64_t rows = 0;
  std::optional<base::Instant> last_admitted_at;
  bool operator==(const CorpusFingerprint&) const = default;
};
enum class PassDecision { kRunNoBaseline, kRunCorpusChanged, kRunIdleRefresh, kSkip };
std::string_view decision_name(PassDecision decision) noexcept;
PassDecision decide_pass(const std::optional<CorpusFingerprint>& now_taken,
                         const std::optional<CorpusFingerprint>& baseline,
                         std::uint64_t secs_since_last_pass);

class CapacityScorer {
 public:
  // Resolves the node's key id first; on failure logs the WARN and returns null (no scorer).
  // The task's timer heartbeat comes `heartbeat` after its start, before its first tick is
  // armed; hosts keep the default.
  static std::unique_ptr<CapacityScorer> spawn(
      const engine::EngineParts& engine, engine::EngineServices services, ConfigReader read_config,
      std::chrono::milliseconds heartbeat = std::chrono::seconds(2));
  ~CapacityScorer();
  CapacityScorer(const CapacityScorer&) = delete;
  CapacityScorer& operator=(const CapacityScorer&) = delete;

 private:
  CapacityScorer(const engine::EngineParts& engine, engine::EngineServices services,
                 ConfigReader read_config, std::string attester,
                 std::chrono::milliseconds heartbeat);
  void run();
  // Waits for the ticker's next tick or a stop; re-reads the cadence every second meanwhile and
  // retunes the ticker at once when it changed. False on stop.
  bool wait_tick(node::loop_cadence::LoopCadence& ticker, std::uint64_t& cadence);

  const engine::EngineParts& engine_;
  engine::EngineServices services_;
  ConfigReader read_config_;
  std::string attester_;
  std::chrono::milliseconds heartbeat_;
  std::mutex mutex_;
  std::condition_variable wake_;
  bool stopping_ = false;
  std::thread thread_;
};

}  // namespace fenra::server::loops::scoring
