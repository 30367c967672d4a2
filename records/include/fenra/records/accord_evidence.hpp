#pragma once

// An accord proposal, one holder's vote on it, and the bundle by which one node proves to
// another that the proposal was voted on. The bundle carries no verdict: a receiving node
// re-tallies the votes against its own accord roster. Texts (digests, nonces, timestamps other
// than `evidence_at`) are held verbatim: the canonical texts that are hashed and signed are built
// from them line by line, never from the JSON form, and row preparation parses and checks them.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "fenra/base/instant.hpp"
#include "fenra/base/json/value.hpp"
#include "fenra/records/roster.hpp"

namespace fenra::records {

enum class AccordAction : std::uint8_t { fire, roster_change, resume };
enum class AccordVote : std::uint8_t { yes, no, abstain };

// Known by its proposal digest (SHA-256 of its canonical text). Fields in their wire order.
struct AccordProposal {
  std::string family_key_id;
  AccordAction action = AccordAction::fire;
  std::string nonce;         // issued by the server for this family
  std::string window_until;  // RFC 3339 text, unparsed here
  std::string prior_family_digest;
  std::string payload_sha256;

  bool operator==(const AccordProposal&) const = default;
};

struct AccordParticipation {
  std::string family_key_id;
  std::string proposal_digest;  // 64 lower-case hex digits, compared byte for byte
  std::string member_id;        // equal to signature.member_id when stored
  AccordVote vote = AccordVote::yes;
  std::string window_until;  // as the holder signed it
  std::string signed_at;
  ThresholdSignature signature;

  bool operator==(const AccordParticipation&) const = default;
};

struct AccordQuorumEvidence {
  AccordProposal proposal;
  // Stored with the proposal and carried unchanged, never interpreted; any value but null.
  std::optional<base::json::Value> authority_signature;
  std::vector<AccordParticipation> participations;
  // The later of the proposal's storage and its latest participation's arrival; the cursor of
  // the evidence feed.
  base::Instant evidence_at;

  bool operator==(const AccordQuorumEvidence&) const = default;
};

}  // namespace fenra::records
