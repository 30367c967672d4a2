/*
 * Admits the attestation rows by which a group invites a member and the invitee answers, and
 * drafts that answer. Type and envelope dimension make a row a proposal, an acceptance or a
 * decline; other rows pass untouched. admit_membership_row first has check_membership_row judge
 * the row by itself, then refuses a dissolved family, then consults the directory: on the
 * proposer's standing for a proposal, on the proposal it names for a reply. A reply is tied to its
 * proposal by attestation id, which admit_reply looks up, and by content hash, which
 * reply_answers_proposal compares; build_membership_reply fills in both.
 */
#include "fenra/federation/membership/membership_rows.hpp"

#include <limits>
#include <utility>

#include "admission/principal.hpp"
#include "crossing/crossing_fields.hpp"
#include "fenra/base/json/writer.hpp"
#include "fenra/base/text.hpp"
#include "fenra/federation/federation_directory.hpp"
#include "fenra/federation/membership/acceptance.hpp"
#include "fenra/federation/membership/family_dissolution.hpp"

namespace fenra::federation::membership {

namespace {

namespace json = base::json;
using records::Attestation;
using records::FederationError;

// These three are matched exactly by membership_row_kind, and the two reply dimensions are also
// written by build_membership_reply, so a changed value stops rows stored under the old one from
// being recognized.
constexpr std::string_view kProposalDimension = "membership:proposal:v1";
constexpr std::string_view kAcceptanceDimension = "membership:acceptance:v1";
constexpr std::string_view kDeclineDimension = "membership:decline:v1";
constexpr std::string_view kWritePath = "put_attestation";
// A proposal lives at most 30 days.
constexpr std::int64_t kProposalLifetimeSeconds = 2'592'000;

// The envelope members a reply copies from its proposal when it carries them: the group's kind
// and the aliases that name it.
constexpr std::string_view kGroupMembers[] = {"group_kind", "family_key_id", "community_key_id",
                                              "community_id", "cohort_key_id"};

std::string quoted(std::string_view text) {
  return base::quoted_debug(text, base::DebugEscapes::kUnicodeControls);
}

const json::Value* member_of(const json::Value& envelope, std::string_view name) {
  return envelope.is_object() ? envelope.find(name) : nullptr;
}

std::optional<std::string_view> string_member(const json::Value& envelope, std::string_view name) {
  const json::Value* value = member_of(envelope, name);
  if (value == nullptr || !value->is_string()) return std::nullopt;
  return std::string_view(value->as_string());
}

// The group of a row, or none when it breaks the group rule.
std::optional<std::string> resolved_group(const Attestation& row) {
  // Turns the refusal into an empty result, so that parsing and matching can answer "no" where
  // admission would throw.
  try {
    return membership_row_group(row);
  } catch (const FederationError&) {
    return std::nullopt;
  }
}

// Needs expires_at to be set, since it is dereferenced below without a test; check_membership_row
// makes sure of that first.
void check_proposal_lifetime(const Attestation& row) {
  const std::string expiry_text = std::string(kProposalDimension) +
                                  ": expires_at must be after asserted_at and at most " +
                                  std::to_string(kProposalLifetimeSeconds) + "s later";
  const base::Instant& asserted = row.asserted_at;
  // Tested before the addition because signed overflow is undefined behaviour.
  if (asserted.seconds > std::numeric_limits<std::int64_t>::max() - kProposalLifetimeSeconds)
    throw FederationError::invalid_argument(expiry_text);
  base::Instant latest = asserted;
  latest.seconds += kProposalLifetimeSeconds;
  // The start is excluded and the end included. Asserted at second 1,000, the latest expiry is
  // second 2,593,000: that instant passes, anything later is refused, and so is an expiry equal to
  // asserted_at.
  if (!(asserted < *row.expires_at) || latest < *row.expires_at)
    throw FederationError::invalid_argument(expiry_text);
}

// Resolves the proposal the reply names, then checks who answers and what, then looks for a
// contrary answer. Each stage has its own refusal code, so the order decides which code a reply
// with several faults gets.
void admit_reply(const FederationDirectory& directory, const Attestation& reply,
                 MembershipRowKind kind) {
  const std::string group = membership_row_group(reply);
  const auto refuse = [&](std::string_view code) {
    return membership_change_refused(group, reply.attested_key_id, code);
  };
  const std::string reference(
      string_member(reply.attestation_envelope, "references_attestation_id").value_or(""));
  const std::optional<Attestation> held = directory.get_attestation(reference);
  // A proposal that is not held, one outside the federation tier and a row that is no well-formed
  // proposal all give the same code.
  if (!held || held->tier != "federation") throw refuse(kMembershipProposalUnresolved);
  const std::optional<MembershipProposal> proposal = parse_membership_proposal(*held);
  if (!proposal) throw refuse(kMembershipProposalUnresolved);

  // Both keys are resolved to principals before they are compared, so the reply need not be signed
  // with the very key the proposal names, as long as both resolve to the same principal.
  const std::string signer = admission::resolve_principal(directory, reply.attesting_key_id);
  const std::string invitee = admission::resolve_principal(directory, proposal->invitee);
  if (signer != invitee || !reply_answers_proposal(reply, *proposal))
    throw refuse(kMembershipAcceptanceMismatch);

  const MembershipRowKind opposite = kind == MembershipRowKind::acceptance
                                         ? MembershipRowKind::decline
                                         : MembershipRowKind::acceptance;
  // Of two contrary answers to one proposal, the one already listed stands and the later is
  // refused. A second reply of the same kind is no conflict, and the id test keeps a row from
  // being weighed against itself.
  for (const Attestation& other :
       attestations_referencing(list_membership_replies(directory, reply.attested_key_id),
                                proposal->row.attestation_id)) {
    if (other.attestation_id != reply.attestation_id && membership_row_kind(other) == opposite)
      throw refuse(kMembershipReplyConflict);
  }
}

// Under founder_only only an active member whose role is exactly "founder" proposes.
template <typename Members>
void require_founder(const Members& members, std::string_view principal,
                     const std::string& group_key_id) {
  // Callers pass the active members, so a founder who is no longer active is not found. An empty
  // roster refuses everyone.
  for (const auto& member : members) {
    if (member.key_id == principal && member.role == "founder") return;
  }
  throw FederationError::invalid_argument(std::string(kProposalDimension) +
                                          ": under founder_only only a founder of " +
                                          group_key_id + " proposes");
}

void admit_proposal(const FederationDirectory& directory, const Attestation& row) {
  const std::string group = membership_row_group(row);
  // Anything that is not a family is a community here, because membership_row_group has already
  // thrown for a scope that is neither.
  const bool family = group_kind_of_scope(row.cohort_scope) == GroupKind::family;
  const bool held = family ? directory.lookup_family(group).has_value()
                           : directory.lookup_community(group).has_value();
  // A proposal for a group the directory does not hold returns here without a refusal, before the
  // scope and founder checks that depend on the group.
  if (!held) return;
  directory.check_write_scope(row.attesting_key_id, kWritePath, row.cohort_scope, group);
  const std::string principal = admission::resolve_principal(directory, row.attesting_key_id);
  if (family) {
    // `held` kept only whether the family exists, so the record is read again, and `found` is
    // tested because this is a separate read.
    const std::optional<records::Family> found = directory.lookup_family(group);
    if (found && found->consensus_protocol == "founder_only")
      require_founder(directory.active_family_members(group), principal, group);
  } else {
    const std::optional<records::Community> found = directory.lookup_community(group);
    if (found && found->consensus_protocol == "founder_only")
      require_founder(directory.active_community_members(group), principal, group);
  }
}

}  // namespace

// "affiliations" counts as a community, so its rows look up communities and must carry the
// group_kind "community".
std::optional<GroupKind> group_kind_of_scope(std::string_view cohort_scope) {
  if (cohort_scope == "family") return GroupKind::family;
  if (cohort_scope == "community" || cohort_scope == "affiliations") return GroupKind::community;
  return std::nullopt;
}

// Unlike the scope mapping above, this takes only the two kind words; "affiliations" gives none.
std::optional<GroupKind> parse_group_kind(std::string_view word) {
  if (word == "family") return GroupKind::family;
  if (word == "community") return GroupKind::community;
  return std::nullopt;
}

std::optional<MembershipRowKind> membership_row_kind(const Attestation& row) {
  if (row.attestation_type != "scores") return std::nullopt;
  const std::optional<std::string_view> dimension =
      string_member(row.attestation_envelope, "dimension");
  // A missing or non-string dimension is an empty optional, which equals none of the constants and
  // falls through to none.
  if (dimension == kProposalDimension) return MembershipRowKind::proposal;
  if (dimension == kAcceptanceDimension) return MembershipRowKind::acceptance;
  if (dimension == kDeclineDimension) return MembershipRowKind::decline;
  return std::nullopt;
}

// Checks the scope, then that group_kind agrees with it, then that the envelope names a target,
// and throws at the first that fails. The scope comes first because it decides which group_kind is
// expected.
std::string membership_row_group(const Attestation& row) {
  const std::optional<GroupKind> kind = group_kind_of_scope(row.cohort_scope);
  if (!kind) {
    throw FederationError::invalid_argument("membership row at cohort_scope " +
                                            quoted(row.cohort_scope) +
                                            ": it is placed at the group (`family` or "
                                            "`community`)");
  }
  const std::string_view expected = *kind == GroupKind::family ? "family" : "community";
  // An absent or non-string group_kind compares unequal to the expected word, so it is refused as
  // well.
  if (string_member(row.attestation_envelope, "group_kind") != expected) {
    throw FederationError::invalid_argument("membership row: envelope `group_kind` must be " +
                                            quoted(expected) + " at cohort_scope " +
                                            quoted(row.cohort_scope));
  }
  const std::optional<std::string_view> target =
      crossing::cohort_target_of_payload(row.attestation_envelope);
  if (!target) throw FederationError::invalid_argument("membership row names no group (cohort target)");
  return std::string(*target);
}

// Absent and null both mean that no role was named; any other non-string value throws.
// parse_membership_proposal returns none for such a value instead.
std::optional<std::string> membership_row_role(const Attestation& row) {
  const json::Value* value = member_of(row.attestation_envelope, "role");
  if (value == nullptr || value->is_null()) return std::nullopt;
  if (value->is_string()) return value->as_string();
  throw FederationError::invalid_argument("membership row `role` must be a string or null, got " +
                                          json::write_compact(*value));
}

std::optional<std::string> envelope_string(const Attestation& row, std::string_view name) {
  if (const std::optional<std::string_view> text = string_member(row.attestation_envelope, name))
    return std::string(*text);
  return std::nullopt;
}

FederationError membership_change_refused(std::string_view group_key_id,
                                          std::string_view member_key_id, std::string_view code) {
  return FederationError(records::federation_error::MembershipAcceptanceRefused{
      std::string(group_key_id), std::string(member_key_id), std::string(code)});
}

// Uses the row alone, without the directory. The group and role calls are made only for what they
// throw, and their results are dropped.
void check_membership_row(const Attestation& row) {
  const std::optional<MembershipRowKind> kind = membership_row_kind(row);
  if (!kind) return;
  if (row.tier != "federation") {
    throw FederationError::invalid_argument(
        "membership rows are federation-tier (a local row defers its signature)");
  }
  (void)membership_row_group(row);
  (void)membership_row_role(row);
  if (*kind != MembershipRowKind::proposal) {
    // An empty string is refused like a missing member, so admit_reply starts with a non-empty
    // reference.
    for (const std::string_view member : {"references_attestation_id", "proposal_hash"}) {
      const std::optional<std::string_view> value = string_member(row.attestation_envelope, member);
      if (!value || value->empty()) {
        throw FederationError::invalid_argument("membership reply: envelope `" +
                                                std::string(member) + "` is required");
      }
    }
    return;
  }
  // One invitee only, because the parser and the reply builder both take the first subject as the
  // invitee and would pass over any others.
  if (row.subject_key_ids.size() != 1) {
    throw FederationError::invalid_argument(
        std::string(kProposalDimension) + ": names exactly one invitee in subject_key_ids, got " +
        std::to_string(row.subject_key_ids.size()));
  }
  if (!row.expires_at) {
    throw FederationError::invalid_argument(std::string(kProposalDimension) +
                                            ": expires_at is required");
  }
  check_proposal_lifetime(row);
}

// Answers none where check_membership_row would throw, so admit_reply can report an unusable
// proposal under its own code. It is also looser: several subjects are accepted, the first being
// the invitee, and the lifetime is not checked.
std::optional<MembershipProposal> parse_membership_proposal(const Attestation& row) {
  if (membership_row_kind(row) != MembershipRowKind::proposal) return std::nullopt;
  std::optional<std::string> group = resolved_group(row);
  if (!group || row.subject_key_ids.empty() || !row.expires_at) return std::nullopt;
  std::optional<std::string> role;
  if (const json::Value* value = member_of(row.attestation_envelope, "role")) {
    if (value->is_string()) {
      role = value->as_string();
    } else if (!value->is_null()) {
      return std::nullopt;
    }
  }
  return MembershipProposal{row, std::move(*group), row.subject_key_ids.front(), std::move(role),
                            *row.expires_at};
}

// Compares content only; who signed the reply is checked in admit_reply.
bool reply_answers_proposal(const Attestation& reply, const MembershipProposal& proposal) {
  if (resolved_group(reply) != proposal.group_key_id) return false;
  const std::optional<GroupKind> reply_kind = group_kind_of_scope(reply.cohort_scope);
  // Kinds are compared, not scope words, so a reply at "community" can answer a proposal at
  // "affiliations" that names the same group.
  if (!reply_kind || reply_kind != group_kind_of_scope(proposal.row.cohort_scope)) return false;
  // The hash ties the answer to the proposal's exact content, beyond the attestation id it names.
  if (string_member(reply.attestation_envelope, "proposal_hash") !=
      proposal.row.original_content_hash) {
    return false;
  }
  if (reply.attested_key_id != proposal.invitee) return false;
  // A decline takes on no role, so only an acceptance has to repeat the one proposed.
  if (membership_row_kind(reply) != MembershipRowKind::acceptance) return true;
  std::optional<std::string> role;
  if (const std::optional<std::string_view> named =
          string_member(reply.attestation_envelope, "role")) {
    role = std::string(*named);
  }
  // Two absent roles match. An acceptance that names a role the proposal did not offer, or leaves
  // out one it did, fails.
  return role == proposal.role;
}

void admit_membership_row(const FederationDirectory& directory, const Attestation& row) {
  const std::optional<MembershipRowKind> kind = membership_row_kind(row);
  if (!kind) return;
  // Has to come before the admit functions: they throw on a bad group but do not repeat the tier,
  // expiry and required-member checks.
  check_membership_row(row);
  const std::string group = membership_row_group(row);
  // Applies to replies as well as proposals, so an invitation sent before the dissolution can no
  // longer be accepted or declined. A family the directory does not hold passes this step.
  if (row.cohort_scope == "family") {
    if (const std::optional<records::Family> family = directory.lookup_family(group))
      ensure_family_not_dissolved(*family);
  }
  if (*kind == MembershipRowKind::proposal) {
    admit_proposal(directory, row);
  } else {
    admit_reply(directory, row, *kind);
  }
}

// Only drafts the reply and does not check that `proposal` is one; the signer is not set here, and
// admission still judges the finished row.
records::EmitAttestationInput build_membership_reply(const Attestation& proposal, bool accept) {
  records::EmitAttestationInput reply;
  reply.attestation_type = "scores";
  if (!proposal.subject_key_ids.empty()) reply.attested_key_id = proposal.subject_key_ids.front();
  reply.cohort_scope = proposal.cohort_scope;
  records::EnvelopeCore& envelope = reply.attestation_envelope;
  envelope.dimension = std::string(accept ? kAcceptanceDimension : kDeclineDimension);
  envelope.references_attestation_id = proposal.attestation_id;
  // Copied as they stand, so that the reply's group is resolved from the same names as the
  // proposal's and comes out the same.
  for (const std::string_view name : kGroupMembers) {
    if (const json::Value* value = member_of(proposal.attestation_envelope, name))
      envelope.extra.insert_or_assign(std::string(name), *value);
  }
  envelope.extra.insert_or_assign("proposal_hash", json::Value(proposal.original_content_hash));
  if (accept) {
    const json::Value* role = member_of(proposal.attestation_envelope, "role");
    // Without a proposed role this writes null, which reads back as no role and so matches the
    // proposal. A decline gets no role member.
    envelope.extra.insert_or_assign("role", role != nullptr ? *role : json::Value());
  }
  return reply;
}

}  // namespace fenra::federation::membership
