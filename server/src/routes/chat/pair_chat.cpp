/*
 * Opens a two-member chat room between the node's owner and a contact, and carries the invitation
 * through to a seated member. One side of the pair founds the room and proposes the other; the
 * other side records an intent on disk and accepts the proposal once it has arrived. start_chat
 * runs one request through this from either side, while accept_pair_intents and
 * seat_accepted_pair_invitees continue the work on later passes. The directory holds the shared
 * state, so each step first looks at what is already there and a repeated request picks up where
 * the last one stopped.
 */
#include "routes/chat/pair_chat.hpp"

#include <algorithm>
#include <exception>
#include <mutex>
#include <set>

#include "node/replies/loopback.hpp"
#include "node/sign_in/refusal.hpp"
#include "routes/chat/pair_intents.hpp"
#include "node/consent/consent_coverage.hpp"
#include "fenra/base/json/value.hpp"
#include "fenra/base/json/writer.hpp"
#include "fenra/base/log.hpp"
#include "fenra/base/text.hpp"
#include "fenra/edge/chat/chat_rows.hpp"
#include "fenra/engine/engine.hpp"
#include "fenra/federation/admission/principal.hpp"
#include "fenra/federation/federation_directory.hpp"
#include "fenra/records/community.hpp"
#include "fenra/records/consent_policy.hpp"
#include "fenra/records/key_record.hpp"
#include "fenra/codecs/community.hpp"
#include "fenra/records/membership.hpp"
#include "fenra/records/signing_value.hpp"
#include "fenra/edge/rooms/membership_proposals.hpp"
#include "routes/families/caller.hpp"
#include "routes/families/sign.hpp"
#include "routes/self/invites/invitations.hpp"

namespace fenra::server::routes::chat {

namespace json = base::json;

namespace {

constexpr std::string_view kLogTarget = "fenra_server::contacts_chat";
constexpr std::string_view kProposal = "membership:proposal:v1";
constexpr std::string_view kAcceptance = "membership:acceptance:v1";
constexpr std::string_view kDecline = "membership:decline:v1";
// 30 days of 86,400 seconds, the longest an unanswered request is kept waiting for an invitation.
constexpr std::int64_t kPairIntentMaxAgeSeconds = 2'592'000;

http::Response refused(int status, std::string_view reason_id, std::string_view message) {
  return node::sign_in::auth_refused_response(status, reason_id, message);
}

// Yields nothing when the envelope is not an object, the field is absent or its value is not a
// string. Callers compare the result directly with a text, and an empty optional equals no text,
// so a malformed row simply fails to match.
std::optional<std::string> envelope_text(const records::Attestation& row, std::string_view name) {
  const json::Value& e = row.attestation_envelope;
  const json::Value* v = e.is_object() ? e.as_object().find(name) : nullptr;
  if (v == nullptr || !v->is_string()) return std::nullopt;
  return v->as_string();
}

bool is_proposal_into(const records::Attestation& row, std::string_view room) {
  return envelope_text(row, "dimension") == kProposal && envelope_text(row, "community_key_id") == room;
}

// A row without an expiry counts as not live, and so does one that expires exactly at `now`.
bool live_at(const records::Attestation& row, base::Instant now) {
  return row.expires_at && row.expires_at->unix_nanos() > now.unix_nanos();
}

// Whole seconds with the fraction cut off, so 1.9 seconds gives 1. The result is negative when `b`
// lies before `a`; an intent dated in the future therefore does not age out.
std::int64_t seconds_between(base::Instant a, base::Instant b) {
  return static_cast<std::int64_t>((b.unix_nanos() - a.unix_nanos()) / 1'000'000'000);
}

// The engine's services signing as this node, over the node's directory.
engine::EngineServices node_services(const ChatContext& context) { return context.keying.actor.node; }

// The invitee's own acceptance: the membership gate admits only a reply its principal signed.
void accept_proposal(const ChatContext& context, const routes::families::AuthorSigner& owner,
                     const records::Attestation& proposal) {
  edge::rooms::put_membership_reply(node_services(context), *owner.signer, proposal.attestation_id, true);
}

// An empty text stands for a key that could not be resolved. start_chat has already refused an
// empty contact, so there a failed lookup cannot pass for the contact.
std::string principal_of(const fenra::federation::FederationDirectory& directory, const std::string& key_id) {
  try {
    return fenra::federation::admission::resolve_principal(directory, key_id);
  } catch (const std::exception&) {
    return {};
  }
}

// Builds the 200 answer shared by all the successful ends of start_chat. Name and members are read
// from the directory as far as possible; a failed read does not turn a finished step into an
// error, it leaves the derived name or an empty member list.
http::Response summary(const ChatContext& context, std::string_view room, std::string_view a, std::string_view b,
                       std::string_view state, const std::optional<std::string>& proposal_id, bool fresh) {
  // Ordering the two keys gives the same name whichever side asks: "b" and "a" become "a <-> b",
  // just as open_pair_room names the room it founds.
  const std::string first(std::min(a, b));
  const std::string second(std::max(a, b));
  std::string name = first + " <-> " + second;
  json::Array members;
  try {
    if (const auto row = context.node.directory->lookup_community(room)) {
      name = row->community_name;
      auto roster = effective_roster(*context.node.directory, room);
      if (auto* list = std::get_if<std::vector<records::RosterMember>>(&roster)) {
        std::vector<std::string> keys;
        for (const auto& m : *list) keys.push_back(m.key_id);
        // Sorted so that the answer does not depend on the order in which the directory returns
        // members.
        std::sort(keys.begin(), keys.end());
        for (auto& k : keys) members.push_back(json::Value(std::move(k)));
      }
    }
  } catch (const std::exception&) {
  }
  json::Object out;
  out.push_back("community_id", json::Value(std::string(room)));
  out.push_back("community_name", json::Value(name));
  out.push_back("member_key_ids", json::Value(std::move(members)));
  out.push_back("cohort_scope", json::Value("community"));
  out.push_back("freshly_created", json::Value(fresh));
  out.push_back("state", json::Value(std::string(state)));
  // The field is present in every answer and is null when there is no proposal to name.
  out.push_back("proposal_id", proposal_id ? json::Value(*proposal_id) : json::Value());
  http::Response response;
  response.status = 200;
  response.headers.emplace_back("content-type", "application/json");
  response.body = json::write_compact(json::Value(std::move(out)));
  return response;
}

}  // namespace

// Takes the first pending invitation to `owner` that is for a community with this id. Who proposed
// it is not tested here; start_chat checks that itself. Directory exceptions pass through to the
// caller.
std::optional<records::Attestation> pair_proposal_for(const ChatContext& context, std::string_view owner,
                                                      std::string_view room_id) {
  for (auto& open : edge::rooms::list_pending_invitations(*context.node.directory, owner, base::Instant::now())) {
    if (open.is_community && open.group_key_id == room_id) return std::move(open.proposal);
  }
  return std::nullopt;
}

// Walks the recorded intents and accepts the invitations that have since arrived for them. An
// intent ends when it is too old, belongs to another pair, has led to a seat or its invitation has
// ended; otherwise it stays for a later pass. The list is loaded once, so forgetting an entry does
// not disturb the loop.
std::size_t accept_pair_intents(const ChatContext& context, const routes::families::AuthorSigner& signer) {
  const std::string& owner = signer.key_id;
  const fenra::federation::FederationDirectory& directory = *context.node.directory;
  const std::filesystem::path& dir = context.node.keys_dir;
  const base::Instant now = base::Instant::now();
  std::size_t accepted = 0;
  for (const PairIntent& intent : load_pair_intents(dir)) {
    // The limit itself is still allowed: an intent aged 2,592,000 seconds is kept, one aged
    // 2,592,001 is forgotten.
    if (seconds_between(intent.asked_at, now) > kPairIntentMaxAgeSeconds) {
      forget_pair_intent(dir, intent.pair_id, "no invitation within a proposal's life");
      continue;
    }
    // The id is derived again from the current owner and the recorded contact. A mismatch means
    // the intent was not made for this pair, and accepting under it would answer for the wrong
    // person.
    if (edge::chat::pair_room_id(owner, intent.contact_person) != intent.pair_id) {
      forget_pair_intent(dir, intent.pair_id, "not this person's pair");
      continue;
    }
    std::set<std::string, std::less<>> members;
    try {
      // A failed read leaves the set without the owner, so the intent is not dropped as seated on
      // the strength of an incomplete roster.
      for (const auto& m : directory.active_community_members(intent.pair_id)) members.insert(m.key_id);
    } catch (const std::exception&) {
    }
    // The owner's presence in the roster is the proof that the acceptance was carried out, so the
    // intent has done its work.
    if (members.contains(owner)) {
      forget_pair_intent(dir, intent.pair_id, "seated");
      continue;
    }
    auto listed = routes::self::invites::group_invitations(directory, routes::self::invites::GroupKind::community, intent.pair_id, members);
    auto* invitations = std::get_if<std::vector<routes::self::invites::GroupInvitation>>(&listed);
    // The invitations could not be listed, which says nothing about their state; the intent stays
    // for the next pass.
    if (invitations == nullptr) continue;
    const routes::self::invites::GroupInvitation* pending = nullptr;
    bool answered = false, ended = false;
    for (const auto& invitation : *invitations) {
      // The person asked for a room with one contact, so an invitation counts only if it is
      // addressed to the owner and its proposer's key resolves to that contact.
      if (invitation.invitee_key_id != owner ||
          principal_of(directory, invitation.proposer_key_id) != intent.contact_person) {
        continue;
      }
      if (invitation.state == "pending") {
        // The pointer refers into the list held by `listed`, which is not changed before the reply
        // below. With several pending invitations the last one listed is taken.
        pending = &invitation;
      } else if (invitation.state == "accepted") {
        answered = true;
      } else if (invitation.state == "expired" || invitation.state == "withdrawn" || invitation.state == "declined") {
        ended = true;
      }
    }
    if (pending != nullptr) {
      try {
        // The intent is not forgotten after the reply, because the owner still has to be seated. A
        // later pass that finds the invitation accepted does not reply again, and one that finds
        // the owner in the roster removes the intent.
        edge::rooms::put_membership_reply(node_services(context), *signer.signer, pending->proposal_id, true);
        base::log::info(kLogTarget, "pair room: accepted the invitation the person asked for (their POST /v1/chat)",
                        {{"pair_id", intent.pair_id}, {"contact", intent.contact_person}});
        if (context.keying.actor.kick) context.keying.actor.kick("pair room invitation accepted");
        ++accepted;
      } catch (const std::exception& e) {
        // A failed reply leaves the intent in place, so the next pass tries again; the other
        // intents are still processed in this one.
        base::log::debug(kLogTarget, "pair intent: not accepted yet", {{"pair_id", intent.pair_id}, {"error", e.what()}});
      }
    } else if (!answered && ended) {
      // Reached only with no pending and no accepted invitation. One declined and one accepted
      // invitation keep the intent, since the accepted one may still lead to a seat; a declined
      // one alone ends it.
      forget_pair_intent(dir, intent.pair_id, "the invitation was declined, expired or withdrawn");
    }
  }
  // Counts the replies written in this pass, not the seats gained.
  return accepted;
}

// Makes sure the room exists with the owner as founder and that a usable proposal to the contact
// stands. The error text names the step that failed, and earlier steps are not undone: if
// proposing fails after founding, the next call finds the room held and goes on to the proposal,
// with `founded` false.
std::variant<PairOpenOutcome, std::string> open_pair_room(const ChatContext& context,
                                                          const routes::families::AuthorSigner& signer,
                                                          std::string_view contact, base::Instant founded_at,
                                                          base::Instant expires_at) {
  const std::string_view owner = signer.key_id;
  const fenra::federation::FederationDirectory& directory = *context.node.directory;
  const std::string room = edge::chat::pair_room_id(owner, contact);
  const engine::EngineServices services = node_services(context);
  PairOpenOutcome outcome;
  std::optional<records::Community> held;
  try {
    held = directory.lookup_community(room);
  } catch (const std::exception& e) {
    return "lookup room " + room + ": " + e.what();
  }
  if (held) {
    const auto& members = held->members;
    // A room already held may be continued only by its founder. If the owner lacks that role in
    // the record, the other side opened the room and its proposal has to be accepted instead.
    if (std::none_of(members.begin(), members.end(), [&](const auto& m) {
          return m.key_id == owner && m.role == std::optional<std::string>("founder");
        })) {
      return "room " + room + " is already held here and " + std::string(owner) +
             " did not found it \u2014 the other side opened it; accept its proposal (chat::pair_proposal_for "
             "\u2192 chat::accept_pair_proposal) (FenraPersist#955)";
    }
  } else {
    records::Community community;
    community.community_key_id = room;
    community.community_name =
        std::string(std::min(owner, contact)) + " <-> " + std::string(std::max(owner, contact));
    // The founding record seats the owner alone, joined at the founding time; the contact enters
    // through a proposal and its own acceptance.
    community.members.push_back(records::CommunityMember{std::string(owner), founded_at, std::string("founder")});
    community.consensus_protocol = "unanimous";
    community.founded_at = founded_at;
    records::SignedCommunity signed_room;
    try {
      const routes::families::HybridB64 signature =
          routes::families::owner_sign_hybrid(signer, records::signing_preimage(codecs::community_value(community)));
      // The community is moved only after its signing preimage has been built from it; moving it
      // earlier would sign an emptied record.
      signed_room.community = std::move(community);
      signed_room.authority_key_id = signer.key_id;
      signed_room.scrub_signature_classical = signature.classical;
      signed_room.scrub_signature_pqc = signature.pqc;
    } catch (const std::exception& e) {
      return "canonicalize room: " + std::string(e.what());
    }
    try {
      directory.put_community(signed_room);
    } catch (const std::exception& e) {
      return "found room " + room + ": " + e.what();
    }
    // Set only once the directory has taken the room, so it tells the caller that this very call
    // created it.
    outcome.founded = true;
  }
  try {
    for (const auto& m : directory.active_community_members(room)) {
      // The contact is already an active member and needs no proposal. The outcome goes back
      // without one, which start_chat reports as "open".
      if (m.key_id == contact) return outcome;
    }
  } catch (const std::exception& e) {
    return "read room " + room + ": " + e.what();
  }

  const base::Instant now = base::Instant::now();
  const std::string proposer(owner);
  std::vector<records::Attestation> live;
  try {
    for (auto& row : directory.list_attestations_by(proposer)) {
      // Collects the owner's own unexpired proposals into this room, so that a repeated request
      // can reuse one and does not send the contact another.
      if (is_proposal_into(row, room) && live_at(row, now)) live.push_back(std::move(row));
    }
  } catch (const std::exception& e) {
    return "list proposals by " + proposer + ": " + e.what();
  }
  // Ids of the proposals the contact has declined. They may be unexpired still, but reusing one
  // would leave the contact with an invitation already answered with no.
  std::set<std::string> declined;
  try {
    for (const auto& row : directory.list_attestations_for(contact)) {
      if (envelope_text(row, "dimension") != kDecline) continue;
      if (auto ref = envelope_text(row, "references_attestation_id")) declined.insert(*ref);
    }
  } catch (const std::exception& e) {
    return "list replies of " + std::string(contact) + ": " + e.what();
  }
  std::erase_if(live, [&](const auto& row) { return declined.contains(row.attestation_id); });
  // Newest first; proposals asserted at the same instant keep the order the directory gave them.
  std::stable_sort(live.begin(), live.end(), [](const auto& a, const auto& b) {
    return a.asserted_at.unix_nanos() > b.asserted_at.unix_nanos();
  });
  if (!live.empty()) {
    // For example, of proposals asserted at 10, 20 and 30 with the one at 30 declined, the one at
    // 20 is returned and nothing new is written. If all were declined or expired, a fresh one is
    // made below.
    outcome.proposal = live.front();
    return outcome;
  }

  try {
    // The contact is proposed with the founder role, the same role the owner has in the founding
    // record.
    outcome.proposal = edge::rooms::put_membership_proposal(services, *signer.signer, true, room, contact,
                                                            std::string("founder"), expires_at);
  } catch (const std::exception& e) {
    return "propose " + std::string(contact) + " into " + room + ": " + e.what();
  }
  return outcome;
}

// The founder's half of the exchange: seats a contact whose acceptance has arrived since the room
// was opened. Returns 0 without writing when the room is not held, cannot be read or was not
// founded by this owner, so it can be called for a room in any of these states.
std::size_t seat_accepted_pair_invitees(const ChatContext& context, const routes::families::AuthorSigner& owner,
                                        std::string_view room_id) {
  const fenra::federation::FederationDirectory& directory = *context.node.directory;
  try {
    if (!directory.lookup_community(room_id)) return 0;
  } catch (const std::exception&) {
    return 0;
  }
  auto roster = effective_roster(directory, room_id);
  const auto* list = std::get_if<std::vector<records::RosterMember>>(&roster);
  // Looks at the active roster and not at the founding record, so an owner who is no longer an
  // active founder seats nobody.
  if (list == nullptr || std::none_of(list->begin(), list->end(), [&](const auto& m) {
        return m.key_id == owner.key_id && m.role == std::optional<std::string>("founder");
      })) {
    return 0;
  }
  std::set<std::string, std::less<>> members;
  for (const auto& m : *list) members.insert(m.key_id);
  auto listed = routes::self::invites::group_invitations(directory, routes::self::invites::GroupKind::community, room_id, members);
  const auto* invitations = std::get_if<std::vector<routes::self::invites::GroupInvitation>>(&listed);
  if (invitations == nullptr) return 0;
  return routes::self::invites::seat_accepted_invitee(node_services(context), *invitations, owner, {owner.key_id}).size();
}

// Checks come first: caller, delegation, conformance, body, then the contact's consent grant.
// After that the request is recorded as an intent, a waiting invitation from the contact is
// accepted, or else the creator side opens the room and invites. The answer's state is "accepted",
// "awaiting_invitation", "invited" or "open", and the same request may be repeated to move from
// one to the next.
http::Response start_chat(const ChatContext& context, const http::Request& request) {
  auto gate = contacts_owner_gate(context.node, request);
  if (auto* refusal = std::get_if<http::Response>(&gate)) return std::move(*refusal);
  const OwnerContext& owner = std::get<OwnerContext>(gate);
  // A session without a delegation is the owner in person and skips this test; a delegate needs
  // the "chat_create" permission.
  if (owner.caller.delegation) {
    if (auto denial = routes::auth::delegation_permits(owner.caller.delegation, "chat_create")) {
      return refused(403, "chat.delegation_denied", *denial);
    }
  }
  if (context.config) {
    auto declared = node::conformance::require_conformance(context.config, node::conformance::DelegatedAction::ChatCreate);
    if (auto* refusal = std::get_if<http::Response>(&declared)) return std::move(*refusal);
  }
  std::string contact;
  try {
    contact = edge::chat::read_start_chat_request(request.body);
  } catch (const std::exception& e) {
    return refused(400, "chat.malformed_body", std::string("expected {\"key_id\": \"\u2026\"}: ") + e.what());
  }
  // Trimmed before the tests below, so a key id of blanks counts as empty and the owner's own id
  // with a space around it is still recognised as a chat with oneself.
  contact = std::string(base::trim_unicode_white(contact));
  if (contact.empty()) return refused(400, "chat.malformed_body", "key_id must be a non-empty federation key id");
  const std::string& me = owner.owner_key_id;
  if (contact == me) return refused(400, "chat.self_chat", "refusing to open a two-member chat with yourself");

  const fenra::federation::FederationDirectory& directory = *context.node.directory;
  std::optional<records::Attestation> grant;
  try {
    // The grants that speak for this node: the owner's (for this node) first, then its own
    // provisional ones; the first that names the contact is the consent peer's.
    for (records::Attestation& row : node::consent::consent_grants_covering(node_services(context), owner.self_key_id)) {
      if (std::find(row.subject_key_ids.begin(), row.subject_key_ids.end(), contact) != row.subject_key_ids.end()) {
        grant = std::move(row);
        break;
      }
    }
  } catch (const std::exception& e) {
    return refused(503, "chat.store_unavailable", std::string("consent peer set: ") + e.what());
  }
  if (!grant) {
    return refused(403, "chat.not_a_contact", contact + " is not a contact \u2014 POST /v1/contacts first");
  }
  const std::vector<std::string> prefixes = records::consent_attestation_prefixes(grant->attestation_envelope);
  // The prefix must be listed exactly as "chat:"; a narrower entry such as "chat:pair:" does not
  // match. Only the grant picked above is examined, even if a later one also names the contact.
  if (std::find(prefixes.begin(), prefixes.end(), "chat:") == prefixes.end()) {
    std::string listed = "[";
    // Writes the prefixes as a quoted list: "a:" and "b:" appear in the refusal as ["a:", "b:"],
    // and a grant without prefixes as [].
    for (std::size_t i = 0; i < prefixes.size(); ++i) listed += (i ? ", \"" : "\"") + prefixes[i] + "\"";
    return refused(403, "chat.not_a_contact",
                   contact + " is a consent peer but its live grant does not cover chat: (it covers " + listed +
                       "]) \u2014 POST /v1/contacts to widen it");
  }
  const std::string room = edge::chat::pair_room_id(me, contact);
  // Done before any room work, so that bodies can be sealed to the owner on this node; a failure
  // is logged and does not stop the request.
  ensure_content_occurrence(context, me);
  // Every row this request may write is the owner's own word.
  auto signer_or = routes::families::session_owner_signer(context.node, owner.bearer, me, owner.self_key_id);
  // Without the owner's signer the request ends here; the node's own key is not used in its place,
  // because the rows to be written speak for the person.
  if (auto* failure = std::get_if<routes::families::OwnerSignerFailure>(&signer_or)) {
    return refused(403, "chat.author_signer_unavailable",
                   "a pair chat is opened by the person, and this node cannot wield that identity right now: " +
                       failure->text);
  }
  const routes::families::AuthorSigner& signer = std::get<routes::families::AuthorSigner>(signer_or);

  std::optional<records::Attestation> invitation;
  try {
    invitation = pair_proposal_for(context, me, room);
  } catch (const std::exception& e) {
    return refused(503, "chat.store_unavailable", std::string("pair_proposal_for: ") + e.what());
  }
  {
    // The lock covers loading, checking and saving together. Two requests that each loaded the
    // list before the other saved would otherwise lose one of the intents. The enclosing block
    // releases it before the directory work below.
    std::lock_guard lock(pair_intents_lock());
    std::vector<PairIntent> intents = load_pair_intents(context.node.keys_dir);
    // An intent already recorded keeps its first asked_at, so repeating the request does not
    // extend its 30 days.
    if (std::none_of(intents.begin(), intents.end(),
                     [&](const auto& i) { return i.pair_id == room && i.contact_person == contact; })) {
      intents.push_back(PairIntent{room, contact, base::Instant::now()});
      // The intent must be on disk before the request goes on: on the waiting side it is what lets
      // accept_pair_intents answer an invitation that arrives later.
      if (auto error = save_pair_intents(context.node.keys_dir, intents)) {
        return refused(503, "chat.store_unavailable", "record the pair-room request: " + *error);
      }
    }
  }
  if (invitation) {
    // The proposal may be signed by a key other than the contact's, so its principal is compared.
    // An invitation from someone else is left unanswered and the request continues as if there
    // were none.
    if (principal_of(directory, invitation->attesting_key_id) == contact) {
      try {
        accept_proposal(context, signer, *invitation);
      } catch (const routes::self::invites::MembershipError& e) {
        return routes::self::invites::membership_refusal(e);
      } catch (const std::exception& e) {
        return routes::self::invites::membership_other_refusal(e.what());
      }
      if (context.keying.actor.kick) context.keying.actor.kick("pair room invitation accepted");
      base::log::info(kLogTarget, "chat: accepted the pair room's invitation \u2014 the opener's node seats us",
                      {{"room", room}, {"peer", contact}});
      // The opener's node founded the room and still has to seat the owner, so the state is
      // "accepted", not "open", and freshly_created is false.
      return summary(context, room, me, contact, "accepted", invitation->attestation_id, false);
    }
  }
  // Exactly one side of a pair may found the room, or both nodes would create their own record
  // under the same id. The other side stops here with its intent recorded and waits for the
  // invitation.
  if (!pair_creator(me, contact)) return summary(context, room, me, contact, "awaiting_invitation", std::nullopt, false);

  // The founding time is the later of the two keys' valid_from: with 100 for the owner and 250 for
  // the contact it is 250. Taken from the key records and not from the clock, it comes out the
  // same on a repeated request and does not precede either key.
  base::Instant founded_at;
  for (const std::string& key : {me, contact}) {
    std::optional<records::KeyRecord> record;
    try {
      record = directory.lookup_public_key(key);
    } catch (const std::exception& e) {
      return refused(503, "chat.store_unavailable", std::string("directory lookup: ") + e.what());
    }
    if (!record) return refused(404, "chat.unknown_fed_id", key + " is not in this node's federation directory");
    if (record->valid_from.unix_nanos() > founded_at.unix_nanos()) founded_at = record->valid_from;
  }
  try {
    if (directory.lookup_community(room)) {
      auto roster = effective_roster(directory, room);
      if (auto* error = std::get_if<std::string>(&roster)) {
        return refused(503, "chat.store_unavailable", "active roster: " + *error);
      }
      const auto& members = std::get<std::vector<records::RosterMember>>(roster);
      bool has_me = false, has_contact = false;
      for (const auto& m : members) {
        has_me |= m.key_id == me;
        has_contact |= m.key_id == contact;
        // A third member means the id is held by something other than this pair. A roster of the
        // owner, the contact and one more is refused with 409 and "3 member(s)".
        if (m.key_id != me && m.key_id != contact) {
          return refused(409, "chat.community_shape_conflict",
                         "a community already exists under the derived pair id but its roster is not this pair (" +
                             std::to_string(members.size()) +
                             " member(s), expected at most 2) \u2014 refusing to open it as this chat");
        }
      }
      // The contact is seated and the owner is not, so the owner can enter only by the contact's
      // invitation; opening the room from here would fail the founder check in open_pair_room.
      if (has_contact && !has_me) {
        return summary(context, room, me, contact, "awaiting_invitation", std::nullopt, false);
      }
    }
  } catch (const std::exception& e) {
    return refused(503, "chat.store_unavailable", std::string("lookup_community: ") + e.what());
  }
  base::Instant expires = base::Instant::now();
  expires.seconds += kPairProposalLifeSeconds;
  auto opened = open_pair_room(context, signer, contact, founded_at, expires);
  if (auto* error = std::get_if<std::string>(&opened)) {
    return refused(500, "chat.community_create_failed", "open_pair_room: " + *error);
  }
  const PairOpenOutcome& outcome = std::get<PairOpenOutcome>(opened);
  // Only a new room wakes the node's worker here; reusing a held room does not, even if a new
  // proposal was written.
  if (outcome.founded && context.keying.actor.kick) context.keying.actor.kick("chat room founded and peer invited");
  // No proposal means open_pair_room found the contact already among the active members.
  if (!outcome.proposal) return summary(context, room, me, contact, "open", std::nullopt, outcome.founded);
  const std::string proposal_id = outcome.proposal->attestation_id;
  std::optional<records::Attestation> acceptance;
  try {
    for (auto& row : directory.list_attestations_for(contact)) {
      // The acceptance must refer to this very proposal; a reply to an earlier, expired one does
      // not count.
      if (envelope_text(row, "dimension") == kAcceptance &&
          envelope_text(row, "references_attestation_id") == proposal_id) {
        acceptance = std::move(row);
        break;
      }
    }
  } catch (const std::exception&) {
  }
  // A failed read of the contact's replies also ends here, as "invited": the proposal stands, and
  // a later request or pass can still find the acceptance.
  if (!acceptance) return summary(context, room, me, contact, "invited", proposal_id, outcome.founded);
  edge::rooms::AcceptanceOutcome seated;
  try {
    // The contact had already accepted, so the seat is applied within this request and the owner
    // need not wait for a later pass.
    seated = edge::rooms::apply_membership_acceptance(node_services(context), *signer.signer, *acceptance,
                                                      {me, owner.self_key_id}, base::Instant::now());
  } catch (const routes::self::invites::MembershipError& e) {
    return routes::self::invites::membership_refusal(e);
  } catch (const std::exception& e) {
    return routes::self::invites::membership_other_refusal(e.what());
  }
  using Seat = edge::rooms::AcceptanceOutcome::Kind;
  if (seated.kind == Seat::Seated && context.keying.actor.kick) context.keying.actor.kick("pair room peer seated");
  // The proposal is the owner's, so this node acts for its proposer; an acceptance it still
  // could not seat stays the contact's answer, for the membership sweep to seat.
  const bool open = seated.kind == Seat::Seated || seated.kind == Seat::AlreadyMember;
  // Seated and AlreadyMember both give "open"; any other outcome gives "accepted".
  return summary(context, room, me, contact, open ? "open" : "accepted", proposal_id, outcome.founded);
}

}  // namespace fenra::server::routes::chat
