#pragma once

// One subject of the capacity scorer: its effective dimensionality and score, then, only with
// the subject's live `analyze` consent toward this node and when the same score does not
// already stand within its coalescing bucket, a signed "scores" row on
// capacity:sustained_coherence:v1 about it. Never about the node's own key. Every failure is an
// outcome; a failed read is never taken for a decline or for "nothing stands".
//
// Threads: the scorer's; directory reads and the emission block, one after another.

#include <cstdint>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "fenra/base/instant.hpp"

namespace fenra::engine {
struct EngineServices;
}
namespace fenra::records {
enum class ConsentStance : std::uint8_t;
}
namespace fenra::store::read_query {
struct TraceSummary;
}

namespace fenra::server::loops::scoring {

inline constexpr std::string_view kScorerTarget = "fenra_server::scorer";
inline constexpr std::string_view kCapacityDimension = "capacity:sustained_coherence:v1";

struct ScorerParams {
  std::uint64_t cadence_secs = 60;
  std::uint64_t window = 500;
  double target_n_eff = 8.0;
  std::uint32_t sample_gate = 20;
};

namespace outcome {
struct Authored {};
struct EmptyMatrix {};
struct NotConsented {
  records::ConsentStance stance;
};
struct ConsentUnreadable {
  std::string error;
};
struct StandingUnreadable {
  std::string error;
};
struct Unchanged {
  base::Instant standing_since;
  std::int64_t bucket_secs = 0;
};
struct Failed {
  std::string error;
};
}  // namespace outcome

using ScoringOutcome =
    std::variant<outcome::Authored, outcome::EmptyMatrix, outcome::NotConsented,
                 outcome::ConsentUnreadable, outcome::StandingUnreadable, outcome::Unchanged,
                 outcome::Failed>;

// "Granted", "Revoked", "Expired", "Unspecified".
std::string_view stance_name(records::ConsentStance stance) noexcept;

// `services` carries the node store's directory and the node's signer.
ScoringOutcome score_subject(const engine::EngineServices& services, std::string_view attester,
                             std::string_view subject,
                             const std::vector<const store::read_query::TraceSummary*>& summaries,
                             const ScorerParams& params);

}  // namespace fenra::server::loops::scoring
