// The admin gate and the commit validation over a directory of plain containers and a real
// certificate store: what a delegated session, an unresolvable signer, an unreadable session
// store and an unreadable directory answer, and that nothing is recorded when they refuse.

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "routes/admin/commit.hpp"
#include "routes/admin/gate.hpp"
#include "node/sign_in/session.hpp"
#include "node/sign_in/store.hpp"
#include "server/tests/auth_backends.hpp"
#include "fenra/base/json/reader.hpp"
#include "fenra/base/log.hpp"
#include "fenra/records/hard_case_event.hpp"
#include "fenra/records/key_record.hpp"
#include "server/tests/owner_node_fixture.hpp"

namespace fenra::server::routes::admin {
namespace {

using node::sign_in::test::make_cert;
using engine::lens::WaRole;

using test::kNode;
using test::kOwner;

// The sign-in gates' directory with the key records, attestation ids and ledger the admin acts
// read besides.
class AdminDirectory : public test::OwnerDirectory {
 public:
  // Holds recorded hard-case events in arrival order, so a test can assert it is empty after a
  // refusal.
  std::vector<records::HardCaseEvent> ledger;

  // The interface's method is const, so appending needs the cast. That is defined behaviour only
  // while the object itself is not const; the fixture creates it through make_shared of the
  // non-const type.
  void record_hard_case(const records::HardCaseEvent& event) const override {
    const_cast<AdminDirectory*>(this)->ledger.push_back(event);
  }
};

class AdminGate : public ::testing::Test {
 protected:
  // The build order matters: the certificate store is made from both the database and the
  // directory, so these come first. The node then shares the same directory and store, so what a
  // test later changes through directory_ or certs_ is what the gate sees.
  AdminGate() {
    sqlite_ = store::sqlite::open("sqlite::memory:", true);
    directory_ = std::make_shared<AdminDirectory>();
    certs_ = test::owner_cert_store(sqlite_, directory_);
    test::bind_owner(*directory_, "moderate");
    node_.signer_key_id = kNode;
    node_.directory = directory_;
    node_.certs = certs_;
  }

  // A nullopt authorization sends no header at all, which the gates answer differently from a
  // header with an empty token. The path stays the throttle one even for the owner_guard tests,
  // because the functions are called directly and no router picks a handler from it.
  static http::Request post(std::optional<std::string> authorization, std::string body = "{}") {
    http::Request request;
    request.method = "POST";
    request.path = "/v1/admin/throttle";
    if (authorization) request.headers.emplace_back("authorization", *authorization);
    request.body = std::move(body);
    return request;
  }

  std::shared_ptr<store::sqlite::SqliteBackend> sqlite_;
  std::shared_ptr<AdminDirectory> directory_;
  std::shared_ptr<node::sign_in::WaCertStore> certs_;
  AdminNode node_;
};

base::json::Value body_of(const http::Response& response) {
  return base::json::parse(response.body);
}

TEST_F(AdminGate, TheOwnersFullAccessSessionPassesAndYieldsTheNodesKey) {
  // Three spaces follow the scheme and two trail the token, so a pass shows that the padding on
  // both sides is dropped before the token is checked.
  const auto passed =
      admin_gate(post("Bearer   " + node::sign_in::mint_session_token("root-1") + "  "), node_);
  ASSERT_TRUE(std::holds_alternative<std::string>(passed));
  EXPECT_EQ(std::get<std::string>(passed), kNode);
}

TEST_F(AdminGate, ADelegatedSessionMeetsTheNeverListWhateverItMayDo) {
  directory_->delegate(kOwner, "agent-1", "act_on_behalf");
  node::sign_in::DelegatedGrant grant;
  grant.actor = "agent-1";
  grant.on_behalf_of = "root-1";
  grant.owner_key_id = kOwner;
  grant.role = node::sign_in::UserRole::SYSTEM_ADMIN;
  grant.scope = "act_on_behalf";
  // The allow-list names wipe outright, so the refusal below cannot be put down to a missing
  // permission: the never-list outranks the grant's own list.
  grant.actions_allow = std::vector<std::string>{"wipe", "peer"};
  grant.purpose = "tidy up";
  // Times are whole epoch seconds. Ten minutes of validity keeps the grant live for the whole
  // test, so expiry cannot be the cause of a refusal.
  grant.issued_at = static_cast<std::uint64_t>(base::Instant::now().seconds);
  grant.expires_at = grant.issued_at + 600;
  const std::string token = node::sign_in::mint_delegated_grant_token(grant);
  const auto refused = admin_gate(post("Bearer " + token), node_);
  ASSERT_TRUE(std::holds_alternative<http::Response>(refused));
  const http::Response& response = std::get<http::Response>(refused);
  EXPECT_EQ(response.status, 403);
  // The whole body is compared, so wording and member order both count. The verb reported is wipe
  // although the request path is the throttle one, and goal carries the grant's purpose.
  EXPECT_EQ(response.body,
            R"({"denied_by":"never_list","detail":"'wipe' can never be performed by a delegate )"
            R"(— it stays the owner's alone","error":"delegation_denied","goal":"tidy up",)"
            R"("verb":"wipe"})");
  const GradedAct throttle{"throttle", "moderate", 1, "admin.enforcement.throttle", std::nullopt};
  // The body here is an empty object with none of the commit members. A 403 rather than a
  // complaint about fields shows that the session is judged before the body.
  EXPECT_EQ(commit_graded_act(throttle, post("Bearer " + token), node_).status, 403);
  EXPECT_TRUE(directory_->ledger.empty());
}

TEST_F(AdminGate, NodeFaultsAnswerBeforeAnythingIsRead) {
  // Copying the node copies its shared pointers, so directory and store stay common while the
  // signer change stays local to this test.
  AdminNode unsigned_node = node_;
  unsigned_node.signer_key_id.reset();
  unsigned_node.signer_error = "no key in the store";
  // Both a missing header and a nonsense token get the same 503, which shows the signer check
  // comes before the bearer is looked at.
  for (const auto& authorization :
       {std::optional<std::string>(), std::optional<std::string>("Bearer x")}) {
    const auto refused = std::get<http::Response>(admin_gate(post(authorization), unsigned_node));
    EXPECT_EQ(refused.status, 503);
    const auto body = body_of(refused);
    EXPECT_EQ(body.find("refusal")->as_string(), "self_identity_unresolved");
    EXPECT_EQ(body.find("message")->find("id")->as_string(), "server.self_identity.unresolved");
    // The text ends with signer_error in parentheses, so the operator sees why the key could not
    // be resolved.
    EXPECT_TRUE(body.find("message")->find("text")->as_string().ends_with(
        "not a fault of the request. (no key in the store)"));
  }
  // A session store that cannot be read is not an invalid session.
  AdminNode broken = node_;
  // The store has neither database nor directory behind it, while the token sent is properly
  // minted. The failure therefore lies in the lookup and must come out as 503, not 401.
  broken.certs = std::make_shared<node::sign_in::WaCertStore>(nullptr, nullptr);
  const auto unread = std::get<http::Response>(
      admin_gate(post("Bearer " + node::sign_in::mint_session_token("root-1")), broken));
  EXPECT_EQ(unread.status, 503);
  EXPECT_EQ(body_of(unread).find("refusal")->as_string(), "store_unavailable");
  EXPECT_TRUE(body_of(unread).find("message")->find("text")->as_string().starts_with(
      "The substrate could not be read: "));
}

TEST_F(AdminGate, AnUnreadableDelegationIsAStoreFaultNotAnAuthorityRefusal) {
  directory_->attestations_down = true;
  // All the members the commit reads are filled in, so the request is not turned away for its
  // shape and the outage is what decides the answer.
  const std::string body =
      R"({"selection":{"subject_key_id":"s"},"selection_hash":"h","delegation_id":"d","reason":"r"})";
  const GradedAct throttle{"throttle", "moderate", 1, "admin.enforcement.throttle", std::nullopt};
  const http::Response response = commit_graded_act(
      throttle, post("Bearer " + node::sign_in::mint_session_token("root-1"), body), node_);
  EXPECT_EQ(response.status, 503);
  const auto reply = body_of(response);
  EXPECT_EQ(reply.find("refusal")->as_string(), "store_unavailable");
  // The fixed prefix is followed by the backend's own error text, unchanged.
  EXPECT_EQ(reply.find("message")->find("text")->as_string(),
            "The substrate could not be read: backend: attestations unreadable");
  EXPECT_TRUE(directory_->ledger.empty());
}

TEST_F(AdminGate, OwnerGatesNameTheirSurfaceAndCheckTheRoutesVerb) {
  // The observer gives a session that is valid but too low in role, which separates the role
  // refusal from the 401 cases.
  certs_->upsert_wa_cert(make_cert("obs-1", "Viewer", WaRole::observer));
  directory_->delegate(kOwner, "agent-2", "act_on_behalf");
  node::sign_in::DelegatedGrant grant;
  grant.actor = "agent-2";
  grant.on_behalf_of = "root-1";
  grant.owner_key_id = kOwner;
  grant.role = node::sign_in::UserRole::SYSTEM_ADMIN;
  grant.scope = "act_on_behalf";
  // Only peer is denied and no allow-list is set, so the same grant can show both a refusal and a
  // pass, depending on the verb asked for.
  grant.actions_deny = {"peer"};
  grant.issued_at = static_cast<std::uint64_t>(base::Instant::now().seconds);
  grant.expires_at = grant.issued_at + 600;
  const std::string delegated = "Bearer " + node::sign_in::mint_delegated_grant_token(grant);
  const std::string root = "Bearer " + node::sign_in::mint_session_token("root-1");
  const std::string observer = "Bearer " + node::sign_in::mint_session_token("obs-1");

  // Flattens both outcomes into one string, either pass or the status, a space and the body, so
  // each expectation checks status and exact body together.
  const auto answer = [&](const AdminNode& node, OwnerGate gate, std::optional<std::string> auth,
                          std::optional<std::string_view> verb) -> std::string {
    auto out = owner_guard(post(std::move(auth)), node, gate, "unowned!", verb);
    if (std::holds_alternative<node::sign_in::AuthenticatedCaller>(out)) return "pass";
    const auto& response = std::get<http::Response>(out);
    return std::to_string(response.status) + " " + response.body;
  };
  EXPECT_EQ(answer(node_, OwnerGate::kFederation, root, "peer"), "pass");
  EXPECT_EQ(answer(node_, OwnerGate::kFederation, std::nullopt, "peer"),
            R"(401 {"error":"missing bearer session token"})");
  // A header with nothing after the scheme counts as a bearer that is present but invalid, so its
  // message differs from the missing-header case above.
  EXPECT_EQ(answer(node_, OwnerGate::kFederation, "Bearer  ", "peer"),
            R"(401 {"error":"invalid or expired session"})");
  EXPECT_EQ(answer(node_, OwnerGate::kFederation, observer, "peer"),
            R"(403 {"error":"federation peering requires the owner (SYSTEM_ADMIN) role"})");
  EXPECT_EQ(answer(node_, OwnerGate::kOperatorSurface, observer, "read_node_state"),
            R"(403 {"error":"the node operator surface requires the owner (SYSTEM_ADMIN) role"})");
  // The grant sets no purpose, so goal is a JSON null rather than being left out.
  EXPECT_EQ(answer(node_, OwnerGate::kFederation, delegated, "peer"),
            R"(403 {"denied_by":"action_deny","detail":"'peer' is on this delegation's deny-list",)"
            R"("error":"delegation_denied","goal":null,"verb":"peer"})");
  // The same delegate on a route that checks no verb, or another verb, passes.
  EXPECT_EQ(answer(node_, OwnerGate::kFederation, delegated, std::nullopt), "pass");
  EXPECT_EQ(answer(node_, OwnerGate::kOperatorSurface, delegated, "read_node_state"), "pass");
  // An unowned node answers its own text before looking at any bearer.
  AdminNode unowned = node_;
  // The directory binds no owner to this key. With no bearer an owned node would answer 401, so
  // the 403 proves that ownership is checked first.
  unowned.signer_key_id = "another-node";
  EXPECT_EQ(answer(unowned, OwnerGate::kFederation, std::nullopt, "peer"),
            R"(403 {"error":"unowned!"})");
}

}  // namespace
}  // namespace fenra::server::routes::admin
