/*
 * Carries out changes to a household whose rule is a quorum, in three calls made in order: build
 * an envelope, have members cosign it, then assemble the result. Nothing is kept between the
 * calls, so the envelope and the growing signature list travel with the client and are checked
 * again on arrival. The envelope pins the action, target, roles, hash of the current record and
 * one instant. Cosign and assemble both derive the roster row from those pinned fields, so the two
 * must build it identically or the gathered row signatures won't fit. Founder-only households are
 * refused by all three.
 */
#include "routes/families/changes.hpp"

#include <set>
#include <stdexcept>

#include "node/replication/replication_kick.hpp"
#include "fenra/base/text.hpp"
#include "fenra/base/encoding.hpp"
#include "fenra/base/instant.hpp"
#include "fenra/base/json/canonical.hpp"
#include "fenra/base/json/reader.hpp"
#include "fenra/base/json/writer.hpp"
#include "fenra/base/log.hpp"
#include "fenra/federation/federation_directory.hpp"
#include "fenra/records/key_record.hpp"
#include "fenra/records/rostered_cohort.hpp"
#include "routes/families/rewrap.hpp"
#include "routes/families/rule.hpp"
#include "routes/families/sign.hpp"
#include "routes/families/view.hpp"

namespace fenra::server::routes::families {

namespace json = base::json;

namespace {

constexpr std::string_view kLogTarget = "fenra_server::family_api";
constexpr std::string_view kBadChange =
    "The household changed after this was proposed. Propose it again.";
constexpr std::string_view kLastFounder =
    "You're the last founder. Make someone else a founder first, or dissolve the household.";
using message::kBadRole;
using message::kNotAuthorized;
using message::kUnknownMemberKey;

http::Response ok(const json::Value& value) {
  return http::Response::json(200, json::write_compact(value));
}

// These helpers fix one status and reason id for a kind of failure, and the detail text reaches
// the client. A body that can't be read is a 400, while an envelope that was read but doesn't fit
// the household is a 409, which tells the client to propose again rather than to repair its JSON.
http::Response bad_request(std::string_view detail) {
  return family_refusal(400, "family.bad_request", message::kBadRequest, detail);
}

http::Response bad_change(std::string_view detail) {
  return family_refusal(409, "family.bad_change", kBadChange, detail);
}

http::Response store_unavailable(std::string_view detail) {
  return family_refusal(503, "family.store_unavailable", message::kStoreUnavailable, detail);
}

http::Response signer_unavailable(std::string_view detail) {
  return family_refusal(403, "family.author_signer_unavailable", message::kAuthorSignerUnavailable,
                        detail);
}

// The pointer refers into the object passed in, so it holds only while that object lives and isn't
// altered. A value that isn't an object gives null, which lets callers probe client JSON without
// checking its shape first.
const json::Value* member_of(const json::Value& object, std::string_view key) {
  return object.is_object() ? object.as_object().find(key) : nullptr;
}

// Absent, null and wrongly typed members all come back as nullopt. That suits envelope fields,
// where the caller picks the refusal; body fields go through required_text and optional_text,
// which throw with the field's name.
std::optional<std::string> text_of(const json::Value& object, std::string_view key) {
  const json::Value* value = member_of(object, key);
  if (value == nullptr || !value->is_string()) return std::nullopt;
  return value->as_string();
}

// A required text member; null and absence alike are missing.
std::string required_text(const json::Object& object, std::string_view key) {
  const json::Value* value = object.find(key);
  if (value == nullptr || value->is_null()) {
    throw std::runtime_error("missing field `" + std::string(key) + "`");
  }
  if (!value->is_string()) {
    throw std::runtime_error("invalid type for `" + std::string(key) + "`, expected a string");
  }
  return value->as_string();
}

// Null and absence both mean "not given", but a value of another type throws, so a mistyped field
// becomes a 400 instead of being quietly ignored.
std::optional<std::string> optional_text(const json::Object& object, std::string_view key) {
  const json::Value* value = object.find(key);
  if (value == nullptr || value->is_null()) return std::nullopt;
  if (!value->is_string()) {
    throw std::runtime_error("invalid type for `" + std::string(key) + "`, expected a string");
  }
  return value->as_string();
}

// The top-level object of a body, each member once; an empty body is {}.
json::Object read_body_object(std::string_view text) {
  // Treating no body as {} lets the ordinary field checks answer: an empty envelope request is
  // refused with "missing field `action`" rather than a parse error.
  if (text.empty()) text = "{}";
  json::Reader reader(text);
  reader.begin_object();
  json::Object object;
  std::set<std::string, std::less<>> seen;
  while (auto key = reader.next_key()) {
    std::string name(*key);
    // A repeated name is refused instead of letting the first or last one win, so a body can't
    // hold two change_envelope members and leave it unclear which was meant.
    if (!seen.insert(name).second) throw std::runtime_error("duplicate field `" + name + "`");
    json::Value value = reader.read_value();
    object.push_back(std::move(name), std::move(value));
  }
  reader.finish();
  return object;
}

// Absence and null give an empty list, which is how the first cosigner starts. One malformed entry
// throws and rejects the whole list; entries aren't skipped.
std::vector<MemberSignature> read_signatures(const json::Value* value) {
  std::vector<MemberSignature> out;
  if (value == nullptr || value->is_null()) return out;
  if (!value->is_array())
    throw std::runtime_error("invalid type for `signatures`, expected a sequence");
  for (const json::Value& entry : value->as_array()) out.push_back(read_member_signature(entry));
  return out;
}

// Both the envelope builder and envelope_binding_check use this list, so they accept the same
// words. A new word needs its own handling in all three calls: assemble treats whatever isn't add
// or dissolve as a change of the record, and cosign signs no row for a word it doesn't match.
bool is_action_word(std::string_view word) {
  return word == "add" || word == "remove" || word == "role" || word == "dissolve";
}

// Gives whole seconds an explicit fraction, so the text has the same shape whichever millisecond
// it falls on: 2030-01-02T03:04:05Z becomes 2030-01-02T03:04:05.000Z, and a text that already has
// a fraction is left as it is.
std::string row_at_text(base::Instant at) {
  std::string text = base::format_rfc3339(at);  // 0 or 3 fraction digits at whole millis
  if (text.size() > 1 && text.back() == 'Z' && text.find('.') == std::string::npos) {
    text.insert(text.size() - 1, ".000");
  }
  return text;
}

// An instant that is missing, not a string or not strict RFC 3339 gives nullopt, so callers refuse
// all three cases with the same answer.
std::optional<base::Instant> instant_of(const json::Value& envelope, std::string_view key) {
  const auto text = text_of(envelope, key);
  if (!text) return std::nullopt;
  try {
    return base::parse_rfc3339_strict(*text);
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

// Returns a pointer into the given vector, valid only while that vector is alive and unchanged;
// null means the key isn't listed. If a key is listed twice, the earlier entry wins.
const records::FamilyMember* first_with(const std::vector<records::FamilyMember>& roster,
                                        std::string_view key_id) {
  for (const auto& entry : roster) {
    if (entry.key_id == key_id) return &entry;
  }
  return nullptr;
}

std::string quorum_text(std::uint64_t m, std::uint64_t n) {
  return "quorum:" + std::to_string(m) + "/" + std::to_string(n);
}

// ⌈M·n / max(N,1)⌉ raised to a strict majority of n and capped at n; quorum:0/0 for none.
std::string rescale_quorum(std::uint64_t m, std::uint64_t big_n, std::uint64_t n) {
  if (n == 0) return quorum_text(0, 0);
  const std::uint64_t denominator = std::max<std::uint64_t>(big_n, 1);
  // Adding denominator - 1 before dividing rounds up. For quorum:3/4 growing to 5 members this is
  // (15 + 3) / 4 = 4, the majority floor is 5 / 2 + 1 = 3, and the result is quorum:4/5. Rounding
  // down would give 3/5 and loosen the household's rule as it grows.
  const std::uint64_t scaled = (m * n + denominator - 1) / denominator;
  return quorum_text(std::min(n, std::max(scaled, n / 2 + 1)), n);
}

// ---- POST /v1/families/{id}/changes/envelope --------------------------------------------

http::Response build_envelope(const HouseholdContext& context, const http::Request& request) {
  const std::string id(request.param("id").value_or(""));
  // Settles the caller, the household and its rule in one step and hands back a finished refusal
  // if one of them fails. The references taken below point into this result, so it has to outlive
  // them.
  auto governed_or = governed_household(request, context, id);
  if (auto* refused = std::get_if<http::Response>(&governed_or)) return std::move(*refused);
  const GovernedHousehold& governed = std::get<GovernedHousehold>(governed_or);
  const records::Family& family = governed.household.family;
  const auto& roster = governed.household.roster;
  // A founder-only household has no M and N to count against, and the code below relies on both,
  // so it's turned away before the body is read.
  if (governed.rule.founder_only) {
    return family_refusal(400, "family.bad_consensus_protocol", message::kBadConsensusProtocol,
                          "this family is founder_only \u2014 a founder makes each change in "
                          "one call; the envelope flow is for quorum families");
  }
  std::string action;
  std::optional<std::string> key_id, role, protocol;
  try {
    const json::Object body = read_body_object(request.body);
    action = required_text(body, "action");
    key_id = optional_text(body, "key_id");
    role = optional_text(body, "role");
    protocol = optional_text(body, "consensus_protocol");
  } catch (const std::exception& e) {
    return bad_request(e.what());
  }
  if (!is_action_word(action)) {
    return bad_request("action " + routes::families::quoted(action) +
                       " is not one of add, remove, role, dissolve");
  }
  std::vector<std::string> members;
  json::Object roles;
  for (const auto& member : family.members) {
    // The proposed list starts from the family record, while the membership checks below use the
    // active roster. Repeats are dropped because the list's size becomes N: a record listing A, B,
    // B must count as 2 members, not 3.
    if (std::find(members.begin(), members.end(), member.key_id) == members.end()) {
      members.push_back(member.key_id);
    }
    // A member without a role in the record is written out as "member", the same default cosign
    // and assemble fall back on.
    roles.set(member.key_id, json::Value(member.role.value_or("member")));
  }
  const std::size_t founders = count_founders(roster);
  if (action == "remove") {
    if (!key_id) return bad_request("action remove needs key_id");
    const auto* entry = first_with(roster, *key_id);
    if (entry == nullptr) return family_not_a_member_refusal(*key_id);
    // A household must keep a founder. With one founder in the active roster, removing that person
    // is refused; with two, either may go. A target without a role isn't a founder.
    if (entry->role && *entry->role == "founder" && founders < 2) {
      return family_refusal_plain(409, "family.last_founder", kLastFounder);
    }
    std::erase(members, *key_id);
    roles.erase(*key_id);
    // An envelope with no members would leave nobody to count for the next change, so emptying the
    // list is refused and the client is pointed to dissolve.
    if (members.empty()) {
      return bad_request("removing the last member is dissolving \u2014 use action dissolve");
    }
  } else if (action == "role") {
    if (!key_id) return bad_request("action role needs key_id");
    // Here a missing role is as bad as an invalid one, because the action has nothing else to set.
    // An add differs: it falls back to "member".
    if (!role || !is_valid_role_name(*role)) {
      return family_refusal_plain(400, "family.bad_role", kBadRole);
    }
    const auto* entry = first_with(roster, *key_id);
    if (entry == nullptr) return family_not_a_member_refusal(*key_id);
    // Setting the sole founder's role to founder again is let through, since it takes no founder
    // away. Only a move to some other role is stopped.
    if (entry->role && *entry->role == "founder" && *role != "founder" && founders < 2) {
      return family_refusal_plain(409, "family.last_founder", kLastFounder);
    }
    roles.set(*key_id, json::Value(*role));
  } else if (action == "add") {
    if (!key_id) return bad_request("action add needs key_id");
    if (first_with(roster, *key_id) != nullptr) {
      return family_refusal(409, "family.already_member", message::kAlreadyMember, *key_id);
    }
    // The newcomer's key must already be in the directory. A lookup that throws is a 503 and a
    // lookup that finds nothing is a 400, so a store failure isn't reported to the client as an
    // unknown person.
    std::optional<records::KeyRecord> known;
    try {
      known = context.directory->lookup_public_key(*key_id);
    } catch (const std::exception& e) {
      return store_unavailable(std::string("lookup_public_key: ") + e.what());
    }
    if (!known) {
      return family_refusal(400, "family.unknown_member_key", kUnknownMemberKey, *key_id);
    }
    const std::string new_role = role.value_or("member");
    if (!is_valid_role_name(new_role)) {
      return family_refusal_plain(400, "family.bad_role", kBadRole);
    }
    members.push_back(*key_id);
    roles.set(*key_id, json::Value(new_role));
  }
  std::string new_protocol;
  if (protocol) {
    // A rule the client asks for is checked against the member count after the change, not before
    // it. In a household of 3, an add is therefore measured against 4.
    auto normalized = normalize_consensus_protocol(protocol, members.size());
    if (auto* refused = std::get_if<RuleRefusal>(&normalized)) {
      return family_refusal(400, "family.bad_consensus_protocol", message::kBadConsensusProtocol,
                            refused->text);
    }
    new_protocol = std::get<std::string>(normalized);
    // Normalizing can yield a rule that isn't a quorum, and such a rule can't be taken up through
    // this flow, so the result is tested and not just the client's text.
    if (!new_protocol.starts_with("quorum:")) {
      return family_refusal(400, "family.bad_consensus_protocol", message::kBadConsensusProtocol,
                            routes::families::quoted(new_protocol) +
                                " cannot be adopted through a quorum change \u2014 verify's "
                                "membership-change gate counts only quorum:M/N");
    }
  } else if (members.size() != governed.rule.n) {
    // With no rule requested, a changed head count rescales the current one. Adding to quorum:2/3
    // gives ceil(2 * 4 / 3) = 3, so quorum:3/4; removing from it gives ceil(2 * 2 / 3) = 2, so
    // quorum:2/2.
    new_protocol = rescale_quorum(governed.rule.m, governed.rule.n, members.size());
  } else {
    // The count is unchanged, as in a role change or a dissolve, so the stored text is carried
    // over exactly.
    new_protocol = family.consensus_protocol;
  }
  json::Value envelope;
  try {
    envelope = context.directory->build_membership_change_envelope(
        records::RosteredCohort::family, id, members, false, new_protocol);
  } catch (const std::exception& e) {
    return store_unavailable(std::string("build_membership_change_envelope: ") + e.what());
  }
  if (envelope.is_object()) {
    // One clock reading serves both row_at and dissolved_at. It's fixed here because cosigners act
    // at different times: they read the instant from the envelope, and so sign a row with the same
    // time that assemble later stores.
    const base::Instant at = now_to_millis();
    json::Object& object = envelope.as_object();
    object.set("action", json::Value(action));
    object.set("target_key_id", key_id ? json::Value(*key_id) : json::Value(nullptr));
    object.set("roles", json::Value(std::move(roles)));
    // Ties the proposal to the record it was built from. Once another change replaces that record,
    // envelope_binding_check refuses this envelope, so signatures gathered for the old state can't
    // be applied to the new one.
    object.set("prior_persist_row_hash", json::Value(family.persist_row_hash));
    object.set("row_at", json::Value(row_at_text(at)));
    if (action == "dissolve") object.set("dissolved_at", json::Value(timestamp_text(at)));
  }
  std::string canonical;
  try {
    // Canonicalizing comes after the added fields are set, so the signatures cover them too, and
    // before the envelope is moved into the reply.
    canonical = json::jcs_canonicalize(envelope);
  } catch (const std::exception& e) {
    return store_unavailable(std::string("canonicalize the change: ") + e.what());
  }
  json::Array signers;
  // The signers are the current active roster and the required count is the current M, because a
  // change is approved under the rule in force. Someone being added isn't listed; someone being
  // removed still is.
  for (const auto& entry : roster) signers.push_back(json::Value(entry.key_id));
  json::Object reply;
  reply.push_back("change_envelope", std::move(envelope));
  reply.push_back("signing_bytes_base64",
                  json::Value(base::base64_encode(std::span<const std::uint8_t>(
                      reinterpret_cast<const std::uint8_t*>(canonical.data()), canonical.size()))));
  reply.push_back("required_signatures", json::Value(static_cast<double>(governed.rule.m)));
  reply.push_back("signers", json::Value(std::move(signers)));
  return ok(json::Value(std::move(reply)));
}

// ---- POST /v1/families/{id}/changes/cosign ----------------------------------------------

http::Response cosign(const HouseholdContext& context, const http::Request& request) {
  const std::string id(request.param("id").value_or(""));
  auto governed_or = governed_household(request, context, id);
  if (auto* refused = std::get_if<http::Response>(&governed_or)) return std::move(*refused);
  const GovernedHousehold& governed = std::get<GovernedHousehold>(governed_or);
  if (governed.rule.founder_only) {
    return family_refusal(400, "family.bad_consensus_protocol", message::kBadConsensusProtocol,
                          "this family is founder_only \u2014 nothing to cosign");
  }
  json::Value envelope;
  std::vector<MemberSignature> signatures;
  try {
    const json::Object body = read_body_object(request.body);
    const json::Value* given = body.find("change_envelope");
    if (given == nullptr) throw std::runtime_error("missing field `change_envelope`");
    envelope = *given;
    signatures = read_signatures(body.find("signatures"));
  } catch (const std::exception& e) {
    return bad_request(e.what());
  }
  // Runs before the owner's signer is opened, so the owner's key never signs an envelope for
  // another household, for a replaced record or with an unknown action.
  auto action_or = envelope_binding_check(governed.household.family, envelope);
  if (auto* refused = std::get_if<http::Response>(&action_or)) return std::move(*refused);
  const std::string action = std::get<std::string>(action_or);
  std::string canonical;
  try {
    // What gets signed is the canonical form of the envelope as received, so a client that
    // reorders members or changes white space when passing it on still yields the same bytes.
    canonical = json::jcs_canonicalize(envelope);
  } catch (const std::exception& e) {
    return bad_change(std::string("canonicalize: ") + e.what());
  }
  auto author_or = household_author_signer(request, context, governed.caller);
  if (auto* refused = std::get_if<http::Response>(&author_or)) return std::move(*refused);
  const AuthorSigner& author = std::get<AuthorSigner>(author_or);
  HybridB64 signed_bytes;
  try {
    signed_bytes = owner_sign_hybrid(author, canonical);
  } catch (const std::exception& e) {
    return signer_unavailable(std::string("owner fed-ID hybrid sign: ") + e.what());
  }
  const auto at = instant_of(envelope, "row_at");
  if (!at) return bad_change("the envelope carries no row_at");

  // A cosigner's entry carries up to two kinds of signature: one over the envelope, which counts
  // toward the quorum, and one over the roster row the change will write. A dissolve writes no row
  // here, so its entry has the first kind only.
  MemberSignature mine;
  mine.signature =
      records::ThresholdSignature{author.key_id, signed_bytes.classical, signed_bytes.pqc};
  const auto target = text_of(envelope, "target_key_id");
  if (target && (action == "add" || action == "role")) {
    const json::Value* roles = member_of(envelope, "roles");
    // This fallback must stay the same as role_of in assemble. If the two differed, the cosigner
    // would have signed a row with another role than the one stored.
    std::string role = "member";
    if (roles != nullptr) {
      if (auto given = text_of(*roles, *target)) role = *given;
    }
    auto admit = sign_family_widening(author, id, records::RosterMember{*target, *at, role});
    if (auto* failed = std::get_if<std::string>(&admit)) return signer_unavailable(*failed);
    const auto& admitted = std::get<records::AdmitSpec>(admit);
    mine.row_signatures.push_back(RowSignature{"widening", *target, admitted.authority_key_id,
                                               admitted.scrub_signature_classical,
                                               admitted.scrub_signature_pqc});
  } else if (target && action == "remove") {
    // The status, the row_at instant and the empty last argument repeat what assemble passes to
    // removal_row, so this signature is made over the row that will be put.
    auto set = sign_family_removal(author, removal_row(id, *target, *at, "removed", {}));
    if (auto* failed = std::get_if<std::string>(&set)) return signer_unavailable(*failed);
    const auto& signature = std::get<RowSignatureSet>(set);
    mine.row_signatures.push_back(RowSignature{"revocation", *target, signature.authority_key_id,
                                               signature.classical, signature.pqc});
  }
  // Drops an earlier entry by the same member before adding the new one, so cosigning twice leaves
  // one entry. With A and B in the list, a second call by A returns B, A.
  std::erase_if(signatures, [&](const MemberSignature& s) {
    return s.signature.member_id == mine.signature.member_id;
  });
  signatures.push_back(mine);
  bool quorum_met = false;
  try {
    context.directory->verify_membership_quorum(records::RosteredCohort::family, id, envelope,
                                                threshold_signatures(signatures));
    quorum_met = true;
  } catch (const std::exception&) {
    // Not met yet: the reply says so and the caller gathers more signatures.
  }
  json::Array list;
  for (const auto& s : signatures) list.push_back(member_signature_value(s));
  json::Object reply;
  reply.push_back("signature", member_signature_value(mine));
  reply.push_back("signatures", json::Value(std::move(list)));
  reply.push_back("required_signatures", json::Value(static_cast<double>(governed.rule.m)));
  reply.push_back("quorum_met", json::Value(quorum_met));
  return ok(json::Value(std::move(reply)));
}

// ---- POST /v1/families/{id}/changes/assemble --------------------------------------------

http::Response household_change_reply(const HouseholdContext& context, std::string_view id,
                                      std::string_view owner_key_id, json::Object summary) {
  // Reads the household again so the reply shows it as it stands after the change. The summary's
  // members are then laid over the view. If the owner can no longer see the household, for
  // instance after removing their own key, the summary alone is returned.
  auto household = visible_household(*context.directory, id, owner_key_id);
  if (auto* visible = std::get_if<VisibleHousehold>(&household)) {
    json::Value view = household_view(*context.directory, *visible, owner_key_id);
    for (auto& [key, value] : summary) view.as_object().set(key, value);
    return ok(view);
  }
  return ok(json::Value(std::move(summary)));
}

http::Response assemble(const HouseholdContext& context, const http::Request& request) {
  const std::string id(request.param("id").value_or(""));
  auto governed_or = governed_household(request, context, id);
  if (auto* refused = std::get_if<http::Response>(&governed_or)) return std::move(*refused);
  const GovernedHousehold& governed = std::get<GovernedHousehold>(governed_or);
  const records::Family& family = governed.household.family;
  const auto& roster = governed.household.roster;
  const std::string& owner = governed.caller.owner_key_id;
  if (governed.rule.founder_only) {
    return family_refusal(400, "family.bad_consensus_protocol", message::kBadConsensusProtocol,
                          "this family is founder_only \u2014 nothing to assemble");
  }
  json::Value envelope;
  std::vector<MemberSignature> signatures;
  try {
    const json::Object body = read_body_object(request.body);
    const json::Value* given = body.find("change_envelope");
    if (given == nullptr) throw std::runtime_error("missing field `change_envelope`");
    // Assembling needs the member to be present, unlike cosign. An explicit null or an empty list
    // still passes here and leaves the quorum check to decide.
    const json::Value* list = body.find("signatures");
    if (list == nullptr) throw std::runtime_error("missing field `signatures`");
    envelope = *given;
    signatures = read_signatures(list);
  } catch (const std::exception& e) {
    return bad_request(e.what());
  }
  // Repeated from cosign because the record may have been replaced while signatures were being
  // gathered.
  auto action_or = envelope_binding_check(family, envelope);
  if (auto* refused = std::get_if<http::Response>(&action_or)) return std::move(*refused);
  const std::string action = std::get<std::string>(action_or);

  // A change of the record never seats anyone: newcomers join through an add.
  std::vector<std::string> newcomers;
  if (const json::Value* members = member_of(envelope, "members");
      members != nullptr && members->is_array()) {
    for (const json::Value& entry : members->as_array()) {
      // Compares the proposed list with the active roster. A role envelope listing A, B, C against
      // a roster of A, B finds C and is refused with 409. Entries without a key_id are passed over
      // here; the role and remove path refuses them further down.
      if (auto key = text_of(entry, "key_id"); key && first_with(roster, *key) == nullptr) {
        newcomers.push_back(*key);
      }
    }
  }
  if (action != "add" && !newcomers.empty()) {
    std::string joined;
    for (const auto& key : newcomers) joined += (joined.empty() ? "" : ", ") + key;
    return family_refusal(409, "membership.supersede_cannot_add",
                          "A change to the group's record can't add anyone. New members join by "
                          "invitation.",
                          "membership of " + joined + " in " + id +
                              " refused (membership_supersede_cannot_add) \u2014 terminal for "
                              "this proposal");
  }
  auto author_or = household_author_signer(request, context, governed.caller);
  if (auto* refused = std::get_if<http::Response>(&author_or)) return std::move(*refused);
  const AuthorSigner& author = std::get<AuthorSigner>(author_or);
  // Only signatures in the request count. The assembling owner's envelope signature isn't added
  // here, so the owner must have cosigned and sent that entry along for it to help reach M.
  const auto threshold = threshold_signatures(signatures);
  const auto at = instant_of(envelope, "row_at");
  if (!at) return bad_change("the envelope carries no row_at");
  const auto target = text_of(envelope, "target_key_id");
  const json::Value* roles = member_of(envelope, "roles");
  const auto role_of = [&](const std::string& key) {
    if (roles != nullptr && roles->is_object()) {
      if (auto given = text_of(*roles, key)) return *given;
    }
    return std::string("member");
  };

  if (action == "add") {
    // An add writes a roster row and no new family record, so the quorum is verified explicitly
    // before anything is signed or stored. The other actions pass the envelope and signatures to
    // supersede_family_with_quorum instead.
    try {
      context.directory->verify_membership_quorum(records::RosteredCohort::family, id, envelope,
                                                  threshold);
    } catch (const std::exception& e) {
      return quorum_refusal(e.what(), family.consensus_protocol);
    }
    if (!target) return bad_change("an add names no target_key_id");
    const records::RosterMember member{*target, *at, role_of(*target)};
    auto admit_or = sign_family_widening(author, id, member);
    if (auto* failed = std::get_if<std::string>(&admit_or)) return signer_unavailable(*failed);
    records::AdmitSpec admit = std::get<records::AdmitSpec>(admit_or);
    // The row goes in under the assembling owner's own signature, with the other members'
    // signatures over the same row attached beside it.
    admit.cosignatures = collect_row_cosignatures(signatures, author.key_id, "widening", *target);
    try {
      context.directory->add_member(records::RosteredCohort::family, id, member, admit);
    } catch (const std::exception& e) {
      return quorum_refusal(e.what(), family.consensus_protocol);
    }
    json::Object summary;
    summary.push_back("action", json::Value(action));
    summary.push_back("added", json::Value(*target));
    // Comes after add_member, so the rewrap works for a member whose row is already stored. The
    // value it returns goes into the reply as it is.
    summary.push_back("dek_rewrap",
                      rewrap_household_for_member(context.engine, context.directory, id, *target));
    base::log::info(kLogTarget, "family: quorum add applied as a co-signed widening",
                    {{"family", id}, {"member", *target}});
    node::replication::kick_replication("family:quorum_change");
    return household_change_reply(context, id, owner, std::move(summary));
  }

  if (action == "dissolve") {
    // The end time comes from the signed envelope and not from the clock, so the record states the
    // instant the members agreed to.
    const auto dissolved_at = instant_of(envelope, "dissolved_at");
    if (!dissolved_at) {
      return bad_change(
          "a dissolve envelope must pin dissolved_at \u2014 rebuild it with POST "
          "/v1/families/{id}/changes/envelope");
    }
    records::Family next = family;
    next.dissolved_at = *dissolved_at;
    // Links the new record to the one it replaces. The hash copied along with the old record
    // describes the old content, so it's cleared before the new record is signed.
    next.prev_head_digest = family.persist_row_hash;
    next.persist_row_hash.clear();
    auto signed_or = sign_family_record(next, author);
    if (auto* failed = std::get_if<std::string>(&signed_or)) return signer_unavailable(*failed);
    try {
      context.directory->supersede_family_with_quorum(std::get<records::SignedFamily>(signed_or),
                                                      envelope, threshold);
    } catch (const std::exception& e) {
      return quorum_refusal(e.what(), family.consensus_protocol);
    }
    const std::string when = timestamp_text(*dissolved_at);
    base::log::info(kLogTarget,
                    "family: dissolved by a quorum terminal amendment (FenraPersist#956) \u2014 "
                    "it replicates",
                    {{"family", family.family_key_id}, {"by", owner}, {"dissolved_at", when}});
    node::replication::kick_replication("family:dissolve");
    json::Object reply;
    reply.push_back("family_id", json::Value(family.family_key_id));
    reply.push_back("dissolved", json::Value(true));
    reply.push_back("dissolved_at", json::Value(when));
    return ok(json::Value(std::move(reply)));
  }

  // role and remove: a superseding record, then the row.
  const json::Value* members = member_of(envelope, "members");
  if (members == nullptr || !members->is_array()) return bad_change("the envelope has no members");
  const base::Instant now = now_to_millis();
  std::vector<records::FamilyMember> next_members;
  for (const json::Value& entry : members->as_array()) {
    // The new member list is rebuilt from the signed envelope rather than from the stored record,
    // so what gets written is what the quorum approved.
    const auto key = text_of(entry, "key_id");
    if (!key) return bad_change("an envelope member has no key_id");
    const records::FamilyMember* prior = first_with(family.members, *key);
    // Keeps the joining time of people the record already lists, so a role change or a removal
    // doesn't reset it. Someone in the active roster whom the record doesn't list gets the present
    // time.
    next_members.push_back(
        records::FamilyMember{*key, prior ? prior->joined_at : now, role_of(*key)});
  }
  const auto protocol = text_of(envelope, "consensus_protocol");
  if (!protocol) return bad_change("the envelope has no consensus_protocol");
  records::Family next = family;
  next.members = std::move(next_members);
  next.consensus_protocol = *protocol;
  next.prev_head_digest = family.persist_row_hash;
  next.persist_row_hash.clear();
  auto signed_or = sign_family_record(next, author);
  if (auto* failed = std::get_if<std::string>(&signed_or)) return signer_unavailable(*failed);
  std::uint32_t version = 0;
  try {
    version = context.directory->supersede_family_with_quorum(
        std::get<records::SignedFamily>(signed_or), envelope, threshold);
  } catch (const std::exception& e) {
    return quorum_refusal(e.what(), family.consensus_protocol);
  }
  json::Object summary;
  summary.push_back("action", json::Value(action));
  summary.push_back("version", json::Value(static_cast<double>(version)));
  // The family record has been replaced by this point and the quorum accepted with it, so a
  // failure to write the row is reported as a store failure and not as a quorum refusal. The role
  // change is written as a widening row for the same member, matching what cosign signed.
  if (target && action == "role") {
    const records::RosterMember member{*target, *at, role_of(*target)};
    auto admit_or = sign_family_widening(author, id, member);
    if (auto* failed = std::get_if<std::string>(&admit_or)) return signer_unavailable(*failed);
    records::AdmitSpec admit = std::get<records::AdmitSpec>(admit_or);
    admit.cosignatures = collect_row_cosignatures(signatures, author.key_id, "widening", *target);
    try {
      context.directory->add_member(records::RosteredCohort::family, id, member, admit);
    } catch (const std::exception& e) {
      return store_unavailable(std::string("add_member(role): ") + e.what());
    }
  } else if (target && action == "remove") {
    // Only signatures marked as a revocation of this member are attached, the kind cosign produces
    // for a remove.
    const auto cosignatures =
        collect_row_cosignatures(signatures, author.key_id, "revocation", *target);
    if (auto failed =
            put_family_removal(*context.directory, author,
                               removal_row(id, *target, *at, "removed", {}), cosignatures)) {
      return store_unavailable(*failed);
    }
    summary.push_back("removed", json::Value(*target));
  }
  base::log::info(kLogTarget, "family: quorum change applied",
                  {{"family", id}, {"action", action}, {"version", std::to_string(version)}});
  // Runs once both the record and the row are stored, so the replication it starts has the
  // complete change to send.
  node::replication::kick_replication("family:quorum_change");
  return household_change_reply(context, id, owner, std::move(summary));
}

}  // namespace

// Reads one entry strictly and throws on a missing or mistyped field; the handlers turn that into
// a 400 naming the field. The ML-DSA-65 half and the row signatures may be left out. It accepts
// what member_signature_value writes, so entries survive the trip through the client.
MemberSignature read_member_signature(const json::Value& value) {
  if (!value.is_object()) throw std::runtime_error("invalid type for a signature, expected a map");
  const json::Object& object = value.as_object();
  MemberSignature out;
  out.signature.member_id = required_text(object, "member_id");
  out.signature.ed25519_signature_base64 = required_text(object, "ed25519_signature_base64");
  out.signature.mldsa65_signature_base64 = optional_text(object, "mldsa65_signature_base64");
  const json::Value* rows = object.find("row_signatures");
  if (rows != nullptr && !rows->is_null()) {
    if (!rows->is_array()) {
      throw std::runtime_error("invalid type for `row_signatures`, expected a sequence");
    }
    for (const json::Value& row : rows->as_array()) {
      if (!row.is_object())
        throw std::runtime_error("invalid type for a row signature, expected a map");
      const json::Object& r = row.as_object();
      out.row_signatures.push_back(RowSignature{
          required_text(r, "kind"), required_text(r, "member_key_id"),
          required_text(r, "authority_key_id"), required_text(r, "scrub_signature_classical"),
          optional_text(r, "scrub_signature_pqc")});
    }
  }
  return out;
}

// The reverse of read_member_signature. Optional parts that are absent are omitted rather than
// written as null, and an empty row list is left out altogether.
json::Value member_signature_value(const MemberSignature& signature) {
  json::Object object;
  object.push_back("member_id", json::Value(signature.signature.member_id));
  object.push_back("ed25519_signature_base64",
                   json::Value(signature.signature.ed25519_signature_base64));
  if (signature.signature.mldsa65_signature_base64) {
    object.push_back("mldsa65_signature_base64",
                     json::Value(*signature.signature.mldsa65_signature_base64));
  }
  if (!signature.row_signatures.empty()) {
    json::Array rows;
    for (const auto& row : signature.row_signatures) {
      json::Object r;
      r.push_back("kind", json::Value(row.kind));
      r.push_back("member_key_id", json::Value(row.member_key_id));
      r.push_back("authority_key_id", json::Value(row.authority_key_id));
      r.push_back("scrub_signature_classical", json::Value(row.scrub_signature_classical));
      if (row.scrub_signature_pqc) {
        r.push_back("scrub_signature_pqc", json::Value(*row.scrub_signature_pqc));
      }
      rows.push_back(json::Value(std::move(r)));
    }
    object.push_back("row_signatures", json::Value(std::move(rows)));
  }
  return json::Value(std::move(object));
}

// Keeps only the envelope signatures, in the order given. Repeated members aren't merged here.
std::vector<records::ThresholdSignature> threshold_signatures(
    const std::vector<MemberSignature>& signatures) {
  std::vector<records::ThresholdSignature> out;
  out.reserve(signatures.size());
  for (const auto& s : signatures) out.push_back(s.signature);
  return out;
}

// Picks the signatures that fit one row. The author's are skipped because the author signs the row
// directly, and each authority is taken once, first entry winning. With author A and widening
// signatures for X from A, B, B, C, the result is B's first and C's. No match gives an empty list.
std::vector<records::RosterCosignature> collect_row_cosignatures(
    const std::vector<MemberSignature>& signatures, std::string_view author_key_id,
    std::string_view kind, std::string_view subject_key_id) {
  std::vector<records::RosterCosignature> out;
  std::set<std::string, std::less<>> authorities;
  for (const auto& signature : signatures) {
    for (const auto& row : signature.row_signatures) {
      if (row.kind != kind || row.member_key_id != subject_key_id ||
          row.authority_key_id == author_key_id) {
        continue;
      }
      if (!authorities.insert(row.authority_key_id).second) continue;
      out.push_back(records::RosterCosignature{row.authority_key_id, row.scrub_signature_classical,
                                               row.scrub_signature_pqc});
    }
  }
  return out;
}

std::variant<std::string, http::Response> envelope_binding_check(const records::Family& family,
                                                                 const json::Value& envelope) {
  // An absent field compares unequal to any text, so an envelope that lacks the family id or the
  // record hash, or isn't an object at all, is refused like one that names the wrong value.
  if (text_of(envelope, "family_key_id") != family.family_key_id) {
    return bad_change("the envelope names a different family");
  }
  if (text_of(envelope, "prior_persist_row_hash") != family.persist_row_hash) {
    return bad_change(
        "the family has changed since this envelope was built (its record hash moved)");
  }
  const auto action = text_of(envelope, "action");
  if (!action || !is_action_word(*action))
    return bad_change("the envelope carries no known action");
  return *action;
}

http::Response quorum_refusal(std::string_view error_text, std::string_view context) {
  // The directory's failures are told apart by their wording. Too few signatures gives a 409,
  // which the client can cure by gathering more; other text gives a 403 that names the household's
  // rule. These phrases must stay in step with the directory's messages, or a pending quorum would
  // be reported as a lack of authority.
  if (error_text.find("quorum not met") != std::string_view::npos ||
      error_text.find("QuorumNotMet") != std::string_view::npos ||
      error_text.find("consensus_protocol not met") != std::string_view::npos) {
    return family_refusal(409, "family.quorum_pending", message::kQuorumPending, error_text);
  }
  return family_refusal(403, "family.not_authorized", kNotAuthorized,
                        std::string(context) + ": " + std::string(error_text));
}

// The handlers each hold a copy of the shared pointer, so the context lives as long as the routes
// do, and they only read through it.
void add_household_change_routes(http::Router& router,
                                 std::shared_ptr<const HouseholdContext> context) {
  // Each reads the directory and signs with the owner's key (ML-DSA-65 is slow): the blocking
  // pool serves them.
  router.post(
      "/v1/families/{id}/changes/envelope",
      [context](const http::Request& request) { return build_envelope(*context, request); },
      http::Run::kBlocking);
  router.post(
      "/v1/families/{id}/changes/cosign",
      [context](const http::Request& request) { return cosign(*context, request); },
      http::Run::kBlocking);
  router.post(
      "/v1/families/{id}/changes/assemble",
      [context](const http::Request& request) { return assemble(*context, request); },
      http::Run::kBlocking);
}

}  // namespace fenra::server::routes::families
