/*
 * Builds the founding envelope of the accord family from a list of member key ids and returns it
 * as JSON over a POST route. The handler runs three steps in order: require_accord_owner checks
 * the session, read_envelope_request parses the body, and build_genesis_envelope assembles the
 * answer. A refusal in either of the first two steps ends the request. Nothing is stored or signed
 * here; the caller receives a document to work with. The sign-in store in the shared AccordState
 * is the one outside source consulted.
 */
#include "accord/genesis_routes.hpp"

#include <exception>

#include "accord/roster.hpp"
#include "auth/gate.hpp"
#include "auth/session.hpp"
#include "auth/store.hpp"
#include "auth/verify.hpp"
#include "fenra/base/json/writer.hpp"

namespace fenra::server::accord {

namespace {

namespace json = base::json;

struct GenesisEnvelopeRequest {
  std::vector<std::string> member_key_ids;
  std::optional<std::string> family_name;
};

// Two body shapes are accepted: an object with named fields, or an array that gives the same
// fields by position, so [["a","b"],"X"] reads as ids a and b with the name X. Both shapes end up
// in the same two pointers, and the type checks below then serve either one. Failures are thrown
// and become a 400 in accord_genesis_envelope.
GenesisEnvelopeRequest read_envelope_request(std::string_view text) {
  const json::Value body = parse_strict(text);
  const json::Value* ids = nullptr;
  const json::Value* name = nullptr;
  if (body.is_object()) {
    ids = body.find("member_key_ids");
    name = body.find("family_name");
  } else if (body.is_array() && !body.as_array().empty() && body.as_array().size() <= 2) {
    ids = &body.as_array()[0];
    // With a one-element array `name` stays null, which counts as a missing family name.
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
  for (const json::Value& id : ids->as_array()) {
    if (!id.is_string()) throw AccordReadError("invalid type in `member_key_ids`, expected a string");
    out.member_key_ids.push_back(id.as_string());
  }
  // An explicit null is treated like an absent name, so the handler's default applies; an empty
  // string is a present name and is kept.
  if (name != nullptr && !name->is_null()) {
    if (!name->is_string()) throw AccordReadError("invalid type for `family_name`, expected a string");
    out.family_name = name->as_string();
  }
  return out;
}

}  // namespace

// An empty optional means the caller may go on; a value is the refusal to send back. The bearer is
// checked before the store, so a request without a token gets 401 even on a node that has no
// sign-in store.
std::optional<http::Response> require_accord_owner(const AccordState& state,
                                                   const http::Request& request) {
  const auto header = request.header("authorization");
  const std::optional<std::string> bearer = header ? auth::bearer_of(*header) : std::nullopt;
  if (!bearer || bearer->empty()) return json_error(401, "missing bearer session token");
  if (!state.certs) return json_error(503, "store: this node has no sign-in store");
  std::optional<auth::AuthenticatedCaller> caller;
  try {
    caller = auth::authenticate_bearer(*bearer, *state.certs);
  } catch (const auth::AuthStoreError& error) {
    return json_error(503, "store: " + std::string(error.what()));
  }
  if (!caller) return json_error(401, "invalid or expired session");
  // A delegated session speaks for the owner but is not the owner: the accord's founding and
  // membership stay the owner's own acts.
  if (caller->role != auth::UserRole::SYSTEM_ADMIN || caller->delegation || caller->actor ||
      !caller->has(auth::Permission::full_access)) {
    return json_error(403, "registering an accord holder requires the owner (SYSTEM_ADMIN) role");
  }
  return std::nullopt;
}

// The quorum is a strict majority of the n members, written as M/N with M = n / 2 + 1 in integer
// division: 3 members give quorum:2/3, 4 give quorum:3/4 and 5 give quorum:3/5. The members keep
// the order of the request, and each gets the same role.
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
  envelope.push_back("consensus_protocol", json::Value("quorum:" + std::to_string(n / 2 + 1) +
                                                       "/" + std::to_string(n)));
  envelope.push_back("consensus_protocol_entrenched", json::Value(true));
  envelope.push_back("family_key_id", json::Value(family_key_id));
  envelope.push_back("family_name", json::Value(family_name));
  envelope.push_back("members", json::Value(std::move(members)));
  return json::Value(std::move(envelope));
}

http::Response accord_genesis_envelope(const AccordState& state, const http::Request& request) {
  if (std::optional<http::Response> refused = require_accord_owner(state, request)) {
    return std::move(*refused);
  }
  GenesisEnvelopeRequest body;
  try {
    body = read_envelope_request(request.body);
  } catch (const std::exception& error) {
    // Parser errors and the shape errors thrown above are all caught here, so a malformed body is
    // answered with 400 and its reason.
    return json_error(400, std::string("bad request: ") + error.what());
  }
  json::Object answer;
  answer.push_back("envelope",
                   build_genesis_envelope(kAccordFamilyKeyId,
                                          body.family_name.value_or("HUMANITY_ACCORD"),
                                          body.member_key_ids));
  return http::Response::json(200, json::write_compact(json::Value(std::move(answer))));
}

// The lambda holds its own shared_ptr to the state, so the state lives at least as long as the
// registered route.
http::Router accord_genesis_router(std::shared_ptr<AccordState> state) {
  http::Router router;
  // Resolving the bearer reads the sign-in store.
  router.post(
      "/v1/accord/genesis/envelope",
      [state](const http::Request& request) { return accord_genesis_envelope(*state, request); },
      http::Run::kBlocking);
  return router;
}

}  // namespace fenra::server::accord
