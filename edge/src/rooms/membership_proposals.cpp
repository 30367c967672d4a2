// Membership proposals, replies, open invitations and the seating of an accepted invitee.

#include "fenra/edge/rooms/membership_proposals.hpp"

#include <algorithm>
#include <exception>
#include <unordered_set>

#include "fenra/base/json/value.hpp"
#include "fenra/codecs/membership.hpp"
#include "fenra/edge/envelope_signing.hpp"
#include "fenra/edge/rooms/community_roster.hpp"
#include "fenra/engine/emit.hpp"
#include "fenra/engine/engine_services.hpp"
#include "fenra/engine/key_id.hpp"
#include "fenra/federation/admission/principal.hpp"
#include "fenra/federation/crossing/crossing_bytes.hpp"
#include "fenra/federation/federation_directory.hpp"
#include "fenra/federation/membership/membership_rows.hpp"
#include "fenra/records/federation_error.hpp"
#include "fenra/records/local_signer.hpp"
#include "fenra/records/directory_op.hpp"
#include "fenra/records/membership.hpp"
#include "fenra/records/roster_change.hpp"
#include "fenra/records/served_record.hpp"
#include "fenra/records/signing_value.hpp"
#include "files/signed_row.hpp"

namespace fenra::edge::rooms {

namespace json = base::json;
namespace membership = federation::membership;

namespace {

constexpr std::string_view kProposalDimension = "membership:proposal:v1";
constexpr std::string_view kAcceptanceDimension = "membership:acceptance:v1";
constexpr std::string_view kDeclineDimension = "membership:decline:v1";
// Rows asked for per feed read. list_pending_invitations takes a shorter page as the end of the
// feed, so the same constant must serve both the request and that test.
constexpr std::uint32_t kPage = 512;

// The directory's membership-acceptance refusal unchanged; any other failure a Store error,
// which carries the directory's error nested so that a caller can still read the group rule
// that refused (a quorum rule refusing a single-signature widening, say).
[[noreturn]] void rethrow_as_membership(std::string_view step) {
  // The bare throw raises the exception now being handled again, so this may be called only from
  // inside a catch block; elsewhere it would terminate the process. MembershipError is caught
  // first so that an error already in this form is not wrapped a second time.
  try {
    throw;
  } catch (const MembershipError&) {
    throw;
  } catch (const records::FederationError& e) {
    if (const auto* r = e.get<records::federation_error::MembershipAcceptanceRefused>()) {
      throw MembershipError::refused(r->member_key_id, r->group_key_id, r->rule, e.what());
    }
    std::throw_with_nested(MembershipError::store(step, e.what()));
  } catch (const std::exception& e) {
    throw MembershipError::store(step, e.what());
  }
}

// Signs `input` with `signer` and stores it through the directory's admission gate; the stored
// row. A signer without its ML-DSA-65 half signs no membership row at all.
records::Attestation author_and_put(const engine::EngineServices& services,
                                    const records::LocalSigner& signer,
                                    records::EmitAttestationInput input, std::string_view label,
                                    std::string_view step) {
  // Tested before anything is emitted, so such a signer leaves no row behind.
  if (!signer.pqc_signer()) {
    throw MembershipError::store(
        label, "signer " + signer.key_id() +
                   " has no ML-DSA-65 half \u2014 the federation tier is PQC-mandatory (VR "
                   "5.3.2.4.3) and a classical-only signature is refused at the put door");
  }
  std::string id;
  try {
    // Emitting yields just the id, so the row is read back to give callers what the directory
    // holds. A throw from the read below therefore does not mean that nothing was stored.
    id = engine::emit_attestation(services, signer, std::move(input), {});
  } catch (...) {
    rethrow_as_membership(step);
  }
  std::optional<records::Attestation> stored;
  try {
    stored = services.directory->get_attestation(id);
  } catch (...) {
    rethrow_as_membership(step);
  }
  if (!stored) throw MembershipError::store(step, "the row " + id + " was stored but reads back as none");
  return std::move(*stored);
}

// The proposal `proposal_id` as stored, or the refusal of one not held here.
records::Attestation read_proposal(const federation::FederationDirectory& directory,
                                   const std::string& proposal_id) {
  std::optional<records::Attestation> row;
  try {
    row = directory.get_attestation(proposal_id);
  } catch (...) {
    rethrow_as_membership("read proposal");
  }
  if (!row) {
    // The member and group stay blank because they would have come from the proposal that could
    // not be found; callers can recognize the case by its code.
    throw MembershipError::refused("", "", std::string(kProposalUnresolved),
                                   "membership proposal " + proposal_id + " is not held here (" +
                                       std::string(kProposalUnresolved) + ")");
  }
  return std::move(*row);
}

// A row without a dimension compares an empty optional with a filled one, which is false rather
// than an error.
bool dimension_is(const records::Attestation& row, std::string_view dimension) {
  return membership::envelope_string(row, "dimension") == std::optional<std::string>(dimension);
}

// Names the envelope field for both the writer of a proposal and its readers, so a change here
// would stop proposals already stored from being matched to their group.
std::string group_member_name(bool is_community) {
  return is_community ? "community_key_id" : "family_key_id";
}

}  // namespace

// Fills in the member, group and code that a caller can act on. The invalid and store forms carry
// a kind and a text alone.
MembershipError MembershipError::refused(std::string member, std::string group, std::string code,
                                         std::string text) {
  MembershipError error(Kind::Refused, std::move(text));
  error.member_ = std::move(member);
  error.group_ = std::move(group);
  error.code_ = std::move(code);
  return error;
}
MembershipError MembershipError::invalid(std::string text) {
  return MembershipError(Kind::Invalid, std::move(text));
}
MembershipError MembershipError::store(std::string_view step, std::string_view cause) {
  return MembershipError(Kind::Store, std::string(step) + ": " + std::string(cause));
}

// The invitee becomes the sole subject and the group goes into the envelope under a name that
// depends on its kind. list_pending_invitations and apply_membership_acceptance read these same
// places back, so the layout must change in all three together.
records::Attestation put_membership_proposal(const engine::EngineServices& services,
                                             const records::LocalSigner& signer,
                                             bool is_community, std::string_view group_key_id,
                                             std::string_view invitee_key_id,
                                             const std::optional<std::string>& role,
                                             base::Instant expires_at) {
  const std::string word = is_community ? "community" : "family";
  records::EmitAttestationInput input;
  input.attestation_type = "scores";
  input.subject_key_ids = {std::string(invitee_key_id)};
  input.cohort_scope = word;
  input.expires_at = expires_at;
  input.attestation_envelope.dimension = std::string(kProposalDimension);
  auto& extra = input.attestation_envelope.extra;
  extra.insert_or_assign("group_kind", json::Value(word));
  extra.insert_or_assign(group_member_name(is_community), json::Value(std::string(group_key_id)));
  // The role field is present even when no role is proposed, holding a default json::Value.
  extra.insert_or_assign("role", role ? json::Value(*role) : json::Value());
  return author_and_put(services, signer, std::move(input), "membership proposal",
                        "put membership proposal");
}

// The reply is built from the stored proposal, not from details supplied by the caller, so the
// proposal has to be held here before it can be answered. A row of another dimension is refused as
// invalid before anything is signed.
records::Attestation put_membership_reply(const engine::EngineServices& services,
                                          const records::LocalSigner& signer,
                                          std::string_view proposal_id, bool accept) {
  const std::string id(proposal_id);
  const records::Attestation proposal = read_proposal(*services.directory, id);
  if (!dimension_is(proposal, kProposalDimension)) {
    throw MembershipError::invalid(id + " is not a membership:proposal:v1 row");
  }
  return author_and_put(services, signer, membership::build_membership_reply(proposal, accept),
                        accept ? "membership acceptance" : "membership decline",
                        "put membership reply");
}

// Works in two passes: first the ids of proposals that already have a reply are gathered, then the
// whole attestation feed is walked for open proposals to this invitee. An acceptance and a decline
// both close a proposal. A failed read throws rather than giving a shortened list.
std::vector<PendingInvitation> list_pending_invitations(
    const federation::FederationDirectory& directory, std::string_view invitee_key_id,
    base::Instant now) {
  std::unordered_set<std::string> answered;
  try {
    for (const records::Attestation& row : directory.list_attestations_for(invitee_key_id)) {
      if (!dimension_is(row, kAcceptanceDimension) && !dimension_is(row, kDeclineDimension)) {
        continue;
      }
      // A reply that names no proposal closes none and is passed over.
      if (auto id = membership::envelope_string(row, "references_attestation_id")) {
        answered.insert(std::move(*id));
      }
    }
  } catch (...) {
    rethrow_as_membership("list replies");
  }
  std::vector<PendingInvitation> out;
  std::optional<records::FeedPosition> cursor;
  // With 1100 rows the pages hold 512, 512 and 76, and the last ends the loop. With exactly 1024 a
  // third, empty page is needed to end it.
  for (;;) {
    std::vector<records::ServedAttestation> page;
    try {
      page = directory.list_attestations_since(cursor, kPage);
    } catch (...) {
      rethrow_as_membership("list proposals");
    }
    for (const records::ServedAttestation& served : page) {
      const records::Attestation& row = served.attestation;
      if (!dimension_is(row, kProposalDimension) || row.tier != "federation") continue;
      // The first subject alone is taken as the invitee, which is also the one
      // apply_membership_acceptance seats.
      if (row.subject_key_ids.empty() || row.subject_key_ids.front() != invitee_key_id) continue;
      if (answered.contains(row.attestation_id)) continue;
      const bool is_community = row.cohort_scope == "community";
      if (!is_community && row.cohort_scope != "family") continue;
      // The bound is strict and an expiry is required: a proposal expiring at 100 ns is listed
      // when now is 99 and dropped when now is 100, as is one without an expiry.
      if (!row.expires_at || !(now.unix_nanos() < row.expires_at->unix_nanos())) continue;
      std::optional<std::string> group =
          membership::envelope_string(row, group_member_name(is_community));
      if (!group) continue;
      out.push_back({row, std::move(*group), is_community,
                     membership::envelope_string(row, "role"), *row.expires_at});
    }
    if (page.size() < kPage) break;
    // Reached only after a full page, so back() has a row. The position pairs the admission time
    // with the id, which gives rows admitted at the same time distinct positions.
    cursor = records::FeedPosition(page.back().admitted_at, page.back().attestation.attestation_id);
  }
  // Oldest proposal first by its asserted time, not by when it was admitted; proposals with equal
  // times keep their feed order.
  std::stable_sort(out.begin(), out.end(), [](const PendingInvitation& a, const PendingInvitation& b) {
    return a.proposal.asserted_at.unix_nanos() < b.proposal.asserted_at.unix_nanos();
  });
  return out;
}

// Seats the invitee named by an accepted proposal, if one of `acting_keys` stands behind that
// proposal. A row that is not an acceptance returns the default outcome without touching the
// directory. A proposal that is missing or malformed throws, so a returned outcome does not hide
// one.
AcceptanceOutcome apply_membership_acceptance(const engine::EngineServices& services,
                                              const records::LocalSigner& signer,
                                              const records::Attestation& acceptance,
                                              const std::vector<std::string>& acting_keys,
                                              base::Instant now) {
  AcceptanceOutcome outcome;
  if (!dimension_is(acceptance, kAcceptanceDimension)) return outcome;
  const federation::FederationDirectory& directory = *services.directory;
  const std::string proposal_id =
      membership::envelope_string(acceptance, "references_attestation_id").value_or("");
  const records::Attestation proposal = read_proposal(directory, proposal_id);
  if (!dimension_is(proposal, kProposalDimension)) throw MembershipError::invalid(proposal_id);
  std::string principal;
  try {
    principal = federation::admission::resolve_principal(directory, proposal.attesting_key_id);
  } catch (...) {
    rethrow_as_membership("resolve proposer");
  }
  // Either the principal resolved from the proposer or the proposer's own key is enough, so a
  // proposal signed with a key that resolves to another principal can be matched through both.
  const bool ours = std::any_of(acting_keys.begin(), acting_keys.end(), [&](const std::string& k) {
    return k == principal || k == proposal.attesting_key_id;
  });
  if (!ours) {
    // Returned before the group, member and role are filled in, so a NotOurs outcome does not
    // carry them.
    outcome.kind = AcceptanceOutcome::Kind::NotOurs;
    return outcome;
  }
  const bool is_community = proposal.cohort_scope == "community";
  if (!is_community && proposal.cohort_scope != "family") {
    throw MembershipError::invalid(proposal_id);
  }
  const std::optional<std::string> group =
      membership::envelope_string(proposal, group_member_name(is_community));
  if (!group || proposal.subject_key_ids.empty()) throw MembershipError::invalid(proposal_id);
  // Group, member and role come from the proposal and not from the acceptance, so a reply cannot
  // alter what was offered.
  outcome.group_key_id = *group;
  outcome.member_key_id = proposal.subject_key_ids.front();
  outcome.role = membership::envelope_string(proposal, "role");
  outcome.is_community = is_community;
  const base::Instant at = federation::truncate_to_millis(now);

  if (is_community) {
    records::SignedCommunityMembershipWidening widening;
    try {
      // Signs the row first, because the directory is handed its signatures. The fold truncates
      // the time again, which leaves an already truncated value unchanged.
      widening = fold_community_widening(directory, signer, outcome.group_key_id,
                                         outcome.member_key_id, outcome.role, at);
    } catch (const std::exception& e) {
      throw MembershipError::store("widen community", e.what());
    }
    // The widening record itself is not passed on, only its authority and signatures. The member,
    // time and role given to add_community_member must therefore be the ones that were signed,
    // which is why both calls use `at` and the fields of `outcome`.
    records::AdmitSpec admit;
    admit.authority_key_id = widening.authority_key_id;
    admit.scrub_signature_classical = widening.scrub_signature_classical;
    admit.scrub_signature_pqc = widening.scrub_signature_pqc;
    bool added = false;
    try {
      added = directory.add_community_member(
          outcome.group_key_id, records::CommunityMember{outcome.member_key_id, at, outcome.role},
          admit);
    } catch (...) {
      rethrow_as_membership("widen community");
    }
    // The directory writes nothing for a member already on the roster with this role: that is
    // no seat, and a caller that kicks replication or logs a seat must not see one.
    outcome.kind = added ? AcceptanceOutcome::Kind::Seated : AcceptanceOutcome::Kind::AlreadyMember;
    return outcome;
  }

  try {
    // The put further down reports no result here, so an existing seat is looked for beforehand.
    // The role must match as well: a member without a role who accepts a proposal for one gets a
    // new widening row and counts as Seated.
    for (const auto& member : directory.active_family_members(*group)) {
      if (member.key_id == outcome.member_key_id && member.role == outcome.role) {
        outcome.kind = AcceptanceOutcome::Kind::AlreadyMember;
        return outcome;
      }
    }
  } catch (...) {
    rethrow_as_membership("read family roster");
  }
  records::FamilyMembershipWidening record{*group, outcome.member_key_id, at, at, outcome.role, ""};
  std::string bytes;
  try {
    // Encoded before the record is moved into the stored row, and not to be changed in between,
    // since the signatures cover these bytes.
    bytes = records::signing_preimage(codecs::family_membership_widening_value(record));
  } catch (const std::exception& e) {
    throw MembershipError::store("canonicalize widening", std::string("jcs (rfc 8785): ") + e.what());
  }
  HybridSignatureTexts signature;
  try {
    signature = hybrid_sign("family widening", signer, files::detail::bytes_of(bytes));
  } catch (const std::exception& e) {
    throw MembershipError::store("widen family", e.what());
  }
  try {
    directory.put_family_membership_widening(records::SignedFamilyMembershipWidening{
        std::move(record), engine::derive_key_id(signer), signature.classical, signature.pqc, {}});
  } catch (...) {
    rethrow_as_membership("widen family");
  }
  // Set after the put has returned, so a refused or failed write leaves by exception and does not
  // report a seat.
  outcome.kind = AcceptanceOutcome::Kind::Seated;
  return outcome;
}

}  // namespace fenra::edge::rooms
