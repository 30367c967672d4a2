// The configuration routes through the router over a real configuration plane on every store
// kind: who may read and write (owner binding, then the owner's full-access session, then the
// delegation check of the writes), what each route answers, that a refused or malformed request
// writes nothing and wakes nothing, and the rows' scope, versions and deletion.

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "node/sign_in/session.hpp"
#include "node/sign_in/store.hpp"
#include "server/tests/auth_backends.hpp"
#include "node/config_plane/config_plane.hpp"
#include "node/config_plane/reconcile.hpp"
#include "engine/tests/test_signers.hpp"
#include "fenra/base/json/reader.hpp"
#include "fenra/base/json/writer.hpp"
#include "fenra/base/log.hpp"
#include "fenra/engine/key_id.hpp"
#include "fenra/engine/self_registration.hpp"
#include "fenra/records/key_record.hpp"
#include "routes/mesh_config/config_api.hpp"
#include "server/tests/owner_node_fixture.hpp"

namespace fenra::server::routes::mesh_config {
namespace {

using engine::lens::WaRole;

using test::kOwner;
constexpr std::string_view kUnowned =
    "this node has no responsible party (owner-binding) \u2014 config refused; an unowned node "
    "serves cleartext from the canonical root only (VR 3.2 / VR 1.13.5). Claim ownership first "
    "via POST /v1/setup/root.";

// The sign-in gates' directory that also knows the owner's key record, as an owner binding
// needs.
using OwnerDirectory = test::OwnerKeyDirectory;

std::string error_body(std::string_view text) {
  return "{\"error\":" + base::json::write_compact(base::json::Value(std::string(text))) + "}";
}

class ConfigRoutes : public ::testing::TestWithParam<std::string> {
 protected:
  void SetUp() override {
    backend_ = std::make_unique<node::sign_in::test::OpenedBackend>(GetParam());
    if (!backend_->available()) GTEST_SKIP() << "no PostgreSQL test server in this run";
    node::config_plane::clear_config_snapshots();
    auto plane = std::make_shared<node::config_plane::ConfigPlane>();
    plane->identity = backend_.get();
    plane->services.local_signer = node_.local;
    plane->services.classical_signer = node_.classical;
    if (backend_->postgres()) {
      plane->services.directory = store::postgres::PostgresDirectory::create(backend_->postgres());
      plane->set_node_key_id = [pg = backend_->postgres()](const std::string& k) {
        pg->set_node_key_id(k);
      };
    } else {
      plane->services.directory = store::sqlite::SqliteDirectory::create(backend_->sqlite());
      plane->set_node_key_id = [db = backend_->sqlite()](const std::string& k) {
        db->set_node_key_id(k);
      };
    }
    engine::SelfKeyRegistration registration;
    registration.identity_type = "node";
    registration.identity_ref = "node";
    {
      base::log::Capture quiet;
      engine::register_self_federation_key(plane->services, plane->set_node_key_id, registration);
    }
    plane_ = plane;

    // Sessions and the owner binding live beside the rows: a certificate store over plain
    // containers, so a test can own or disown the node by editing one list.
    certs_db_ = store::sqlite::open("sqlite::memory:", true);
    owners_ = std::make_shared<OwnerDirectory>();
    certs_ = test::owner_cert_store(
        certs_db_, owners_,
        {{"auth-1", "Authority", WaRole::authority}, {"obs-1", "Viewer", WaRole::observer}});
    test::bind_owner(*owners_, "owner", node_key_id());

    wake_ = std::make_shared<node::config_plane::ConfigWake>();
    router_ = config_api_router(ConfigApiState{plane_, owners_, certs_, wake_});
  }
  void TearDown() override { node::config_plane::clear_config_snapshots(); }

  std::string node_key_id() const { return engine::derive_key_id(*node_.local); }

  http::Response call(std::string method, std::string path, std::string body = "",
                      std::optional<std::string> authorization = std::nullopt) {
    http::Request request;
    request.method = std::move(method);
    request.target = path;
    const auto q = path.find('?');
    request.path = path.substr(0, q);
    if (q != std::string::npos) request.query = path.substr(q + 1);
    request.body = std::move(body);
    if (authorization) request.headers.emplace_back("authorization", *authorization);
    base::log::Capture quiet;
    return router_.handle(std::move(request));
  }
  http::Response owner(std::string method, std::string path, std::string body = "") {
    return call(std::move(method), std::move(path), std::move(body),
                "Bearer " + node::sign_in::mint_session_token("root-1"));
  }
  bool woken() { return wake_->wait_for(std::chrono::milliseconds(0)); }
  std::size_t heads() { return node::config_plane::current_config_snapshot(*plane_)->heads.size(); }

  engine::test::Identity node_ = engine::test::make_identity("cfgapi", 9);
  std::unique_ptr<node::sign_in::test::OpenedBackend> backend_;
  std::shared_ptr<const node::config_plane::ConfigPlane> plane_;
  std::shared_ptr<store::sqlite::SqliteBackend> certs_db_;
  std::shared_ptr<OwnerDirectory> owners_;
  std::shared_ptr<node::sign_in::WaCertStore> certs_;
  std::shared_ptr<node::config_plane::ConfigWake> wake_;
  http::Router router_;
};

TEST_P(ConfigRoutes, EveryRouteAdmitsOnlyTheOwnersSessionOnAnOwnedNode) {
  const std::string root = "Bearer " + node::sign_in::mint_session_token("root-1");
  const struct Route {
    const char* method;
    const char* path;
    const char* body;
  } routes[] = {
      {"GET", "/v1/config", ""},        {"POST", "/v1/config", R"({"key":"a.b","value":1})"},
      {"GET", "/v1/config/a.b", ""},    {"PUT", "/v1/config/a.b", R"({"value":2})"},
      {"DELETE", "/v1/config/a.b", ""},
  };
  const struct Caller {
    const char* name;
    std::optional<std::string> authorization;
    int status;
    std::string error;
  } callers[] = {
      {"anonymous", std::nullopt, 401, "missing bearer session token"},
      {"lower-case scheme", "bearer " + node::sign_in::mint_session_token("root-1"), 401,
       "missing bearer session token"},
      {"scheme alone", "Bearer", 401, "missing bearer session token"},
      {"byte above ASCII", "Bearer caf\xc3\xa9", 401, "missing bearer session token"},
      {"unknown token", "Bearer not-a-token", 401, "invalid or expired session"},
      {"observer", "Bearer " + node::sign_in::mint_session_token("obs-1"), 403,
       "config management requires the owner (SYSTEM_ADMIN) role"},
      {"authority", "Bearer " + node::sign_in::mint_session_token("auth-1"), 403,
       "config management requires the owner (SYSTEM_ADMIN) role"},
  };
  for (const Route& route : routes) {
    for (const Caller& caller : callers) {
      const http::Response r = call(route.method, route.path, route.body, caller.authorization);
      EXPECT_EQ(r.status, caller.status) << route.method << " " << route.path << " " << caller.name;
      EXPECT_EQ(r.body, error_body(caller.error)) << route.method << " " << caller.name;
    }
    // Spaces around the token are not part of it.
    const http::Response passed = call(route.method, route.path, route.body,
                                       "Bearer   " + node::sign_in::mint_session_token("root-1") + "  ");
    EXPECT_EQ(passed.status, 200) << route.method << " " << route.path << " " << passed.body;
  }
  // The owner's three writes made versions 1 to 3; none of the refusals wrote one.
  const auto entry =
      base::json::parse(owner("POST", "/v1/config", R"({"key":"a.b","value":9})").body);
  EXPECT_EQ(entry.find("version")->as_number().text, "4");

  // Disowned, every route refuses before it reads a bearer, the owner's included.
  owners_->rows.clear();
  for (const Route& route : routes) {
    for (const std::optional<std::string>& authorization :
         {std::optional<std::string>(), std::optional<std::string>(root)}) {
      const http::Response r = call(route.method, route.path, route.body, authorization);
      EXPECT_EQ(r.status, 403) << route.method << " " << route.path;
      EXPECT_EQ(r.body, error_body(kUnowned)) << route.method << " " << route.path;
    }
  }
}

TEST_P(ConfigRoutes, WritesAppendVersionsWithTheirScopeAndWakeTheLoop) {
  EXPECT_FALSE(woken());
  http::Response r = owner("POST", "/v1/config", R"({"key":"net.mode","value":"relay"})");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.body, R"({"key":"net.mode","value":"relay","version":1,"updated_by":"root-1",)"
                    R"("scope":"local","previous_version":null})");
  EXPECT_TRUE(woken());
  EXPECT_FALSE(woken());  // one write, one wake

  r = owner("POST", "/v1/config", R"(["net.mode",{"b":1,"a":2.0},"identity"])");
  ASSERT_EQ(r.status, 200) << r.body;
  auto entry = base::json::parse(r.body);
  EXPECT_EQ(entry.find("scope")->as_string(), "identity");
  EXPECT_EQ(entry.find("version")->as_number().text, "2");
  EXPECT_TRUE(entry.find("previous_version")->is_string());
  EXPECT_NE(r.body.find(R"("value":{"a":2.0,"b":1})"), std::string::npos) << r.body;

  // PUT writes the local scope over an identity row.
  r = owner("PUT", "/v1/config/net.mode", R"({"value":7,"reason":null})");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(base::json::parse(r.body).find("scope")->as_string(), "local");
  EXPECT_EQ(owner("GET", "/v1/config/net.mode").body, r.body);
  EXPECT_TRUE(woken());

  owner("POST", "/v1/config", R"({"key":"net.seeds","value":["a"],"scope":"identity"})");
  owner("PUT", "/v1/config/scorer.window", R"({"value":3})");
  r = owner("GET", "/v1/config?prefix=net.");
  ASSERT_EQ(r.status, 200);
  auto listed = base::json::parse(r.body);
  ASSERT_EQ(listed.as_object().size(), 2u);
  EXPECT_EQ(listed.as_object().begin()->first, "net.mode");
  EXPECT_EQ(base::json::parse(owner("GET", "/v1/config").body).as_object().size(), 3u);

  // A deletion row keeps the scope it ends; the key then reads as absent.
  r = owner("DELETE", "/v1/config/net.seeds");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, R"({"key":"net.seeds","status":"deleted"})");
  const auto tomb = node::config_plane::live_config_row(
      node::config_plane::current_config_snapshot(*plane_)->rows, "net.seeds");
  ASSERT_NE(tomb, nullptr);
  EXPECT_TRUE(tomb->entry.value.is_null());
  EXPECT_EQ(tomb->entry.scope, node::config_plane::ConfigScope::Identity);
  r = owner("GET", "/v1/config/net.seeds");
  EXPECT_EQ(r.status, 404);
  EXPECT_EQ(r.body, error_body("no config for key \"net.seeds\""));
  EXPECT_EQ(base::json::parse(owner("GET", "/v1/config?prefix=net.").body).as_object().size(), 1u);

  // Deleting a key that never was succeeds and starts its sequence.
  EXPECT_EQ(owner("DELETE", "/v1/config/never.set").status, 200);
  EXPECT_EQ(node::config_plane::current_config_snapshot(*plane_)->heads.at("never.set").version, 1u);
  // A key no row can have is looked up, not refused.
  EXPECT_EQ(owner("GET", "/v1/config/Upper.Case").body,
            error_body("no config for key \"Upper.Case\""));
}

TEST_P(ConfigRoutes, MalformedBodiesAndKeysAreRefusedAndStoreNothing) {
  const std::string invalid_key = [] {
    try {
      node::config_plane::validate_config_key("Bad");
    } catch (const std::exception& e) {
      return std::string(e.what());
    }
    return std::string();
  }();
  const struct Case {
    const char* method;
    const char* path;
    const char* body;
    std::string error;  // the whole error text, or its beginning when it ends in '*'
  } cases[] = {
      {"POST", "/v1/config", "", "bad request: EOF while parsing a value*"},
      {"POST", "/v1/config", R"({"value":1})", "bad request: missing field `key`*"},
      {"POST", "/v1/config", R"({"key":"a"})", "bad request: missing field `value`*"},
      {"POST", "/v1/config", R"({"key":"a","key":"b","value":1})",
       "bad request: duplicate field `key`*"},
      {"POST", "/v1/config", R"({"key":"a","value":1,"scope":"global"})",
       "bad request: unknown variant `global`, expected `local` or `identity`"},
      {"POST", "/v1/config", R"({"key":"a","value":1,"scope":null})",
       "bad request: unknown variant null, expected `local` or `identity`"},
      {"POST", "/v1/config", R"({"key":"a","value":1} x)", "bad request: trailing characters*"},
      {"POST", "/v1/config", R"(["a"])", "bad request: invalid length 1*"},
      {"POST", "/v1/config", R"("a")", "bad request: invalid type*"},
      {"POST", "/v1/config", R"({"key":"   ","value":1})", "config key must not be empty"},
      {"POST", "/v1/config", R"({"key":"Bad","value":1})", invalid_key},
      {"POST", "/v1/config", R"({"key":" a","value":1})", "config key \" a\"*"},
      {"PUT", "/v1/config/a.b", "{", "bad request: EOF while parsing*"},
      {"PUT", "/v1/config/a.b", R"({"reason":"x"})", "bad request: missing field `value`*"},
      {"PUT", "/v1/config/a.b", R"({"value":1,"reason":5})", "bad request: invalid type*"},
      // The key is judged before the body.
      {"PUT", "/v1/config/Bad", "{", invalid_key},
      {"PUT", "/v1/config/a:b", R"({"value":1})", "config key \"a:b\"*"},
      {"DELETE", "/v1/config/-dash", "", "config key \"-dash\"*"},
  };
  for (const Case& c : cases) {
    const http::Response r = owner(c.method, c.path, c.body);
    EXPECT_EQ(r.status, 400) << c.method << " " << c.path << " " << c.body;
    const std::string error = base::json::parse(r.body).find("error")->as_string();
    if (c.error.ends_with('*')) {
      EXPECT_TRUE(error.starts_with(c.error.substr(0, c.error.size() - 1)))
          << c.body << " -> " << error;
    } else {
      EXPECT_EQ(error, c.error) << c.body;
    }
  }
  EXPECT_EQ(heads(), 0u);
  EXPECT_FALSE(woken());
}

TEST_P(ConfigRoutes, ADelegateWithoutConfigWriteMayReadButNotWrite) {
  owners_->delegate(kOwner, "agent-1", "act_on_behalf");
  node::sign_in::DelegatedGrant grant;
  grant.actor = "agent-1";
  grant.on_behalf_of = "root-1";
  grant.owner_key_id = kOwner;
  grant.role = node::sign_in::UserRole::SYSTEM_ADMIN;
  grant.scope = "act_on_behalf";
  grant.actions_deny = {"config_write"};
  grant.issued_at = static_cast<std::uint64_t>(base::Instant::now().seconds);
  grant.expires_at = grant.issued_at + 600;
  const std::string delegated = "Bearer " + node::sign_in::mint_delegated_grant_token(grant);
  for (const auto& [method, path, body] :
       std::vector<std::tuple<std::string, std::string, std::string>>{
           {"POST", "/v1/config", R"({"key":"a","value":1})"},
           {"PUT", "/v1/config/a", R"({"value":1})"},
           {"DELETE", "/v1/config/a", ""}}) {
    const http::Response r = call(method, path, body, delegated);
    EXPECT_EQ(r.status, 403) << method;
    EXPECT_EQ(r.body,
              R"({"error":"delegation_denied","denied_by":"action_deny","verb":"config_write",)"
              R"("goal":null,"detail":"'config_write' is on this delegation's deny-list"})");
  }
  EXPECT_EQ(heads(), 0u);
  EXPECT_FALSE(woken());
  EXPECT_EQ(call("GET", "/v1/config", "", delegated).status, 200);
}

TEST_P(ConfigRoutes, APutWithAReasonLogsItOnceAndNothingElseDoes) {
  const std::string root = "Bearer " + node::sign_in::mint_session_token("root-1");
  const auto logged = [&](const char* method, const char* path, const char* body) {
    http::Request request;
    request.method = method;
    request.path = request.target = path;
    request.body = body;
    request.headers.emplace_back("authorization", root);
    base::log::Capture capture;
    EXPECT_EQ(router_.handle(std::move(request)).status, 200) << body;
    std::vector<std::string> lines;
    for (const auto& event : capture.events()) {
      if (event.target == "fenra_server::config_api") lines.push_back(base::log::render(event));
    }
    return lines;
  };
  EXPECT_EQ(logged("PUT", "/v1/config/net.mode", R"({"value":1,"reason":"move to relay"})"),
            std::vector<std::string>{"INFO fenra_server::config_api: config upsert (PUT "
                                     "/v1/config/{key}) key=net.mode reason=\"move to relay\""});
  EXPECT_TRUE(logged("PUT", "/v1/config/net.mode", R"({"value":2})").empty());
  EXPECT_TRUE(logged("PUT", "/v1/config/net.mode", R"({"value":2,"reason":null})").empty());
  EXPECT_TRUE(logged("POST", "/v1/config", R"({"key":"net.mode","value":3,"reason":"x"})").empty());
}

INSTANTIATE_TEST_SUITE_P(Backends, ConfigRoutes, ::testing::ValuesIn(node::sign_in::test::backend_names()));

// The router names the allowed methods in its own fixed method order.
TEST(ConfigRouteTable, OtherMethodsAnswer405WithTheRoutesMethods) {
  const http::Router router = config_api_router(ConfigApiState{});
  const struct {
    const char* method;
    const char* path;
    const char* allow;
  } cases[] = {
      {"PATCH", "/v1/config/k", "GET,HEAD,DELETE,PUT"},
      {"DELETE", "/v1/config", "GET,HEAD,POST"},
  };
  for (const auto& c : cases) {
    http::Request request;
    request.method = c.method;
    request.path = request.target = c.path;
    const http::Response r = router.handle(std::move(request));
    EXPECT_EQ(r.status, 405) << c.method << " " << c.path;
    std::string allow;
    for (const auto& [name, value] : r.headers) {
      if (name == "allow") allow = value;
    }
    EXPECT_EQ(allow, c.allow) << c.method << " " << c.path;
  }
}

}  // namespace
}  // namespace fenra::server::routes::mesh_config
