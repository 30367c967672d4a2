#pragma once

// Seating a member when their acceptance reaches this node by replication. The proposer's own
// node is the one that may fold the invitee into the group's roster; without this step an
// acceptance replicated to it would sit stored and seat nobody until someone ran the invite
// route by hand. The step is a side effect of an applied row: it never changes the apply
// outcome, schedules no retry and reports every result in one log event.
//
// Threads: any; blocks on the directory and the signer, holds no lock of its own.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <variant>

#include "fenra/base/instant.hpp"
#include "fenra/records/mesh_crossing.hpp"

namespace fenra::records {
struct Attestation;
}

namespace fenra::edge::replication {

struct ApplyContext;

// Why the widening was not written. A rule refusal carries the directory's (or the proposal
// lookup's) rule; an unusable proposal carries the proposal id as its text.
struct WideningRefusal {
  enum class Shape : std::uint8_t { Rule, UnusableProposal, Other };
  Shape shape = Shape::Other;
  std::string group_key_id;   // Rule only
  std::string member_key_id;  // Rule only
  std::string rule;           // Rule only
  std::string text;
  bool operator==(const WideningRefusal&) const = default;
};
// True when the row the refusal waits for may still arrive by replication.
bool widening_refusal_retryable(const WideningRefusal& refusal) noexcept;

// What the widening did (`Widened`, or one of the outcomes that write nothing), or why it was
// refused.
using WideningResult = std::variant<records::WideningOutcome, WideningRefusal>;

// The widening of one acceptance at `now`, by the first local identity that made (or acts for
// the principal of) its proposal. Never throws. `acceptance` must be a membership acceptance.
WideningResult widen_acceptance(const ApplyContext& bridge, const records::Attestation& acceptance,
                                base::Instant now);

// Called with the bytes of an attestation row the apply has just inserted: widens when the row
// is a membership acceptance and this node holds local signing identities, and logs the result.
void widen_on_acceptance(const ApplyContext& bridge, std::span<const std::uint8_t> bytes);

}  // namespace fenra::edge::replication
