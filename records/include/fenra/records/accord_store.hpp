#pragma once

// The accord rows a directory keeps: a stored proposal with its authority signature, a stored
// participation with the seat key it was admitted under, the decision recorded for a proposal
// (stored once, never changed), and the halt currently set on a family.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "fenra/base/instant.hpp"
#include "fenra/base/json/value.hpp"
#include "fenra/records/accord_evidence.hpp"

namespace fenra::records {

struct StoredAccordProposal {
  AccordProposal proposal;
  std::optional<base::json::Value> authority_signature;  // stored unchanged
  std::string persist_row_hash;
  base::Instant created_at;

  bool operator==(const StoredAccordProposal&) const = default;
};

// A holder's participation as read back, with this node's own columns: the roster seat's pinned
// Ed25519 key the vote was admitted under, the arrival stamp the tally's window clock reads, and
// the row hash over the participation (the stamp is not part of the hash).
struct StoredAccordParticipation {
  AccordParticipation participation;
  std::string pinned_pubkey;
  base::Instant server_arrival_at;
  std::string persist_row_hash;

  bool operator==(const StoredAccordParticipation&) const = default;
};

// Carries no steward signatures: it is the count of the votes against a frozen live set.
struct AccordDecision {
  AccordProposal proposal;
  std::vector<std::string> live_set;  // member ids the votes were counted against
  std::uint64_t yes = 0;
  std::uint64_t no = 0;
  std::uint64_t abstain = 0;
  bool authorized = false;

  bool operator==(const AccordDecision&) const = default;
};

// A decision as read back: the decision, the row hash over it (its decision instant is not part
// of the hash) and the instant it was first recorded.
struct StoredAccordDecision {
  AccordDecision decision;
  std::string persist_row_hash;
  base::Instant decided_at;

  bool operator==(const StoredAccordDecision&) const = default;
};

struct ActiveHalt {
  std::string family_key_id;
  std::string active_halt_id;
  base::Instant set_at;  // UTC

  bool operator==(const ActiveHalt&) const = default;
};

}  // namespace fenra::records
