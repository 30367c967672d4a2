#pragma once

// Accord rows travel only through nodes that may carry them. Before the bridge offers such a
// row to a peer or serves it, it asks this gate: the accord's family roster must resolve here,
// the row's signer must be seated in it, and this node must hold a trust edge to the accord's
// root. Whatever the gate cannot judge it refuses (fail-closed); every refusal is counted and
// logged through a throttle. The facts behind a verdict are kept for 10 s.
//
// Threads: any. The fact cache and its generation share one lock, held only for a get, a
// store, a verdict or an invalidation, never across a directory read. A resolution that began
// before an invalidation stores nothing (its generation is stale).

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

#include "fenra/base/json/value.hpp"
#include "fenra/edge/intake_guards.hpp"
#include "fenra/edge/metrics.hpp"

namespace fenra::federation {
class FederationDirectory;
}
namespace fenra::records {
struct Attestation;
}

namespace fenra::edge::replication {

enum class RelayRefusal : std::uint8_t {
  roster_unresolvable = 0,
  signer_not_seated = 1,
  no_trust_edge = 2,
  unresolved = 3,
  no_local_identity = 4,
  object_unreadable = 5,
  mirror_unbound = 6,
  object_not_accord = 7,
  object_root_unnamed = 8,
  object_root_disagrees = 9,
};
std::string_view relay_refusal_token(RelayRefusal refusal) noexcept;
// The withhold reason (its byte) a refusal is counted under.
WithholdReason relay_refusal_withhold_reason(RelayRefusal refusal) noexcept;

struct RelayFacts {
  bool resolved = false;    // the accord's family was found
  bool seated = false;      // the signer is an active member of it
  bool trust_edge = false;  // this node's trust-root walk reaches the accord's root
  bool operator==(const RelayFacts&) const = default;
};

// The accord a row names and the key that signed it.
struct RelayObject {
  std::string root;
  std::string signer;
  bool operator==(const RelayObject&) const = default;
};

class AccordRelayGate {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr std::chrono::seconds kFactsFor{10};

  AccordRelayGate(std::optional<std::string> local_key_id,
                  std::shared_ptr<const federation::FederationDirectory> directory,
                  std::shared_ptr<EdgeMetrics> edge_metrics = nullptr,
                  std::function<Clock::time_point()> clock = &Clock::now);

  // True when `row` (an attestation as JSON) must be withheld from `peer`; `site` names the
  // caller ("advertise", "subject-pull", "fetch"). Rows that are not accord rows always go.
  bool accord_row_withheld(const base::json::Value& row, const std::string& peer,
                           std::string_view site);
  // The same for a row already read.
  bool accord_row_withheld(const records::Attestation& row, const std::string& peer,
                           std::string_view site);

  static std::variant<RelayObject, RelayRefusal> relay_object_of(const records::Attestation& row);

  std::optional<RelayFacts> relay_cache_get(const std::string& root, const std::string& signer,
                                            Clock::time_point now) const;
  void relay_cache_store(const std::string& root, const std::string& signer, RelayFacts facts,
                         std::uint64_t generation, Clock::time_point now);
  // None: carry.
  std::optional<RelayRefusal> relay_verdict(const std::string& root, const std::string& signer,
                                            Clock::time_point now) const;
  void relay_invalidate_key(const std::string& key_id);
  void relay_invalidate_all();
  std::uint64_t generation() const;

 private:
  std::optional<RelayRefusal> verdict_of(const std::variant<RelayObject, RelayRefusal>& object);
  bool report(const std::variant<RelayObject, RelayRefusal>& object, RelayRefusal refusal,
              const std::string& peer, std::string_view site);

  const std::optional<std::string> local_key_id_;
  const std::shared_ptr<const federation::FederationDirectory> directory_;
  const std::shared_ptr<EdgeMetrics> edge_metrics_;  // optional: the withhold ledger
  const std::function<Clock::time_point()> clock_;
  LogThrottle throttle_{std::chrono::seconds(300), 3, 256};
  mutable std::mutex mutex_;
  // guarded by mutex_: (root, signer) -> (stored at, facts), and the invalidation generation
  std::map<std::pair<std::string, std::string>, std::pair<Clock::time_point, RelayFacts>> facts_;
  std::uint64_t generation_ = 0;
};

}  // namespace fenra::edge::replication
