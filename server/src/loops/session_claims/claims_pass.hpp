#pragma once

// The session claims loop: every pass renews this device's claims while the owner is at it,
// re-takes an exchange nobody holds and lets a claim lapse while the owner is away; each step
// that changed since the last pass is logged. The claims themselves, their state and the tick
// a feature calls are node/session_claims.

#include <map>
#include <string>
#include <variant>

#include "fenra/base/instant.hpp"
#include "node/session_claims/session_claims.hpp"

namespace fenra::server {
class WatchReceiver;
}

namespace fenra::server::loops::session_claims {

// What one pass decides for one exchange: claim it (nobody holds it), renew this device's claim,
// hold it (renewed recently enough), leave it to the device that holds it, or let this device's
// claim lapse (the owner is away).
namespace session_claim_decision {
struct Claim {
  bool operator==(const Claim&) const = default;
};
struct Renew {
  bool operator==(const Renew&) const = default;
};
struct Hold {
  bool operator==(const Hold&) const = default;
};
struct Defer {
  std::string handler;  // the live claim's claimant, that the exchange is left to
  bool operator==(const Defer&) const = default;
};
struct Lapse {
  bool operator==(const Lapse&) const = default;
};
}  // namespace session_claim_decision

using SessionClaimDecision =
    std::variant<session_claim_decision::Claim, session_claim_decision::Renew,
                 session_claim_decision::Hold, session_claim_decision::Defer,
                 session_claim_decision::Lapse>;
// The standard debug text, plain or alternate: "Claim", "Renew", "Hold", "Lapse", or
// "Defer { handler: \"<key id>\" }" with the handler quoted and escaped.
std::string debug_text(const SessionClaimDecision& decision, bool alternate = false);

using StepMap = std::map<ExchangeKey, SessionClaimDecision>;

// One pass of the loop over a copy of the register: renews, re-takes or lets lapse each
// exchange, logs each step that differs from `previous`, and answers this pass's steps.
StepMap run_session_claims_pass(const ClaimsNode& node, SessionClaimsState& state,
                                base::Instant now, const StepMap& previous);

// Every 30 s in the "session_claims" slot of the loop grid until `shutdown` turns true or its
// sender is gone.
void run_session_claims_loop(const ClaimsNode& node, SessionClaimsState& state,
                             WatchReceiver shutdown);

}  // namespace fenra::server::loops::session_claims
