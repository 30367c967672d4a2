/*
 * Holds the operations catalogue to account from two sides. The JSON that the node router answers
 * on GET /v1/operations is compared with a pinned text, and the entries that operations() returns
 * are checked against one another and against the routes the admin router carries. The tests share
 * the request helper but no state, since each builds the router it needs, so they can run in any
 * order. A change to an entry shows up in the pinned text as well as in the checks over the
 * entries.
 */
#include "routes/operations/catalogue.hpp"

#include <gtest/gtest.h>

#include <set>
#include <string>

#include "routes/admin/routes.hpp"
#include "compose/node_router.hpp"
#include "fenra/base/json/reader.hpp"

namespace fenra::server::routes::operations {
namespace {

// The path is copied into both fields rather than moved, because the second assignment still needs
// it. With target equal to path, the request carries no query.
http::Request request(std::string method, std::string path) {
  http::Request r;
  r.method = std::move(method);
  r.path = path;
  r.target = path;
  r.peer_address = "10.0.0.9";
  return r;
}

// The whole answer is a wire contract that clients diff across nodes: pinned byte for byte.
constexpr std::string_view kExpected =
    R"({"commit_fields":["selection","selection_hash","delegation_id","reason"],"operations":[)"
    R"({"op":"preview","quorum":0,"reaches_substrate":false,"reverses":null,"route":"/v1/admin/preview","scope":null,"tier":null},)"
    R"({"op":"annotate","quorum":1,"reaches_substrate":false,"reverses":null,"route":"/v1/admin/annotate","scope":"review","tier":0},)"
    R"({"op":"throttle","quorum":1,"reaches_substrate":false,"reverses":"throttle_release","route":"/v1/admin/throttle","scope":"moderate","tier":1},)"
    R"({"op":"throttle_release","quorum":1,"reaches_substrate":false,"reverses":null,"route":"/v1/admin/un-throttle","scope":"moderate","tier":1},)"
    R"({"op":"quarantine","quorum":1,"reaches_substrate":false,"reverses":"quarantine_release","route":"/v1/admin/quarantine","scope":"slash","tier":2},)"
    R"({"op":"quarantine_release","quorum":1,"reaches_substrate":true,"reverses":null,"route":"/v1/admin/un-quarantine","scope":"slash","tier":2},)"
    R"({"op":"descend","quorum":2,"reaches_substrate":true,"reverses":null,"route":"/v1/admin/descend","scope":"slash","tier":3},)"
    R"({"op":"de_admission","quorum":1,"reaches_substrate":true,"reverses":"re_admission","route":"/v1/admin/deadmit","scope":"slash","tier":4},)"
    R"({"op":"re_admission","quorum":1,"reaches_substrate":true,"reverses":null,"route":"/v1/admin/re-admit","scope":"slash","tier":4},)"
    R"({"op":"refuse_writes","quorum":1,"reaches_substrate":true,"reverses":"accept_writes","route":"/v1/admin/refuse-writes","scope":"slash","tier":4},)"
    R"({"op":"accept_writes","quorum":1,"reaches_substrate":true,"reverses":null,"route":"/v1/admin/accept-writes","scope":"slash","tier":4}],)"
    R"("selection_cardinality":"set_valued_key_predicates"})";

// The first body is held to the pinned text and the second only to the first, so a body that
// varied between calls on one router would fail here.
TEST(OperationsCatalogue, TheNodeRouterServesTheSameBytesOnEveryCall) {
  node::NodeRouterParts parts;
  parts.identity_text = std::make_shared<const std::string>("{}");
  const http::Router router = compose::build_node_router(parts);
  const http::Response first = router.handle(request("GET", "/v1/operations"));
  const http::Response second = router.handle(request("GET", "/v1/operations"));
  EXPECT_EQ(first.status, 200);
  EXPECT_EQ(first.body, kExpected);
  EXPECT_EQ(second.body, first.body);
  // A null tier and tier 0 stay two values once parsed.
  const auto rows = base::json::parse(first.body).find("operations")->as_array();
  // Row 0 is preview, whose tier is null, and row 1 is annotate, whose tier is 0. A client that
  // read null as 0 would confuse the two.
  EXPECT_TRUE(rows[0].find("tier")->is_null());
  EXPECT_FALSE(rows[1].find("tier")->is_null());
}

TEST(OperationsCatalogue, EveryReversalNamesACataloguedActOnce) {
  std::set<std::string_view> ops;
  // insert() reports false in second for a name already present, so this loop both fills the set
  // and proves the names unique. It has to finish before the next loop, because an entry may name
  // a later one: throttle comes before throttle_release.
  for (const OperationEntry& entry : operations()) EXPECT_TRUE(ops.insert(entry.op).second);
  std::set<std::string_view> reversals;
  for (const OperationEntry& entry : operations()) {
    if (!entry.reverses) continue;
    EXPECT_TRUE(ops.contains(*entry.reverses)) << entry.op;
    // An act may be the reversal of one other act at most, so a second entry naming the same
    // reversal fails here.
    EXPECT_TRUE(reversals.insert(*entry.reverses).second) << *entry.reverses;
  }
}

// A catalogued act that no admin route carries would send clients to a 404.
TEST(OperationsCatalogue, EveryCataloguedRouteIsAnAdminPost) {
  const http::Router router = routes::admin::admin_router(node::NodeRouterParts{});
  for (const OperationEntry& entry : operations()) {
    // The request has no bearer and no body, so a refusal is a fine answer. Only 404, an unknown
    // path, and 405, a path known under another method, show that the route is not there.
    const int status = router.handle(request("POST", std::string(entry.route))).status;
    EXPECT_NE(status, 404) << entry.route;
    EXPECT_NE(status, 405) << entry.route;
  }
}

}  // namespace
}  // namespace fenra::server::routes::operations
