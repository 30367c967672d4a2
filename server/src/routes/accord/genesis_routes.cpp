/*
 * Serves the two owner-only steps that found the accord family. The first builds an unsigned
 * envelope from a list of key ids; the second takes it back with the founders' keys and
 * signatures, assembles the genesis, matches each seat to a registered holder, records the genesis
 * through the node's own signer and stores the family if none exists. Nothing is kept on the node
 * between the two calls, so the second checks everything again from its request body. Its effects
 * come in a fixed order: outbox file, recorded genesis, family record.
 */
#include "routes/accord/genesis_routes.hpp"

#include <exception>
#include <filesystem>
#include <fstream>
#include <map>

#include "routes/accord/genesis_assembly.hpp"
#include "routes/accord/outbox.hpp"
#include "routes/accord/roster.hpp"
#include "routes/accord/token_access.hpp"
#include "node/sign_in/gate.hpp"
#include "node/sign_in/session.hpp"
#include "node/sign_in/store.hpp"
#include "node/sign_in/verify.hpp"
#include "fenra/base/instant.hpp"
#include "fenra/base/json/writer.hpp"
#include "fenra/base/log.hpp"
#include "fenra/codecs/envelope_core.hpp"
#include "fenra/engine/attestation_assembly.hpp"
#include "fenra/federation/federation_directory.hpp"
#include "fenra/records/family.hpp"

namespace fenra::server::routes::accord {

namespace {

namespace json = base::json;
namespace fs = std::filesystem;

constexpr std::string_view kTarget = "fenra_server::accord_genesis";

// Used both for an id with no holder record and for a founder whose supplied keys differ from the
// registered ones.
std::string cannot_entrench(const std::string& member_id) {
  return "cannot entrench " + member_id +
         " as a HUMANITY_ACCORD seat \u2014 it is not a registered, custody-verified "
         "accord_holder (every seat must be admitted via the FIPS custody-gated POST "
         "/v1/accord/holder)";
}

// Best effort: the request goes on whatever happens here.
void save_genesis_file(const SignedMrgObject& genesis) {
  // Everything that can throw, directory creation included, sits inside this block, so a full or
  // read-only disk costs a warning and not the request.
  try {
    const fs::path dir = outbox_dir() / "accord_family_genesis";
    fs::create_directories(dir);
    // The name is fixed and the file is truncated on opening, so a later genesis replaces the
    // earlier one.
    const fs::path path = dir / "humanity_accord_genesis.json";
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << signed_object_file_text(genesis);
    // Closing flushes the buffer, so a write that fails only at that point still shows in the
    // stream state tested next. A failed open is caught by the same test.
    out.close();
    if (!out) throw std::runtime_error("write " + path.string() + " failed");
    base::log::info(kTarget,
                    "accord genesis-assemble: assembled genesis (2/3 cosigns verified) saved to "
                    "the MRG outbox",
                    {{"path", path.string()}});
  } catch (const std::exception& error) {
    base::log::warn(kTarget,
                    "accord genesis-assemble: could NOT write the assembled genesis to the outbox",
                    {{"error", error.what()}});
  }
}

// The envelope's member objects with a string key id, in envelope order.
std::vector<records::FamilyMember> family_members(const json::Value& envelope,
                                                  const base::Instant& joined_at) {
  std::vector<records::FamilyMember> out;
  const json::Value* members = envelope.is_object() ? envelope.find("members") : nullptr;
  if (members == nullptr || !members->is_array()) return out;
  for (const json::Value& member : members->as_array()) {
    const json::Value* key_id = member.is_object() ? member.find("key_id") : nullptr;
    // In the assemble route this drops nothing, because assembly has already refused an envelope
    // with such a member. The ids taken from this list are therefore the complete roster.
    if (key_id == nullptr || !key_id->is_string()) continue;
    records::FamilyMember entry;
    entry.key_id = key_id->as_string();
    entry.joined_at = joined_at;
    if (const json::Value* role = member.find("role"); role != nullptr && role->is_string()) {
      entry.role = role->as_string();
    }
    out.push_back(std::move(entry));
  }
  return out;
}

// A missing or null `family_name` leaves the optional empty, and the route then supplies the
// default name.
struct GenesisEnvelopeRequest {
  std::vector<std::string> member_key_ids;
  std::optional<std::string> family_name;
};

// Accepts an object or a positional array. [["a","b"]] gives the ids alone, [["a","b"],"X"] also
// sets the name, and [] is refused for its length. An empty id list is accepted here.
GenesisEnvelopeRequest read_envelope_request(std::string_view text) {
  const json::Value body = parse_strict(text);
  const json::Value* ids = nullptr;
  const json::Value* name = nullptr;
  if (body.is_object()) {
    ids = body.find("member_key_ids");
    name = body.find("family_name");
  } else if (body.is_array() && !body.as_array().empty() && body.as_array().size() <= 2) {
    ids = &body.as_array()[0];
    if (body.as_array().size() == 2) name = &body.as_array()[1];
  } else if (body.is_array()) {
    throw AccordReadError("invalid length " + std::to_string(body.as_array().size()) +
                          ", expected struct GenesisEnvelopeRequest with 1 or 2 elements");
  } else {
    throw AccordReadError("invalid type, expected struct GenesisEnvelopeRequest");
  }
  if (ids == nullptr) throw AccordReadError("missing field `member_key_ids`");
  if (!ids->is_array()) throw AccordReadError("invalid type for `member_key_ids`, expected a sequence");
  GenesisEnvelopeRequest out;
  // One entry that is not a string refuses the whole list, since dropping it would quietly change
  // the member count and with it the quorum.
  for (const json::Value& id : ids->as_array()) {
    if (!id.is_string()) throw AccordReadError("invalid type in `member_key_ids`, expected a string");
    out.member_key_ids.push_back(id.as_string());
  }
  if (name != nullptr && !name->is_null()) {
    if (!name->is_string()) throw AccordReadError("invalid type for `family_name`, expected a string");
    out.family_name = name->as_string();
  }
  return out;
}

}  // namespace

// An empty result means the caller may go on. Both routes call this before they parse the body, so
// a caller who is not the owner learns nothing about how the body would be judged.
std::optional<http::Response> require_accord_owner(const AccordState& state,
                                                   const http::Request& request) {
  // A delegated session speaks for the owner but is not the owner: the accord's founding and
  // membership stay the owner's own acts.
  if (std::optional<TokenRefusal> refused = owner_session_refusal(
          state.certs, request.header("authorization"),
          "registering an accord holder requires the owner (SYSTEM_ADMIN) role")) {
    return json_error(refused->status, refused->message);
  }
  return std::nullopt;
}

// Keeps the ids in the order given and gives each the role of founder, the one role assembly
// accepts for a seat. It does not look for repeated ids; assembly refuses those.
json::Value build_genesis_envelope(std::string_view family_key_id, std::string_view family_name,
                                   const std::vector<std::string>& member_key_ids) {
  const std::size_t n = member_key_ids.size();
  json::Array members;
  for (const std::string& key_id : member_key_ids) {
    json::Object member;
    member.push_back("key_id", json::Value(key_id));
    member.push_back("role", json::Value("founder"));
    members.push_back(json::Value(std::move(member)));
  }
  json::Object envelope;
  // Integer division gives the smallest strict majority: n = 3 gives 3 / 2 + 1 = 2, so
  // "quorum:2/3"; n = 4 gives "quorum:3/4" and n = 5 "quorum:3/5". Assembly demands more than
  // half, so a larger or smaller formula here has to be weighed against that check.
  envelope.push_back("consensus_protocol", json::Value("quorum:" + std::to_string(n / 2 + 1) +
                                                       "/" + std::to_string(n)));
  envelope.push_back("consensus_protocol_entrenched", json::Value(true));
  envelope.push_back("family_key_id", json::Value(family_key_id));
  envelope.push_back("family_name", json::Value(family_name));
  envelope.push_back("members", json::Value(std::move(members)));
  return json::Value(std::move(envelope));
}

// Reads and writes nothing in the directory: the envelope is handed back for the founders to sign,
// and an unsigned one leaves no trace on the node.
http::Response accord_genesis_envelope(const AccordState& state, const http::Request& request) {
  if (std::optional<http::Response> refused = require_accord_owner(state, request)) {
    return std::move(*refused);
  }
  GenesisEnvelopeRequest body;
  try {
    body = read_envelope_request(request.body);
  } catch (const std::exception& error) {
    return json_error(400, std::string("bad request: ") + error.what());
  }
  json::Object answer;
  answer.push_back("envelope",
                   build_genesis_envelope(kAccordFamilyKeyId,
                                          body.family_name.value_or("HUMANITY_ACCORD"),
                                          body.member_key_ids));
  return http::Response::json(200, json::write_compact(json::Value(std::move(answer))));
}

// Refusals follow the stage reached: 400 for an unreadable body, 409 for a genesis or seat that
// breaks a rule, 503 when the directory is absent or a read fails, and 500 when the genesis cannot
// be recorded. Seats are checked in full before anything is signed or stored in the directory.
http::Response accord_genesis_assemble(const AccordState& state, const http::Request& request) {
  if (std::optional<http::Response> refused = require_accord_owner(state, request)) {
    return std::move(*refused);
  }
  GenesisAssembleRequest body;
  try {
    body = read_genesis_assemble_request(request.body);
  } catch (const std::exception& error) {
    return json_error(400, std::string("bad request: ") + error.what());
  }
  // One reading: the genesis's created_at, the family's founded_at and every joined_at.
  const base::Instant now = base::Instant::now();
  auto assembled = assemble_accord_family_genesis(body, accord_time_text(now));
  if (const std::string* error = std::get_if<std::string>(&assembled)) {
    return json_error(409, "assemble genesis: " + *error);
  }
  // A reference into `assembled`, which has to stay alive and unmoved until the answer is built
  // from it.
  const SignedMrgObject& genesis = std::get<SignedMrgObject>(assembled);
  // Written as soon as the signatures hold and ahead of the registry checks, so a later 409 or 503
  // leaves the file in the outbox.
  save_genesis_file(genesis);

  std::vector<records::FamilyMember> members = family_members(body.envelope, now);
  // The ids are copied out because `members` is moved into the family record further down, while
  // the ids are still needed for the subjects and the log line.
  std::vector<std::string> member_ids;
  for (const records::FamilyMember& member : members) member_ids.push_back(member.key_id);
  if (!state.directory) return json_error(503, "store: this node has no federation directory");
  // Indexed by key id so that each seat is one lookup in the two loops below.
  std::map<std::string, records::KeyRecord> holders;
  try {
    for (records::KeyRecord& record :
         state.directory->list_keys_by_identity_type("accord_holder")) {
      // The map entry copies the key before it takes over the record, so reading `key_id` from the
      // record being moved is sound. If an id came up twice, the first record would stay.
      holders.emplace(record.key_id, std::move(record));
    }
  } catch (const std::exception& error) {
    return json_error(503, "store: " + std::string(error.what()));
  }
  // Runs over every seat before the key comparison, which looks holders up with `at` and would
  // throw for an id that is not in the map.
  for (const std::string& id : member_ids) {
    if (!holders.contains(id)) return json_error(409, cannot_entrench(id));
  }
  // The signatures were checked against the keys the request supplied: a seat counts as the
  // registered holder only when those are the holder's own registered keys.
  for (const ThresholdMember& founder : body.founders) {
    // Cannot miss: assembly proved the founder ids equal to the envelope's member ids, and the
    // loop above found each of those among the holders.
    const records::KeyRecord& held = holders.at(founder.member_id);
    // Both key halves have to match the registered text. One differing half is enough to refuse
    // the seat, even though the signature verified against the supplied key.
    if (founder.ed25519_public_key_base64 != held.pubkey_ed25519_base64 ||
        founder.mldsa65_public_key_base64 != held.pubkey_ml_dsa_65_base64) {
      return json_error(409, cannot_entrench(founder.member_id));
    }
  }

  records::EnvelopeCore envelope;
  try {
    envelope = codecs::read_envelope_core(genesis.body);
  } catch (const std::exception& error) {
    return json_error(500, "genesis envelope: " + std::string(error.what()));
  }
  // Tested before the call because the signer is an optional part of the state; without it the
  // genesis could not be recorded.
  if (!state.emit_self) {
    return json_error(500, "record accord family genesis: this node has no engine to sign with");
  }
  try {
    records::EmitAttestationInput input =
        engine::emit_input("accord_family_genesis", std::move(envelope), "federation");
    // Names every seat as a subject of the recorded genesis, in envelope order.
    input.subject_key_ids = member_ids;
    (void)state.emit_self(std::move(input));
  } catch (const std::exception& error) {
    return json_error(500, "record accord family genesis: " + std::string(error.what()));
  }

  // The genesis is recorded before the family is looked up, so a failure from here on leaves a
  // recorded genesis without a new family record.
  std::optional<records::Family> existing;
  try {
    existing = state.directory->lookup_family(kAccordFamilyKeyId);
  } catch (const std::exception& error) {
    return json_error(503, "store: " + std::string(error.what()));
  }
  // A family already in the directory is left untouched, so repeating the request cannot reset its
  // members or founding time. The answer is the same 200 either way.
  if (!existing) {
    records::Family family;
    family.family_key_id = std::string(kAccordFamilyKeyId);
    const json::Value* name =
        body.envelope.is_object() ? body.envelope.find("family_name") : nullptr;
    // An envelope name that is missing or not a string falls back to the same default as the
    // envelope route uses.
    family.family_name =
        name != nullptr && name->is_string() ? name->as_string() : "HUMANITY_ACCORD";
    family.members = std::move(members);
    family.founded_at = now;
    // The accord's own quorum, whatever fraction the envelope declared.
    family.consensus_protocol = "quorum:2/3";
    family.consensus_protocol_entrenched = true;
    // A refused write is reported as 409, unlike the failed reads above, which give 503.
    try {
      state.directory->put_family_local(family);
    } catch (const std::exception& error) {
      return json_error(409, "entrench accord family: " + std::string(error.what()));
    }
  }
  base::log::info(kTarget,
                  "assembled + entrenched the HUMANITY_ACCORD family (quorum:2/3) \u2014 genesis "
                  "recorded + family put",
                  {{"family", std::string(kAccordFamilyKeyId)},
                   {"holders", std::to_string(member_ids.size())}});
  // Returns the whole signed genesis, so the caller has a copy even when the outbox write failed.
  json::Object answer;
  answer.push_back("consensus_protocol", json::Value("quorum:2/3"));
  answer.push_back("entrenched", json::Value(true));
  answer.push_back("family_key_id", json::Value(kAccordFamilyKeyId));
  answer.push_back("genesis", signed_object_value(genesis));
  return http::Response::json(200, json::write_compact(json::Value(std::move(answer))));
}

// The handlers share ownership of the state through the captured pointer, so it outlives this call
// for as long as the routes exist.
http::Router accord_genesis_router(std::shared_ptr<AccordState> state) {
  http::Router router;
  // Resolving the bearer reads the sign-in store.
  router.post(
      "/v1/accord/genesis/envelope",
      [state](const http::Request& request) { return accord_genesis_envelope(*state, request); },
      http::Run::kBlocking);
  // The gate, the signature checks, the file write and the directory writes all block.
  router.post(
      "/v1/accord/genesis/assemble",
      [state](const http::Request& request) { return accord_genesis_assemble(*state, request); },
      http::Run::kBlocking);
  return router;
}

}  // namespace fenra::server::routes::accord
