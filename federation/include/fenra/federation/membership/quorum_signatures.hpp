#pragma once

// The quorum signature check every quorum-gated group change shares: counting the distinct
// members whose bound hybrid signature verifies over one message, and resolving a group value's
// roster (a membership-change envelope or a group's current view) to its members' pinned keys.
//
// A share is bound hybrid: Ed25519 over the message, ML-DSA-65 (empty context) over the message
// followed by the 64 raw Ed25519 signature bytes, both standard padded base64. A share that fails
// for any reason (undecodable, wrong length, unknown or repeated signer, a missing post-quantum
// half) simply does not count; only the final comparison with the threshold fails.
//
// Threads: pure functions of their arguments; any thread may call them.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "fenra/base/error.hpp"
#include "fenra/base/json/value.hpp"
#include "fenra/records/roster.hpp"
#include "fenra/records/threshold_member.hpp"

namespace fenra::federation::membership {

// Why a quorum count failed. The last two cases belong to declared-policy checks elsewhere and
// share this type and its texts.
class QuorumError : public base::Error {
 public:
  enum class Kind : std::uint8_t {
    ZeroThreshold,
    ThresholdExceedsMembers,
    Insufficient,
    DeadlockPolicy,
    RosterMismatch
  };

  // "threshold of 0 is never accepted"
  static QuorumError zero_threshold();
  // "threshold {threshold} exceeds the trusted-member-set size {members}"
  static QuorumError threshold_exceeds_members(std::uint64_t threshold, std::uint64_t members);
  // "insufficient distinct valid signatures: {valid} < threshold {threshold}"
  static QuorumError insufficient(std::uint64_t valid, std::uint64_t threshold);
  // "deadlock quorum policy {m}/{n}: not a strict majority (2·{m} ≤ {n}); rejected, no action"
  static QuorumError deadlock_policy(std::uint64_t m, std::uint64_t n);
  // "quorum policy declares N={declared} but the founder roster has {actual} members"
  static QuorumError roster_mismatch(std::uint64_t declared, std::uint64_t actual);

  Kind kind() const noexcept { return kind_; }
  // The case's two counts in the order of its text; zero when it has none.
  std::uint64_t first() const noexcept { return first_; }
  std::uint64_t second() const noexcept { return second_; }
  // The structure form refusals embed: `ZeroThreshold`, or the kind with its named counts,
  // `Insufficient { valid: 1, threshold: 2 }`.
  std::string diagnostic() const;

 private:
  QuorumError(Kind kind, std::uint64_t first, std::uint64_t second, std::string display);

  Kind kind_;
  std::uint64_t first_ = 0;
  std::uint64_t second_ = 0;
};

// Whether an M-of-N policy stands: nothing when 1 <= m <= n < 2m; otherwise ZeroThreshold,
// ThresholdExceedsMembers (m, n) or DeadlockPolicy (m, n), checked in that order.
std::optional<QuorumError> check_quorum_policy(std::uint64_t m, std::uint64_t n);

// The refusals of roster resolution and of the accord family's envelope checks, in their fixed
// order. Only the factories of the cases this layer raises are provided.
class AccordGenesisError : public base::Error {
 public:
  enum class Kind : std::uint8_t {
    Malformed,
    MembersMismatch,
    DuplicateRosterKey,
    FounderKeyReuse,
    NotFounder,
    FounderQuorumNotMet,
    FounderQuorumRejected,
    Canonicalize,
    UnexpectedKind,
    NotInRoster,
    PubkeyMismatch,
    AlreadySigned,
    Tampered,
    NoPinnedEntry,
    NotStrictMajority,
  };

  // "malformed accord family envelope: {detail}"
  static AccordGenesisError malformed(std::string detail);
  // "roster lists key_id {key_id:quoted} more than once"
  static AccordGenesisError duplicate_roster_key(std::string_view key_id);
  // "founder {member_id:quoted} reuses another founder's public key (one key, multiple seats)"
  static AccordGenesisError founder_key_reuse(std::string_view member_id);
  // "family member {key_id:quoted} has no pinned entry in the supplied directory"
  static AccordGenesisError no_pinned_entry(std::string_view key_id);
  // "consensus_protocol quorum:{m}/{n} is not a strict majority (need 2·M > N)"
  static AccordGenesisError not_strict_majority(std::uint64_t m, std::uint64_t n);

  Kind kind() const noexcept { return kind_; }

 private:
  AccordGenesisError(Kind kind, std::string display);

  Kind kind_;
};

// The number of distinct members with a valid bound hybrid signature among `signatures`; throws
// QuorumError when `threshold` is 0, exceeds the member entries, or is not reached. Every share
// is examined (no early stop), so the count may exceed the threshold. A share is tried only
// against the first member of its `member_id`; a failed share does not mark its member, so a
// later valid share of the same member still counts.
std::size_t verify_quorum_signatures(std::span<const std::uint8_t> message,
                                     std::span<const records::ThresholdMember> members,
                                     std::span<const records::ThresholdSignature> signatures,
                                     std::size_t threshold);

// The pinned entries of the `members` of `group` (an object whose `members` is an array of
// objects with a string `key_id`), one copied directory entry per key id in roster order.
// Throws AccordGenesisError: Malformed for a missing, non-array or empty roster or a member
// without a string key id, DuplicateRosterKey, NoPinnedEntry, and FounderKeyReuse when two seats
// carry the same public key text.
std::vector<records::ThresholdMember> resolve_pinned_roster(
    const base::json::Value& group, std::span<const records::ThresholdMember> directory);

// The JSON array of shares in list order, each in the record's own form.
base::json::Value threshold_signatures_value(
    const std::vector<records::ThresholdSignature>& signatures);

}  // namespace fenra::federation::membership
