/*
 * Works out where group membership invitations stand by reading signed attestation rows, seats
 * invitees who accepted, and builds the HTTP answers for inviting, withdrawing and refusing. For a
 * listing, group_invitations pages the directory feed for proposals, joins each with its replies
 * and withdrawals, and has invitation_state reduce them to one word; seat_accepted_invitee then
 * acts on the entries marked accepted. The read helpers return a variant whose string alternative
 * is an error text, so callers test for that before taking the value. Errors of the membership
 * layer pass through one table that picks status, reason id and sentence.
 */
#include "routes/self/invites/invitations.hpp"

#include <exception>

#include "node/replication/replication_kick.hpp"
#include "fenra/base/json/value.hpp"
#include "fenra/base/json/writer.hpp"
#include "fenra/base/log.hpp"
#include "fenra/edge/rooms/membership_proposals.hpp"
#include "fenra/engine/emit.hpp"
#include "fenra/engine/engine.hpp"
#include "fenra/engine/engine_services.hpp"
#include "fenra/federation/federation_directory.hpp"
#include "fenra/records/emit_attestation_input.hpp"
#include "fenra/records/federation_error.hpp"
#include "fenra/records/served_record.hpp"
#include "routes/families/view.hpp"

namespace fenra::server::routes::self::invites {

namespace json = base::json;

namespace {

// Doubles as the end test of the feed walk: a page of any other size is taken as the last one.
constexpr std::uint32_t kFeedPage = 512;

// Equal instants count as before. An acceptance made exactly at the expiry is therefore in time,
// while an open proposal whose expiry equals now has already expired.
bool before_or_at(base::Instant a, base::Instant b) { return a.unix_nanos() <= b.unix_nanos(); }

json::Value text_or_null(const std::optional<std::string>& text) {
  return text ? json::Value(*text) : json::Value(nullptr);
}

// The sentence sent says that nothing was changed, so this answer fits failures that happen before
// any write.
http::Response store_unavailable(std::string_view detail) {
  return membership_refusal_response(503, "membership.store_unavailable",
                                     message::kStoreUnavailable, detail);
}

// The group rule named by the directory error nested in a Store error, when there is one.
std::string refusing_rule(const MembershipError& error) {
  // Rethrowing is how the nested cause gets its concrete type back. With no nested exception the
  // call simply returns and control falls through to the empty result.
  try {
    std::rethrow_if_nested(error);
  } catch (const records::FederationError& cause) {
    // The pointer is null when the directory error is of another sort, which also ends in the
    // empty result.
    if (const auto* r = cause.get<records::federation_error::RosterAuthorityUnauthorized>()) {
      return r->rule;
    }
  } catch (const std::exception&) {
  }
  // Empty means that no rule was named; seat_acceptance shows that as "-".
  return {};
}

// A missing or non-text dimension yields nullopt, which never equals a filled optional, so
// malformed rows are passed over without a separate check.
bool is_proposal(const records::Attestation& row) {
  return envelope_text(row, "dimension") ==
         std::optional<std::string>(std::string(kProposalDimension));
}

}  // namespace

// The word is shown to clients and also compared with cohort_scope in group_proposals, so changing
// it would hide existing proposals from the listing.
std::string_view group_kind_word(GroupKind kind) {
  return kind == GroupKind::family ? "family" : "community";
}

// An envelope that is no object, an absent member and a member of another type all give nullopt.
// Callers can thus compare the result directly on rows of any shape.
std::optional<std::string> envelope_text(const records::Attestation& row, std::string_view name) {
  const json::Value& envelope = row.attestation_envelope;
  const json::Value* value = envelope.is_object() ? envelope.as_object().find(name) : nullptr;
  if (value == nullptr || !value->is_string()) return std::nullopt;
  return value->as_string();
}

// The kind picks which envelope member is read, so a row that carries just the other kind's member
// gives nullopt and matches no group.
std::optional<std::string> group_key_id_of(GroupKind kind, const records::Attestation& row) {
  return envelope_text(row, kind == GroupKind::family ? "family_key_id" : "community_key_id");
}

// For example, code membership_proposal_expired for member m in group g reads "membership of m in
// g refused (membership_proposal_expired)" followed by the terminal note. Membership refusals
// carry this text as their detail.
std::string membership_display(const MembershipError& error) {
  if (error.kind() != MembershipError::Kind::Refused) return error.what();
  std::string out = "membership of " + error.member_key_id() + " in " + error.group_key_id() +
                    " refused (" + error.code() + ")";
  // These two codes mean that a row is not here yet, so a later attempt can succeed; other codes
  // are worded as final.
  if (error.code() == "membership_proposal_unresolved" ||
      error.code() == "membership_acceptance_unresolved") {
    out += " \u2014 the missing row may still arrive";
  } else {
    out += " \u2014 terminal for this proposal";
  }
  return out;
}

http::Response membership_refusal_response(int status, std::string_view reason_id,
                                           std::string_view message, std::string_view detail) {
  return routes::families::family_refusal(status, reason_id, message, detail);
}

// Invalid is answered first as a 404, then a Refused code is looked up in the table. Store errors,
// and refused codes without a row, fall through to the general 409, so a new rule still gets an
// answer before it has its own sentence.
http::Response membership_refusal(const MembershipError& error) {
  struct Row {
    std::string_view code;
    int status;
    std::string_view reason;
    std::string_view message;
  };
  // Codes are matched by exact text and the first match wins. A membership_proposal_expired
  // refusal, for instance, leaves as 410 with reason membership.invite_expired.
  static constexpr Row kRows[] = {
      {"membership_declined", 409, "membership.declined",
       "They declined the invitation, so they can't be added under it."},
      {"membership_reply_conflict", 409, "membership.already_answered",
       "That invitation was already answered the other way."},
      {"membership_proposal_expired", 410, "membership.invite_expired", message::kInviteExpired},
      {"membership_proposal_unresolved", 409, "membership.invite_not_here_yet",
       "That invitation hasn't reached this device yet. Try again shortly."},
      {"membership_acceptance_mismatch", 403, "membership.acceptance_mismatch",
       "That answer doesn't match the invitation it names."},
      {"membership_supersede_cannot_add", 409, "membership.supersede_cannot_add",
       "A change to the group's record can't add anyone. New members join by invitation."},
      {"membership_acceptance_unresolved", 409, "membership.awaiting_acceptance",
       "They haven't accepted the invitation yet, so they can't join."},
      {"membership_founding_member_unsigned", 409, "membership.founding_member_unsigned",
       "A group is founded by you alone. Invite the others once it exists."},
  };
  const std::string detail = membership_display(error);
  if (error.kind() == MembershipError::Kind::Invalid) {
    return membership_refusal_response(404, "membership.invite_not_found", message::kInviteNotFound,
                                       detail);
  }
  if (error.kind() == MembershipError::Kind::Refused) {
    for (const Row& row : kRows) {
      if (row.code == error.code()) {
        return membership_refusal_response(row.status, row.reason, row.message, detail);
      }
    }
  }
  return membership_other_refusal(detail);
}

http::Response membership_other_refusal(std::string_view detail) {
  return membership_refusal_response(409, "membership.refused", message::kRefused, detail);
}

// Nullopt tells the caller that this was no refused membership change and that it must answer the
// error some other way.
std::optional<http::Response> membership_store_refusal(const std::exception& error) {
  // The pointer form of dynamic_cast gives null for an unrelated exception instead of throwing.
  const auto* federation = dynamic_cast<const records::FederationError*>(&error);
  if (federation == nullptr) return std::nullopt;
  const auto* refused = federation->get<records::federation_error::MembershipAcceptanceRefused>();
  if (refused == nullptr) return std::nullopt;
  // The directory's rule becomes the code of a MembershipError, so refusals raised at admission
  // get the same status and sentence as those raised by the edge.
  return membership_refusal(MembershipError::refused(refused->member_key_id, refused->group_key_id,
                                                     refused->rule, federation->what()));
}

// Lists the rows that name the invitee and keeps those that reference the proposal. Acceptance and
// decline are filled independently, so both can be set; invitation_state settles which one counts.
std::variant<Replies, std::string> find_replies(const fenra::federation::FederationDirectory& directory,
                                                std::string_view invitee_key_id,
                                                std::string_view proposal_id) {
  std::vector<records::Attestation> rows;
  try {
    rows = directory.list_attestations_for(invitee_key_id);
  } catch (const std::exception& e) {
    return "list_attestations_for(" + std::string(invitee_key_id) + "): " + e.what();
  }
  Replies replies;
  for (auto& row : rows) {
    // The invitee may have answered other proposals too, so the reference is matched before the
    // dimension is looked at.
    if (envelope_text(row, "references_attestation_id") !=
        std::optional<std::string>(std::string(proposal_id))) {
      continue;
    }
    const auto dimension = envelope_text(row, "dimension");
    if (dimension == std::optional<std::string>(std::string(kAcceptanceDimension))) {
      // A later acceptance in the listing overwrites an earlier one. The row can be moved because
      // the local list is not read again.
      replies.acceptance = std::move(row);
    } else if (dimension == std::optional<std::string>(std::string(kDeclineDimension))) {
      replies.decline = std::move(row);
    }
  }
  return replies;
}

// One referencing row of type "withdraws" is enough; rows of other types that reference the
// proposal, such as replies, are passed over. A failed read comes back as text, so it cannot be
// mistaken for "not withdrawn".
std::variant<bool, std::string> is_withdrawn(const fenra::federation::FederationDirectory& directory,
                                             std::string_view proposal_id) {
  try {
    for (const auto& row : directory.list_attestations_referencing(proposal_id)) {
      if (row.attestation_type == "withdraws") return true;
    }
    return false;
  } catch (const std::exception& e) {
    return "list_attestations_referencing(" + std::string(proposal_id) + "): " + e.what();
  }
}

namespace {

// The proposals of the directory's feed that `keep` keeps, in feed order.
template <typename Keep>
std::variant<std::vector<records::Attestation>, std::string> proposals_where(
    const fenra::federation::FederationDirectory& directory, const Keep& keep) {
  // Collected across pages and returned whole or not at all: a read that fails midway yields the
  // error text and drops what was gathered.
  std::vector<records::Attestation> kept;
  std::optional<records::FeedPosition> cursor;
  for (;;) {
    std::vector<records::ServedAttestation> page;
    try {
      page = directory.list_attestations_since(cursor, kFeedPage);
    } catch (const std::exception& e) {
      return "list_attestations_since: " + std::string(e.what());
    }
    for (auto& served : page) {
      // The row is copied rather than moved, because the cursor below still reads the id of the
      // page's last attestation.
      if (is_proposal(served.attestation) && keep(served.attestation))
        kept.push_back(served.attestation);
    }
    // With 1100 rows the pages hold 512, 512 and 76, and the third ends the walk. With exactly
    // 1024 the third page is empty and ends it too. Testing before the next line also keeps back()
    // from being called on an empty page.
    if (page.size() != kFeedPage) return kept;
    // The position comes from the last row read, whether or not it was kept; using the last kept
    // row instead would read the rows after it again.
    cursor = records::FeedPosition{page.back().admitted_at, page.back().attestation.attestation_id};
  }
}

}  // namespace

std::variant<std::vector<records::Attestation>, std::string> group_proposals(
    const fenra::federation::FederationDirectory& directory, GroupKind kind,
    std::string_view group_key_id) {
  return proposals_where(directory, [&](const records::Attestation& row) {
    // Scope and group key must both match, so a row that names the group under the other scope is
    // left out.
    return row.cohort_scope == group_kind_word(kind) &&
           group_key_id_of(kind, row) == std::optional<std::string>(std::string(group_key_id));
  });
}

// The order of the tests is the rule. An acceptance hides a decline and a withdrawal, and a
// decline hides a withdrawal. "joined" needs an acceptance row, so a member who has none for this
// proposal is not reported as joined through it.
std::string invitation_state(const records::Attestation& proposal, const Replies& replies,
                             bool invitee_is_member, bool withdrawn, base::Instant now) {
  if (replies.acceptance) {
    // Membership is tested before the lifetime, so somebody already seated stays "joined" whatever
    // the date of the acceptance.
    if (invitee_is_member) return "joined";
    // The acceptance's own time is compared, not the present. With a 14-day life, an answer given
    // on day 13 still reads "accepted" on day 20, and one given on day 15 reads "expired".
    if (!proposal.expires_at ||
        before_or_at(replies.acceptance->asserted_at, *proposal.expires_at)) {
      return "accepted";
    }
    return "expired";
  }
  if (replies.decline) return "declined";
  if (withdrawn) return "withdrawn";
  // Reached just for proposals with no reply and no withdrawal. One without an expiry stays
  // pending.
  if (proposal.expires_at && before_or_at(*proposal.expires_at, now)) return "expired";
  return "pending";
}

std::variant<std::vector<GroupInvitation>, std::string> group_invitations(
    const fenra::federation::FederationDirectory& directory, GroupKind kind, std::string_view group_key_id,
    const std::set<std::string, std::less<>>& members) {
  // Taken once so that all entries of a listing are judged against the same moment.
  const base::Instant now = base::Instant::now();
  auto proposals = group_proposals(directory, kind, group_key_id);
  // Any failed read, here or in the loop, fails the whole listing rather than returning a partial
  // one.
  if (auto* error = std::get_if<std::string>(&proposals)) return std::move(*error);
  std::vector<GroupInvitation> out;
  for (auto& proposal : std::get<std::vector<records::Attestation>>(proposals)) {
    // A proposal that names nobody has no invitee to look up and is skipped. When several subjects
    // are named, the first is taken as the invitee.
    if (proposal.subject_key_ids.empty()) continue;
    const std::string invitee = proposal.subject_key_ids.front();
    auto found = find_replies(directory, invitee, proposal.attestation_id);
    if (auto* error = std::get_if<std::string>(&found)) return std::move(*error);
    Replies& replies = std::get<Replies>(found);
    bool withdrawn = false;
    // invitation_state looks at the withdrawn flag only when there is neither acceptance nor
    // decline, so an answered proposal is spared the extra directory read.
    if (!replies.acceptance && !replies.decline) {
      auto checked = is_withdrawn(directory, proposal.attestation_id);
      if (auto* error = std::get_if<std::string>(&checked)) return std::move(*error);
      withdrawn = std::get<bool>(checked);
    }
    GroupInvitation entry;
    // Must run before the acceptance is moved into the entry further down, since the state is
    // derived from it.
    entry.state = invitation_state(proposal, replies, members.contains(invitee), withdrawn, now);
    entry.proposal_id = proposal.attestation_id;
    entry.invitee_key_id = invitee;
    entry.proposer_key_id = proposal.attesting_key_id;
    entry.proposed_at = routes::families::timestamp_text(proposal.asserted_at);
    entry.role = envelope_text(proposal, "role");
    if (proposal.expires_at) entry.expires_at = routes::families::timestamp_text(*proposal.expires_at);
    // Acceptance goes before decline, as in invitation_state, so reply_id names the row that the
    // state rests on.
    if (replies.acceptance) {
      entry.reply_id = replies.acceptance->attestation_id;
    } else if (replies.decline) {
      entry.reply_id = replies.decline->attestation_id;
    }
    // Moved last, once the state and reply_id have been read from it. seat_accepted_invitee needs
    // the full row later.
    entry.acceptance = std::move(replies.acceptance);
    out.push_back(std::move(entry));
  }
  return out;
}

// Absent role, expires_at and reply_id are written as null, so the view has the same members for
// each invitation. The acceptance row itself is not exposed.
json::Value invitation_view(const GroupInvitation& invitation) {
  json::Object view;
  view.push_back("proposal_id", json::Value(invitation.proposal_id));
  view.push_back("invitee_key_id", json::Value(invitation.invitee_key_id));
  view.push_back("role", text_or_null(invitation.role));
  view.push_back("proposer_key_id", json::Value(invitation.proposer_key_id));
  view.push_back("proposed_at", json::Value(invitation.proposed_at));
  view.push_back("expires_at", text_or_null(invitation.expires_at));
  view.push_back("state", json::Value(invitation.state));
  view.push_back("reply_id", text_or_null(invitation.reply_id));
  return json::Value(std::move(view));
}

// Turns the edge's result or MembershipError into a SeatOutcome. signer.signer is dereferenced
// here, so it must be set by the caller.
SeatOutcome seat_acceptance(const engine::EngineServices& services,
                            const records::Attestation& acceptance,
                            const routes::families::AuthorSigner& signer,
                            const std::vector<std::string>& acting_keys) {
  using Applied = edge::rooms::AcceptanceOutcome::Kind;
  SeatOutcome outcome;
  edge::rooms::AcceptanceOutcome applied;
  try {
    applied = edge::rooms::apply_membership_acceptance(services, *signer.signer, acceptance,
                                                       acting_keys, base::Instant::now());
  } catch (const MembershipError& e) {
    outcome.kind = SeatOutcome::Kind::refused;
    outcome.text = e.what();
    // A Refused error carries its code directly. For the other kinds the rule, if there is one,
    // sits in the nested directory error.
    outcome.rule = e.kind() == MembershipError::Kind::Refused ? e.code() : refusing_rule(e);
    if (outcome.rule.empty()) outcome.rule = "-";
    return outcome;
  }
  // The first three cases leave kind at its default, nothing, and set just the explaining text.
  // Seated alone goes on to fill in the group and the member.
  switch (applied.kind) {
    case Applied::NotAnAcceptance:
      outcome.text = acceptance.attestation_id + " is not a membership acceptance";
      return outcome;
    case Applied::NotOurs:
      outcome.text = "the proposal was made by a key this node does not act for";
      return outcome;
    case Applied::AlreadyMember:
      outcome.text = applied.member_key_id + " already stands on " + applied.group_key_id;
      return outcome;
    case Applied::Seated:
      break;
  }
  outcome.kind = SeatOutcome::Kind::seated;
  outcome.group_kind = applied.is_community ? GroupKind::community : GroupKind::family;
  outcome.group_key_id = std::move(applied.group_key_id);
  outcome.member_key_id = std::move(applied.member_key_id);
  return outcome;
}

// Returns the keys seated in this call. A refused or idle entry is logged and the loop moves on,
// so one invitation does not hold up the rest.
std::vector<std::string> seat_accepted_invitee(const engine::EngineServices& services,
                                               const std::vector<GroupInvitation>& invitations,
                                               const routes::families::AuthorSigner& signer,
                                               const std::vector<std::string>& acting_keys) {
  std::vector<std::string> seated;
  for (const GroupInvitation& invitation : invitations) {
    // An invitee who was a member when the list was built has state "joined" and is not tried
    // again.
    if (invitation.state != "accepted" || !invitation.acceptance) continue;
    const SeatOutcome outcome =
        seat_acceptance(services, *invitation.acceptance, signer, acting_keys);
    switch (outcome.kind) {
      case SeatOutcome::Kind::refused:
        // Logged at debug because a refusal is an expected result where the group asks for more
        // than one signature.
        base::log::debug(
            kLogTarget,
            "membership: the single-signature widening was refused \u2014 under a quorum "
            "protocol the group seats the member through the change flow",
            {{"proposal", invitation.proposal_id},
             {"rule", outcome.rule},
             {"error", outcome.text}});
        break;
      case SeatOutcome::Kind::nothing:
        base::log::debug(kLogTarget, "membership: nothing to widen for this acceptance here",
                         {{"proposal", invitation.proposal_id}, {"outcome", outcome.text}});
        break;
      case SeatOutcome::Kind::seated:
        base::log::info(kLogTarget, "membership: an accepted invitee seated (FenraPersist#955)",
                        {{"member", outcome.member_key_id}, {"proposal", invitation.proposal_id}});
        seated.push_back(outcome.member_key_id);
        break;
    }
  }
  // Asked for once after the loop, so several seatings share one kick and a sweep that seats
  // nobody causes none.
  if (!seated.empty()) node::replication::kick_replication("membership: accepted invitees seated");
  return seated;
}

engine::EngineServices membership_services(const routes::families::HouseholdContext& context) {
  // Works on a copy, so replacing the directory does not alter the engine's own services.
  engine::EngineServices services = context.engine->parts().services;
  services.directory = context.directory;
  return services;
}

// A MembershipError comes back as a value, which the caller can hand to membership_refusal. As in
// seat_acceptance, signer.signer must be set.
std::variant<records::Attestation, MembershipError> propose_membership(
    const engine::EngineServices& services, GroupKind kind, std::string_view group_key_id,
    std::string_view invitee, const std::optional<std::string>& role, base::Instant expires_at,
    const routes::families::AuthorSigner& signer) {
  try {
    return edge::rooms::put_membership_proposal(services, *signer.signer,
                                                kind == GroupKind::community, group_key_id, invitee,
                                                role, expires_at);
  } catch (const MembershipError& e) {
    return e;
  }
}

// All reads and checks come before the single write, and the first one that fails decides the
// answer. Expiry is not among them, so an unanswered proposal past its expiry can still be
// withdrawn.
http::Response withdraw_invitation(const engine::EngineServices& services,
                                   const fenra::federation::FederationDirectory& directory,
                                   std::string_view proposal_id, GroupKind kind,
                                   std::string_view group_key_id,
                                   const routes::families::AuthorSigner& signer) {
  const std::string id(proposal_id);
  std::optional<records::Attestation> row;
  try {
    row = directory.get_attestation(id);
  } catch (const std::exception& e) {
    return store_unavailable("get_attestation: " + std::string(e.what()));
  }
  // An absent row, a row that is no proposal and a proposal into another group all get the same
  // 404.
  if (!row || !is_proposal(*row) ||
      group_key_id_of(kind, *row) != std::optional<std::string>(std::string(group_key_id))) {
    return membership_refusal_response(
        404, "membership.invite_not_found", message::kInviteNotFound,
        id + " is not an invitation into " + std::string(group_key_id));
  }
  // The acting key must be the one that signed the proposal; other members of the group are
  // refused with 403.
  if (row->attesting_key_id != signer.key_id) {
    return membership_refusal_response(403, "membership.not_the_proposer", message::kNotTheProposer,
                                       id + " was proposed by " + row->attesting_key_id);
  }
  // front() on an empty list would be undefined behaviour, hence the test.
  const std::string invitee = row->subject_key_ids.empty() ? "" : row->subject_key_ids.front();
  auto replies = find_replies(directory, invitee, id);
  if (auto* error = std::get_if<std::string>(&replies)) return store_unavailable(*error);
  // Either reply closes the invitation, even an acceptance whose invitee has not been seated yet.
  if (std::get<Replies>(replies).acceptance || std::get<Replies>(replies).decline) {
    return membership_refusal_response(409, "membership.invite_closed", message::kInviteClosed,
                                       id + " was already answered");
  }
  auto withdrawn = is_withdrawn(directory, id);
  if (auto* error = std::get_if<std::string>(&withdrawn)) return store_unavailable(*error);
  if (std::get<bool>(withdrawn)) {
    return membership_refusal_response(409, "membership.invite_closed", message::kInviteClosed,
                                       id + " was already withdrawn");
  }
  // Has to precede the dereference in emit_attestation's arguments. Since it comes last, a closed
  // or foreign invitation is reported as such even when no signer is at hand.
  if (!signer.signer) {
    return membership_refusal_response(403, "membership.signer_unavailable",
                                       message::kSignerUnavailable,
                                       "no signer for " + signer.key_id);
  }
  records::EmitAttestationInput withdrawal;
  // is_withdrawn recognises a withdrawal by exactly this type, so the two strings must stay the
  // same.
  withdrawal.attestation_type = "withdraws";
  withdrawal.attestation_envelope.references_attestation_id = id;
  withdrawal.attestation_envelope.withdrawal_reason = "invitation withdrawn";
  withdrawal.attestation_envelope.extra.insert_or_assign("kind", json::Value("withdraws"));
  withdrawal.attestation_envelope.extra.insert_or_assign("references_attestation_type",
                                                         json::Value(row->attestation_type));
  std::string withdrawal_id;
  try {
    withdrawal_id = engine::emit_attestation(services, *signer.signer, std::move(withdrawal), {});
  } catch (const std::exception& e) {
    // A failure to sign or store is answered as a 409 refusal, not as the 503 used for the failed
    // reads above.
    return membership_refusal_response(409, "membership.refused", message::kRefused,
                                       "withdraw " + id + ": " + e.what());
  }
  // Reached only once the withdrawal has been emitted, so there is a new row to pass on.
  node::replication::kick_replication("membership: invitation withdrawn");
  json::Object body;
  body.push_back("status", json::Value("withdrawn"));
  body.push_back("proposal_id", json::Value(id));
  body.push_back("withdrawal_id", json::Value(withdrawal_id));
  return http::Response::json(200, json::write_compact(json::Value(std::move(body))));
}

std::variant<base::Instant, http::Response> check_invite_expiry(
    std::optional<std::uint64_t> expires_in_days, base::Instant now) {
  const std::uint64_t days = expires_in_days.value_or(14);
  // The range is checked before the cast and the multiplication, so a huge request is refused
  // instead of overflowing. Zero is refused as well; it does not mean the default.
  if (days < 1 || days > 30) {
    return membership_refusal_response(400, "membership.bad_expiry", message::kBadExpiry,
                                       "expires_in_days " + std::to_string(days) +
                                           " is outside 1..=30 (persist bounds a proposal at " +
                                           std::to_string(kProposalBoundSeconds) + " s)");
  }
  // The cap bites at 30 days alone: 30 * 86,400 is 2,592,000 s and becomes 2,591,940 s, while 29
  // days give 2,505,600 s and pass unchanged.
  const std::int64_t life =
      std::min<std::int64_t>(static_cast<std::int64_t>(days) * 86'400, kInviteLifeCapSeconds);
  base::Instant expiry = now;
  // Only whole seconds are added; any finer part of now is carried over as it is.
  expiry.seconds += life;
  return expiry;
}

// The id and expiry are taken from the proposal row, while group, invitee and role are echoed from
// the arguments, so callers must pass the values they proposed with.
http::Response invitation_created_response(GroupKind kind, std::string_view group_key_id,
                                           const records::Attestation& proposal,
                                           std::string_view invitee_key_id,
                                           const std::optional<std::string>& role) {
  json::Object body;
  body.push_back("status", json::Value("invited"));
  body.push_back("proposal_id", json::Value(proposal.attestation_id));
  body.push_back("group_kind", json::Value(std::string(group_kind_word(kind))));
  body.push_back("group_id", json::Value(std::string(group_key_id)));
  body.push_back("invitee_key_id", json::Value(std::string(invitee_key_id)));
  body.push_back("role", text_or_null(role));
  // A proposal without an expiry is reported with null, the same form that invitation_view uses.
  body.push_back("expires_at", proposal.expires_at
                                   ? json::Value(routes::families::timestamp_text(*proposal.expires_at))
                                   : json::Value(nullptr));
  return http::Response::json(202, json::write_compact(json::Value(std::move(body))));
}

}  // namespace fenra::server::routes::self::invites
