#include "compose/node_router.hpp"

#include <memory>
#include <mutex>
#include <stdexcept>

#include "routes/admin/routes.hpp"
#include "routes/accord/routes.hpp"
#include "routes/communities/routes.hpp"
#include "routes/diagnostics/routes.hpp"
#include "routes/mesh_config/routes.hpp"
#include "routes/operations/routes.hpp"
#include "routes/operator/routes.hpp"
#include "routes/safety/routes.hpp"
#include "routes/self/routes.hpp"
#include "routes/setup/routes.hpp"
#include "routes/trust_root/routes.hpp"
#include "routes/auth/login.hpp"
#include "routes/auth/login_throttle.hpp"
#include "routes/auth/routes.hpp"
#include "node/sign_in/store.hpp"
#include "node/signer.hpp"
#include "routes/drive/routes.hpp"
#include "fenra/server/config.hpp"
#include "fenra/server/http/listener.hpp"
#include "fenra/base/instant.hpp"
#include "fenra/base/json/reader.hpp"
#include "fenra/base/json/writer.hpp"
#include "fenra/base/log.hpp"
#include "fenra/base/text.hpp"
#include "routes/federation/routes.hpp"
#include "fenra/codecs/envelope_vocabulary.hpp"
#include "routes/health/health.hpp"
#include "node/node_state/node_state_fold.hpp"
#include "routes/families/routes.hpp"
#include "node/serve_marker/process_instance.hpp"
#include "fenra/engine/engine.hpp"
#include "routes/traces/routes.hpp"
#include "routes/chat/routes.hpp"
#include "routes/commons/routes.hpp"

namespace fenra::server::compose {

namespace json = base::json;

http::Router identity_health_router(std::shared_ptr<const std::string> identity_text,
                                    NodeStateProbe node_state) {
  http::Router health;
  // Each answer looks at the store (bounded by the probe's time-out): the blocking pool.
  health.route(
      "/health", "GET",
      [](const http::Request&) {
        return http::Response::json(200, json::write_compact(routes::health::liveness_body()));
      },
      http::Run::kBlocking);
  if (node_state) {
    // The node state is a directory walk when its reading is due: the blocking pool.
    health.route(
        "/v1/health", "GET",
        [node_state](const http::Request&) {
          return http::Response::json(
              200, json::write_compact(routes::health::build_health_body({}, node_state())));
        },
        http::Run::kBlocking);
  } else {
    health.route(
        "/v1/health", "GET",
        [](const http::Request&) {
          return http::Response::json(200, json::write_compact(routes::health::build_health_body()));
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

NodeStateProbe node_state_probe(std::shared_ptr<const federation::FederationDirectory> directory,
                                std::string node_key_id, std::chrono::seconds every) {
  struct Cache {
    std::mutex lock;  // guards the rest; held across one reading, so readers wait for it
    std::optional<std::chrono::steady_clock::time_point> read_at;
    std::optional<routes::health::NodeStateReading> reading;
  };
  auto cache = std::make_shared<Cache>();
  return [directory = std::move(directory), node_key_id = std::move(node_key_id), every,
          cache]() -> std::optional<routes::health::NodeStateReading> {
    std::lock_guard hold(cache->lock);
    const auto now = std::chrono::steady_clock::now();
    if (cache->read_at && now - *cache->read_at < every) return cache->reading;
    cache->read_at = now;
    cache->reading.reset();
    node::node_state::NodeStateQuery query;
    query.self_key_id = node_key_id;
    query.now = base::Instant::now();
    const json::Value state = node::node_state::resolve_node_state(*directory, query);
    const json::Value* band = state.find("band");
    if (band == nullptr || !band->is_string()) return cache->reading;
    routes::health::NodeStateReading reading;
    reading.band = band->as_string();
    for (std::string_view section :
         {"genesis", "trust_root", "key_statements", "quarantine", "consent_sla", "peer_quota"}) {
      const json::Value* part = state.find(section);
      if (part == nullptr || !part->is_object()) continue;
      const auto red = [&](std::string_view member) {
        const json::Value* v = part->find(member);
        return v != nullptr && v->is_string() && v->as_string() == "red";
      };
      if (red("band")) reading.red_signals.emplace_back(section);
      if (red("drill_band")) reading.red_signals.push_back(std::string(section) + ".drill_band");
    }
    cache->reading = std::move(reading);
    return cache->reading;
  };
}

http::Router vocabulary_router() {
  http::Router router;
  router.get("/v1/vocabulary", [](const http::Request&) {
    return http::Response::json(200, json::write_compact(codecs::envelope_vocabulary_manifest()));
  });
  return router;
}

http::Router session_router(std::shared_ptr<const node::sign_in::WaCertStore> store) {
  http::Router router;
  // The password check is 100000 PBKDF2 rounds: it runs on the blocking pool so that a burst
  // of sign-ins leaves the I/O workers to every other request.
  router.post(
      "/v1/auth/login",
      [store = std::move(store), throttle = std::make_shared<routes::auth::LoginThrottle>()](
          const http::Request& request) { return routes::auth::handle_login(request, *store, *throttle); },
      http::Run::kBlocking);
  return router;
}

namespace {

constexpr std::string_view kHttpLogTarget = "fenra_server::http_log";

}  // namespace

http::Layer log_error_responses() {
  return [](const http::Request& request, const http::Handler& next) {
    const std::string method = request.method;
    const std::string uri = request.target;
    http::Response response = next(request);
    if (response.status < 400 || response.status > 599) return response;
    if (response.body.size() > kErrorBodyLimit) {
      base::log::error(kHttpLogTarget,
                       "request failed (" + std::to_string(response.status) +
                           "); error body was unreadable: length limit exceeded",
                       {{"method", method}, {"uri", uri}, {"status", response.status}});
      response.body.clear();
      return response;
    }
    const std::string body = base::utf8_lossy(response.body);
    if (response.status < 500) {
      base::log::warn(kHttpLogTarget, "request rejected (4xx) \u2014 full error body above",
                      {{"method", method}, {"uri", uri}, {"status", response.status},
                       {"body", body}});
    } else {
      base::log::error(kHttpLogTarget, "request FAILED (5xx) \u2014 full error body above",
                       {{"method", method}, {"uri", uri}, {"status", response.status},
                        {"body", body}});
    }
    return response;
  };
}

http::Router build_node_router(const node::NodeRouterParts& parts) {
  http::Router node;
  NodeStateProbe node_state;
  if (parts.node.engine != nullptr && parts.node.engine->parts().services.directory) {
    node_state = node_state_probe(parts.node.engine->parts().services.directory,
                                  parts.node.signer != nullptr
                                      ? parts.node.signer->key_id
                                      : (parts.node.config ? parts.node.config->node_key_id : ""),
                                  std::chrono::seconds(10));
  }
  node.merge(identity_health_router(parts.identity_text, std::move(node_state)));
  node.merge(vocabulary_router());
  if (parts.cert_store) node.merge(session_router(parts.cert_store));
  // One registrar per route group.
  node.merge(routes::operations::operations_router(parts));
  node.merge(routes::diagnostics::diagnostics_router(parts));
  node.merge(routes::auth::auth_router(parts));
  node.merge(routes::traces::traces_router(parts));
  node.merge(routes::safety::safety_router(parts));
  node.merge(routes::setup::setup_router(parts));
  node.merge(routes::self::self_router(parts));
  node.merge(routes::trust_root::trust_root_router(parts));
  node.merge(routes::accord::accord_router(parts));
  node.merge(routes::federation::federation_router(parts));
  node.merge(routes::admin::admin_router(parts));
  node.merge(routes::operator_acts::operator_router(parts));
  node.merge(routes::mesh_config::mesh_config_router(parts));
  node.merge(routes::families::families_router(parts));
  node.merge(routes::communities::communities_router(parts));
  node.merge(routes::drive::drive_router(parts));
  node.merge(routes::chat::chat_router(parts));
  node.merge(routes::commons::commons_router(parts));
  // A host router that repeats a path and method the node serves is refused whole, by name,
  // and the node serves on without it.
  for (const http::Router& host : parts.host_routers) {
    http::Router trial = node;
    try {
      trial.merge(host);
    } catch (const std::invalid_argument& e) {
      base::log::error("fenra_server::compose",
                       "host router refused: it repeats a route of the node",
                       {{"error", e.what()}});
      continue;
    }
    node = std::move(trial);
  }
  node.layer(log_error_responses());
  return node;
}

ProbeVerdict judge_probe(const std::optional<std::string>& body, const std::string& own_instance_id,
                         const std::string& own_key_id) {
  static constexpr const char* kMatch =
      "the probe reached THIS process's own listener, so the failure is not a port collision "
      "\u2014 "
      "read the underlying error";
  static constexpr const char* kSameKey =
      "a PRIOR serve of this same node still holds the port \u2014 stop it "
      "(fenra_server.shutdown_node(), or kill the old process) and retry";
  static constexpr const char* kForeign =
      "a DIFFERENT FENRA node owns this port \u2014 point this node at another read-API port, or "
      "stop the other node if it is not meant to run here";
  static constexpr const char* kUnverifiable =
      "whatever holds the port did not identify itself (not a FENRA node, or one predating the "
      "`node` health block) \u2014 `ss -ltnp` names the process";
  ProbeVerdict unverifiable{"unverifiable", "no FENRA `node` block answered on the port",
                            kUnverifiable};
  if (!body) return unverifiable;
  json::Value value;
  try {
    value = json::parse(*body);
  } catch (const std::exception&) {
    return unverifiable;
  }
  if (!value.is_object()) return unverifiable;
  const json::Value* node = value.find("node");
  if (node == nullptr || !node->is_object()) {
    const json::Value* data = value.find("data");
    node = data != nullptr ? data->find("node") : nullptr;
  }
  if (node == nullptr || !node->is_object()) return unverifiable;
  auto text = [&](const char* key) -> std::optional<std::string> {
    const json::Value* v = node->find(key);
    if (v == nullptr || !v->is_string()) return std::nullopt;
    return v->as_string();
  };
  const auto instance_id = text("instance_id");
  const auto key_id = text("key_id");
  const auto started_at = text("started_at");
  ProbeVerdict verdict = unverifiable;
  verdict.holder = "the port answered as key_id=" + key_id.value_or("null") +
                   " instance_id=" + instance_id.value_or("null") +
                   " started_at=" + started_at.value_or("null");
  if (instance_id && *instance_id == own_instance_id) {
    verdict.word = "match";
    verdict.advice = kMatch;
  } else if (instance_id && key_id && !own_key_id.empty()) {
    verdict.word = *key_id == own_key_id ? "mismatch_same_key" : "mismatch_foreign";
    verdict.advice = *key_id == own_key_id ? kSameKey : kForeign;
  }
  return verdict;
}

std::string probe_port_failure(std::uint16_t port, const std::string& own_key_id) {
  const ProbeVerdict verdict = judge_probe(
      http::fetch_health_body(port), node::serve_marker::process_instance().instance_id, own_key_id);
  base::log::error(
      "fenra_server::compose",
      "read API failed to start \u2014 probed the port for a FENRA `node` block [#410]",
      {{"port", port}, {"verdict", verdict.word}, {"holder", verdict.holder}});
  return "read API could not start on port " + std::to_string(port) +
         ". Port probe verdict: " + verdict.word + " (" + verdict.holder + "). " + verdict.advice +
         ".";
}

}  // namespace fenra::server::compose
