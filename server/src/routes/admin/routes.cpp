/*
 * Builds the router for the administration endpoints and decides what each handler carries with
 * it. The node's parts are first reduced to the small node structs the handlers read; the overload
 * taking those structs then registers the routes, so the same table can be served over hand-made
 * ones. Handlers outlive the building call, so they hold the admin node through a shared pointer
 * and the rest by value. Tables drive the routes that differ only in their arguments, and descent
 * routes are merged in only when building from the node's parts.
 */
#include "routes/admin/routes.hpp"

#include <memory>

#include "routes/admin/commit.hpp"
#include "routes/admin/deadmit.hpp"
#include "routes/admin/descend.hpp"
#include "routes/admin/gate.hpp"
#include "routes/admin/quarantine.hpp"
#include "routes/admin/reader_fold.hpp"
#include "routes/admin/self_acts.hpp"
#include "routes/admin/write_refusal.hpp"
#include "node/sign_in/store.hpp"
#include "node/signer.hpp"
#include "node/context.hpp"
#include "fenra/engine/engine.hpp"
#include "fenra/server/config.hpp"

namespace fenra::server::routes::admin {

namespace {

// The graded ladder's recording rungs: route, op, scope, tier, note, reversal reach.
struct Rung {
  std::string_view route;
  GradedAct act;
};
// A release may reuse the note of the act it undoes: throttle and un-throttle both carry
// admin.enforcement.throttle. An act with no reversal reach holds nullopt in the last place.
constexpr Rung kRungs[] = {
    {"/v1/admin/annotate", {"annotate", "review", 0, "admin.enforcement.annotate", std::nullopt}},
    {"/v1/admin/throttle", {"throttle", "moderate", 1, "admin.enforcement.throttle", std::nullopt}},
    {"/v1/admin/un-throttle",
     {"throttle_release", "moderate", 1, "admin.enforcement.throttle", "symmetric"}},
    {"/v1/admin/re-admit",
     {"re_admission", "slash", 4, "admin.enforcement.re_admit", "evidence_only"}},
};

}  // namespace

AdminNode admin_node_of(const node::NodeRouterParts& parts) {
  AdminNode node;
  // A signer with an empty key id counts as no signer, so signer_key_id is set only to a non-empty
  // id; otherwise signer_error says why it is absent.
  if (parts.node.signer != nullptr && !parts.node.signer->key_id.empty()) {
    node.signer_key_id = parts.node.signer->key_id;
  } else {
    node.signer_error = "admin_ops: this process holds no federation signer";
  }
  node.certs = parts.cert_store;
  // The configured node key is listed as another self key only when it differs from the signer's.
  // With no signer the comparison is against an empty string, so a configured key is still listed.
  if (parts.node.config != nullptr && !parts.node.config->node_key_id.empty() &&
      parts.node.config->node_key_id != node.signer_key_id.value_or("")) {
    node.other_self_key_ids.push_back(parts.node.config->node_key_id);
  }
  if (parts.node.engine != nullptr) node.directory = parts.node.engine->parts().services.directory;
  // The engine's directory wins; the certificate store's is a fallback for when there is no engine
  // or its directory is unset.
  if (!node.directory && parts.cert_store) node.directory = parts.cert_store->directory();
  return node;
}

http::Router admin_router(const node::NodeRouterParts& parts) {
  http::Router router =
      admin_router(admin_node_of(parts), write_gate_of(parts.node.engine, parts.node.signer),
                   quarantine_node_of(parts.node.engine, parts.node.signer),
                   deadmit_node_of(parts.node.engine, parts.node.signer));
  router.merge(descent_router(admin_node_of(parts), descent_node_of(parts.node.engine)));
  return router;
}

http::Router admin_router(AdminNode node, const WriteGateNode& write_gate,
                          const QuarantineNode& quarantine, const DeadmitNode& deadmit) {
  // One immutable node is shared by the handlers registered here and lives as long as the last of
  // them.
  auto shared = std::make_shared<const AdminNode>(std::move(node));
  http::Router router;
  // Every act reads the directory (and a commit writes to it): the blocking pool serves them.
  router.post(
      "/v1/admin/preview",
      [shared](const http::Request& request) { return preview(request, *shared); },
      http::Run::kBlocking);
  for (const Rung& rung : kRungs) {
    // Copied so that the handler owns its act instead of referring to the loop variable.
    const GradedAct act = rung.act;
    router.post(
        rung.route,
        [shared, act](const http::Request& request) {
          return commit_graded_act(act, request, *shared);
        },
        http::Run::kBlocking);
  }
  for (const bool release : {false, true}) {
    router.post(
        release ? "/v1/admin/un-quarantine" : "/v1/admin/quarantine",
        [shared, quarantine, release](const http::Request& request) {
          return quarantine_act(request, *shared, quarantine, release);
        },
        http::Run::kBlocking);
  }
  router.post(
      "/v1/admin/deadmit",
      [shared, deadmit](const http::Request& request) {
        return deadmit_act(request, *shared, deadmit);
      },
      http::Run::kBlocking);
  router.post(
      "/v1/admin/reader/fold",
      [shared](const http::Request& request) { return serve_reader_fold(request, *shared); },
      http::Run::kBlocking);
  // write_gate is a reference parameter, but the capture copies the object, so the handler does
  // not depend on the caller's argument staying alive.
  router.post(
      "/v1/admin/refuse-writes",
      [shared, write_gate](const http::Request& request) {
        return refuse_writes(request, *shared, write_gate);
      },
      http::Run::kBlocking);
  router.post(
      "/v1/admin/accept-writes",
      [shared, write_gate](const http::Request& request) {
        return accept_writes(request, *shared, write_gate);
      },
      http::Run::kBlocking);
  struct SelfRoute {
    std::string_view route;
    SelfAxis axis;
    bool declare;
  };
  constexpr SelfRoute kSelfRoutes[] = {
      {"/v1/admin/self/shed", SelfAxis::kLoadShed, true},
      {"/v1/admin/self/resume-load", SelfAxis::kLoadShed, false},
      {"/v1/admin/self/stop-accepting", SelfAxis::kAccepting, true},
      {"/v1/admin/self/resume-accepting", SelfAxis::kAccepting, false},
      {"/v1/admin/self/compelled", SelfAxis::kLegalCompulsion, true},
      {"/v1/admin/self/compulsion-lifted", SelfAxis::kLegalCompulsion, false},
  };
  // kSelfRoutes is local to this call, so axis and declare are copied into each handler; the route
  // views point at string literals, which outlast it.
  for (const SelfRoute& self : kSelfRoutes) {
    router.post(
        self.route,
        [shared, axis = self.axis, declare = self.declare](const http::Request& request) {
          return commit_self_act(request, *shared, axis, declare);
        },
        http::Run::kBlocking);
  }
  return router;
}

}  // namespace fenra::server::routes::admin
