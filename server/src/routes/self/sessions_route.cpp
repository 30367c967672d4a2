/*
 * Builds the route once from the node's parts, then answers each request from state captured at
 * that time. The handler resolves the caller, maps a failed resolution to a refusal, settles which
 * owner's devices are compared and renders the claims view as compact JSON. The household context
 * and the claims node are shared by the requests through const pointers.
 */
#include "routes/self/sessions_route.hpp"

#include <memory>
#include <variant>

#include "node/context.hpp"
#include "fenra/base/json/writer.hpp"
#include "fenra/engine/engine.hpp"
#include "routes/families/caller.hpp"
#include "routes/self/device_labels.hpp"
#include "routes/self/owner_gate.hpp"
#include "node/session_claims/claims_node.hpp"
#include "node/session_claims/claims_view.hpp"

namespace fenra::server::routes::self {

namespace {

using routes::families::CallerFailure;

// {detail, error, reason_id}: the detail is empty for 401 and 403 and names the failure for 503.
http::Response refusal(int status, std::string_view reason_id, std::string_view message,
                       std::string_view detail) {
  return routes::families::family_refusal(status, reason_id, message, detail);
}

http::Response unavailable(std::string_view detail) {
  return refusal(503, "self.sessions_unavailable", kSessionsUnavailable, detail);
}

}  // namespace

http::Router self_sessions_router(const node::NodeRouterParts& parts) {
  http::Router router;
  // This check comes first because the engine is dereferenced below; an empty router leaves the
  // path unserved.
  if (parts.node.engine == nullptr || !parts.cert_store) return router;
  auto context = std::make_shared<const routes::families::HouseholdContext>(
      routes::families::HouseholdContext::of(parts));
  const engine::EngineServices& services = parts.node.engine->parts().services;
  std::shared_ptr<const loops::session_claims::ClaimsNode> claims =
      loops::session_claims::engine_claims_node(services, services.local_signer);
  router.route(
      "/v1/self/sessions", "GET",
      [context, claims](const http::Request& request) -> http::Response {
        // Delegated sessions are turned away at resolution, so they arrive as kDelegated and get
        // the same 403 as a caller who is not the owner.
        auto resolved = routes::families::resolve_caller(request, *context, /*allow_delegated=*/false);
        if (const auto* failure = std::get_if<routes::families::CallerFailureOf>(&resolved)) {
          switch (failure->kind) {
            case CallerFailure::kUnauthenticated:
              return refusal(401, "self.owner_session_required", message::kOwnerSessionRequired, "");
            case CallerFailure::kNotOwner:
            case CallerFailure::kUnowned:
            case CallerFailure::kDelegated:
              return refusal(403, "self.owner_session_required", message::kOwnerSessionRequired, "");
            // A store failure is not the caller's doing: it leaves the switch and becomes a 503
            // that carries the failure's text.
            case CallerFailure::kStore:
              break;
          }
          return unavailable(failure->text);
        }
        const auto& caller = std::get<routes::families::HouseholdCaller>(resolved);
        const fenra::federation::FederationDirectory& directory = claims->directory();
        // The person whose devices compete, as the claims themselves resolve it; the caller's
        // owner stands in when no key id of this node has one.
        const std::optional<loops::session_claims::SelfOwner> owner =
            loops::session_claims::find_self_owner(directory, caller.node_key_id);
        // The same key id selects both the claims and the device list below, so the two describe
        // one owner even when the fallback is taken.
        const std::string& owner_key_id = owner ? owner->owner_key_id : caller.owner_key_id;
        auto view = loops::session_claims::session_claims_view(
            *claims, loops::session_claims::session_claims_state(), owner_key_id, caller.node_key_id,
            list_self_devices(directory, owner_key_id));
        // The view is either an error text or the JSON value; the error takes the same 503 as a
        // store failure.
        if (const auto* error = std::get_if<std::string>(&view)) return unavailable(*error);
        return http::Response::json(200, base::json::write_compact(std::get<base::json::Value>(view)));
      },
      http::Run::kBlocking);
  return router;
}

}  // namespace fenra::server::routes::self
