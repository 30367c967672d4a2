#pragma once
// The membership sweep: one background thread of the node server that, each turn, keeps the
// owner in the publish-own set, at most once a minute seats every invitee who accepted a
// proposal the owner or this node issued (and re-wraps a family's stored content for them),
// runs the pair-intent pass, and refreshes the announced relay set. Whenever peers should learn
// of a change it asks replication for a round now; a publish-own or relay kick that finds no
// round to request is retried every second.
//
// Threads: the loop owns its state; only the destructor touches it from outside, under the one
// mutex, which is never held across the turn's work.

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "fenra/base/instant.hpp"
#include "fenra/engine/engine_services.hpp"
#include "routes/families/caller.hpp"

namespace fenra::server::node {
struct NodeRouterParts;
}

namespace fenra::server::routes::self::invites {

inline constexpr std::chrono::seconds kMembershipSweepInterval{60};
inline constexpr std::chrono::seconds kNormalWait{30};
inline constexpr std::chrono::seconds kRetryWait{1};

// What one membership sweep reads and writes.
struct SweepDeps {
  // The engine's directory and signing parts; no directory ends the sweep silently.
  engine::EngineServices services;
  // This node's key id: the second author whose proposals are swept.
  std::string node_key_id;
  // The owner's signer; none ends the sweep silently.
  std::function<std::optional<routes::families::AuthorSigner>()> owner_signer;
  // The pair-intent pass with the owner's signer; empty: skipped.
  std::function<void(const routes::families::AuthorSigner&)> pair_intents;
  // Re-wraps a family's stored content for a member just seated: the failure's text, or none.
  std::function<std::optional<std::string>(std::string_view family, std::string_view member)> rekey;
  std::function<bool(std::string_view reason)> kick;
};

struct SweepReport {
  bool proposals_read = false;  // false: no signer, or a proposal list was unreadable
  std::vector<std::string> seated;
};
SweepReport membership_sweep(const SweepDeps& deps, base::Instant now);

// One turn's hooks. An empty hook is a job this node does not run.
struct TurnHooks {
  std::function<bool()> context_registered;
  std::function<bool()> publish_owner;         // true: the owner was just added
  std::function<bool(std::string_view)> kick;  // true: a round was requested
  std::function<void()> sweep;
  std::function<bool(bool sweep_due)> relay;  // true: the relay set changed
};

// The loop state kept across turns; turn() answers how long to wait next.
class SweepCadence {
 public:
  using Clock = std::chrono::steady_clock;
  explicit SweepCadence(Clock::time_point start) : next_sweep_(start) {}
  std::chrono::seconds turn(const TurnHooks& hooks, Clock::time_point now);
  void set_woken(bool woken) { woken_ = woken; }
  Clock::time_point next_sweep() const { return next_sweep_; }

 private:
  Clock::time_point next_sweep_;
  bool publish_owed_ = false;
  bool relay_owed_ = false;
  bool woken_ = false;
};

class MembershipSweepLoop {
 public:
  // Starts the thread; the first turn sweeps at once.
  static std::unique_ptr<MembershipSweepLoop> spawn(TurnHooks hooks);
  static std::unique_ptr<MembershipSweepLoop> spawn(const node::NodeRouterParts& parts);
  ~MembershipSweepLoop();  // stops and joins

 private:
  explicit MembershipSweepLoop(TurnHooks hooks);
  void run();

  TurnHooks hooks_;
  std::mutex mutex_;
  std::condition_variable changed_;
  bool stop_ = false;
  std::thread thread_;
};

}  // namespace fenra::server::routes::self::invites
