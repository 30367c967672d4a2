/*
 * Assembles the node's HTTP router and explains why the read API's port could not be used.
 * build_node_router merges the node's own route groups first, then the host's routers one at a
 * time, and last adds the layer that logs error answers. The port side shares no state with the
 * router: probe_port_failure fetches a health body from the port, judge_probe turns it into a
 * verdict, and that verdict goes into both a log line and the returned error text.
 */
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
#include "routes/health/routes.hpp"
#include "routes/families/routes.hpp"
#include "node/serve_marker/process_instance.hpp"
#include "fenra/engine/engine.hpp"
#include "routes/traces/routes.hpp"
#include "routes/chat/routes.hpp"
#include "routes/commons/routes.hpp"

namespace fenra::server::compose {

namespace json = base::json;

// Needs no node parts, unlike the other groups: the manifest is built and serialized again on each
// request.
http::Router vocabulary_router() {
  http::Router router;
  router.get("/v1/vocabulary", [](const http::Request&) {
    return http::Response::json(200, json::write_compact(codecs::envelope_vocabulary_manifest()));
  });
  return router;
}

namespace {

constexpr std::string_view kHttpLogTarget = "fenra_server::http_log";

}  // namespace

// The inner handler runs first and only its finished answer is examined, so an exception thrown by
// next passes through this layer without a log line.
http::Layer log_error_responses() {
  return [](const http::Request& request, const http::Handler& next) {
    const std::string method = request.method;
    const std::string uri = request.target;
    http::Response response = next(request);
    // Both ends are inclusive: 400 and 599 are logged, while 399 and 600 return here.
    if (response.status < 400 || response.status > 599) return response;
    // A body of exactly 65,536 bytes is still logged in full; one byte more takes this branch,
    // which logs at error level even for a 4xx status.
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

// The built-in groups are merged outside the try block, so an exception from one of them ends the
// build, whereas a clash caused by a host router drops that router alone. Merging the hosts last
// lets the node's own route win a clash.
http::Router build_node_router(const node::NodeRouterParts& parts) {
  http::Router node;
  node.merge(vocabulary_router());
  // One registrar per route group.
  node.merge(routes::health::health_router(parts));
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
    // The merge is tried on a copy, so one that throws partway leaves the node's routes as they
    // were. An accepted copy becomes the base for the next host, so of two host routers with the
    // same path and method the earlier one is kept.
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

// Starts from "unverifiable" and upgrades it only on evidence in the body. For own instance "a"
// and own key "k", a node block with instance "a" gives "match", instance "b" with key "k" gives
// "mismatch_same_key", and instance "b" with key "m" gives "mismatch_foreign".
ProbeVerdict judge_probe(const std::optional<std::string>& body, const std::string& own_instance_id,
                         const std::string& own_key_id) {
  // The advice texts carry no final full stop because probe_port_failure appends one.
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
  // The block may sit at the top level or under "data"; a top-level "node" that is not an object
  // also falls through to the second place.
  if (node == nullptr || !node->is_object()) {
    const json::Value* data = value.find("data");
    node = data != nullptr ? data->find("node") : nullptr;
  }
  if (node == nullptr || !node->is_object()) return unverifiable;
  // A missing field and one that is not a string are treated alike: both come back empty and show
  // as "null" in the holder text.
  auto text = [&](const char* key) -> std::optional<std::string> {
    const json::Value* v = node->find(key);
    if (v == nullptr || !v->is_string()) return std::nullopt;
    return v->as_string();
  };
  const auto instance_id = text("instance_id");
  const auto key_id = text("key_id");
  const auto started_at = text("started_at");
  // From here the holder text quotes what the port answered, even when the word stays
  // "unverifiable".
  ProbeVerdict verdict = unverifiable;
  verdict.holder = "the port answered as key_id=" + key_id.value_or("null") +
                   " instance_id=" + instance_id.value_or("null") +
                   " started_at=" + started_at.value_or("null");
  // The instance is compared before the key, so a match needs no key_id at all and is not mistaken
  // for an earlier serve that used the same key.
  if (instance_id && *instance_id == own_instance_id) {
    verdict.word = "match";
    verdict.advice = kMatch;
  } else if (instance_id && key_id && !own_key_id.empty()) {
    verdict.word = *key_id == own_key_id ? "mismatch_same_key" : "mismatch_foreign";
    verdict.advice = *key_id == own_key_id ? kSameKey : kForeign;
  }
  return verdict;
}

// Makes one probe and uses its verdict twice. The caller gets text and not an exception; the serve
// procedure throws it as the message of its own NodeError.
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
