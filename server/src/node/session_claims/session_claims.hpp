#pragma once

// Which of the owner's devices acts in one exchange (a session of a community). A device that
// wants to act writes a claim, a short-lived attestation about itself; every device reads the
// claims of all the owner's devices and obeys the earliest live one. A device writes only while
// the owner is at it (attended), so an exchange runs where the owner is and nowhere while the
// owner is on none of the devices.
//
// State: one process-wide SessionClaimsState, the attendance instant behind one mutex and the
// register of exchanges this device takes part in behind another. The two are never held
// together, and neither is held across a directory read, a signature or a write.
// Threads: ticks run on their callers' threads, the loop on its own, all sharing the state.
// Every directory call blocks.

#include <chrono>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "fenra/base/instant.hpp"
#include "fenra/records/emit_attestation_input.hpp"
#include "fenra/records/session_claim.hpp"

namespace fenra::federation {
class FederationDirectory;
}

namespace fenra::server::loops::session_claims {

inline constexpr std::string_view kTarget = "fenra_server::session_claims";
// The loop's period; FENRA_SESSION_CLAIMS_PERIOD_SECS (whole seconds) replaces it when the loop
// starts, so that a test drives the claims short. The claims' own lifetimes stay as they are.
inline constexpr std::chrono::seconds kPeriod{30};
inline constexpr std::chrono::seconds kTtl{120};
inline constexpr std::chrono::seconds kRenewAfter{60};
inline constexpr std::chrono::seconds kPresenceIdle{600};
// How long a renewal keeps the first claim time (and with it the claim's precedence).
inline constexpr std::chrono::seconds kClaimTimeKept{86400};

using MonoClock = std::chrono::steady_clock;

// Compared as byte strings, community first.
struct ExchangeKey {
  std::string community_id;
  std::string session_id;
  auto operator<=>(const ExchangeKey&) const = default;
};

struct TrackedExchange {
  std::string owner_key_id;       // the person whose devices compete
  std::string occurrence_key_id;  // this device's occurrence of that person
  std::optional<base::Instant> last_written_at;
  std::optional<base::Instant> claimed_at;
  bool operator==(const TrackedExchange&) const = default;
};

class SessionClaimsState {
 public:
  // Another record of the owner's last attendance, consulted beside this state's own mark.
  using AttendanceSource = std::function<std::optional<MonoClock::time_point>()>;
  explicit SessionClaimsState(AttendanceSource source = {});

  void mark_attended(MonoClock::time_point at = MonoClock::now());
  // A mark less than 600 s old (a mark in the future is fresh); never marked: false.
  bool is_attended(MonoClock::time_point now = MonoClock::now()) const;

  // A new exchange enters without timestamps; a known one takes the two key ids, keeps its
  // timestamps.
  void register_exchange(const ExchangeKey& key, const std::string& owner_key_id,
                         const std::string& occurrence_key_id);
  // Stamps a registered exchange after a write; an unregistered one stays unregistered.
  void stamp_written(const ExchangeKey& key, base::Instant written_at, base::Instant claimed_at);
  std::vector<std::pair<ExchangeKey, TrackedExchange>> registered() const;
  std::optional<TrackedExchange> tracked(const ExchangeKey& key) const;
  void forget(const ExchangeKey& key);

 private:
  AttendanceSource source_;
  mutable std::mutex attendance_mutex_;
  std::optional<MonoClock::time_point> last_attended_;  // guarded by attendance_mutex_
  mutable std::mutex register_mutex_;
  std::map<ExchangeKey, TrackedExchange> register_;  // guarded by register_mutex_
};

// The process's state, made on first use and never dropped. Its attendance also follows the
// owner's accepted root sessions.
SessionClaimsState& session_claims_state();

// What the claims need of the node: the directory they read, the pen that signs and stores a
// claim as an occurrence, and the replication kick.
class ClaimsNode {
 public:
  virtual ~ClaimsNode() = default;
  virtual const federation::FederationDirectory& directory() const = 0;
  // Signs `input` as `occurrence` and stores it; the new attestation's id. Throws with the
  // error's text, the no-pen text when this process cannot sign as that occurrence.
  virtual std::string emit_claim(const std::string& occurrence,
                                 records::EmitAttestationInput input) const = 0;
  virtual void kick_replication(std::string_view reason) const = 0;
};

// Which signer may write a claim for `occurrence`: a claim is the occurrence's report about
// itself, so only a signer whose key id is that occurrence.
enum class Pen { NodeSigner, EngineSigner, None };
Pen choose_pen(std::string_view occurrence, const std::optional<std::string>& node_signer_key_id,
               const std::optional<std::string>& federation_key_id);
std::string no_pen_text(std::string_view occurrence);

// This device's side of an exchange.
struct Me {
  std::string owner_key_id;
  std::string occurrence_key_id;
};

struct ClaimHandling {
  enum class Kind { Here, Elsewhere, Unclaimed };
  Kind kind = Kind::Unclaimed;
  std::string handler;  // Elsewhere: the acting occurrence
  bool operator==(const ClaimHandling&) const = default;
};

// The live claim of an exchange among the owner's devices (lifetime 120 s), or none; throws on
// a failed read.
std::optional<records::SessionClaim> live_claim(const ClaimsNode& node, std::string_view owner,
                                                const ExchangeKey& key, base::Instant now);

// Before a feature acts in an exchange: registers it, claims it when nobody holds it and the
// device is attended, and answers who acts. Never fails: a failure answers Unclaimed.
ClaimHandling session_claim_tick(const ClaimsNode& node, SessionClaimsState& state, const Me& me,
                                 const std::string& community_id, const std::string& session_id,
                                 std::string_view site, base::Instant now = base::Instant::now());

// Writes (renews, when `since` names the claim time being renewed) this device's claim. None on
// success, else the error's text; nothing is written on failure.
std::optional<std::string> write_session_claim(const ClaimsNode& node, SessionClaimsState& state,
                                               const Me& me, const std::string& community_id,
                                               const std::string& session_id, base::Instant now,
                                               std::optional<base::Instant> since);

// The claim envelope, members in byte order; times RFC 3339 UTC with milliseconds.
records::EmitAttestationInput claim_input(const std::string& community_id,
                                          const std::string& session_id, base::Instant claimed_at,
                                          base::Instant valid_until);

}  // namespace fenra::server::loops::session_claims
