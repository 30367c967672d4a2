/*
 * Serves the two halves of a family membership change: one route has the directory build a change
 * envelope and returns it with the bytes to sign, the other takes an envelope back with its
 * signatures and asks the directory to supersede the family. Signing happens between the two
 * calls, and the handlers keep nothing from one to the other. Each handler checks the owner first,
 * then the body, then the presence of a directory. Superseding rebuilds the family row from the
 * envelope's members and refuses the constitutional accord family before it touches the directory.
 */
#include "routes/accord/family_change_routes.hpp"

#include <exception>

#include "routes/accord/genesis_routes.hpp"
#include "routes/accord/roster.hpp"
#include "fenra/base/encoding.hpp"
#include "fenra/base/json/canonical.hpp"
#include "fenra/base/json/writer.hpp"
#include "fenra/federation/federation_directory.hpp"
#include "fenra/records/family.hpp"
#include "fenra/records/signed_family.hpp"

namespace fenra::server::routes::accord {

namespace {

namespace json = base::json;

constexpr std::string_view kConstitutionalRefusal =
    "the constitutional accord family cannot be superseded \u2014 it is established by the "
    "genesis ceremony and by nothing else (FENRAPersist#648), and that single door is what "
    "stops one signature chartering the root of the mesh. To change a seat, run the ceremony "
    "again with the roster you want and adopt the bundle it produces: POST /v1/accord/provision, "
    "then POST /v1/trust-root/import on each node.";

// The members of an object body or of its positional array form; `required` must be present.
std::vector<const json::Value*> two_members(const json::Value& body, std::string_view first,
                                            std::string_view second, bool second_required,
                                            std::string_view what) {
  // Slot 0 is `first` and slot 1 is `second`, with null for an absent one. The pointers lead into
  // `body`, so they are good only while the caller keeps it alive.
  std::vector<const json::Value*> out(2, nullptr);
  if (body.is_object()) {
    out[0] = body.find(first);
    out[1] = body.find(second);
  } else if (body.is_array()) {
    const json::Array& items = body.as_array();
    // With an optional second member, [ids] and [ids, protocol] pass while [] and three elements
    // fail; with a required one, only a length of 2 passes.
    const std::size_t least = second_required ? 2 : 1;
    if (items.size() < least || items.size() > 2) {
      throw AccordReadError("invalid length " + std::to_string(items.size()) + ", expected " +
                            std::string(what));
    }
    out[0] = &items[0];
    if (items.size() == 2) out[1] = &items[1];
  } else {
    throw AccordReadError("invalid type, expected " + std::string(what));
  }
  // Only the object form can fail here, since the length test has already filled the slots of an
  // array. An explicit JSON null counts as present, so callers must check the type of what they
  // get.
  if (out[0] == nullptr) throw AccordReadError("missing field `" + std::string(first) + "`");
  if (second_required && out[1] == nullptr) {
    throw AccordReadError("missing field `" + std::string(second) + "`");
  }
  return out;
}

// Looks a member up by type and gives null both when it is absent and when it has another type, so
// callers cannot tell the two apart. Asking for json::Value means asking for a boolean: the Value
// itself comes back and the caller reads as_bool from it.
template <typename T>
const T* typed(const json::Value& object, std::string_view name) {
  // A value that is not an object yields null and does not fail, which lets callers pass array
  // entries and envelopes whose shape is still unchecked.
  const json::Value* member = object.is_object() ? object.find(name) : nullptr;
  if (member == nullptr) return nullptr;
  if constexpr (std::is_same_v<T, std::string>) {
    return member->is_string() ? &member->as_string() : nullptr;
  } else if constexpr (std::is_same_v<T, json::Array>) {
    return member->is_array() ? &member->as_array() : nullptr;
  } else {
    return member->is_bool() ? member : nullptr;
  }
}

}  // namespace

// Keeps the order and any repeats of the entries but drops those without a string key_id, so the
// result can be shorter than the input: [{"key_id":"a"},{"role":"b"},7] gives one member. All
// members get the same joined_at.
std::vector<records::FamilyMember> members_from_envelope(const json::Array& entries,
                                                         base::Instant joined_at) {
  std::vector<records::FamilyMember> out;
  for (const json::Value& entry : entries) {
    const std::string* key_id = typed<std::string>(entry, "key_id");
    if (key_id == nullptr) continue;
    records::FamilyMember member;
    member.key_id = *key_id;
    member.joined_at = joined_at;
    // An absent role, or one that is not a string, leaves the member's default role and does not
    // drop the member.
    if (const std::string* role = typed<std::string>(entry, "role")) member.role = *role;
    out.push_back(std::move(member));
  }
  return out;
}

// Changes nothing in the directory: it asks for an envelope and encodes it. A body problem is a
// 400, a change the directory will not build is a 409, and a failure to canonicalize is a 500.
http::Response accord_family_change_envelope(const AccordState& state,
                                             const http::Request& request) {
  if (std::optional<http::Response> refused = require_accord_owner(state, request)) {
    return std::move(*refused);
  }
  // Declared outside the try because the parsed body ends with that block; the ids and the
  // protocol are copied out while it is still alive.
  std::vector<std::string> ids;
  std::optional<std::string> protocol;
  try {
    const json::Value body = parse_strict(request.body);
    const auto members = two_members(body, "new_member_key_ids", "consensus_protocol", false,
                                     "struct ChangeEnvelopeRequest");
    if (!members[0]->is_array()) {
      throw AccordReadError("invalid type for `new_member_key_ids`, expected a sequence");
    }
    for (const json::Value& id : members[0]->as_array()) {
      if (!id.is_string()) {
        throw AccordReadError("invalid type in `new_member_key_ids`, expected a string");
      }
      ids.push_back(id.as_string());
    }
    // Null and absent mean the same: the directory is given no protocol.
    if (members[1] != nullptr && !members[1]->is_null()) {
      if (!members[1]->is_string()) {
        throw AccordReadError("invalid type for `consensus_protocol`, expected a string");
      }
      protocol = members[1]->as_string();
    }
  } catch (const std::exception& error) {
    return json_error(400, std::string("bad request: ") + error.what());
  }
  // Tested after the body, so a malformed request gets its 400 even on a node without a directory.
  if (!state.directory) return json_error(503, "store: this node has no federation directory");
  json::Value envelope;
  try {
    envelope = state.directory->build_membership_change_envelope(
        records::RosteredCohort::family, kAccordFamilyKeyId, ids, true,
        protocol ? std::optional<std::string_view>(*protocol) : std::nullopt);
  } catch (const std::exception& error) {
    return json_error(409, std::string("build change envelope: ") + error.what());
  }
  std::string canonical;
  try {
    // Has to run before the envelope is moved into the answer below; afterwards there would be
    // nothing reliable left to canonicalize.
    canonical = json::jcs_canonicalize(envelope);
  } catch (const std::exception& error) {
    return json_error(500, std::string("canonicalize change: ") + error.what());
  }
  json::Object answer;
  answer.push_back("change_envelope", std::move(envelope));
  // Base64 of the canonical text's bytes, so that signers work on identical bytes and need not
  // canonicalize the envelope themselves; a text of {} would give e30=.
  answer.push_back("signing_bytes_base64",
                   json::Value(base::base64_encode(std::span(
                       reinterpret_cast<const std::uint8_t*>(canonical.data()), canonical.size()))));
  return http::Response::json(200, json::write_compact(json::Value(std::move(answer))));
}

// Does not count signatures itself: it shapes the row and leaves the quorum decision to the
// directory, whose refusal comes back as a 409.
http::Response accord_family_supersede(const AccordState& state, const http::Request& request) {
  if (std::optional<http::Response> refused = require_accord_owner(state, request)) {
    return std::move(*refused);
  }
  json::Value envelope;
  std::vector<ThresholdSignature> signatures;
  try {
    const json::Value body = parse_strict(request.body);
    const auto members =
        two_members(body, "change_envelope", "signatures", true, "struct SupersedeRequest");
    // A copy, not a pointer, because the envelope is used long after `body` has gone out of scope.
    envelope = *members[0];
    if (!members[1]->is_array()) {
      throw AccordReadError("invalid type for `signatures`, expected a sequence");
    }
    for (const json::Value& item : members[1]->as_array()) {
      // One signature that cannot be read fails the whole request with a 400; it is not skipped as
      // a malformed member entry is.
      signatures.push_back(read_threshold_signature(item));
    }
  } catch (const std::exception& error) {
    return json_error(400, std::string("bad request: ") + error.what());
  }
  // The protocol and the members have no fallback, so a missing or wrongly typed one stops here.
  // The other fields read below have defaults.
  const std::string* protocol = typed<std::string>(envelope, "consensus_protocol");
  if (protocol == nullptr) return json_error(400, "change envelope missing consensus_protocol");
  const json::Array* entries = typed<json::Array>(envelope, "members");
  if (entries == nullptr) return json_error(400, "change envelope missing members[]");

  // A single reading of the clock, so founded_at and every member's joined_at are equal.
  const base::Instant now = base::Instant::now();
  records::Family row;
  const std::string* key_id = typed<std::string>(envelope, "family_key_id");
  // An envelope that names no family, or names it with something other than a string, is taken to
  // mean the accord family and so meets the constitutional refusal below.
  row.family_key_id = key_id ? *key_id : std::string(kAccordFamilyKeyId);
  const std::string* name = typed<std::string>(envelope, "family_name");
  row.family_name = name ? *name : "HUMANITY_ACCORD";
  row.members = members_from_envelope(*entries, now);
  row.founded_at = now;
  row.consensus_protocol = *protocol;
  const json::Value* entrenched = typed<json::Value>(envelope, "consensus_protocol_entrenched");
  // Falls back to entrenched, so only an explicit false turns it off.
  row.consensus_protocol_entrenched = entrenched ? entrenched->as_bool() : true;
  const std::string* prev = typed<std::string>(envelope, "prev_head_digest");
  row.prev_head_digest = prev ? *prev : "";
  const std::string* charter = typed<std::string>(envelope, "charter_digest");
  row.charter_digest = charter ? *charter : "";
  // Compares the row's id after the default was applied, so leaving the id out does not get round
  // the refusal. It also comes before the directory test, so the answer is the same on a node that
  // has none.
  if (row.family_key_id == kAccordFamilyKeyId) return json_error(409, kConstitutionalRefusal);

  if (!state.directory) return json_error(503, "store: this node has no federation directory");
  std::uint32_t valid = 0;
  try {
    records::SignedFamily superseding;
    superseding.family = row;
    // The envelope goes in as received, next to the row derived from it, because a row rebuilt
    // from selected fields could not reproduce the bytes of the whole envelope.
    valid = state.directory->supersede_family_with_quorum(superseding, envelope, signatures);
  } catch (const std::exception& error) {
    return json_error(409, std::string("supersede rejected by the substrate: ") + error.what());
  }
  json::Object answer;
  answer.push_back("consensus_protocol", json::Value(row.consensus_protocol));
  // Counts the members kept in the row, which can be fewer than the entries sent when some had no
  // usable key_id.
  answer.push_back("member_count", json::Value(static_cast<std::uint64_t>(row.members.size())));
  answer.push_back("superseded", json::Value(true));
  answer.push_back("valid_signatures", json::Value(static_cast<std::uint64_t>(valid)));
  return http::Response::json(200, json::write_compact(json::Value(std::move(answer))));
}

// Both handlers share one AccordState through the captured pointer, and both run as blocking work
// because they call into the directory.
http::Router accord_family_change_router(std::shared_ptr<AccordState> state) {
  http::Router router;
  router.post(
      "/v1/accord/family/change/envelope",
      [state](const http::Request& request) { return accord_family_change_envelope(*state, request); },
      http::Run::kBlocking);
  router.post(
      "/v1/accord/family/supersede",
      [state](const http::Request& request) { return accord_family_supersede(*state, request); },
      http::Run::kBlocking);
  return router;
}

}  // namespace fenra::server::routes::accord
