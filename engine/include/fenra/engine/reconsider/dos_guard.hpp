#pragma once

// The admission guard of reconsideration filings. A filing asks for a moderation decision to be
// looked at again; filings are cheap to make and costly to review, so each one passes three
// trackers before it is accepted: the (requester, target) harassment cluster, the requester's
// rolling budget and the open filings of the event. The first refusal wins and a refusal counts
// nothing; an admitted filing is counted by all three, and holds its event slot until its
// outcome is reported.
//
// Times are milliseconds since the Unix epoch given by the caller; the guard reads no clock.
// The guard takes no lock: its holder serializes calls. Its tables are keyed by texts that
// outsiders choose, so they hash under the per-process random key.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <variant>
#include <vector>

#include "fenra/store/keyed_hash.hpp"

namespace fenra::engine::reconsider {

// The event already has `active` open filings, at its `limit`.
struct EventRateLimited {
  std::string event_id;
  std::uint64_t active = 0;
  std::uint64_t limit = 0;
  bool operator==(const EventRateLimited&) const = default;
};

// The requester has used `used` of `budget` filings within the last `window_ms`.
struct ActorBudgetExhausted {
  std::string requester_id;
  std::uint32_t used = 0;
  std::uint32_t budget = 0;
  std::uint64_t window_ms = 0;
  bool operator==(const ActorBudgetExhausted&) const = default;
};

// The requester's counted filings against the target reached the threshold.
struct HarassmentClusterDetected {
  std::string requester_id;
  std::string target_id;
  double cluster_score = 0.0;
  double threshold = 0.0;
  bool operator==(const HarassmentClusterDetected&) const = default;
};

using FilingRejection =
    std::variant<EventRateLimited, ActorBudgetExhausted, HarassmentClusterDetected>;

struct FilingAdmission {
  bool admitted = false;
  std::optional<FilingRejection> rejection;  // set exactly when not admitted
  bool operator==(const FilingAdmission&) const = default;
};

// {"admitted":true}, or {"admitted":false,"rejection":{"<refusal>":{fields in order}}}; a float
// keeps a fraction digit or an exponent (2.0), a non-finite one is null.
std::string filing_admission_json(const FilingAdmission& admission);

// Per (requester, target): filing event id -> its filing time.
struct HarassmentTracker {
  using Filings = std::unordered_map<std::string, std::uint64_t, store::KeyedHash, store::KeyEqual>;
  std::unordered_map<store::TextPair, Filings, store::KeyedHash, store::KeyEqual> filings;
  double threshold = 2.0;
  std::uint64_t window_ms = 604800000;
};

// The number of the pair's filings at or after now_ms - window (0 when the window reaches past
// the epoch). Reads only.
double cluster_score(const HarassmentTracker& tracker, std::string_view requester_id,
                     std::string_view target_id, std::uint64_t now_ms);
// The refusal when the pair's score has reached the threshold; none lets the filing go on.
std::optional<HarassmentClusterDetected> harassment_cluster_check(const HarassmentTracker& tracker,
                                                                  std::string_view requester_id,
                                                                  std::string_view target_id,
                                                                  std::uint64_t now_ms);

enum class FilingOutcome {
  Successful,  // the filing reversed the decision: its slot and one budget entry come back
  Rejected,    // its slot comes back
};

class ReconsiderDosGuard {
 public:
  struct Settings {
    std::uint64_t event_limit = 10;
    std::uint32_t actor_budget = 30;
    std::uint64_t actor_window_ms = 604800000;
    double cluster_threshold = 2.0;
    std::uint64_t cluster_window_ms = 604800000;
  };

  ReconsiderDosGuard() : ReconsiderDosGuard(Settings{}) {}
  explicit ReconsiderDosGuard(const Settings& settings);

  // Harassment cluster, then budget, then event limit. Admitted: the budget holds now_ms, the
  // event one more open filing, the pair this event at now_ms. Refused: every count as before
  // (budget times already out of the window may have been dropped).
  FilingAdmission admit_filing(std::string_view event_id, std::string_view requester_id,
                               std::string_view target_id, std::uint64_t now_ms);
  // Frees one open filing of the event (an unknown event changes nothing); Successful also
  // takes back the requester's most recent budget entry. The cluster is not touched.
  void record_outcome(std::string_view event_id, std::string_view requester_id,
                      FilingOutcome outcome);

  const HarassmentTracker& harassment() const { return harassment_; }

 private:
  using TextMap = std::unordered_map<std::string, std::uint64_t, store::KeyedHash, store::KeyEqual>;
  using TimesMap = std::unordered_map<std::string, std::vector<std::uint64_t>,
                                      store::KeyedHash, store::KeyEqual>;

  Settings settings_;
  TextMap open_filings_;  // event id -> filings admitted and not yet resolved
  TimesMap budgets_;      // requester id -> admission times, oldest first
  HarassmentTracker harassment_;
};

}  // namespace fenra::engine::reconsider
