#pragma once

// The rows by which a key is proposed into a family or community and answers: a proposal, an
// acceptance or a decline, each a federation-tier `scores` attestation whose envelope
// `dimension` names the kind ("membership:proposal:v1", "membership:acceptance:v1",
// "membership:decline:v1") and whose envelope names its group (`group_kind` and one or more of
// the cohort-target aliases). A reply references its proposal by `references_attestation_id`
// and binds to it by `proposal_hash`, the proposal's original_content_hash.
//
// Recognition, the row checks, the reading of a proposal, the match of a reply to it and the
// reply a node builds are pure. The admission gate reads the directory through its operations
// one at a time, holds no lock and writes nothing; directory errors end it unchanged.

#include <optional>
#include <string>
#include <string_view>

#include "fenra/base/instant.hpp"
#include "fenra/records/attestation.hpp"
#include "fenra/records/emit_attestation_input.hpp"
#include "fenra/records/federation_error.hpp"

namespace fenra::federation {
class FederationDirectory;
}

namespace fenra::federation::membership {

enum class MembershipRowKind { proposal, acceptance, decline };
enum class GroupKind { family, community };

// The kind of group a cohort-scope word places a membership row at: family, or community for
// both community and affiliations; none for every other word.
std::optional<GroupKind> group_kind_of_scope(std::string_view cohort_scope);

// The kind of group the group-kind word of a membership invitation names: "family" or
// "community", exactly; none for every other word, other case forms and the other cohort words
// ("affiliations" and "self") included.
std::optional<GroupKind> parse_group_kind(std::string_view word);

// The membership kind of a row: `attestation_type` exactly "scores" and an object envelope whose
// string `dimension` is one of the three membership dimensions; none for any other row.
std::optional<MembershipRowKind> membership_row_kind(const records::Attestation& row);

// The group a membership row is placed at: its cohort_scope must be family, community or
// affiliations, its envelope `group_kind` "family" (family scope) or "community" (community or
// affiliations scope), and its envelope must name the group as its cohort target. Throws
// FederationError (invalid argument) naming the first of these that fails, or the disagreement
// of the envelope's cohort aliases.
std::string membership_row_group(const records::Attestation& row);

// The envelope `role`: a string gives it, null or absent none; any other value throws
// FederationError (invalid argument).
std::optional<std::string> membership_row_role(const records::Attestation& row);

// The envelope member `name` when the envelope is an object and the member a string.
std::optional<std::string> envelope_string(const records::Attestation& row, std::string_view name);

// The refusal of a membership change: MembershipAcceptanceRefused (group, member, code).
records::FederationError membership_change_refused(std::string_view group_key_id,
                                                   std::string_view member_key_id,
                                                   std::string_view code);

// The row checks of a membership row, in order: federation tier, the group rule, the role's
// type, a reply's `references_attestation_id` and `proposal_hash`, a proposal's single invitee
// and its expiry (after `asserted_at`, at most 30 days later). Throws the first refusal
// (FederationError, invalid argument); any other row passes at once.
void check_membership_row(const records::Attestation& row);

// A well-formed proposal: its group, its invitee (the first subject key) and the role offered.
struct MembershipProposal {
  records::Attestation row;
  std::string group_key_id;
  std::string invitee;
  std::optional<std::string> role;
  base::Instant expires_at;
};

// The proposal a row states, or none: the row must be a proposal whose group resolves, with at
// least one subject key, an envelope `role` that is a string, null or absent, and an expiry.
std::optional<MembershipProposal> parse_membership_proposal(const records::Attestation& row);

// Whether `reply` answers `proposal`: the same group and group kind, an envelope `proposal_hash`
// equal to the proposal row's original_content_hash, the invitee as attested key and, for an
// acceptance, the role the proposal offered (an acceptance whose role is no string names none).
bool reply_answers_proposal(const records::Attestation& reply, const MembershipProposal& proposal);

// The admission gate of a row written through put_attestation: the row checks, a family not
// dissolved, and then for a reply the proposal it answers (found at the federation tier,
// signed for by the invitee's principal, matched, and no reply of the other kind admitted
// before), for a proposal held here the write-scope gate and the founder rule of a founder_only
// group. A row that is no membership row passes at once. Throws the refusal.
void admit_membership_row(const FederationDirectory& directory, const records::Attestation& row);

// The reply a node emits to `proposal`: an acceptance (`accept`) or a decline, placed where the
// proposal is, about its invitee, naming its group as it does and bound to it by id and hash.
records::EmitAttestationInput build_membership_reply(const records::Attestation& proposal,
                                                     bool accept);

}  // namespace fenra::federation::membership
