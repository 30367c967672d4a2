#include "compose/node_router.hpp"

#include <stdexcept>

#include "auth/login.hpp"
#include "auth/routes.hpp"
#include "auth/store.hpp"
#include "compose/read_api.hpp"
#include "diagnostics/diagnostics.hpp"
#include "fenra/base/json/reader.hpp"
#include "fenra/base/json/writer.hpp"
#include "fenra/base/log.hpp"
#include "fenra/codecs/envelope_vocabulary.hpp"
#include "health/health.hpp"
#include "serve_marker/process_instance.hpp"

namespace fenra::server::compose {

namespace json = base::json;

http::Router identity_health_router(std::shared_ptr<const std::string> identity_text) {
  http::Router health;
  health.get("/health", [](const http::Request&) {
    return http::Response::json(200, json::write_compact(health::liveness_body()));
  });
  health.get("/v1/health", [](const http::Request&) {
    return http::Response::json(200, json::write_compact(health::build_health_body()));
  });
  http::Router identity;
  identity.get("/v1/identity", [identity_text](const http::Request&) {
    return http::Response::json(200, *identity_text);
  });
  identity.merge(std::move(health));
  return identity;
}

http::Router vocabulary_router() {
  http::Router router;
  router.get("/v1/vocabulary", [](const http::Request&) {
    return http::Response::json(200, json::write_compact(codecs::envelope_vocabulary_manifest()));
  });
  return router;
}

http::Router session_router(std::shared_ptr<const auth::WaCertStore> store) {
  http::Router router;
  // The password check is 100000 PBKDF2 rounds: it runs on the blocking pool so that a burst
  // of sign-ins leaves the I/O workers to every other request.
  router.post(
      "/v1/auth/login",
      [store = std::move(store)](const http::Request& request) {
        return auth::handle_login(request, *store);
      },
      http::Run::kBlocking);
  return router;
}

http::Layer log_request() {
  return [](const http::Request& request, const http::Handler& next) {
    http::Response response = next(request);
    if (response.status >= 400 && response.status <= 599) {
      base::log::warn("fenra_server::http", "request failed",
                      {{"method", request.method},
                       {"uri", request.target},
                       {"status", response.status},
                       {"error", response.body}});
    }
    return response;
  };
}

http::Router build_node_router(const NodeRouterParts& parts) {
  http::Router node;
  node.merge(identity_health_router(parts.identity_text));
  node.merge(vocabulary_router());
  if (parts.cert_store) node.merge(session_router(parts.cert_store));
  if (parts.diagnostics) node.merge(diagnostics::diagnostics_router());
  node.merge(auth::sign_in_router(parts));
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
  node.layer(log_request());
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
      fetch_health_body(port), serve_marker::process_instance().instance_id, own_key_id);
  base::log::error(
      "fenra_server::compose",
      "read API failed to start \u2014 probed the port for a FENRA `node` block [#410]",
      {{"port", port}, {"verdict", verdict.word}, {"holder", verdict.holder}});
  return "read API could not start on port " + std::to_string(port) +
         ". Port probe verdict: " + verdict.word + " (" + verdict.holder + "). " + verdict.advice +
         ".";
}

}  // namespace fenra::server::compose
