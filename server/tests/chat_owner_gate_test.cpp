// The owner gate of the contacts and chat routes over a real certificate store and a directory
// of plain containers: every refusal in the order the gate tests them, the owner's padded token
// passing, and the roster and readiness helpers the chat routes share.

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <stdexcept>
#include <string>

#include "auth/gate.hpp"
#include "auth/session.hpp"
#include "auth/store.hpp"
#include "auth_backends.hpp"
#include "auth_directory_double.hpp"
#include "chat/owner_gate.hpp"
#include "fenra/records/key_record.hpp"
#include "households/caller.hpp"

namespace fenra::server::chat {
namespace {

using auth::test::make_cert;
using engine::lens::WaRole;

constexpr const char* kNode = "node-k";
constexpr const char* kOwner = "owner-k";

// Knows one user, the owner, and one community with two members; the other lookups behave as
// GateDirectory has them.
class RoomDirectory : public auth::test::GateDirectory {
 public:
  std::optional<records::KeyRecord> lookup_public_key(std::string_view key_id) const override {
    if (key_id != kOwner) return std::nullopt;
    records::KeyRecord record;
    record.key_id = kOwner;
    record.identity_type = "user";
    return record;
  }
  std::vector<records::CommunityMember> active_community_members(
      std::string_view id) const override {
    // The roster test expects this text, id included, behind a prefix of its own, so a change of
    // wording here has to be made there too.
    if (id != "chat:pair:v1:aa") {
      throw std::runtime_error("active_community_members names unknown community_key_id " +
                               std::string(id));
    }
    return {{"ada", {}, std::string("founder")}, {"bob", {}, std::nullopt}};
  }
};

class ContactsOwnerGate : public ::testing::Test {
 protected:
  // Sets up a claimed node: one certificate with the root role, one with the observer role, and a
  // delegation from the owner to the node that is marked as the owner binding.
  ContactsOwnerGate() {
    sqlite_ = store::sqlite::open("sqlite::memory:", true);
    directory_ = std::make_shared<RoomDirectory>();
    certs_ = std::make_shared<auth::WaCertStore>(engine::lens::make_sqlite_wa_cert_store(sqlite_),
                                                 directory_);
    certs_->upsert_wa_cert(make_cert("root-1", "Owner", WaRole::root));
    certs_->upsert_wa_cert(make_cert("obs-1", "Viewer", WaRole::observer));
    // The reference leads to the directory's own row, so the purpose and the id set below take
    // effect without adding it again.
    records::Attestation& binding = directory_->delegate(kOwner, kNode, "moderate");
    binding.attestation_envelope.as_object().push_back("delegation_purpose", "owner_binding");
    binding.attestation_id = "owner-binding";
    node_ = context_over(certs_);
  }

  // Takes the certificate store as an argument so that a test can put in one that fails while the
  // directory and the node's key stay the same.
  households::HouseholdContext context_over(std::shared_ptr<const auth::WaCertStore> certs) {
    households::HouseholdContext node;
    node.cert_store = std::move(certs);
    node.directory = directory_;
    node.node_key_id = [] { return std::string(kNode); };
    // The lambda captures its own shared pointer and not the context, which is a local here and is
    // returned by value.
    auto directory = node.directory;
    node.node_owner = [directory](std::string_view key) {
      return auth::resolve_node_owner(directory, key);
    };
    return node;
  }

  // Without a value the header is left out altogether, while an empty string sends an empty
  // header; the gate's table tries both.
  static http::Request with(std::optional<std::string> authorization) {
    http::Request request;
    request.method = "POST";
    request.path = "/v1/chat";
    if (authorization) request.headers.emplace_back("authorization", *authorization);
    return request;
  }

  // "pass <owner> <self> <bearer>" or "<status> <body>".
  static std::string answer(const households::HouseholdContext& node,
                            std::optional<std::string> authorization) {
    // Flattens both outcomes into one string, so a table row can compare the status and the whole
    // body, or the owner, the node and the token, in a single check.
    auto out = contacts_owner_gate(node, with(std::move(authorization)));
    if (auto* owner = std::get_if<OwnerContext>(&out)) {
      return "pass " + owner->owner_key_id + " " + owner->self_key_id + " " + owner->bearer;
    }
    const auto& response = std::get<http::Response>(out);
    return std::to_string(response.status) + " " + response.body;
  }

  std::shared_ptr<store::sqlite::SqliteBackend> sqlite_;
  std::shared_ptr<RoomDirectory> directory_;
  std::shared_ptr<auth::WaCertStore> certs_;
  households::HouseholdContext node_;
};

TEST_F(ContactsOwnerGate, RefusesInItsOrderAndPassesTheOwnersTrimmedToken) {
  const std::string root = auth::mint_session_token("root-1");
  const std::string missing =
      R"(401 {"error":"missing bearer session token","reason_id":"auth.owner_gate.missing_bearer"})";
  const std::string invalid =
      R"(401 {"error":"invalid or expired session","reason_id":"auth.owner_gate.invalid_session"})";
  // The line between missing and invalid is the exact prefix "Bearer" plus a space. Lower case, no
  // space or a tab after the word counts as missing, and so does a header with non-ASCII bytes.
  // "Bearer" followed by spaces has the prefix but an empty token, hence invalid. The observer's
  // session is valid and fails on its role, with 403. In the last row the padding is trimmed and
  // the bearer comes out as the bare token.
  const struct {
    std::optional<std::string> authorization;
    std::string expected;
  } cases[] = {
      {std::nullopt, missing},
      {"", missing},
      {"bearer " + root, missing},
      {"Bearer", missing},
      {"Bearer\t" + root, missing},
      {"Bearer " + root + "\xC3\xA9", missing},
      {"Bearer   ", invalid},
      {"Bearer not-a-session", invalid},
      {"Bearer " + auth::mint_session_token("obs-1"),
       R"(403 {"error":"contacts and chat are owner (SYSTEM_ADMIN) surfaces",)"
       R"("reason_id":"auth.owner_gate.not_owner"})"},
      {"Bearer   " + root + "  ", std::string("pass ") + kOwner + " " + kNode + " " + root},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(answer(node_, c.authorization), c.expected) << c.authorization.value_or("<none>");
  }
}

// The token is a valid owner session throughout, so each refusal comes from the state of the node.
TEST_F(ContactsOwnerGate, NodeFaultsAreNotTheCallersAndAnUnclaimedNodeIsForbidden) {
  const std::string root = "Bearer " + auth::mint_session_token("root-1");

  // An unreadable session store is a 503, not an invalid session.
  auto broken = context_over(std::make_shared<auth::WaCertStore>(nullptr, nullptr));
  // The store has neither certificates nor a directory behind it, so looking up the session fails
  // instead of finding nothing.
  const std::string unread = answer(broken, root);
  // The text between the two checked ends is the store's own error, which this test leaves open.
  EXPECT_TRUE(unread.starts_with("503 {\"error\":\"session store: ")) << unread;
  EXPECT_TRUE(unread.ends_with("\"reason_id\":\"auth.owner_gate.store_unavailable\"}")) << unread;

  // A signer that cannot be resolved refuses even the owner, naming the cause at the end.
  auto unsigned_node = node_;
  // Changes a copy of the context, so node_ can still resolve its key for the last case.
  unsigned_node.node_key_id = []() -> std::string { throw std::runtime_error("no key"); };
  const std::string no_self = answer(unsigned_node, root);
  EXPECT_TRUE(no_self.starts_with("503 ")) << no_self;
  // The quote after the bracket belongs to the JSON string, so the match also proves that the
  // cause ends the message.
  EXPECT_NE(no_self.find("not a fault of the request. (no key)\""), std::string::npos) << no_self;
  EXPECT_NE(no_self.find("auth.owner_gate.no_self_identity"), std::string::npos);

  // A node nobody claimed refuses a valid owner-role session with 403, never 401.
  directory_->rows.clear();
  // Comes last because it empties the directory that the contexts share. The certificates are kept
  // in SQLite, so the session still resolves and only the ownership is gone.
  const std::string unowned = answer(node_, root);
  EXPECT_TRUE(unowned.starts_with("403 ")) << unowned;
  EXPECT_NE(unowned.find("auth.owner_gate.node_unowned"), std::string::npos);
  EXPECT_NE(unowned.find("Claim ownership first via POST /v1/setup/root."), std::string::npos);
}

// The result holds either the members or an error text, so a directory that throws reaches the
// caller as a string and not as an exception.
TEST(EffectiveRoster, AnswersTheActiveMembersOrNamesTheCommunity) {
  RoomDirectory directory;
  auto roster = effective_roster(directory, "chat:pair:v1:aa");
  ASSERT_TRUE(std::holds_alternative<std::vector<records::RosterMember>>(roster));
  const auto& members = std::get<std::vector<records::RosterMember>>(roster);
  ASSERT_EQ(members.size(), 2u);
  EXPECT_EQ(members[0].key_id, "ada");
  // The role is optional: "ada" has one in the directory and "bob" has none.
  EXPECT_EQ(members[0].role, std::optional<std::string>("founder"));
  auto unknown = effective_roster(directory, "chat:pair:v1:bb");
  EXPECT_EQ(std::get<std::string>(unknown),
            "effective_roster(chat:pair:v1:bb): active_community_members names unknown "
            "community_key_id chat:pair:v1:bb");
}

TEST(HandshakeProblem, ThisNodeUnannouncedComesBeforeAPeerWithoutNodes) {
  // Both problems hold at the start, with no peer nodes and this node unannounced, and the text
  // names the node's own. Setting self_announced uncovers the second problem, and adding a peer
  // node leaves an empty string, which means that nothing is in the way.
  PairReachability reach{"peer-k", {}, false};
  const std::string mine = handshake_problem(reach);
  EXPECT_TRUE(mine.starts_with("THIS node has not announced")) << mine;
  // The length guards the rest of the long message without repeating it here, so rewording it
  // means updating this number.
  EXPECT_EQ(mine.size(), 377u);
  reach.self_announced = true;
  EXPECT_TRUE(handshake_problem(reach).starts_with("peer-k resolves to no node in this directory"));
  reach.node_key_ids = {"peer-node"};
  EXPECT_EQ(handshake_problem(reach), "");
}

}  // namespace
}  // namespace fenra::server::chat
