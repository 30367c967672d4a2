/*
 * Changes a room's roster by signing, counting and storing membership rows. A requested operation
 * is normalized, checked against the room, turned into an envelope with a fixed instant, signed,
 * and counted under the room's consensus protocol. When one signature is enough the rows are
 * written at once; otherwise the envelope goes back to the client, members sign it on their own
 * nodes, and the assembling request counts the collected signatures and writes. No pending change
 * is kept between requests, so a returning envelope is rebuilt from the present room and refused
 * when it differs. Its row_at must stay fixed, since the row signatures cover that instant.
 */
#include "routes/communities/changes.hpp"

#include <chrono>
#include <set>
#include <span>
#include <stdexcept>
#include <thread>

#include "node/sign_in/refusal.hpp"
#include "node/replication/replication_kick.hpp"
#include "routes/communities/caller.hpp"
#include "node/consent/consent_coverage.hpp"
#include "fenra/base/encoding.hpp"
#include "fenra/base/json/canonical.hpp"
#include "fenra/base/json/reader.hpp"
#include "fenra/base/json/writer.hpp"
#include "fenra/base/log.hpp"
#include "fenra/base/text.hpp"
#include "fenra/codecs/membership.hpp"
#include "fenra/engine/engine.hpp"
#include "fenra/federation/admission/moderation_duty.hpp"
#include "fenra/federation/crossing/crossing_bytes.hpp"
#include "fenra/federation/federation_directory.hpp"
#include "fenra/records/consent_policy.hpp"
#include "fenra/records/rostered_cohort.hpp"
#include "fenra/records/signing_value.hpp"
#include "routes/families/sign.hpp"
#include "routes/families/view.hpp"
#include "routes/self/invites/invitations.hpp"

namespace fenra::server::routes::communities {

namespace json = base::json;
using routes::families::AuthorSigner;
using routes::families::MemberSignature;
using routes::families::RowSignature;

namespace {

constexpr std::string_view kLogTarget = "fenra_server::communities";

// Answers failed signing, failed storing and a failed search for a row instant alike; only the
// text tells them apart.
http::Response write_failed(std::string_view text) {
  return room_refused(500, "community.write_failed",
                      "the roster change could not be written: " + std::string(text));
}

// Returns a new string, so a field can be assigned its own trimmed value.
std::string trimmed(std::string_view text) { return std::string(base::trim_unicode_white(text)); }

// A text member: absent is none; null is none where `nullable`; any other type is an error.
std::optional<std::string> text_member(const json::Object& object, std::string_view key,
                                       bool nullable) {
  const json::Value* value = object.find(key);
  if (value == nullptr) return std::nullopt;
  // Where null is not allowed it falls through to the type check and is reported as a wrong type,
  // not as a missing member.
  if (nullable && value->is_null()) return std::nullopt;
  if (!value->is_string()) {
    throw std::runtime_error("invalid type for `" + std::string(key) + "`, expected a string");
  }
  return value->as_string();
}

// An empty string counts as present here. For an add, check_change_target refuses the empty key
// later.
std::string required_member(const json::Object& object, std::string_view key) {
  auto text = text_member(object, key, false);
  if (!text) throw std::runtime_error("missing field `" + std::string(key) + "`");
  return *text;
}

// One JSON object with each member once, nothing but white space after it.
json::Value read_single_object(std::string_view text) {
  json::Reader reader(text);
  reader.begin_object();
  json::Object object;
  std::set<std::string, std::less<>> seen;
  while (auto key = reader.next_key()) {
    std::string name(*key);
    // Readers of JSON differ on which of two equal members wins, so a repeated name is refused
    // instead of choosing one. This set covers the top level; nested values are left to
    // read_value.
    if (!seen.insert(name).second) throw std::runtime_error("duplicate field `" + name + "`");
    json::Value value = reader.read_value();
    object.push_back(std::move(name), std::move(value));
  }
  reader.finish();
  // The result is an object whenever this returns, which lets read_change_body call as_object
  // without a test.
  return json::Value(std::move(object));
}

// A member without a role is written as "member", so a stored none and a stored "member" give the
// same text in the envelope.
json::Value roster_entry_json(std::string_view key_id, const std::optional<std::string>& role) {
  json::Object entry;
  entry.push_back("key_id", json::Value(std::string(key_id)));
  entry.push_back("role", json::Value(role.value_or("member")));
  return json::Value(std::move(entry));
}

// Keeps the order of the roster. Canonical JSON sorts object members but not arrays, so the same
// people in another order would make a rebuilt envelope differ.
json::Value room_roster_json(const std::vector<records::CommunityMember>& entries) {
  json::Array out;
  for (const auto& entry : entries) out.push_back(roster_entry_json(entry.key_id, entry.role));
  return json::Value(std::move(out));
}

// The inverse of read_change_op: what is written here is read back from the envelope on the
// co-signing and assembling nodes. A dissolve carries no key, and an add without a role leaves the
// member out instead of writing null.
json::Value op_json(const ChangeOp& op) {
  json::Object object;
  object.push_back("op", json::Value(std::string(op_word(op.kind))));
  if (op.kind != ChangeOp::Kind::kDissolve) object.push_back("key_id", json::Value(op.key_id));
  if ((op.kind == ChangeOp::Kind::kAdd || op.kind == ChangeOp::Kind::kRole) && op.role) {
    object.push_back("role", json::Value(*op.role));
  }
  return json::Value(std::move(object));
}

// RFC 3339 in UTC with exactly three fraction digits and a Z.
std::string row_at_text(base::Instant at) { return fenra::federation::format_rfc3339_millis(at); }

// Cuts down, never rounds up: 123'456'789 nanos become 123'000'000. The envelope's text holds
// three fraction digits, so a finer instant in a row would not match the one parsed back from it.
base::Instant to_millis(base::Instant at) {
  at.nanos -= at.nanos % 1'000'000;
  return at;
}

// Predicts the roster for the envelope, working on a copy; nothing is stored. The reply of an
// applied change uses the roster read back from the directory instead.
std::vector<records::CommunityMember> new_roster(const std::vector<records::CommunityMember>& prior,
                                                 const ChangeOp& op) {
  std::vector<records::CommunityMember> out = prior;
  switch (op.kind) {
    case ChangeOp::Kind::kAdd:
      // The empty join instant is a filler that does not reach the envelope, since
      // roster_entry_json writes the key and the role alone.
      out.push_back(records::CommunityMember{op.key_id, base::Instant{}, op.role});
      break;
    case ChangeOp::Kind::kRemove:
      for (auto it = out.begin(); it != out.end(); ++it) {
        if (it->key_id == op.key_id) {
          // Erasing invalidates the iterator, so the loop must end here. A key that is not found
          // leaves the roster as it was.
          out.erase(it);
          break;
        }
      }
      break;
    case ChangeOp::Kind::kRole:
      for (auto& entry : out) {
        // Stores a plain member as none, the form normalize_room_role gives; the JSON writer turns
        // it back into "member".
        if (entry.key_id == op.key_id) entry.role = normalize_room_role(op.role);
      }
      break;
    case ChangeOp::Kind::kDissolve:
      out.clear();
      break;
  }
  return out;
}

// ---- row builders -----------------------------------------------------------------------

// Refuses a room this directory does not hold before signing, as every widening must name a
// roster that exists. Throws with the text a client sees.
records::SignedCommunityMembershipWidening sign_room_widening(
    const fenra::federation::FederationDirectory& directory, const AuthorSigner& author,
    const std::string& community_id, const std::string& subject,
    const std::optional<std::string>& role, base::Instant at) {
  std::optional<records::Community> community;
  // Adds the room id to a failed read's message, so it is not confused with the room being absent,
  // which is the next case.
  try {
    community = directory.lookup_community(community_id);
  } catch (const std::exception& e) {
    throw std::runtime_error("lookup room " + community_id + ": " + e.what());
  }
  if (!community) {
    throw std::runtime_error("room " + community_id +
                             " is not on this directory \u2014 a widening names a roster that "
                             "must exist to be folded");
  }
  // Cut again here so that a caller with a finer instant still signs the value the envelope can
  // express.
  const base::Instant when = to_millis(at);
  records::CommunityMembershipWidening row{community_id, subject, when, when, role, ""};
  // The signature covers the inner row alone. Co-signatures sit on the signed wrapper and can be
  // attached afterwards without making this signature invalid.
  const routes::families::HybridB64 signature = routes::families::owner_sign_hybrid(
      author, records::signing_preimage(codecs::community_membership_widening_value(row)));
  return {std::move(row), author.key_id, signature.classical, signature.pqc, {}};
}

// Works as sign_room_widening does but without the directory lookup. The reason is part of the
// signed row, so co-signers and the final writer must use the same word for it.
records::SignedCommunityMembershipRevocation sign_room_revocation(const AuthorSigner& author,
                                                                  const std::string& community_id,
                                                                  const std::string& subject,
                                                                  const std::string& reason,
                                                                  base::Instant at) {
  const base::Instant when = to_millis(at);
  records::CommunityMembershipRevocation row{community_id, subject, when, when, reason, {}, ""};
  const routes::families::HybridB64 signature = routes::families::owner_sign_hybrid(
      author, records::signing_preimage(codecs::community_membership_revocation_value(row)));
  return {std::move(row), author.key_id, signature.classical, signature.pqc, {}};
}

// Signs the row afresh as the author, attaches the co-signatures and stores it; none means
// success. The co-signatures fit only if the room, subject, role and instant equal those the
// co-signers used in cosign_room_change.
std::optional<http::Response> write_room_widening(const fenra::federation::FederationDirectory& directory,
                                                  const std::string& community_id,
                                                  const std::string& subject,
                                                  const std::optional<std::string>& role,
                                                  base::Instant at, const AuthorSigner& author,
                                                  std::vector<records::RosterCosignature> cosigned) {
  records::SignedCommunityMembershipWidening row;
  try {
    row = sign_room_widening(directory, author, community_id, subject, role, at);
  } catch (const std::exception& e) {
    // A failed signature ends here, before the store is touched.
    return write_failed(e.what());
  }
  row.cosignatures = std::move(cosigned);
  try {
    directory.put_community_membership_widening(row);
  } catch (const std::exception& e) {
    // Store errors that this helper recognizes get their own refusal; the rest become a plain
    // write failure naming the call.
    if (auto verdict = routes::self::invites::membership_store_refusal(e)) return std::move(*verdict);
    return write_failed(std::string("put_community_membership_widening: ") + e.what());
  }
  return std::nullopt;
}

}  // namespace

// Gives back the error text instead of a response, leaving the choice of status to the caller;
// none means the row was stored. The callers in apply_room_change wrap the text with write_failed.
std::optional<std::string> write_room_revocation(const fenra::federation::FederationDirectory& directory,
                                                 const std::string& community_id,
                                                 const std::string& subject,
                                                 const std::string& reason, base::Instant at,
                                                 const AuthorSigner& author,
                                                 std::vector<records::RosterCosignature> cosigned) {
  records::SignedCommunityMembershipRevocation row;
  try {
    row = sign_room_revocation(author, community_id, subject, reason, at);
  } catch (const std::exception& e) {
    return std::string(e.what());
  }
  // Attached after signing, as the author's signature does not cover them.
  row.cosignatures = std::move(cosigned);
  try {
    directory.put_community_membership_revocation(row);
  } catch (const std::exception& e) {
    return std::string("put_community_membership_revocation: ") + e.what();
  }
  return std::nullopt;
}

// ---- operations ---------------------------------------------------------------------------

std::string_view op_word(ChangeOp::Kind kind) {
  // These words go into envelopes, replies, logs and refusals. They must stay equal to those
  // read_change_op accepts, or an envelope built here could not be read back.
  switch (kind) {
    case ChangeOp::Kind::kAdd:
      return "add";
    case ChangeOp::Kind::kRemove:
      return "remove";
    case ChangeOp::Kind::kRole:
      return "role";
    case ChangeOp::Kind::kDissolve:
      return "dissolve";
  }
  // Reached only by a value outside the enumeration; the switch covers every named kind.
  return "dissolve";
}

// Reads the operation from a request body and also from inside a returned envelope. Members the
// operation does not use are ignored, such as a role on a remove.
ChangeOp read_change_op(const json::Value& value) {
  if (!value.is_object()) throw std::runtime_error("invalid type: expected an operation object");
  const json::Object& object = value.as_object();
  const std::string word = required_member(object, "op");
  // Starts as a dissolve, which needs no further members, so that word has no branch of its own
  // and the last test only has to turn away unknown words.
  ChangeOp op{ChangeOp::Kind::kDissolve, {}, std::nullopt};
  if (word == "add") {
    op.kind = ChangeOp::Kind::kAdd;
    op.key_id = required_member(object, "key_id");
    // Optional and nullable for an add, where no role means a plain member. A role change must
    // name its role.
    op.role = text_member(object, "role", true);
  } else if (word == "remove") {
    op.kind = ChangeOp::Kind::kRemove;
    op.key_id = required_member(object, "key_id");
  } else if (word == "role") {
    op.kind = ChangeOp::Kind::kRole;
    op.key_id = required_member(object, "key_id");
    op.role = required_member(object, "role");
  } else if (word != "dissolve") {
    throw std::runtime_error("unknown variant `" + word +
                             "`, expected one of `add`, `remove`, `role`, `dissolve`");
  }
  return op;
}

// Turns any parse error into one refusal that shows the expected shape. The operation comes back
// as the client spelled it, so the caller has to run normalize_change_op before checking or
// signing.
std::variant<ChangeOp, http::Response> parse_change_op(std::string_view body) {
  try {
    return read_change_op(read_single_object(body));
  } catch (const std::exception& e) {
    return malformed_body(
        std::string("expected {\"op\": \"add\"|\"remove\"|\"role\"|\"dissolve\", \"key_id\"?, "
                    "\"role\"?}: ") +
        e.what());
  }
}

// Brings equal requests to one form before they are compared with the roster and written into an
// envelope. Fields the kind does not use are cleared.
ChangeOp normalize_change_op(ChangeOp op) {
  switch (op.kind) {
    case ChangeOp::Kind::kAdd:
      op.key_id = trimmed(op.key_id);
      // For an add a plain member becomes none: " member " and "" both end as no role, and the
      // envelope's op then has no role member.
      op.role = normalize_room_role(op.role);
      break;
    case ChangeOp::Kind::kRemove:
      op.key_id = trimmed(op.key_id);
      op.role.reset();
      break;
    case ChangeOp::Kind::kRole: {
      op.key_id = trimmed(op.key_id);
      // Unlike an add, a role change keeps "member" spelled out. op_json leaves out an absent
      // role, and read_change_op would then refuse the envelope's op as missing a field. A role of
      // "  " thus becomes "member".
      const std::string role = trimmed(op.role.value_or(""));
      op.role = role.empty() ? std::string("member") : role;
      break;
    }
    case ChangeOp::Kind::kDissolve:
      op.key_id.clear();
      op.role.reset();
      break;
  }
  return op;
}

// The single rule for when two roles are the same: none, blank and "member" all mean a plain
// member and give none, while " founder " gives "founder". The comparison is case-sensitive, so
// "Member" stays a role of its own.
std::optional<std::string> normalize_room_role(const std::optional<std::string>& role) {
  if (!role) return std::nullopt;
  std::string text = trimmed(*role);
  if (text.empty() || text == "member") return std::nullopt;
  return text;
}

// ---- envelopes and target checks ----------------------------------------------------------

std::variant<json::Value, http::Response> build_room_change_envelope(
    const fenra::federation::FederationDirectory& directory, const LoadedRoom& room, const ChangeOp& op,
    base::Instant row_at) {
  // The result may depend only on the room, the operation, the instant and the directory.
  // check_change_fresh calls this again with the values found in a returned envelope and expects
  // equal JSON, so a clock reading or a random value added here would make every envelope stale.
  const std::vector<records::CommunityMember> after = new_roster(room.roster, op);
  std::vector<std::string> keys;
  keys.reserve(after.size());
  for (const auto& entry : after) keys.push_back(entry.key_id);
  // Chosen by the same flag as the "tier" text below, so the two always agree.
  const records::RosteredCohort cohort =
      room.affiliations ? records::RosteredCohort::affiliations : records::RosteredCohort::community;
  json::Value envelope;
  try {
    envelope = directory.build_membership_change_envelope(
        cohort, room.community.community_key_id, keys, false, room.community.consensus_protocol);
  } catch (const std::exception& e) {
    return store_unavailable(std::string("build_membership_change_envelope: ") + e.what());
  }
  // The change is set as a member of this payload below, which needs an object.
  if (!envelope.is_object()) {
    return store_unavailable("build_membership_change_envelope: the payload is not an object");
  }
  // The call above is given keys but no roles, so a pure role change passes it the same keys as
  // the present roster. Adding the operation, both rosters with their roles and the instant puts
  // them under each signature of the envelope.
  json::Object change;
  change.push_back("op", op_json(op));
  change.push_back("tier", json::Value(room.affiliations ? "affiliations" : "community"));
  change.push_back("prior_roster", room_roster_json(room.roster));
  change.push_back("new_roster", room_roster_json(after));
  // Co-signing and assembling take the row instant from this text through change_row_at instead of
  // reading their own clocks.
  change.push_back("row_at", json::Value(row_at_text(row_at)));
  envelope.as_object().set("community_change", json::Value(std::move(change)));
  return envelope;
}

// The prefix is 13 characters long, and an id made of the prefix alone counts as a pair room too.
bool is_pair_room(std::string_view community_id) {
  return community_id.size() >= 13 && community_id.starts_with("chat:pair:v1:");
}

http::Response refuse_pair_room(std::string_view community_id) {
  return room_refused(409, "community.pair_room_fixed",
                      std::string(community_id) +
                          " is a two-person room whose id is derived from the pair \u2014 its "
                          "roster IS its identity and cannot change. Open a room (POST "
                          "/v1/communities) to talk with more people");
}

// Answers both a removal and a change to a lesser role, since either would leave the other members
// without a founder.
http::Response refuse_last_founder(std::string_view key_id) {
  return room_refused(409, "community.last_founder",
                      std::string(key_id) +
                          " is the room's last founder and the room has other members \u2014 "
                          "appoint another founder first (POST \u2026/members/{key_id}/role), or "
                          "dissolve the room");
}

namespace {

http::Response refuse_already_member(std::string_view key_id) {
  return room_refused(409, "community.already_member",
                      std::string(key_id) + " is already an active member of this room");
}

http::Response refuse_not_a_member(std::string_view key_id) {
  return room_refused(409, "community.not_a_member",
                      std::string(key_id) + " is not an active member of this room");
}

// Somebody is added to a room only when they are the owner's contact for chat.
std::optional<http::Response> check_contact(const RoomsContext& context, std::string_view key_id) {
  const std::string key(key_id);
  // The grants are read through the engine, so without one the question cannot be answered; that
  // is reported as unavailable, not as "not a contact".
  if (context.node.engine == nullptr) {
    return store_unavailable("consent peer set: this server has no engine");
  }
  std::optional<records::Attestation> grant;
  try {
    const std::string self = context.node.node_key_id();
    for (records::Attestation& row :
         node::consent::consent_grants_covering(context.node.engine->parts().services, self)) {
      // The first grant that lists the key among its subjects decides, and the loop stops there.
      // The row can be moved out because the loop does not touch it again.
      if (std::find(row.subject_key_ids.begin(), row.subject_key_ids.end(), key) !=
          row.subject_key_ids.end()) {
        grant = std::move(row);
        break;
      }
    }
  } catch (const std::exception& e) {
    return store_unavailable(std::string("consent peer set: ") + e.what());
  }
  // Two cases share one reason id but differ in text: no grant at all, which asks for a contact to
  // be made, and a grant without chat, which asks for it to be widened.
  if (!grant) {
    return room_refused(403, "community.not_a_contact",
                        key + " is not a contact \u2014 POST /v1/contacts first");
  }
  const std::vector<std::string> scopes =
      records::consent_attestation_prefixes(grant->attestation_envelope);
  // An entry must equal "chat:" exactly; a longer one that merely begins with it does not count.
  if (std::find(scopes.begin(), scopes.end(), "chat:") != scopes.end()) return std::nullopt;
  // Lists what the grant does cover for the message, which adds the closing bracket. With no
  // scopes the client reads "[]".
  std::string listed = "[";
  for (std::size_t i = 0; i < scopes.size(); ++i) {
    listed += (i ? ", " : "") + routes::families::quoted(scopes[i]);
  }
  return room_refused(403, "community.not_a_contact",
                      key + " is a consent peer but its live grant does not cover chat: (it "
                            "covers " +
                          listed + "]) \u2014 POST /v1/contacts to widen it");
}

}  // namespace

// Returns the first rule the operation breaks, or none when it may go ahead. It expects a
// normalized operation, since keys and roles are compared exactly, and it judges the target only;
// who may authorize the change is settled by the consensus evaluation.
std::optional<http::Response> check_change_target(const RoomsContext& context,
                                                  const LoadedRoom& room, const ChangeOp& op) {
  const std::string& id = room.community.community_key_id;
  // Comes before the switch so that it holds for every kind, a dissolve included.
  if (is_pair_room(id)) return refuse_pair_room(id);
  switch (op.kind) {
    case ChangeOp::Kind::kAdd:
      // Only an add needs this test. For a remove or a role change an empty key is looked up in
      // the roster like any other key.
      if (op.key_id.empty()) {
        return malformed_body("key_id must be a non-empty federation key id");
      }
      // Membership is tested before the contact check, which spares reading the consent grants for
      // somebody already in the room.
      if (find_member(room.roster, op.key_id) != nullptr) return refuse_already_member(op.key_id);
      return check_contact(context, op.key_id);
    case ChangeOp::Kind::kRemove:
      if (find_member(room.roster, op.key_id) == nullptr) return refuse_not_a_member(op.key_id);
      if (is_last_founder(room.roster, op.key_id)) return refuse_last_founder(op.key_id);
      return std::nullopt;
    case ChangeOp::Kind::kRole:
      if (find_member(room.roster, op.key_id) == nullptr) return refuse_not_a_member(op.key_id);
      // Naming a founder cannot lower the number of founders, so it passes before the last-founder
      // test. Without this order, setting the last founder to "founder" again would be refused.
      if (op.role == std::optional<std::string>("founder")) return std::nullopt;
      if (is_last_founder(room.roster, op.key_id)) return refuse_last_founder(op.key_id);
      return std::nullopt;
    // Takes everybody out together, so the last-founder rule does not apply.
    case ChangeOp::Kind::kDissolve:
      return std::nullopt;
  }
  return std::nullopt;
}

// ---- instants -----------------------------------------------------------------------------

std::variant<std::optional<base::Instant>, std::string> latest_roster_event(
    const fenra::federation::FederationDirectory& directory, std::string_view community_id) {
  // Looks at widenings and revocations together, because a new row must come after both kinds.
  // Stays none for a room with no such rows; a failed read gives the error text instead.
  std::optional<base::Instant> latest;
  const auto later = [&](base::Instant at) {
    if (!latest || latest->unix_nanos() < at.unix_nanos()) latest = at;
  };
  try {
    for (const auto& row : directory.list_community_membership_widenings_for(community_id)) {
      later(row.effective_at);
    }
  } catch (const std::exception& e) {
    return std::string("list widenings: ") + e.what();
  }
  try {
    for (const auto& row : directory.list_community_membership_revocations_for(community_id)) {
      later(row.effective_at);
    }
  } catch (const std::exception& e) {
    return std::string("list revocations: ") + e.what();
  }
  return latest;
}

std::variant<base::Instant, std::string> next_roster_instant(
    const fenra::federation::FederationDirectory& directory, std::string_view community_id) {
  // Finds an instant strictly later than the room's last roster event, so that a new row cannot
  // tie with an earlier one or fall before it. It waits for the clock to get there and never
  // returns an instant ahead of it.
  auto latest_or = latest_roster_event(directory, community_id);
  if (auto* error = std::get_if<std::string>(&latest_or)) return std::move(*error);
  const std::optional<base::Instant> latest = std::get<std::optional<base::Instant>>(latest_or);
  // Twenty tries of at most 101 ms each ask for about two seconds of waiting in all, which rides
  // out a small clock difference without holding the blocking thread for long. The latest event is
  // read once, before the loop.
  for (int attempt = 0; attempt < 20; ++attempt) {
    const base::Instant now = routes::families::now_to_millis();
    if (!latest || latest->unix_nanos() < now.unix_nanos()) return now;
    const auto ahead_ms = (latest->unix_nanos() - now.unix_nanos()) / 1'000'000;
    // An event 250 ms ahead leads to sleeps of 101, 101 and 49 ms, after which the clock is past
    // it. The extra millisecond matters when both instants are equal: the distance is 0, and
    // without it the loop would spin through its tries.
    std::this_thread::sleep_for(
        std::chrono::milliseconds(std::min<decltype(ahead_ms)>(ahead_ms, 100) + 1));
  }
  // Reading the latest event is valid here, because with none the first pass has already returned.
  return "the room's latest roster event (" + row_at_text(*latest) +
         ") is dated in the future \u2014 a peer's clock is ahead; the next change can be "
         "written once that instant has passed";
}

// Reads the one instant every signer of a change must use. An absent member, a wrong type and text
// that is no strict RFC 3339 instant all get the same answer.
std::variant<base::Instant, http::Response> change_row_at(const json::Value& envelope) {
  const auto missing = [] {
    return malformed_body("change_envelope.community_change.row_at is missing");
  };
  if (!envelope.is_object()) return missing();
  const json::Value* change = envelope.as_object().find("community_change");
  if (change == nullptr || !change->is_object()) return missing();
  const json::Value* row_at = change->as_object().find("row_at");
  if (row_at == nullptr || !row_at->is_string()) return missing();
  try {
    return base::parse_rfc3339_strict(row_at->as_string());
  } catch (const std::exception&) {
    return missing();
  }
}

// ---- co-signature ---------------------------------------------------------------------------

namespace {

// One row a change will write, holding the parts that vary from row to row; room, instant and
// signer are the same for all rows of the plan.
struct PlannedRow {
  bool widening = false;
  std::string subject;
  std::optional<std::string> role;  // widenings
  std::string reason;               // revocations
};

// Lists the rows a co-signer signs. It must agree with what apply_room_change writes in subject,
// role and reason: a difference in one word would leave the co-signatures covering other bytes
// than the stored row.
std::vector<PlannedRow> plan_rows(const LoadedRoom& room, const ChangeOp& op) {
  std::vector<PlannedRow> rows;
  switch (op.kind) {
    case ChangeOp::Kind::kAdd:
      rows.push_back(PlannedRow{true, op.key_id, op.role, {}});
      break;
    case ChangeOp::Kind::kRole:
      // A change to "member" is signed as no role, just as apply_room_change writes it.
      rows.push_back(PlannedRow{true, op.key_id, normalize_room_role(op.role), {}});
      break;
    case ChangeOp::Kind::kRemove:
      rows.push_back(PlannedRow{false, op.key_id, std::nullopt, "removed"});
      break;
    case ChangeOp::Kind::kDissolve:
      // One revocation for each active member, the author included. A room of three therefore
      // gives three rows.
      for (const auto& entry : room.roster) {
        rows.push_back(PlannedRow{false, entry.key_id, std::nullopt, "dissolved"});
      }
      break;
  }
  return rows;
}

}  // namespace

std::variant<MemberSignature, http::Response> cosign_room_change(
    const fenra::federation::FederationDirectory& directory, const LoadedRoom& room, const ChangeOp& op,
    const AuthorSigner& author, const json::Value& envelope) {
  // Makes two kinds of signature. The one over the canonical envelope counts towards the quorum;
  // those over the single rows are stored with them as co-signatures. A dissolve of a room of
  // three thus takes four signatures. Nothing is stored here.
  auto bytes = canonicalize_change_envelope(envelope);
  if (auto* refusal = std::get_if<http::Response>(&bytes)) return std::move(*refusal);
  routes::families::HybridB64 signed_bytes;
  try {
    signed_bytes = routes::families::owner_sign_hybrid(author, std::get<std::string>(bytes));
  } catch (const std::exception& e) {
    return write_failed(e.what());
  }
  // Taken from the envelope and not from this node's clock, so that signers on different nodes
  // sign identical rows.
  auto at_or = change_row_at(envelope);
  if (auto* refusal = std::get_if<http::Response>(&at_or)) return std::move(*refusal);
  const base::Instant at = std::get<base::Instant>(at_or);
  MemberSignature mine;
  mine.signature = records::ThresholdSignature{author.key_id, signed_bytes.classical,
                                               signed_bytes.pqc};
  const std::string& id = room.community.community_key_id;
  for (const PlannedRow& row : plan_rows(room, op)) {
    try {
      if (row.widening) {
        const auto signed_row = sign_room_widening(directory, author, id, row.subject, row.role, at);
        // Kind and subject are what apply_room_change later looks the signature up by. The row
        // itself is dropped, because the writer builds it again.
        mine.row_signatures.push_back(RowSignature{"widening", row.subject,
                                                   signed_row.authority_key_id,
                                                   signed_row.scrub_signature_classical,
                                                   signed_row.scrub_signature_pqc});
      } else {
        const auto signed_row = sign_room_revocation(author, id, row.subject, row.reason, at);
        mine.row_signatures.push_back(RowSignature{"revocation", row.subject,
                                                   signed_row.authority_key_id,
                                                   signed_row.scrub_signature_classical,
                                                   signed_row.scrub_signature_pqc});
      }
    } catch (const std::exception& e) {
      // One failed row gives up the whole result, so a client is not handed a signature set that
      // covers part of the change.
      return write_failed(e.what());
    }
  }
  return mine;
}

// ---- application ----------------------------------------------------------------------------

std::variant<std::vector<records::CommunityMember>, http::Response> apply_room_change(
    const RoomsContext& context, const LoadedRoom& room, const ChangeOp& op,
    const json::Value& envelope, const std::vector<MemberSignature>& signatures,
    const AuthorSigner& author) {
  // Does not count signatures: the caller must have found the quorum met and the target acceptable
  // first. It writes the rows at the envelope's instant and then reads the roster back.
  const fenra::federation::FederationDirectory& directory = *context.node.directory;
  const std::string& id = room.community.community_key_id;
  auto at_or = change_row_at(envelope);
  if (auto* refusal = std::get_if<http::Response>(&at_or)) return std::move(*refusal);
  const base::Instant at = std::get<base::Instant>(at_or);
  // Picks the collected signatures that belong to one row. The author's id goes along because the
  // author signs the row itself when it is written.
  const auto cosignatures = [&](std::string_view kind, std::string_view subject) {
    return routes::families::collect_row_cosignatures(signatures, author.key_id, kind, subject);
  };
  switch (op.kind) {
    case ChangeOp::Kind::kAdd:
    case ChangeOp::Kind::kRole: {
      // The same role choice as in plan_rows; the two have to change together.
      const std::optional<std::string> role =
          op.kind == ChangeOp::Kind::kRole ? normalize_room_role(op.role) : op.role;
      if (auto refusal = write_room_widening(directory, id, op.key_id, role, at, author,
                                             cosignatures("widening", op.key_id))) {
        return std::move(*refusal);
      }
      break;
    }
    case ChangeOp::Kind::kRemove:
      if (auto failed = write_room_revocation(directory, id, op.key_id, "removed", at, author,
                                              cosignatures("revocation", op.key_id))) {
        return write_failed(*failed);
      }
      break;
    case ChangeOp::Kind::kDissolve: {
      // Decides between the two ways to dissolve: one co-signature on any of the rows is enough to
      // take the shared-instant path.
      bool cosigned = false;
      for (const auto& entry : room.roster) {
        cosigned = cosigned || !cosignatures("revocation", entry.key_id).empty();
      }
      // Co-signatures cover the envelope's instant, so here every row must carry exactly that one;
      // giving the rows later instants one by one would make them invalid.
      if (cosigned) {
        for (const auto& entry : room.roster) {
          if (auto failed = write_room_revocation(directory, id, entry.key_id, "dissolved", at,
                                                  author, cosignatures("revocation", entry.key_id))) {
            return write_failed(*failed);
          }
        }
        break;
      }
      // One signature alone: the others go first and the author last, each row strictly
      // after the one before, so the author stays a member while the others are taken out.
      std::vector<std::string> order;
      for (const auto& entry : room.roster) {
        // With a roster of A, B and C and A as author, the order becomes B, C, A.
        if (entry.key_id != author.key_id) order.push_back(entry.key_id);
      }
      // The author is added only when on the roster, so no revocation is written for somebody who
      // is not a member.
      if (find_member(room.roster, author.key_id) != nullptr) order.push_back(author.key_id);
      for (std::size_t i = 0; i < order.size(); ++i) {
        // The first row can use the envelope's instant, which was chosen later than the room's
        // last event.
        base::Instant when = at;
        if (i > 0) {
          // Read again after each write, so the row just stored counts as the latest event and the
          // next instant falls after it. If the clock still shows the same millisecond, this waits
          // for the next one.
          auto next = next_roster_instant(directory, id);
          if (auto* error = std::get_if<std::string>(&next)) return write_failed(*error);
          when = std::get<base::Instant>(next);
        }
        // No co-signatures are passed: this path is taken only when none were found for any row.
        if (auto failed =
                write_room_revocation(directory, id, order[i], "dissolved", when, author, {})) {
          return write_failed(*failed);
        }
      }
      break;
    }
  }
  // Placed after the last write, so a change that failed on the way does not start replication.
  node::replication::kick_replication("community roster changed");
  base::log::info(kLogTarget, "communities: roster change applied \u2014 rows signed by the owner's fed-ID",
                  {{"room", id}, {"op", std::string(op_word(op.kind))}, {"author", author.key_id}});
  // The reply shows the roster as the directory folds it, not the one predicted for the envelope.
  // The rows are already stored at this point, so an error from here on concerns the reading back
  // alone.
  std::optional<records::Community> community;
  try {
    community = directory.lookup_community(id);
  } catch (const std::exception& e) {
    return store_unavailable(std::string("lookup_community: ") + e.what());
  }
  if (!community) {
    return room_refused(404, "community.not_found",
                        "no community " + id + " that you are an active member of");
  }
  auto roster_or = routes::chat::effective_roster(directory, id);
  if (auto* error = std::get_if<std::string>(&roster_or)) return store_unavailable(*error);
  std::vector<records::CommunityMember> roster;
  for (auto& member : std::get<std::vector<records::RosterMember>>(roster_or)) {
    // The fold gives its own member type; the three fields the reply needs are carried over in the
    // order key, join instant, role.
    roster.push_back(records::CommunityMember{member.key_id, member.joined_at, member.role});
  }
  return roster;
}

// The common ending of a direct and an assembled change, so both give the client the same shape.
http::Response change_applied_reply(std::string_view community_id, const ChangeOp& op,
                                    const std::vector<records::CommunityMember>& roster) {
  json::Object reply;
  reply.push_back("community_id", json::Value(std::string(community_id)));
  reply.push_back("op", json::Value(std::string(op_word(op.kind))));
  reply.push_back("applied", json::Value(true));
  reply.push_back("members", room_members_json(roster));
  return http::Response::json(200, json::write_compact(json::Value(std::move(reply))));
}

namespace {

// Gives an empty text on failure so that the pending reply can still go out with the envelope
// itself. post_change_envelope, whose purpose is to hand out these bytes, refuses instead.
std::string signing_bytes_base64(const json::Value& envelope) {
  try {
    const std::string bytes = json::jcs_canonicalize(envelope);
    return base::base64_encode(std::span<const std::uint8_t>(
        reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
  } catch (const std::exception&) {
    return "";
  }
}

json::Value key_list(const std::vector<std::string>& keys) {
  json::Array out;
  for (const auto& key : keys) out.push_back(json::Value(key));
  return json::Value(std::move(out));
}

json::Value signature_list(const std::vector<MemberSignature>& signatures) {
  json::Array out;
  for (const auto& s : signatures) out.push_back(routes::families::member_signature_value(s));
  return json::Value(std::move(out));
}

// {"a", "b"}: each key quoted, in the ascending order given.
std::string quoted_set(const std::vector<std::string>& keys) {
  // With no keys this gives "{}". The separator goes before each entry but the first.
  std::string out = "{";
  for (std::size_t i = 0; i < keys.size(); ++i) {
    out += (i ? ", " : "") + routes::families::quoted(keys[i]);
  }
  return out + "}";
}

}  // namespace

// A refusal that is also the next step of the work: it hands back the envelope, the bytes to sign
// and the signatures so far, since this code keeps none of them. With one valid signature where
// two are needed the text begins "1 of 2".
http::Response quorum_pending_refusal(const RoomConsensus& consensus, const json::Value& envelope,
                                      const std::vector<MemberSignature>& signatures) {
  json::Object extra;
  extra.push_back("change_envelope", envelope);
  // The exact bytes the other signers have to cover, so a client need not canonicalize the
  // envelope on its own.
  extra.push_back("signing_bytes_base64", json::Value(signing_bytes_base64(envelope)));
  extra.push_back("signatures", signature_list(signatures));
  extra.push_back("valid", json::Value(static_cast<double>(consensus.valid)));
  extra.push_back("required", json::Value(static_cast<double>(consensus.required)));
  extra.push_back("eligible_signers", key_list(consensus.eligible_signers));
  extra.push_back("consensus_protocol", json::Value(consensus.consensus_protocol));
  return node::sign_in::auth_refused_response(
      409, "community.quorum_pending",
      std::to_string(consensus.valid) + " of " + std::to_string(consensus.required) +
          " required signature(s) under " + consensus.consensus_protocol +
          " \u2014 collect the rest with POST \u2026/changes/cosign on each signer's node, then "
          "POST \u2026/changes/assemble",
      json::Value(std::move(extra)));
}

std::variant<RoomConsensus, http::Response> evaluate_loaded_room(
    const fenra::federation::FederationDirectory& directory, const LoadedRoom& room, const ChangeOp& op,
    const json::Value& envelope, const std::vector<MemberSignature>& signatures) {
  // The protocol counts the room's active roster, not the founding record's member list.
  records::Community counted = room.community;
  // Replaces the members on a copy; the loaded room stays as it is.
  counted.members = room.roster;
  // Lets the evaluation ask for the room's moderators only if the protocol needs them. It holds
  // the directory by reference and must not outlive this call.
  const ModeratorsOf moderators = [&directory](std::string_view room_id) {
    const auto holders =
        fenra::federation::admission::duty_holders_for_community(directory, std::string(room_id), "moderate");
    return std::vector<std::string>(holders.begin(), holders.end());
  };
  return evaluate_room_consensus(directory, moderators, counted, op, envelope,
                                 routes::families::threshold_signatures(signatures));
}

namespace {

// The envelope of a fresh change of `room`, signed as the caller, with its evaluation.
struct PreparedChange {
  json::Value envelope;
  MemberSignature signature;
  RoomConsensus consensus;
};

// The order is fixed by what each step covers: the envelope contains the instant, the signature
// covers the envelope, and the evaluation checks that signature. It writes nothing, so a caller
// can stop after it without leaving a trace in the directory.
std::variant<PreparedChange, http::Response> prepare_change(const RoomsContext& context,
                                                            const LoadedRoom& room,
                                                            const ChangeOp& op,
                                                            const AuthorSigner& author) {
  const fenra::federation::FederationDirectory& directory = *context.node.directory;
  auto at = next_roster_instant(directory, room.community.community_key_id);
  if (auto* error = std::get_if<std::string>(&at)) return write_failed(*error);
  auto envelope = build_room_change_envelope(directory, room, op, std::get<base::Instant>(at));
  if (auto* refusal = std::get_if<http::Response>(&envelope)) return std::move(*refusal);
  PreparedChange prepared;
  prepared.envelope = std::move(std::get<json::Value>(envelope));
  auto signature = cosign_room_change(directory, room, op, author, prepared.envelope);
  if (auto* refusal = std::get_if<http::Response>(&signature)) return std::move(*refusal);
  prepared.signature = std::move(std::get<MemberSignature>(signature));
  // Counts the caller's signature alone, which shows whether this change needs anybody else.
  auto consensus = evaluate_loaded_room(directory, room, op, prepared.envelope, {prepared.signature});
  if (auto* refusal = std::get_if<http::Response>(&consensus)) return std::move(*refusal);
  prepared.consensus = std::move(std::get<RoomConsensus>(consensus));
  return prepared;
}

}  // namespace

// Carries out a change in one request when the caller's signature is enough, and otherwise answers
// with the envelope for others to sign. The operation must be normalized and the room loaded for
// this request, as neither is done here.
http::Response authorize_direct_change(const RoomsContext& context, const routes::chat::OwnerContext& caller,
                                       const LoadedRoom& room, const ChangeOp& op) {
  // Comes before the signer is opened, so a change that cannot be made costs no signature.
  if (auto refusal = check_change_target(context, room, op)) return std::move(*refusal);
  auto author_or = author_signer(context, caller);
  if (auto* refusal = std::get_if<http::Response>(&author_or)) return std::move(*refusal);
  const AuthorSigner& author = std::get<AuthorSigner>(author_or);
  auto prepared_or = prepare_change(context, room, op, author);
  if (auto* refusal = std::get_if<http::Response>(&prepared_or)) return std::move(*refusal);
  const PreparedChange& prepared = std::get<PreparedChange>(prepared_or);
  const auto& eligible = prepared.consensus.eligible_signers;
  // Comes before the count. Otherwise a caller whose signature cannot count would be told to
  // collect more, and would pass on a change they have no part in authorizing.
  if (std::find(eligible.begin(), eligible.end(), caller.owner_key_id) == eligible.end()) {
    return refuse_not_satisfied(prepared.consensus.consensus_protocol,
                                caller.owner_key_id + " cannot authorize a " +
                                    std::string(op_word(op.kind)) +
                                    " here \u2014 the eligible signers are " + quoted_set(eligible));
  }
  // With two required and one valid the work stops here, and no row has been written.
  if (prepared.consensus.valid < prepared.consensus.required) {
    return quorum_pending_refusal(prepared.consensus, prepared.envelope, {prepared.signature});
  }
  auto applied = apply_room_change(context, room, op, prepared.envelope, {prepared.signature}, author);
  if (auto* refusal = std::get_if<http::Response>(&applied)) return std::move(*refusal);
  return change_applied_reply(room.community.community_key_id, op,
                              std::get<std::vector<records::CommunityMember>>(applied));
}

// ---- routes ---------------------------------------------------------------------------------

namespace {

// Prepares a change just as the direct path does, but always stops before writing, even when the
// caller's signature alone would be enough. The reply names the eligible signers, so the client
// can see whom to ask.
http::Response post_change_envelope(const RoomsContext& context, const http::Request& request) {
  const std::string id(request.param("community_id").value_or(""));
  auto governed = write_member_room(context, request);
  if (auto* refusal = std::get_if<http::Response>(&governed)) return std::move(*refusal);
  const OwnerCaller& caller = std::get<MemberRoom>(governed).caller;
  const LoadedRoom& room = std::get<MemberRoom>(governed).room;
  auto op_or = parse_change_op(request.body);
  if (auto* refusal = std::get_if<http::Response>(&op_or)) return std::move(*refusal);
  const ChangeOp op = normalize_change_op(std::get<ChangeOp>(op_or));
  if (auto refusal = check_change_target(context, room, op)) return std::move(*refusal);
  auto author_or = author_signer(context, caller);
  if (auto* refusal = std::get_if<http::Response>(&author_or)) return std::move(*refusal);
  auto prepared_or = prepare_change(context, room, op, std::get<AuthorSigner>(author_or));
  if (auto* refusal = std::get_if<http::Response>(&prepared_or)) return std::move(*refusal);
  PreparedChange& prepared = std::get<PreparedChange>(prepared_or);
  // Taken while the envelope is still in place; it is moved into the reply below.
  auto bytes = canonicalize_change_envelope(prepared.envelope);
  if (auto* refusal = std::get_if<http::Response>(&bytes)) return std::move(*refusal);
  const std::string& text = std::get<std::string>(bytes);
  json::Object reply;
  reply.push_back("community_id", json::Value(room.community.community_key_id));
  reply.push_back("change_envelope", std::move(prepared.envelope));
  reply.push_back("signing_bytes_base64",
                  json::Value(base::base64_encode(std::span<const std::uint8_t>(
                      reinterpret_cast<const std::uint8_t*>(text.data()), text.size()))));
  reply.push_back("signatures", signature_list({prepared.signature}));
  reply.push_back("valid", json::Value(static_cast<double>(prepared.consensus.valid)));
  reply.push_back("required", json::Value(static_cast<double>(prepared.consensus.required)));
  reply.push_back("eligible_signers", key_list(prepared.consensus.eligible_signers));
  reply.push_back("consensus_protocol", json::Value(prepared.consensus.consensus_protocol));
  return http::Response::json(200, json::write_compact(json::Value(std::move(reply))));
}

// Signatures already collected cannot be carried over to a fresh envelope, because they cover the
// old one's bytes; the signers have to sign again.
http::Response change_stale(std::string_view why) {
  return room_refused(409, "community.change_stale",
                      "this change envelope no longer describes the room \u2014 its roster, roles "
                      "or protocol moved since it was built (" +
                          std::string(why) + "). Build a fresh one with POST \u2026/changes/envelope");
}

// The envelope's operation when the envelope still describes the room as it stands.
std::variant<ChangeOp, http::Response> check_change_fresh(const RoomsContext& context,
                                                          const LoadedRoom& room,
                                                          const json::Value& envelope) {
  // Runs from the simple checks to the costly one: shape, room, instant, then a full rebuild. An
  // envelope that passes equals the one this node would build now for the same operation and
  // instant.
  const json::Value* change =
      envelope.is_object() ? envelope.as_object().find("community_change") : nullptr;
  const json::Value* op_value =
      change != nullptr && change->is_object() ? change->as_object().find("op") : nullptr;
  if (op_value == nullptr) return malformed_body("change_envelope.community_change.op is missing");
  ChangeOp op;
  try {
    op = read_change_op(*op_value);
  } catch (const std::exception& e) {
    return malformed_body(std::string("op: ") + e.what());
  }
  // The envelope is known to be an object here, since an operation was found inside it. This
  // member holds the room's id under the name the envelope builder gives it.
  const json::Value* family = envelope.as_object().find("family_key_id");
  if (family == nullptr || !family->is_string() ||
      family->as_string() != room.community.community_key_id) {
    return change_stale("it names a different room");
  }
  auto at_or = change_row_at(envelope);
  if (auto* refusal = std::get_if<http::Response>(&at_or)) return std::move(*refusal);
  const base::Instant at = std::get<base::Instant>(at_or);
  auto latest_or = latest_roster_event(*context.node.directory, room.community.community_key_id);
  if (auto* error = std::get_if<std::string>(&latest_or)) return store_unavailable(*error);
  const auto latest = std::get<std::optional<base::Instant>>(latest_or);
  // An event at the very same instant also makes the envelope stale. This is what stops an applied
  // change from being sent twice: its row took effect at row_at, so the latest event now equals
  // it.
  if (latest && !(latest->unix_nanos() < at.unix_nanos())) {
    return change_stale("a roster event landed after this change was built");
  }
  // Uses the envelope's own instant, so the passing of time alone makes no difference; a changed
  // roster, role or protocol does. An extra member inside the op is dropped on reading, and the
  // rebuilt envelope then differs as well.
  auto rebuilt = build_room_change_envelope(*context.node.directory, room, op, at);
  if (auto* refusal = std::get_if<http::Response>(&rebuilt)) return std::move(*refusal);
  bool equal = false;
  try {
    // Canonical forms compare as JSON values do: member order aside, equal at every depth.
    equal = json::jcs_canonicalize(std::get<json::Value>(rebuilt)) ==
            json::jcs_canonicalize(envelope);
  } catch (const std::exception&) {
    // An envelope with no canonical form cannot equal the rebuilt one, so it is answered as stale
    // and not as a server error.
    equal = false;
  }
  if (!equal) return change_stale("the rebuilt envelope differs");
  return op;
}

struct ChangeBody {
  json::Value envelope;
  std::vector<MemberSignature> signatures;
};

// Serves both routes that take an envelope back. Without with_signatures a "signatures" member in
// the body is ignored, not refused.
ChangeBody read_change_body(std::string_view text, bool with_signatures) {
  const json::Value body = read_single_object(text);
  const json::Object& object = body.as_object();
  ChangeBody out;
  const json::Value* envelope = object.find("change_envelope");
  if (envelope == nullptr) throw std::runtime_error("missing field `change_envelope`");
  // Copied and kept as received, because the signatures cover its canonical form and no part of it
  // may be normalized.
  out.envelope = *envelope;
  if (with_signatures) {
    const json::Value* list = object.find("signatures");
    if (list == nullptr) throw std::runtime_error("missing field `signatures`");
    if (!list->is_array()) {
      throw std::runtime_error("invalid type for `signatures`, expected a sequence");
    }
    for (const json::Value& entry : list->as_array()) {
      // One unreadable entry refuses the whole body. A readable but invalid signature gets through
      // and is left to the evaluation, and so is an empty list.
      out.signatures.push_back(routes::families::read_member_signature(entry));
    }
  }
  return out;
}

// The member room, the request body and the envelope's operation, once the envelope is fresh.
struct FreshChange {
  MemberRoom governed;
  ChangeBody body;
  ChangeOp op;
};

// The common first half of co-signing and assembling. Membership is settled before the body is
// read, and the envelope is compared with the room as loaded for this very request.
std::variant<FreshChange, http::Response> fresh_change(const RoomsContext& context,
                                                       const http::Request& request,
                                                       bool with_signatures) {
  auto governed = write_member_room(context, request);
  if (auto* refusal = std::get_if<http::Response>(&governed)) return std::move(*refusal);
  FreshChange change{std::move(std::get<MemberRoom>(governed)), {}, {}};
  try {
    change.body = read_change_body(request.body, with_signatures);
  } catch (const std::exception& e) {
    return malformed_body(std::string(with_signatures
                                          ? "expected {\"change_envelope\": {\u2026}, "
                                            "\"signatures\": [\u2026]}: "
                                          : "expected {\"change_envelope\": {\u2026}}: ") +
                          e.what());
  }
  auto op_or = check_change_fresh(context, change.governed.room, change.body.envelope);
  if (auto* refusal = std::get_if<http::Response>(&op_or)) return std::move(*refusal);
  change.op = std::get<ChangeOp>(op_or);
  return change;
}

// Adds this owner's signatures to a change built elsewhere and stores nothing. The client collects
// the replies, and whether a signature counts is decided when the change is assembled.
http::Response cosign_change(const RoomsContext& context, const http::Request& request) {
  auto change_or = fresh_change(context, request, false);
  if (auto* refusal = std::get_if<http::Response>(&change_or)) return std::move(*refusal);
  const FreshChange& change = std::get<FreshChange>(change_or);
  const OwnerCaller& caller = change.governed.caller;
  const LoadedRoom& room = change.governed.room;
  const ChangeOp& op = change.op;
  const ChangeBody& body = change.body;
  auto author_or = author_signer(context, caller);
  if (auto* refusal = std::get_if<http::Response>(&author_or)) return std::move(*refusal);
  // Signs the envelope as received. The freshness check has shown that it matches this node's view
  // of the room, so the owner does not sign a roster their own directory does not hold.
  auto signature = cosign_room_change(*context.node.directory, room, op,
                                      std::get<AuthorSigner>(author_or), body.envelope);
  if (auto* refusal = std::get_if<http::Response>(&signature)) return std::move(*refusal);
  json::Object reply;
  reply.push_back("community_id", json::Value(room.community.community_key_id));
  reply.push_back("op", json::Value(std::string(op_word(op.kind))));
  reply.push_back("signature",
                  routes::families::member_signature_value(std::get<MemberSignature>(signature)));
  return http::Response::json(200, json::write_compact(json::Value(std::move(reply))));
}

// Finishes a change with the collected signatures. They are all counted again here, so the counts
// a client saw in earlier replies have no weight.
http::Response assemble_change(const RoomsContext& context, const http::Request& request) {
  auto change_or = fresh_change(context, request, true);
  if (auto* refusal = std::get_if<http::Response>(&change_or)) return std::move(*refusal);
  const FreshChange& change = std::get<FreshChange>(change_or);
  const OwnerCaller& caller = change.governed.caller;
  const LoadedRoom& room = change.governed.room;
  const ChangeOp& op = change.op;
  const ChangeBody& body = change.body;
  // Repeated although the envelope is fresh: consent grants are not part of it, so a contact may
  // have been withdrawn since it was built.
  if (auto refusal = check_change_target(context, room, op)) return std::move(*refusal);
  auto consensus_or =
      evaluate_loaded_room(*context.node.directory, room, op, body.envelope, body.signatures);
  if (auto* refusal = std::get_if<http::Response>(&consensus_or)) return std::move(*refusal);
  const RoomConsensus& consensus = std::get<RoomConsensus>(consensus_or);
  // Kept apart from a short count. With two signatures sent and neither valid, the client is told
  // they are of no use; with one valid of three required, it is told to collect the rest.
  if (consensus.valid == 0) {
    return refuse_not_satisfied(consensus.consensus_protocol,
                                "none of the " + std::to_string(body.signatures.size()) +
                                    " signature(s) is a valid signature by an eligible signer (" +
                                    quoted_set(consensus.eligible_signers) + ")");
  }
  if (consensus.valid < consensus.required) {
    return quorum_pending_refusal(consensus, body.envelope, body.signatures);
  }
  // Opened only once the quorum is met. The assembling owner signs each row as its author, and the
  // row signatures of the others go along as co-signatures.
  auto author_or = author_signer(context, caller);
  if (auto* refusal = std::get_if<http::Response>(&author_or)) return std::move(*refusal);
  auto applied = apply_room_change(context, room, op, body.envelope, body.signatures,
                                   std::get<AuthorSigner>(author_or));
  if (auto* refusal = std::get_if<http::Response>(&applied)) return std::move(*refusal);
  return change_applied_reply(room.community.community_key_id, op,
                              std::get<std::vector<records::CommunityMember>>(applied));
}

}  // namespace

// Each handler holds its own share of the context, which keeps it alive for as long as the router
// can still call them.
void add_room_change_routes(http::Router& router, std::shared_ptr<const RoomsContext> context) {
  // Each reads the directory and signs with the owner's key (ML-DSA-65 is slow): the blocking
  // pool serves them.
  router.post(
      "/v1/communities/{community_id}/changes/envelope",
      [context](const http::Request& request) { return post_change_envelope(*context, request); },
      http::Run::kBlocking);
  router.post(
      "/v1/communities/{community_id}/changes/cosign",
      [context](const http::Request& request) { return cosign_change(*context, request); },
      http::Run::kBlocking);
  router.post(
      "/v1/communities/{community_id}/changes/assemble",
      [context](const http::Request& request) { return assemble_change(*context, request); },
      http::Run::kBlocking);
}

}  // namespace fenra::server::routes::communities
