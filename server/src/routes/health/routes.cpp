/*
 * Serves the node's identity and health over HTTP. The router builder first makes a node state
 * probe when the engine has a directory, then hands it to the route builder, which picks the
 * handler for the detailed health answer by whether that probe is set. The probe caches its last
 * reading behind a lock, so requests arriving within the interval share one directory walk.
 */
#include "routes/health/routes.hpp"

#include <mutex>
#include <string_view>
#include <utility>

#include "node/context.hpp"
#include "fenra/server/node_state.hpp"
#include "node/signer.hpp"
#include "fenra/base/instant.hpp"
#include "fenra/base/json/value.hpp"
#include "fenra/base/json/writer.hpp"
#include "fenra/engine/engine.hpp"
#include "fenra/federation/federation_directory.hpp"
#include "fenra/server/config.hpp"

namespace fenra::server::routes::health {

namespace json = base::json;

// The key id comes from the signer, else from the config, else it is empty. Without an engine or a
// directory the probe stays empty, and /v1/health answers without a node state.
http::Router health_router(const node::NodeRouterParts& parts) {
  NodeStateProbe node_state;
  if (parts.node.engine != nullptr && parts.node.engine->parts().services.directory) {
    node_state = node_state_probe(parts.node.engine->parts().services.directory,
                                  parts.node.signer != nullptr
                                      ? parts.node.signer->key_id
                                      : (parts.node.config ? parts.node.config->node_key_id : ""),
                                  std::chrono::seconds(10));
  }
  return identity_health_router(parts.identity_text, std::move(node_state));
}

// The identity text is dereferenced at each request, so the pointer must not be null; the
// handler's copy keeps the text alive.
http::Router identity_health_router(std::shared_ptr<const std::string> identity_text,
                                    NodeStateProbe node_state) {
  http::Router health;
  // Each answer looks at the store (bounded by the probe's time-out): the blocking pool.
  health.route(
      "/health", "GET",
      [](const http::Request&) {
        return http::Response::json(200, json::write_compact(liveness_body()));
      },
      http::Run::kBlocking);
  if (node_state) {
    // The node state is a directory walk when its reading is due: the blocking pool.
    health.route(
        "/v1/health", "GET",
        [node_state](const http::Request&) {
          return http::Response::json(
              200, json::write_compact(build_health_body({}, node_state())));
        },
        http::Run::kBlocking);
  } else {
    health.route(
        "/v1/health", "GET",
        [](const http::Request&) {
          return http::Response::json(200, json::write_compact(build_health_body()));
        },
        http::Run::kBlocking);
  }
  http::Router identity;
  identity.get("/v1/identity", [identity_text](const http::Request&) {
    return http::Response::json(200, *identity_text);
  });
  identity.merge(std::move(health));
  return identity;
}

// The returned probe owns a share of the directory and of the cache, so copies of it, such as the
// one a route handler captures, still use one reading.
NodeStateProbe node_state_probe(std::shared_ptr<const federation::FederationDirectory> directory,
                                std::string node_key_id, std::chrono::seconds every) {
  struct Cache {
    std::mutex lock;  // guards the rest; held across one reading, so readers wait for it
    std::optional<std::chrono::steady_clock::time_point> read_at;
    std::optional<NodeStateReading> reading;
  };
  auto cache = std::make_shared<Cache>();
  return [directory = std::move(directory), node_key_id = std::move(node_key_id), every,
          cache]() -> std::optional<NodeStateReading> {
    std::lock_guard hold(cache->lock);
    const auto now = std::chrono::steady_clock::now();
    // With an interval of 10 s, a call 9 s after the last reading gets the cached one and a call
    // at 10 s reads anew.
    if (cache->read_at && now - *cache->read_at < every) return cache->reading;
    // Stamped before the walk: a reading that throws or has no band leaves an empty result that
    // stands until the interval has passed, rather than being retried on each request.
    cache->read_at = now;
    cache->reading.reset();
    node::node_state::NodeStateQuery query;
    query.self_key_id = node_key_id;
    query.now = base::Instant::now();
    const json::Value state = node::node_state::resolve_node_state(*directory, query);
    const json::Value* band = state.find("band");
    if (band == nullptr || !band->is_string()) return cache->reading;
    NodeStateReading reading;
    reading.band = band->as_string();
    for (std::string_view section :
         {"genesis", "trust_root", "key_statements", "quarantine", "consent_sla", "peer_quota"}) {
      const json::Value* part = state.find(section);
      if (part == nullptr || !part->is_object()) continue;
      // A missing or non-string member counts as not red.
      const auto red = [&](std::string_view member) {
        const json::Value* v = part->find(member);
        return v != nullptr && v->is_string() && v->as_string() == "red";
      };
      // One section can add two signals: "quarantine" red in both members gives "quarantine" and
      // "quarantine.drill_band".
      if (red("band")) reading.red_signals.emplace_back(section);
      if (red("drill_band")) reading.red_signals.push_back(std::string(section) + ".drill_band");
    }
    cache->reading = std::move(reading);
    return cache->reading;
  };
}

}  // namespace fenra::server::routes::health
