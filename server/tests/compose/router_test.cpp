// The node router's rules and layers, and the route groups of the node router.

#include "fenra/server/http/router.hpp"

#include <gtest/gtest.h>

#include <stdexcept>

#include "routes/agent/proxy_routes.hpp"
#include "compose/node_router.hpp"
#include "fenra/base/json/reader.hpp"
#include "fenra/base/log.hpp"

namespace fenra::server::http {
namespace {

// Path and target are the same text, so these requests carry no query. The default peer is not a
// loopback address, which the guard tests rely on to be refused.
Request req(std::string method, std::string path, std::string peer = "10.0.0.9") {
  Request r;
  r.method = std::move(method);
  r.path = path;
  r.target = path;
  r.peer_address = std::move(peer);
  return r;
}

std::string header(const Response& r, std::string_view name) {
  for (const auto& [k, v] : r.headers) {
    if (k == name) return v;
  }
  return "<none>";
}

// Builds a table with deliberate overlaps: a literal and a parameter in the same position, two
// methods on one pattern, a catch-all tail and a path without GET. The handlers may dereference
// param because their own pattern supplies that name.
Router sample() {
  Router router;
  router.get("/v1/files/{id}", [](const Request& r) {
    return Response{200, {}, "file " + std::string(*r.param("id"))};
  });
  router.get("/v1/files/drive", [](const Request&) { return Response{200, {}, "drive"}; });
  router.post("/v1/files/{id}", [](const Request&) { return Response{201, {}, "made"}; });
  router.get("/v1/blob/{*rest}", [](const Request& r) {
    return Response{200, {}, std::string(*r.param("rest"))};
  });
  router.put("/v1/put-only", [](const Request&) { return Response{204, {}, ""}; });
  return router;
}

TEST(Router, MatchesMethodsAndPaths) {
  const Router router = sample();
  // A parameter takes exactly one segment, so both "/v1/files" and "/v1/files/abc/more" are 404. A
  // known path with the wrong method is 405 and lists what it accepts: HEAD is in that list when
  // GET is registered, but not for the PUT-only path.
  const struct {
    std::string method, path;
    int status;
    std::string body, allow;
  } cases[] = {
      {"GET", "/v1/files/abc", 200, "file abc", "<none>"},
      {"GET", "/v1/files/drive", 200, "drive", "<none>"},  // the literal route wins
      {"POST", "/v1/files/abc", 201, "made", "<none>"},
      {"HEAD", "/v1/files/abc", 200, "", "<none>"},
      {"DELETE", "/v1/files/abc", 405, "", "GET,HEAD,POST"},
      {"GET", "/v1/put-only", 405, "", "PUT"},
      {"HEAD", "/v1/put-only", 405, "", "PUT"},
      {"GET", "/v1/blob/a/b/c", 200, "a/b/c", "<none>"},
      {"GET", "/v1/files", 404, "", "<none>"},
      {"GET", "/v1/files/abc/more", 404, "", "<none>"},
      {"GET", "/nowhere", 404, "", "<none>"},
  };
  for (const auto& c : cases) {
    const Response r = router.handle(req(c.method, c.path));
    EXPECT_EQ(r.status, c.status) << c.method << " " << c.path;
    EXPECT_EQ(r.body, c.body) << c.method << " " << c.path;
    EXPECT_EQ(header(r, "allow"), c.allow) << c.method << " " << c.path;
  }
  // A HEAD answer drops the body but keeps its length: "file abc" is 8 bytes.
  EXPECT_EQ(header(router.handle(req("HEAD", "/v1/files/abc")), "content-length"), "8");
}

TEST(Router, RefusesBadTables) {
  Router router = sample();
  // The sample already has GET on this pattern. A repeated method and pattern is refused when it
  // is registered, so a later route can't silently replace an earlier one.
  EXPECT_THROW(router.get("/v1/files/{id}", [](const Request&) { return Response{}; }),
               std::invalid_argument);
  EXPECT_THROW(router.get("no-slash", [](const Request&) { return Response{}; }),
               std::invalid_argument);
  // A catch-all swallows the rest of the path, so a segment after it could never be reached.
  EXPECT_THROW(router.get("/a/{*rest}/b", [](const Request&) { return Response{}; }),
               std::invalid_argument);
  EXPECT_THROW(router.route("/a", "BREW", [](const Request&) { return Response{}; }),
               std::invalid_argument);
  // The sample holds POST on the same pattern, so merge applies the same duplicate rule as direct
  // registration.
  Router other;
  other.post("/v1/files/{id}", [](const Request&) { return Response{}; });
  EXPECT_THROW(router.merge(std::move(other)), std::invalid_argument);
}

TEST(Router, LayersWrapOnlyTheRoutesPresentWhenApplied) {
  Router router;
  router.get("/guarded", [](const Request&) { return Response{200, {}, "in"}; });
  // The guard is applied while /guarded is the only route. Merging /open before this line would
  // close it to remote peers too.
  router = with_loopback_guard(std::move(router));
  Router open;
  open.get("/open", [](const Request&) { return Response{200, {}, "open"}; });
  router.merge(std::move(open));
  int seen = 0;
  // This layer covers /guarded and /open but not /late, which is added afterwards. It holds a
  // reference to the counter, which must therefore outlive the requests.
  router.layer([&seen](const Request& r, const Handler& next) {
    ++seen;
    return next(r);
  });
  router.get("/late", [](const Request&) { return Response{200, {}, "late"}; });

  const struct {
    std::string path, peer;
    int status;
  } cases[] = {
      {"/guarded", "10.0.0.9", 403},
      {"/guarded", "127.0.0.1", 200},
      {"/guarded", "127.8.0.1", 200},
      {"/guarded", "::1", 200},
      {"/guarded", "::ffff:127.0.0.1", 403},
      {"/open", "10.0.0.9", 200},
      {"/late", "10.0.0.9", 200},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(router.handle(req("GET", c.path, c.peer)).status, c.status)
        << c.path << " " << c.peer;
  }
  // The refused requests are counted as well, so the layer applied last runs outside the guard and
  // sees a request before the guard can turn it away.
  EXPECT_EQ(seen, 6);  // every request but the one to /late
  // This request passes the counting layer too, so it has to follow the check of the count.
  EXPECT_EQ(router.handle(req("GET", "/guarded")).body,
            "setup routes are localhost-only (run the wizard on the node's own host)");
}

TEST(Router, EachRouteRunsWhereItWasMarkedThroughMergeAndLayers) {
  Router slow;
  slow.post(
      "/v1/slow",
      [](const Request&) {
        return Response{200, {}, "slow"};
      },
      http::Run::kBlocking);
  // The same path is also registered for POST on the other router. Merging is allowed because the
  // methods differ, and each method keeps its own mark.
  slow.route(
      "/v1/mixed", "GET",
      [](const Request&) {
        return Response{200, {}, "g"};
      },
      http::Run::kBlocking);
  Router router = sample();
  // No mark is given here, so the route runs inline.
  router.post("/v1/mixed", [](const Request&) { return Response{201, {}, ""}; });
  router.merge(std::move(slow));
  // The layer changes no answer; it is here because wrapping replaces each handler, and the
  // blocking mark must survive that.
  router.layer([](const Request& r, const Handler& next) { return next(r); });

  const struct {
    std::string method, path;
    http::Run run;
  } cases[] = {
      {"POST", "/v1/slow", http::Run::kBlocking},
      {"GET", "/v1/mixed", http::Run::kBlocking},
      {"HEAD", "/v1/mixed", http::Run::kBlocking},  // answered by the GET handler
      {"POST", "/v1/mixed", http::Run::kInline},
      {"GET", "/v1/slow", http::Run::kInline},  // the 405 answer
      {"GET", "/v1/files/abc", http::Run::kInline},
      {"GET", "/nowhere", http::Run::kInline},
  };
  for (const auto& c : cases) {
    // run_of only looks the mark up and runs no handler. It takes the path first and the method
    // second, the reverse of req.
    EXPECT_EQ(router.run_of(c.path, c.method), c.run) << c.method << " " << c.path;
  }
  EXPECT_EQ(router.handle(req("POST", "/v1/slow")).body, "slow");
}

TEST(NodeRouter, IdentityHealthAndRequestLog) {
  node::NodeRouterParts parts;
  parts.identity_text = std::make_shared<const std::string>("{\"key_id\":\"k\"}");
  const Router router = compose::build_node_router(parts);
  // Capturing starts once the router is built, so lines logged while building it can't disturb the
  // counts below.
  base::log::Capture capture;
  const Response identity = router.handle(req("GET", "/v1/identity"));
  EXPECT_EQ(identity.status, 200);
  // The identity text is served exactly as it was handed in, without being parsed and written
  // again.
  EXPECT_EQ(identity.body, "{\"key_id\":\"k\"}");
  EXPECT_EQ(header(identity, "content-type"), "application/json");
  const auto health = base::json::parse(router.handle(req("GET", "/health")).body);
  EXPECT_EQ(health.find("status")->as_string(), "ok");
  EXPECT_EQ(health.find("node")->find("instance_id")->as_string().size(), 36u);
  EXPECT_TRUE(base::json::parse(router.handle(req("GET", "/v1/vocabulary")).body).is_object());
  // Successful requests leave no log line. This has to be checked before the refused POST below,
  // which does log.
  EXPECT_TRUE(capture.events().empty());
  EXPECT_EQ(router.handle(req("POST", "/health")).status, 405);
  // One request-log line for the refused method of a built-in route; none for a path that no
  // route has (no diagnostics routes without --diagnostics).
  EXPECT_EQ(router.handle(req("GET", "/v1/node/diagnostics/memory")).status, 404);
  const auto lines = capture.lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(
      lines[0],
      "WARN fenra_server::http_log: request rejected (4xx) \u2014 full error body above "
      "method=POST uri=/health status=405 body=\"\"");
}

TEST(PortProbe, VerdictsFromTheHealthBody) {
  const std::string own = "11111111-1111-4111-8111-111111111111";
  // A body whose instance id equals our own is a match. With another id the key decides: the same
  // key is "mismatch_same_key", a different one "mismatch_foreign". Without an instance id the
  // verdict stays "unverifiable", even when the key agrees.
  const struct {
    // No value means that nothing answered. It gets the same verdict as an answer that isn't JSON.
    std::optional<std::string> body;
    std::string word;
    std::string holder;
  } cases[] = {
      {std::nullopt, "unverifiable", "no FENRA `node` block answered on the port"},
      {"<html>", "unverifiable", "no FENRA `node` block answered on the port"},
      {R"({"node":{"instance_id":")" + own + R"(","key_id":"k","started_at":"t"}})", "match",
       "the port answered as key_id=k instance_id=" + own + " started_at=t"},
      {R"({"data":{"node":{"instance_id":"other","key_id":"k"}}})", "mismatch_same_key",
       "the port answered as key_id=k instance_id=other started_at=null"},
      {R"({"node":{"instance_id":"other","key_id":"x"}})", "mismatch_foreign",
       "the port answered as key_id=x instance_id=other started_at=null"},
      {R"({"node":{"key_id":"k"}})", "unverifiable",
       "the port answered as key_id=k instance_id=null started_at=null"},
  };
  for (const auto& c : cases) {
    // The node block is found at the top level or inside "data". Fields it lacks are printed as
    // null in the holder text.
    const auto verdict = compose::judge_probe(c.body, own, "k");
    EXPECT_EQ(verdict.word, c.word) << c.body.value_or("<none>");
    EXPECT_EQ(verdict.holder, c.holder) << c.body.value_or("<none>");
  }
}

}  // namespace
}  // namespace fenra::server::http

namespace fenra::server::http {
namespace {

TEST(HostRouters, AConflictingRouterIsRefusedWholeAndTheRestServe) {
  Router clash;
  // This route conflicts with nothing by itself. It goes down with its router because /health,
  // registered next, is already the node's.
  clash.get("/v1/host/a", [](const Request&) { return Response{200, {}, "a"}; });
  clash.get("/health", [](const Request&) { return Response{200, {}, "host health"}; });
  Router fine;
  fine.post("/v1/host/b", [](const Request&) { return Response{200, {}, "b"}; });
  node::NodeRouterParts parts;
  parts.identity_text = std::make_shared<const std::string>("{}");
  // The conflicting router comes first on purpose: the one after it must still be merged.
  parts.host_routers = {clash, fine};
  // The refusal is logged while the router is built, so the capture has to be in place before
  // that.
  base::log::Capture capture;
  const Router node = compose::build_node_router(parts);
  // A 404 here shows that the refused router was not merged halfway, with its harmless route left
  // behind.
  EXPECT_EQ(node.handle(req("GET", "/v1/host/a")).status, 404);
  EXPECT_NE(node.handle(req("GET", "/health")).body, "host health");
  EXPECT_EQ(node.handle(req("POST", "/v1/host/b")).body, "b");
  ASSERT_FALSE(capture.events().empty());
  EXPECT_EQ(capture.events()[0].message, "host router refused: it repeats a route of the node");
}

TEST(HostRouters, UpstreamUrls) {
  const auto plain = adapter::parse_upstream("http://127.0.0.1:8000/");
  EXPECT_EQ(plain.host, "127.0.0.1");
  EXPECT_EQ(plain.port, "8000");
  EXPECT_EQ(plain.base_path, "");
  // The brackets belong to the URL syntax and are dropped from the host. Both trailing slashes
  // leave the base path, just as a lone "/" becomes an empty one above.
  const auto based = adapter::parse_upstream("http://[::1]:9/api//");
  EXPECT_EQ(based.host, "::1");
  EXPECT_EQ(based.base_path, "/api");
  EXPECT_EQ(adapter::parse_upstream("http://agent").port, "80");
  EXPECT_THROW(adapter::parse_upstream("https://agent"), std::invalid_argument);
  EXPECT_THROW(adapter::parse_upstream("http://:80"), std::invalid_argument);
  // A refused upstream leaves no router; every other method of a route is forwarded.
  const auto routers =
      adapter::proxy_routers({{"/bad", "ftp://x"}, {"/v1/agent", "http://127.0.0.1:1"}});
  ASSERT_EQ(routers.size(), 1u);
  // Nothing is expected to listen on port 1, so forwarding fails and is answered with 502. That
  // tells a forwarded request apart from a 404, where no route matched.
  EXPECT_EQ(routers[0].handle(req("DELETE", "/v1/agent/x/y")).status, 502);
  EXPECT_EQ(routers[0].handle(req("GET", "/v1/agent")).status, 502);
  // The proxy route matches on whole segments, so "/v1/agents" is not under "/v1/agent". Choosing
  // the upstream for agents is looser and accepts any continuation.
  EXPECT_EQ(routers[0].handle(req("GET", "/v1/agents")).status, 404);
}

}  // namespace
}  // namespace fenra::server::http
