// The mesh-configuration routes through the router over a real configuration plane on every
// store kind: the owner gate's order and refusal bodies (identity, owner binding, bearer, role,
// delegation), the read reports of a node that subscribes to no root, the `now` and query
// refusals, and the writes' body checks, which refuse before anything is signed or stored.

#include "routes/mesh_config/mesh_config_surface.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "node/sign_in/session.hpp"
#include "node/sign_in/store.hpp"
#include "server/tests/auth_backends.hpp"
#include "node/config_plane/config_plane.hpp"
#include "engine/tests/test_signers.hpp"
#include "fenra/base/json/reader.hpp"
#include "fenra/base/json/writer.hpp"
#include "fenra/base/log.hpp"
#include "fenra/engine/key_id.hpp"
#include "fenra/engine/self_registration.hpp"
#include "fenra/records/key_record.hpp"
#include "server/tests/owner_node_fixture.hpp"

namespace fenra::server::routes::mesh_config {
namespace {

using engine::lens::WaRole;

using test::kOwner;

std::string refusal(std::string_view token, std::string_view text) {
  return R"({"message":{"id":"mesh_config.refusal.)" + std::string(token) + R"(","text":)" +
         base::json::write_compact(base::json::Value(std::string(text))) +
         R"(},"refusal":")" + std::string(token) + R"(","refused":true,"source_locale":"en"})";
}

using OwnerDirectory = test::OwnerKeyDirectory;

class MeshConfigRoutes : public ::testing::TestWithParam<std::string> {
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

    router_ = mesh_config_router(MeshConfigSurfaceState{plane_, owners_, certs_});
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
  std::string delegated(std::vector<std::string> deny) {
    owners_->delegate(kOwner, "agent-1", "act_on_behalf");
    node::sign_in::DelegatedGrant grant;
    grant.actor = "agent-1";
    grant.on_behalf_of = "root-1";
    grant.owner_key_id = kOwner;
    grant.role = node::sign_in::UserRole::SYSTEM_ADMIN;
    grant.scope = "act_on_behalf";
    grant.actions_deny = std::move(deny);
    grant.issued_at = static_cast<std::uint64_t>(base::Instant::now().seconds);
    grant.expires_at = grant.issued_at + 600;
    return "Bearer " + node::sign_in::mint_delegated_grant_token(grant);
  }

  engine::test::Identity node_ = engine::test::make_identity("meshcfg", 11);
  std::unique_ptr<node::sign_in::test::OpenedBackend> backend_;
  std::shared_ptr<const node::config_plane::ConfigPlane> plane_;
  std::shared_ptr<store::sqlite::SqliteBackend> certs_db_;
  std::shared_ptr<OwnerDirectory> owners_;
  std::shared_ptr<node::sign_in::WaCertStore> certs_;
  http::Router router_;
};

TEST_P(MeshConfigRoutes, TheGateRefusesInItsOrderWithItsBodies) {
  const char* paths[] = {"/v1/mesh-config", "/v1/mesh-config/history"};
  const std::string absent =
      refusal("session_absent",
              "No session token was presented. The mesh-configuration surface is owner-only.");
  const std::string invalid = refusal("session_invalid", "That session is invalid or expired.");
  const std::string not_owner =
      refusal("not_owner", "The mesh-configuration surface requires the owner (SYSTEM_ADMIN) role.");
  const struct Caller {
    const char* name;
    std::optional<std::string> authorization;
    int status;
    std::string body;
  } callers[] = {
      {"anonymous", std::nullopt, 401, absent},
      {"lower-case scheme", "bearer " + node::sign_in::mint_session_token("root-1"), 401, absent},
      {"scheme alone", "Bearer", 401, absent},
      {"byte above ASCII", "Bearer caf\xc3\xa9", 401, absent},
      {"blanks only", "Bearer    ", 401, invalid},
      {"unknown token", "Bearer not-a-token", 401, invalid},
      {"observer", "Bearer " + node::sign_in::mint_session_token("obs-1"), 403, not_owner},
      {"authority", "Bearer " + node::sign_in::mint_session_token("auth-1"), 403, not_owner},
  };
  for (const char* path : paths) {
    for (const Caller& caller : callers) {
      const http::Response r = call("GET", path, "", caller.authorization);
      EXPECT_EQ(r.status, caller.status) << path << " " << caller.name;
      EXPECT_EQ(r.body, caller.body) << path << " " << caller.name;
    }
    EXPECT_EQ(owner("GET", path).status, 200) << path;
  }
  // A delegate may read when its delegation allows reading node state, and not otherwise.
  EXPECT_EQ(call("GET", "/v1/mesh-config", "", delegated({})).status, 200);
  const http::Response denied = call("GET", "/v1/mesh-config", "", delegated({"read_node_state"}));
  EXPECT_EQ(denied.status, 403);
  EXPECT_NE(denied.body.find(R"("error":"delegation_denied")"), std::string::npos) << denied.body;

  // Disowned, the owner check comes before the bearer is read.
  owners_->rows.clear();
  const std::string unowned = refusal(
      "node_unowned",
      "This node has no responsible party (owner-binding), so it neither reports nor changes "
      "mesh configuration on anyone's behalf. Claim ownership first.");
  for (const char* path : paths) {
    for (const std::optional<std::string>& authorization :
         {std::optional<std::string>(),
          std::optional<std::string>("Bearer " + node::sign_in::mint_session_token("root-1"))}) {
      const http::Response r = call("GET", path, "", authorization);
      EXPECT_EQ(r.status, 403) << path;
      EXPECT_EQ(r.body, unowned) << path;
    }
  }
}

TEST_P(MeshConfigRoutes, ANodeWithoutRootsReportsEveryKeyAtItsBaseline) {
  const http::Response r = owner("GET", "/v1/mesh-config?now=2030-01-02T03:04:05.5Z");
  ASSERT_EQ(r.status, 200) << r.body;
  const base::json::Value report = base::json::parse(r.body);
  EXPECT_EQ(report.find("standing")->as_string(), "no_subscription");
  EXPECT_EQ(report.find("generated_at")->as_string(), "2030-01-02T03:04:05.500+00:00");
  EXPECT_EQ(report.find("node_key_id")->as_string(), node_key_id());
  EXPECT_EQ(report.find("rows_held")->as_number().text, "0");
  EXPECT_TRUE(report.find("unreadable_roots")->as_array().empty());
  ASSERT_EQ(report.find("registry")->as_array().size(), 12u);
  const auto& settings = report.find("settings")->as_array();
  ASSERT_EQ(settings.size(), 12u);
  EXPECT_EQ(settings[11].find("key")->as_string(), "load.ceiling");
  for (const auto& setting : settings) {
    EXPECT_EQ(setting.find("baseline")->as_number().text, setting.find("effective")->as_number().text);
    EXPECT_EQ(setting.find("provenance")->find("source")->as_string(), "baseline_unspoken");
    EXPECT_TRUE(setting.find("provenance")->find("row_id")->is_null());
    EXPECT_FALSE(setting.find("relieved")->as_bool());
  }
  // Members are written in byte order of their names.
  EXPECT_LT(r.body.find(R"("baseline":)"), r.body.find(R"("dimension_prefix":)"));

  const http::Response history = owner("GET", "/v1/mesh-config/history?limit=0");
  ASSERT_EQ(history.status, 200) << history.body;
  const base::json::Value page = base::json::parse(history.body);
  EXPECT_EQ(page.find("standing")->as_string(), "no_subscription");
  EXPECT_EQ(page.find("total")->as_number().text, "0");
  EXPECT_FALSE(page.find("truncated")->as_bool());
  EXPECT_TRUE(page.find("rows")->as_array().empty());
}

TEST_P(MeshConfigRoutes, BadInstantsAndQueriesAreRefused) {
  const http::Response bad_now = owner("GET", "/v1/mesh-config?now=tomorrow");
  EXPECT_EQ(bad_now.status, 400);
  const base::json::Value body = base::json::parse(bad_now.body);
  EXPECT_EQ(body.find("refusal")->as_string(), "bad_request");
  EXPECT_EQ(body.find("message")->find("id")->as_string(), "mesh_config.refusal.bad_now");
  EXPECT_TRUE(body.find("message")->find("text")->as_string().starts_with("`now` must be RFC 3339: "));

  // Query members are judged before the gate: even an anonymous caller learns only that.
  for (const char* target : {"/v1/mesh-config?limit=3", "/v1/mesh-config/history?limit=-1",
                             "/v1/mesh-config/history?now=a&now=b", "/v1/mesh-config?x=1"}) {
    const http::Response r = call("GET", target);
    EXPECT_EQ(r.status, 400) << target;
    EXPECT_TRUE(r.body.starts_with("Failed to deserialize query string")) << target << r.body;
  }
}

INSTANTIATE_TEST_SUITE_P(Backends, MeshConfigRoutes, ::testing::ValuesIn(node::sign_in::test::backend_names()));

}  // namespace
}  // namespace fenra::server::routes::mesh_config

namespace fenra::server::routes::mesh_config {
namespace {

// A directory of plain rows in which one root's rows cannot be read, and (on demand) neither can
// the node's configuration rows.
class RootsDirectory : public OwnerDirectory {
 public:
  bool config_down = false;
  std::vector<records::Attestation> list_attestations_for(std::string_view key) const override {
    if (key == "root-bad") throw records::FederationError::backend("disk gone");
    return GateDirectory::list_attestations_for(key);
  }
  std::vector<records::Attestation> list_attestations_referencing(
      std::string_view) const override {
    return {};  // no restatements
  }
  records::ScoresPage list_scores(const records::AttestationFilter&,
                                  const std::optional<records::AttestationCursor>&, std::int64_t,
                                  std::string_view) const override {
    if (config_down) throw records::FederationError::backend("config rows gone");
    return {};
  }
};

void add_row(RootsDirectory& directory, std::string id, std::string by, std::string about,
             std::string type, base::json::Object envelope, std::int64_t at) {
  records::Attestation row;
  row.attestation_id = std::move(id);
  row.attesting_key_id = std::move(by);
  row.attested_key_id = std::move(about);
  row.attestation_type = std::move(type);
  row.attestation_envelope = base::json::Value(std::move(envelope));
  row.asserted_at = base::Instant{at, 0};
  directory.rows.push_back(std::move(row));
}

base::json::Object mesh_row(std::string root, std::int64_t value) {
  return {{"dimension", base::json::Value("mesh_config:load.ceiling:v1")},
          {"mesh_config_key", base::json::Value("load.ceiling")},
          {"value", base::json::Value(value)},
          {"root_ref", base::json::Value(std::move(root))},
          {"form", base::json::Value("durable")},
          {"delegation_id", base::json::Value("d")},
          {"grounds", base::json::Value("g")}};
}

TEST(MeshConfigReports, AnUnreadableRootMakesTheReportUnreadableAndTheHistoryPartial) {
  const engine::test::Identity node = engine::test::make_identity("meshroots", 12);
  const std::string key = engine::derive_key_id(*node.local);
  auto directory = std::make_shared<RootsDirectory>();
  directory->delegate(kOwner, key, "owner").attestation_envelope.as_object().push_back(
      "delegation_purpose", "owner_binding");
  for (const char* root : {"root-bad", "root-ok"}) {
    add_row(*directory, std::string("accepts-") + root, key, root, "delegates_to",
            {{"dimension", base::json::Value("trust:accepts:v1")}}, 1'700'000'000);
  }
  add_row(*directory, "mc-1", "root-ok", "root-ok", "scores", mesh_row("root-ok", 9),
          1'700'000'100);
  auto plane = std::make_shared<node::config_plane::ConfigPlane>();
  plane->services.directory = directory;
  plane->services.local_signer = node.local;
  plane->services.classical_signer = node.classical;
  auto certs_db = store::sqlite::open("sqlite::memory:", true);
  auto certs = test::owner_cert_store(certs_db, directory);
  const http::Router router = mesh_config_router(MeshConfigSurfaceState{plane, directory, certs});
  const auto get = [&](std::string target) {
    http::Request request;
    request.method = "GET";
    const auto q = target.find('?');
    request.path = target.substr(0, q);
    if (q != std::string::npos) request.query = target.substr(q + 1);
    request.headers.emplace_back("authorization", "Bearer " + node::sign_in::mint_session_token("root-1"));
    base::log::Capture quiet;
    return router.handle(std::move(request));
  };

  http::Response r = get("/v1/mesh-config");
  ASSERT_EQ(r.status, 200) << r.body;
  base::json::Value report = base::json::parse(r.body);
  EXPECT_EQ(report.find("standing")->as_string(), "unreadable");
  EXPECT_EQ(base::json::write_compact(*report.find("unreadable_roots")),
            R"([{"error":"backend: disk gone","root_ref":"root-bad"}])");
  // The readable root's row is still folded and listed.
  const base::json::Value& ceiling = report.find("settings")->as_array()[11];
  EXPECT_EQ(ceiling.find("effective")->as_number().text, "9");
  EXPECT_EQ(ceiling.find("provenance")->find("row_id")->as_string(), "mc-1");

  r = get("/v1/mesh-config/history");
  ASSERT_EQ(r.status, 200) << r.body;
  report = base::json::parse(r.body);
  EXPECT_EQ(report.find("standing")->as_string(), "partial");
  ASSERT_EQ(report.find("rows")->as_array().size(), 1u);
  EXPECT_TRUE(report.find("rows")->as_array()[0].find("binding")->as_bool());

  // Every root unreadable: the history says so; a plane that cannot be read at all is a 503
  // whose report carries the error and no values.
  directory->rows.erase(std::remove_if(directory->rows.begin(), directory->rows.end(),
                                       [](const auto& row) {
                                         return row.attestation_id == "accepts-root-ok";
                                       }),
                        directory->rows.end());
  EXPECT_EQ(base::json::parse(get("/v1/mesh-config/history").body).find("standing")->as_string(),
            "unreadable");
  directory->config_down = true;
  node::config_plane::clear_config_snapshots();
  for (const char* path : {"/v1/mesh-config", "/v1/mesh-config/history"}) {
    r = get(path);
    EXPECT_EQ(r.status, 503) << path;
    report = base::json::parse(r.body);
    EXPECT_EQ(report.find("standing")->as_string(), "unreadable") << path;
    const bool history = std::string_view(path).ends_with("history");
    EXPECT_TRUE(report.find(history ? "rows" : "settings")->is_null()) << path;
    EXPECT_NE(report.find("error")->as_string().find("config rows gone"), std::string::npos)
        << report.find("error")->as_string();
  }
  node::config_plane::clear_config_snapshots();
}

}  // namespace
}  // namespace fenra::server::routes::mesh_config
