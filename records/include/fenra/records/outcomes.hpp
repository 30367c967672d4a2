#pragma once

// The typed answers of the directory when it stores or applies a record. Refusals are outcomes,
// not errors, so a replication loop that applies a batch always runs to its end and can count
// what happened to each record. Which outcome a write earns is decided by admission and
// replication; these types only carry it.
//
// An outcome with a payload-carrying variant is a std::variant whose alternatives stand in
// declaration order (the order the codecs list the words in); a payload-less variant is one of
// the empty marker types below.

#include <cstdint>
#include <string>
#include <utility>
#include <variant>
#include <vector>

namespace fenra::records {

struct Inserted {
  bool operator==(const Inserted&) const = default;
};
struct Unchanged {
  bool operator==(const Unchanged&) const = default;
};
struct Superseded {
  bool operator==(const Superseded&) const = default;
};
struct Upgraded {
  bool operator==(const Upgraded&) const = default;
};
struct Rebound {
  bool operator==(const Rebound&) const = default;
};
struct Deduplicated {
  bool operator==(const Deduplicated&) const = default;
};
struct HeldForUnknownHead {
  bool operator==(const HeldForUnknownHead&) const = default;
};

// Not applied, for `reason`; the held rows are untouched.
template <typename Reason>
struct Refused {
  Reason reason{};
  bool operator==(const Refused&) const = default;
};

// Storing an attestation directly.
enum class AttestationOutcome : std::uint8_t { Inserted, AlreadyHeld };

// Applying a signed transport destination; the refusal reason is admission's free text.
using TransportDestinationApplyOutcome =
    std::variant<Inserted, Superseded, Unchanged, Refused<std::string>>;

enum class CommunityApplyRefusal : std::uint8_t { conflicting_record, degrades_conformance };
using ReplicatedCommunityOutcome =
    std::variant<Inserted, Unchanged, Superseded, Refused<CommunityApplyRefusal>>;

enum class AttestationApplyRefusal : std::uint8_t {
  conflicting_attestation,
  already_present_identical,
  store_conflict,
};
using ReplicatedAttestationOutcome =
    std::variant<Inserted, Unchanged, Deduplicated, Refused<AttestationApplyRefusal>>;

// Also the keys under which key-plane refusals are counted: the set only grows, and a word is
// never reused for another meaning.
enum class KeyApplyRefusal : std::uint8_t {
  pubkey_swap,
  downgrade,
  conflicting_version,
  re_scrub,
  already_anchored_identical,
  unverifiable_signature,
  rebind_changes_record,
  record_absent,
  not_self_signed,
  owner_absent,
  owner_ambiguous,
  store_conflict,
  node_identity_fused,
  node_identity_changed,
};
using ReplicatedKeyOutcome =
    std::variant<Inserted, Upgraded, Rebound, Unchanged, Refused<KeyApplyRefusal>, Superseded>;

// Offering a witness's co-signature of a lineage head; nothing is ever deleted by the offer.
enum class LineageCosignRefusal : std::uint8_t {
  witness_not_registered,
  witness_not_witness_type,
  witness_not_valid_at,
  witness_is_founder,
  signature_invalid,
  head_instant_mismatch,
  prior_not_ancestor,
  skew,
  malformed,
  head_lags_roster,
};
using LineageCosignOutcome =
    std::variant<Inserted, Unchanged, HeldForUnknownHead, Refused<LineageCosignRefusal>>;

// What admitting a replicated accord quorum evidence bundle added.
struct AccordEffectSupplied {
  bool novel_proposal = false;             // the proposal itself was new
  std::uint64_t novel_participations = 0;  // participations this node lacked
  bool operator==(const AccordEffectSupplied&) const = default;
};
struct AccordEffectDuplicate {  // a replay: nothing new
  bool operator==(const AccordEffectDuplicate&) const = default;
};
using AccordAdmissionEffect = std::variant<AccordEffectSupplied, AccordEffectDuplicate>;

// The report of an admitted bundle, re-tallied against this node's own accord roster.
struct AccordEvidenceAdmission {
  std::string proposal_digest;
  std::uint64_t yes = 0;  // yes participations counted in this node's re-tally
  std::uint64_t threshold = 0;
  std::uint64_t roster_size = 0;
  AccordAdmissionEffect effect;
  // The role-withdrawal tombstones re-derived by the admission, as (role, key id).
  std::vector<std::pair<std::string, std::string>> withdrawals_projected;

  bool operator==(const AccordEvidenceAdmission&) const = default;
};

// The `binding_provenance` of a transport destination.
enum class BindingProvenance : std::uint8_t { rooted, advisory };

}  // namespace fenra::records
