// Device grants without a node: the codes, the store's lifetime and single collection, and the
// agent's three routes with their RFC 8628 words, over a directory double and a clock the test
// sets.

#include <gtest/gtest.h>

#include <atomic>
#include <set>
#include <thread>

#include "routes/auth/device_grant.hpp"
#include "node/sign_in/session.hpp"
#include "server/tests/auth_directory_double.hpp"
#include "fenra/base/json/reader.hpp"
#include "fenra/records/key_record.hpp"

namespace fenra::server::routes::auth {
namespace {

class KeysDirectory : public node::sign_in::test::GateDirectory {
 public:
  std::set<std::string> keys;
  std::optional<records::KeyRecord> lookup_public_key(std::string_view key_id) const override {
    if (down) throw std::runtime_error("directory offline");
    if (!keys.contains(std::string(key_id))) return std::nullopt;
    records::KeyRecord record;
    record.key_id = std::string(key_id);
    return record;
  }
};

struct Fixture {
  std::uint64_t now = 1'000'000;
  std::shared_ptr<KeysDirectory> directory = std::make_shared<KeysDirectory>();
  std::atomic<bool> reach{true};
  DeviceGrantContext context;

  Fixture() {
    directory->keys = {"agent-key"};
    context.store = std::make_shared<DeviceGrantStore>([this] { return now; });
    context.directory = directory;
    context.reachable = [this](std::string_view issuer, std::string_view target,
                               std::string_view scope) {
      if (directory->down) throw std::runtime_error("directory offline");
      return reach.load() && issuer == "owner-key" && target == "agent-key" &&
             scope == "owner:act-on-behalf";
    };
  }
  http::Response post(http::Response (*handler)(const DeviceGrantContext&, const http::Request&),
                      std::string body) {
    http::Request request;
    request.method = "POST";
    request.body = std::move(body);
    return handler(context, request);
  }
  base::json::Value code_for(const std::string& client) {
    const auto response = post(handle_device_code, R"({"client_id":)" + client + "}");
    EXPECT_EQ(response.status, 200) << response.body;
    return base::json::parse(response.body);
  }
  std::string token_body(const base::json::Value& code, std::string client = "agent-key") {
    return R"({"device_code":")" + code.find("device_code")->as_string() +
           R"(","client_id":")" + client + R"("})";
  }
};

std::string error_of(const http::Response& response) {
  return base::json::parse(response.body).find("error")->as_string();
}

TEST(DeviceCodes, ShapesOfTheUserAndDeviceCodes) {
  for (int i = 0; i < 200; ++i) {
    const std::string user = mint_user_code();
    ASSERT_EQ(user.size(), 9u);
    EXPECT_EQ(user[4], '-');
    for (std::size_t j = 0; j < user.size(); ++j) {
      if (j == 4) continue;
      EXPECT_NE(std::string_view("ABCDEFGHJKLMNPQRSTUVWXYZ23456789").find(user[j]),
                std::string_view::npos)
          << user;
    }
    const std::string device = mint_device_code();
    EXPECT_EQ(device.size(), 43u);
    EXPECT_EQ(device.find_first_not_of(
                  "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_"),
              std::string::npos);
  }
}

TEST(DeviceGrantRoutes, CodeRouteRefusalsAndAnswer) {
  Fixture f;
  const std::pair<const char*, const char*> refusals[] = {
      {"{}", "bad request: "},
      {R"({"client_id":"a","client_id":"a"})", "bad request: "},
      {R"({"client_id":"  "})", "client_id is required"},
      {R"({"client_id":"stranger"})",
       "invalid_client: the actor (client_id) must be a registered federation identity — "
       "register the agent's fed-ID before requesting a device code"},
  };
  for (const auto& [body, error] : refusals) {
    const auto response = f.post(handle_device_code, body);
    EXPECT_EQ(response.status, 400) << body;
    EXPECT_TRUE(error_of(response).starts_with(error)) << error_of(response);
  }
  f.directory->down = true;
  EXPECT_EQ(f.post(handle_device_code, R"({"client_id":"agent-key"})").status, 503);
  f.directory->down = false;

  const auto code = f.code_for(R"(" agent-key ")");
  const std::string user = code.find("user_code")->as_string();
  EXPECT_EQ(code.find("verification_uri")->as_string(), "/v1/auth/device");
  EXPECT_EQ(code.find("verification_uri_complete")->as_string(), "/v1/auth/device?user_code=" + user);
  EXPECT_EQ(code.find("expires_in")->as_number().text, "600");
  EXPECT_EQ(code.find("interval")->as_number().text, "5");
  const auto grant = f.context.store->read(code.find("device_code")->as_string());
  ASSERT_TRUE(grant);
  EXPECT_EQ(grant->client_id, "agent-key");
  EXPECT_EQ(grant->scope, "owner:act-on-behalf");
  EXPECT_EQ(grant->expires_at, f.now + 600);
}

TEST(DeviceGrantRoutes, PollWordsThroughTheLifetime) {
  Fixture f;
  const auto code = f.code_for(R"("agent-key")");
  const std::string device = code.find("device_code")->as_string();
  const auto poll = [&](std::string client = "agent-key") {
    const auto response = f.post(handle_device_token, f.token_body(code, client));
    return std::make_pair(response.status, error_of(response));
  };
  EXPECT_EQ(poll("other-key"), std::make_pair(400, std::string("invalid_client")));
  EXPECT_EQ(poll(), std::make_pair(428, std::string("authorization_pending")));
  f.now += 599;
  EXPECT_EQ(poll(), std::make_pair(428, std::string("authorization_pending")));
  f.now += 1;
  EXPECT_EQ(poll(), std::make_pair(410, std::string("expired_token")));
  EXPECT_EQ(poll(), std::make_pair(400, std::string("invalid_grant")));
  EXPECT_FALSE(f.context.store->device_code_for(code.find("user_code")->as_string()));
  EXPECT_EQ(error_of(f.post(handle_device_token, R"({"device_code":"x"})")).substr(0, 13),
            "bad request: ");
}

TEST(DeviceGrantRoutes, ClaimCollectsOnceWhileTheDelegationReaches) {
  Fixture f;
  const auto approved = [&](std::string& user) {
    const auto code = f.code_for(R"("agent-key")");
    user = code.find("user_code")->as_string();
    EXPECT_TRUE(f.context.store->approve(code.find("device_code")->as_string(),
                                         {"wa-owner", "owner-key", node::sign_in::UserRole::SYSTEM_ADMIN}));
  };
  std::string pin;
  approved(pin);
  std::string lower = pin;
  for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  EXPECT_EQ(f.post(handle_device_claim, R"({"pin":")" + lower + R"("})").status, 404);
  const auto claimed = f.post(handle_device_claim, R"({"pin":"  )" + pin + R"(\n"})");
  ASSERT_EQ(claimed.status, 200) << claimed.body;
  const auto body = base::json::parse(claimed.body);
  const std::string token = body.find("access_token")->as_string();
  EXPECT_TRUE(token.starts_with("dgrant:"));
  EXPECT_EQ(body.find("token_type")->as_string(), "Bearer");
  EXPECT_EQ(body.find("expires_in")->as_number().text, "3600");
  const auto* view = body.find("delegation");
  EXPECT_EQ(view->find("actor")->as_string(), "agent-key");
  EXPECT_EQ(view->find("on_behalf_of")->as_string(), "wa-owner");
  EXPECT_EQ(view->find("owner_key_id")->as_string(), "owner-key");
  EXPECT_EQ(view->find("role")->as_string(), "SYSTEM_ADMIN");
  const auto again = f.post(handle_device_claim, R"({"pin":")" + pin + R"("})");
  EXPECT_EQ(std::make_pair(again.status, error_of(again)), std::make_pair(404, std::string("unknown pin")));
  node::sign_in::remove_delegated_grant(token);

  // A delegation withdrawn after approval: access_denied once, then the grant is gone.
  approved(pin);
  f.reach = false;
  const auto denied = f.post(handle_device_claim, R"({"pin":")" + pin + R"("})");
  EXPECT_EQ(std::make_pair(denied.status, error_of(denied)), std::make_pair(403, std::string("access_denied")));
  EXPECT_EQ(f.post(handle_device_claim, R"({"pin":")" + pin + R"("})").status, 404);
  f.reach = true;

  // A store failure during the re-check: 503 and the grant is gone too.
  approved(pin);
  f.directory->down = true;
  EXPECT_TRUE(error_of(f.post(handle_device_claim, R"({"pin":")" + pin + R"("})")).starts_with("store: "));
  f.directory->down = false;
}

TEST(DeviceGrantRoutes, ConcurrentPollsOfOneApprovedGrantMintOneToken) {
  Fixture f;
  for (int round = 0; round < 20; ++round) {
    const auto code = f.code_for(R"("agent-key")");
    f.context.store->approve(code.find("device_code")->as_string(),
                             {"wa-owner", "owner-key", node::sign_in::UserRole::SYSTEM_ADMIN});
    const std::string body = f.token_body(code);
    std::atomic<int> tokens{0};
    std::atomic<int> invalid{0};
    std::vector<std::thread> pollers;
    for (int i = 0; i < 8; ++i) {
      pollers.emplace_back([&] {
        const auto response = f.post(handle_device_token, body);
        if (response.status == 200) {
          ++tokens;
          node::sign_in::remove_delegated_grant(base::json::parse(response.body).find("access_token")->as_string());
        } else if (response.status == 400 && error_of(response) == "invalid_grant") {
          ++invalid;
        }
      });
    }
    for (auto& t : pollers) t.join();
    EXPECT_EQ(tokens.load(), 1);
    EXPECT_EQ(invalid.load(), 7);
  }
}

TEST(DeviceGrantStore, ALaterGrantWithTheSameUserCodeKeepsTheIndex) {
  DeviceGrantStore store([] { return std::uint64_t{0}; });  // a clock before the epoch
  store.insert("dev-1", {"ABCD-EFGH", "agent", "s", {}, GrantStatus::Pending, {}, 600});
  store.insert("dev-2", {"ABCD-EFGH", "agent", "s", {}, GrantStatus::Pending, {}, 600});
  EXPECT_EQ(store.device_code_for("ABCD-EFGH"), "dev-2");
  EXPECT_EQ(store.poll("dev-1", std::nullopt).kind, DeviceGrantStore::Poll::Kind::Pending);
  store.approve("dev-1", {"wa", "owner", node::sign_in::UserRole::SYSTEM_ADMIN});
  EXPECT_EQ(store.poll("dev-1", std::nullopt).kind, DeviceGrantStore::Poll::Kind::Collected);
  EXPECT_EQ(store.device_code_for("ABCD-EFGH"), "dev-2");
}

TEST(OwnerDelegations, OnlyLiveActOnBehalfEdgesAreListed) {
  node::sign_in::test::GateDirectory directory;
  directory.delegate("owner", "agent-a", "owner:act-on-behalf");
  directory.delegate("owner", "agent-b", "infra:serve");
  auto& listed_scope = directory.delegate("owner", "agent-c", "x");
  listed_scope.attestation_envelope = base::json::parse(R"({"scope":["owner:act-on-behalf","more"]})");
  auto& withdrawn = directory.delegate("owner", "agent-d", "owner:act-on-behalf");
  directory.withdraw(withdrawn);
  auto& numeric = directory.delegate("owner", "agent-e", "x");
  numeric.attestation_envelope = base::json::parse(R"({"scope":[7]})");
  directory.delegate("someone-else", "agent-f", "owner:act-on-behalf");

  const auto live = live_act_on_behalf_delegations(directory, "owner");
  std::vector<std::string> ids;
  for (const auto& entry : live) ids.push_back(entry.client_id + " " + entry.scope);
  EXPECT_EQ(ids, (std::vector<std::string>{"agent-a owner:act-on-behalf",
                                           "agent-c owner:act-on-behalf"}));
  EXPECT_EQ(live.front().attestation_id, "att-0");
  directory.down = true;
  EXPECT_TRUE(live_act_on_behalf_delegations(directory, "owner").empty());
}

}  // namespace
}  // namespace fenra::server::routes::auth
