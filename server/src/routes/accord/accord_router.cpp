/*
 * Assembles the accord HTTP routes around one shared AccordState. accord_state_of gathers what the
 * node offers into that state, and accord_router then gives the same pointer to its own two routes
 * and to the routers it merges. A posted message is parsed, passed to process_accord_object and
 * answered from the outcome. Where the node lacks an engine, configuration or signer, the matching
 * fields keep their defaults and the state is still built.
 */
#include "routes/accord/accord_router.hpp"

#include "routes/accord/canonical_address_route.hpp"
#include "routes/accord/family_change_routes.hpp"
#include "routes/accord/family_routes.hpp"
#include "routes/accord/genesis_routes.hpp"
#include "routes/accord/holder_routes.hpp"
#include "routes/accord/invocation_routes.hpp"
#include "routes/accord/roster.hpp"
#include "routes/accord/token_access.hpp"
#include "routes/accord/verify_route.hpp"
#include "node/signer.hpp"
#include "node/context.hpp"
#include "node/config_plane/config_plane.hpp"
#include "fenra/base/json/writer.hpp"
#include "fenra/engine/emit.hpp"
#include "fenra/engine/engine.hpp"
#include "fenra/server/config.hpp"

namespace fenra::server::routes::accord {

namespace {

namespace json = base::json;

// Refusals come in three steps: 400 for a body that does not read as a signed object, then
// whatever response process_accord_object itself returned, then 401 when the outcome has no valid
// signer.
http::Response message_route(AccordState& state, const http::Request& request) {
  SignedMrgObject object;
  try {
    object = read_signed_object(parse_strict(request.body));
  } catch (const std::exception& e) {
    return json_error(400, std::string("bad accord object: ") + e.what());
  }
  std::variant<AccordOutcome, http::Response> result = process_accord_object(state, object);
  if (auto* refusal = std::get_if<http::Response>(&result)) return std::move(*refusal);
  const AccordOutcome& outcome = std::get<AccordOutcome>(result);
  if (!outcome.has_valid_signer) {
    return json_error(401,
                      "accord message carries no valid registered-holder signature \u2014 dropped");
  }
  return accord_outcome_response(outcome);
}

}  // namespace

std::shared_ptr<AccordState> accord_state_of(const node::NodeRouterParts& parts) {
  auto state = std::make_shared<AccordState>();
  // The engine's own services carry no directory here: the node's is built over its backend.
  if (parts.node.engine != nullptr) {
    state->directory = node::config_plane::config_plane_of(*parts.node.engine).services.directory;
  }
  if (parts.node.config != nullptr) {
    const config::ServerConfig& config = *parts.node.config;
    const config::SocketAddress own_api = config.listen_addr.next_port();
    for (const config::SocketAddress& peer : config.bootstrap_peers) {
      // Keeps the node out of its own peer list, whether it appears under its listen address or
      // under the address next_port derives from that.
      if (peer == config.listen_addr || peer == own_api) continue;
      state->peers.push_back("http://" + peer.to_string());
    }
    state->halt.latch_dir = config.home;
  }
  if (parts.node.signer != nullptr) state->halt.node_id = parts.node.signer->key_id;
  state->certs = parts.cert_store;
  state->token = token_access_of(parts);
  if (const engine::EngineHandle* engine = parts.node.engine) {
    const node::FederationSigner* signer = parts.node.signer;
    // Captures the raw engine and signer pointers, so both objects must outlive the state and the
    // routes holding it. The plane is looked up on each call, and a missing signer passes a null
    // key. Without an engine, emit_self stays unassigned.
    state->emit_self = [engine, signer](records::EmitAttestationInput input) {
      // Signed under the node's own Ed25519 half, as every row the node authors about itself.
      const auto plane =
          node::config_plane::config_plane_of(*engine, signer != nullptr ? signer->ed25519 : nullptr);
      return engine::emit_attestation_self(plane.services, std::move(input), {});
    };
  }
  state->halt.exit_on_halt = true;
  return state;
}

http::Router accord_router(std::shared_ptr<AccordState> state) {
  http::Router router;
  // The handlers hold state by shared_ptr, so it lives at least as long as they do.
  router.post(
      "/v1/accord/message",
      [state](const http::Request& request) { return message_route(*state, request); },
      http::Run::kBlocking);
  router.get("/v1/accord/events", [state](const http::Request&) {
    json::Array events;
    for (const AccordEventRecord& event : accord_events(*state)) {
      events.push_back(accord_event_value(event));
    }
    return http::Response::json(200, json::write_compact(json::Value(std::move(events))));
  });
  // The invocation routes share this state: one pending table, one seen set, one event list.
  router.merge(accord_holder_router(state));
  router.merge(accord_invocation_router(state));
  router.merge(accord_verify_router(state));
  router.merge(accord_family_router(state));
  router.merge(accord_genesis_router(state));
  router.merge(accord_family_change_router(state));
  router.merge(accord_canonical_address_router(state));
  return router;
}

}  // namespace fenra::server::routes::accord
