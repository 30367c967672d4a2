/*
 * Serves two owner-only reads: the composed node state and the delivery receipt. The router copies
 * what it needs from the node's parts into one surface at start-up, and both handlers capture that
 * surface and read from it. A handler reads the query first, passes the owner gate next, and
 * gathers its readings only after that. A refusal from either step is returned as it came;
 * otherwise the result goes out under `data` with its keys sorted. An absent engine or edge is
 * reported inside the answer and does not fail the request.
 */
#include "routes/operator/node_state_routes.hpp"

#include <charconv>
#include <exception>
#include <variant>

#include "routes/admin/routes.hpp"
#include "node/signer.hpp"
#include "node/context.hpp"
#include "node/config_plane/config_plane.hpp"
#include "node/delivery/canonical_readers.hpp"
#include "node/delivery/delivery_receipt.hpp"
#include "fenra/base/instant.hpp"
#include "fenra/base/json/writer.hpp"
#include "fenra/edge/edge_slot.hpp"
#include "fenra/engine/engine.hpp"
#include "fenra/server/config.hpp"
#include "node/node_state/compose_view.hpp"
#include "routes/traces/ingest_http.hpp"
#include "routes/traces/query.hpp"

namespace fenra::server::routes::operator_acts {

namespace {

namespace json = base::json;

constexpr std::string_view kUnowned =
    "this node has no responsible party (owner-binding) \u2014 the operator surface is refused. "
    "Claim ownership first via POST /v1/setup/root.";

// Used for the faults found in this code, each as one `error` sentence; read_query and owner_guard
// bring complete responses of their own.
http::Response bad_request(std::string message) {
  json::Object body;
  body.push_back("error", json::Value(std::move(message)));
  return http::Response::json(400, json::write_compact(json::Value(std::move(body))));
}

// An empty field means the parameter was not sent, which differs from one sent with an empty
// value. `now` stays text here because it is parsed only after the owner gate.
struct StateQuery {
  std::optional<std::string> self_key_id;
  std::optional<std::string> root_key_id;
  std::optional<std::string> now;
  std::optional<std::uint64_t> sla_seconds;
};

// The query reader's refusal comes before any other check, an unowned node included.
std::variant<http::Response, StateQuery> read_state_query(const http::Request& request) {
  routes::traces::QueryParams params;
  if (auto refused = routes::traces::read_query(request.query, params)) return std::move(*refused);
  StateQuery out;
  for (auto& [name, value] : params.pairs) {
    if (name == "self_key_id") {
      out.self_key_id = std::move(value);
    } else if (name == "root_key_id") {
      out.root_key_id = std::move(value);
    } else if (name == "now") {
      out.now = std::move(value);
    } else if (name == "sla_seconds") {
      std::uint64_t parsed = 0;
      // from_chars stops at the first character that is no digit and reports no error for it, so
      // the end pointer must be compared too: "90s" yields 90 with the end at "s" and is refused.
      // "-5" is refused as an invalid digit, and 18446744073709551616, one above the largest
      // 64-bit value, as too large. An empty value gets the invalid digit sentence.
      const auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), parsed);
      if (value.empty() || ec != std::errc() || end != value.data() + value.size()) {
        return bad_request(ec == std::errc::result_out_of_range
                               ? "Failed to deserialize query string: sla_seconds: number too "
                                 "large to fit in target type"
                               : "Failed to deserialize query string: sla_seconds: invalid digit "
                                 "found in string");
      }
      out.sla_seconds = parsed;
    } else {
      // An unknown name is refused so that a misspelt parameter cannot pass as a default. A new
      // parameter needs its own branch above and a place in this list.
      return bad_request("Failed to deserialize query string: unknown field `" + name +
                         "`, expected one of `self_key_id`, `root_key_id`, `now`, "
                         "`sla_seconds`");
    }
  }
  return out;
}

}  // namespace

http::Response get_node_state(const http::Request& request, const NodeStateSurface& surface) {
  auto query = read_state_query(request);
  if (auto* refused = std::get_if<http::Response>(&query)) return std::move(*refused);
  StateQuery& q = std::get<StateQuery>(query);

  // The gate stands between the two kinds of query fault: a bad sla_seconds is refused before it,
  // a malformed `now` only after it, so a caller the gate refuses never hears about `now`.
  auto caller = routes::admin::owner_guard(request, surface.node, routes::admin::OwnerGate::kOperatorSurface,
                                   kUnowned, "read_node_state");
  if (auto* refused = std::get_if<http::Response>(&caller)) return std::move(*refused);

  node::node_state::ComposeQuery compose;
  if (q.now) {
    try {
      compose.now = base::parse_rfc3339_strict(*q.now);
    } catch (const std::exception& error) {
      return bad_request("bad `now` (RFC 3339): " + std::string(error.what()));
    }
  }
  // A self_key_id that was sent wins, even an empty one; otherwise the node's own key id stands
  // in. The optional is set in both cases, and holds an empty string when the surface has no key
  // id.
  compose.self_key_id = q.self_key_id ? q.self_key_id : std::optional(surface.node_key_id);
  compose.root_key_id = std::move(q.root_key_id);
  compose.sla_seconds = q.sla_seconds;

  node::node_state::ComposeSources sources;
  sources.engine = surface.engine;
  // A throw from current_edge becomes a note in the same field, so the state is still answered
  // with 200 when there is no edge to read.
  try {
    sources.carriage = edge::current_edge();
  } catch (const std::exception&) {
    sources.carriage = std::string(node::node_state::kNoLiveEdgeNote);
  }
  sources.replication = node::node_state::process_replication_metrics();
  sources.ingest = surface.ingest;

  json::Object body;
  body.push_back("data", node::node_state::compose_operator_view(sources, compose));
  return http::Response::json(200, json::write_compact_sorted(json::Value(std::move(body))));
}

http::Response get_delivery_receipt(const http::Request& request, const NodeStateSurface& surface) {
  routes::traces::QueryParams params;
  if (auto refused = routes::traces::read_query(request.query, params)) return std::move(*refused);
  std::optional<std::string> agent_id_hash = params.get("agent_id_hash");

  auto caller = routes::admin::owner_guard(request, surface.node, routes::admin::OwnerGate::kOperatorSurface,
                                   kUnowned, "read_node_state");
  if (auto* refused = std::get_if<http::Response>(&caller)) return std::move(*refused);

  json::Value receipt;
  // A missing engine is an answer here: the reply stays 200 and the `error` member sits inside
  // `data`. Both pointers are tested because a surface passed straight to the second router
  // overload may hold just one of them.
  if (surface.handle == nullptr || surface.engine == nullptr) {
    json::Object failure;
    failure.push_back("error", json::Value(loops::delivery::kNoEngineReceipt));
    receipt = json::Value(std::move(failure));
  } else {
    // Plane and roster are built anew for each request and not kept in the surface. The receipt is
    // taken against that roster, with agent_id_hash passed on empty when it was not sent.
    const node::config_plane::ConfigPlane plane =
        node::config_plane::config_plane_of(*surface.handle, surface.node_signer);
    const loops::delivery::RosterReading roster =
        loops::delivery::canonical_read_urls(plane, surface.engine->services);
    receipt = loops::delivery::delivery_receipt(*surface.engine, roster, agent_id_hash);
  }
  json::Object body;
  body.push_back("data", std::move(receipt));
  return http::Response::json(200, json::write_compact_sorted(json::Value(std::move(body))));
}

// Fills the surface once; from the return on it is shared as const. The engine is held by raw
// pointers, so it must outlive the router and every request still running.
http::Router node_state_router(const node::NodeRouterParts& parts) {
  auto surface = std::make_shared<NodeStateSurface>();
  surface->node = routes::admin::admin_node_of(parts);
  if (parts.node.engine != nullptr) {
    surface->engine = &parts.node.engine->parts();
    surface->handle = parts.node.engine;
  }
  if (parts.node.signer != nullptr) surface->node_signer = parts.node.signer->ed25519;
  // A signer's key id comes first, then the configured one, and with neither the id stays empty. A
  // signer with an empty key id still supplies node_signer while the id comes from the
  // configuration.
  if (parts.node.signer != nullptr && !parts.node.signer->key_id.empty()) {
    surface->node_key_id = parts.node.signer->key_id;
  } else if (parts.node.config != nullptr) {
    surface->node_key_id = parts.node.config->node_key_id;
  }
  // The ingest route is mounted with the engine, over the composition's ledger.
  if (parts.node.engine != nullptr && parts.ingest) {
    // The surface and publish_ingest_ledger receive the same ledger object, so both see the same
    // refusals. Without an engine or an ingest part the pointer stays null and nothing is
    // published.
    surface->ingest = parts.ingest->refusals;
    node::node_state::publish_ingest_ledger(surface->ingest);
  }
  return node_state_router(std::move(surface));
}

// Each handler holds its own shared pointer, so the surface lives as long as either route. It is
// dereferenced without a test and must not be null.
http::Router node_state_router(std::shared_ptr<const NodeStateSurface> surface) {
  http::Router router;
  // The fold and the storage summary read the store: the blocking pool serves them.
  router.route(
      "/v1/node/state", "GET",
      [surface](const http::Request& request) { return get_node_state(request, *surface); },
      http::Run::kBlocking);
  // Outbound HTTP to every canonical, each under a 6 s deadline: the blocking pool.
  router.route(
      "/v1/node/delivery-receipt", "GET",
      [surface](const http::Request& request) { return get_delivery_receipt(request, *surface); },
      http::Run::kBlocking);
  return router;
}

}  // namespace fenra::server::routes::operator_acts
