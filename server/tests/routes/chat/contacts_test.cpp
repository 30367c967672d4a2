// The owner gate of the contacts and chat routes over a real certificate store and a directory
// of plain containers: every refusal in the order the gate tests them, the owner's padded token
// passing, and the roster and readiness helpers the chat routes share. Then adding a contact by
// a pasted code: what each kind of code answers, the commitment held against the key the
// directory holds, and the 202 while the key is on its way, with no grant asked for on refusal.
// Last, the 503s of a directory that fails under the contact and room routes.

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>

#include "node/sign_in/gate.hpp"
#include "node/sign_in/session.hpp"
#include "node/sign_in/store.hpp"
#include "server/tests/auth_backends.hpp"
#include "routes/chat/contacts.hpp"
#include "routes/chat/messages.hpp"
#include "routes/chat/owner_gate.hpp"
#include "routes/communities/caller.hpp"
#include "routes/communities/changes.hpp"
#include "routes/communities/invites.hpp"
#include "fenra/base/encoding.hpp"
#include "fenra/base/json/reader.hpp"
#include "fenra/crypto/ed25519.hpp"
#include "fenra/crypto/hash.hpp"
#include "fenra/edge/chat/chat_rows.hpp"
#include "fenra/records/key_id.hpp"
#include "fenra/records/key_record.hpp"
#include "fenra/verify/fedcode.hpp"
#include "routes/families/caller.hpp"
#include "server/tests/owner_node_fixture.hpp"

namespace fenra::server::routes::chat {
namespace {

using engine::lens::WaRole;

using test::kNode;
using test::kOwner;

class RoomDirectory : public node::sign_in::test::GateDirectory {
 public:
  std::map<std::string, records::KeyRecord, std::less<>> records_held;
  bool keys_down = false;         // every key but the owner's unreadable
  bool communities_down = false;  // no community record can be read
  // A key whose reads fail once `reads_left_of_failing_key` more of them have succeeded.
  std::string failing_key;
  mutable int reads_left_of_failing_key = 0;
  std::optional<records::KeyRecord> lookup_public_key(std::string_view key_id) const override {
    if (keys_down && key_id != kOwner) throw records::FederationError::backend("keys unreadable");
    if (!failing_key.empty() && key_id == failing_key) {
      if (reads_left_of_failing_key == 0)
        throw records::FederationError::backend("keys unreadable");
      --reads_left_of_failing_key;
    }
    if (auto held = records_held.find(key_id); held != records_held.end()) return held->second;
    if (key_id != kOwner) return std::nullopt;
    records::KeyRecord record;
    record.key_id = kOwner;
    record.identity_type = "user";
    return record;
  }
  std::optional<records::Community> lookup_community(std::string_view id) const override {
    if (communities_down) throw records::FederationError::backend("communities unreadable");
    return node::sign_in::test::GateDirectory::lookup_community(id);
  }
  std::vector<records::CommunityMember> active_community_members(
      std::string_view id) const override {
    if (id != "chat:pair:v1:aa") {
      throw std::runtime_error("active_community_members names unknown community_key_id " +
                               std::string(id));
    }
    return {{"ada", {}, std::string("founder")}, {"bob", {}, std::nullopt}};
  }
};

class ContactsOwnerGate : public ::testing::Test {
 protected:
  ContactsOwnerGate() {
    sqlite_ = store::sqlite::open("sqlite::memory:", true);
    directory_ = std::make_shared<RoomDirectory>();
    certs_ = test::owner_cert_store(sqlite_, directory_, {{"obs-1", "Viewer", WaRole::observer}});
    test::bind_owner(*directory_, "moderate");
    node_ = context_over(certs_);
  }

  routes::families::HouseholdContext context_over(std::shared_ptr<const node::sign_in::WaCertStore> certs) {
    routes::families::HouseholdContext node;
    node.cert_store = std::move(certs);
    node.directory = directory_;
    node.node_key_id = [] { return std::string(kNode); };
    auto directory = node.directory;
    node.node_owner = [directory](std::string_view key) {
      return node::sign_in::resolve_node_owner(directory, key);
    };
    return node;
  }

  static http::Request with(std::optional<std::string> authorization) {
    http::Request request;
    request.method = "POST";
    request.path = "/v1/chat";
    if (authorization) request.headers.emplace_back("authorization", *authorization);
    return request;
  }

  // "pass <owner> <self> <bearer>" or "<status> <body>".
  static std::string answer(const routes::families::HouseholdContext& node,
                            std::optional<std::string> authorization) {
    auto out = contacts_owner_gate(node, with(std::move(authorization)));
    if (auto* owner = std::get_if<OwnerContext>(&out)) {
      return "pass " + owner->owner_key_id + " " + owner->self_key_id + " " + owner->bearer;
    }
    const auto& response = std::get<http::Response>(out);
    return std::to_string(response.status) + " " + response.body;
  }

  std::shared_ptr<store::sqlite::SqliteBackend> sqlite_;
  std::shared_ptr<RoomDirectory> directory_;
  std::shared_ptr<node::sign_in::WaCertStore> certs_;
  routes::families::HouseholdContext node_;
};

TEST_F(ContactsOwnerGate, RefusesInItsOrderAndPassesTheOwnersTrimmedToken) {
  const std::string root = node::sign_in::mint_session_token("root-1");
  const std::string missing =
      R"(401 {"error":"missing bearer session token","reason_id":"auth.owner_gate.missing_bearer"})";
  const std::string invalid =
      R"(401 {"error":"invalid or expired session","reason_id":"auth.owner_gate.invalid_session"})";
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
      {"Bearer " + node::sign_in::mint_session_token("obs-1"),
       R"(403 {"error":"contacts and chat are owner (SYSTEM_ADMIN) surfaces",)"
       R"("reason_id":"auth.owner_gate.not_owner"})"},
      {"Bearer   " + root + "  ", std::string("pass ") + kOwner + " " + kNode + " " + root},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(answer(node_, c.authorization), c.expected) << c.authorization.value_or("<none>");
  }
}

// A delegated grant past its expiry is no session: the gate answers as for an invalid token,
// while the same grant still live reaches the owner.
TEST_F(ContactsOwnerGate, AnExpiredDelegatedGrantIsRefusedAsAnInvalidSession) {
  directory_->delegate(kOwner, "agent-1", "act_on_behalf");
  node::sign_in::DelegatedGrant grant;
  grant.actor = "agent-1";
  grant.on_behalf_of = "root-1";
  grant.owner_key_id = kOwner;
  grant.role = node::sign_in::UserRole::SYSTEM_ADMIN;
  grant.scope = "act_on_behalf";
  const auto now = static_cast<std::uint64_t>(base::Instant::now().seconds);
  grant.issued_at = now - 700;
  grant.expires_at = now + 600;
  EXPECT_TRUE(answer(node_, "Bearer " + node::sign_in::mint_delegated_grant_token(grant)).starts_with("pass "));
  grant.expires_at = now - 100;
  EXPECT_EQ(answer(node_, "Bearer " + node::sign_in::mint_delegated_grant_token(grant)),
            R"(401 {"error":"invalid or expired session","reason_id":"auth.owner_gate.invalid_session"})");
}

TEST_F(ContactsOwnerGate, NodeFaultsAreNotTheCallersAndAnUnclaimedNodeIsForbidden) {
  const std::string root = "Bearer " + node::sign_in::mint_session_token("root-1");

  // An unreadable session store is a 503, not an invalid session.
  auto broken = context_over(std::make_shared<node::sign_in::WaCertStore>(nullptr, nullptr));
  const std::string unread = answer(broken, root);
  EXPECT_TRUE(unread.starts_with("503 {\"error\":\"session store: ")) << unread;
  EXPECT_TRUE(unread.ends_with("\"reason_id\":\"auth.owner_gate.store_unavailable\"}")) << unread;

  // A signer that cannot be resolved refuses even the owner, naming the cause at the end.
  auto unsigned_node = node_;
  unsigned_node.node_key_id = []() -> std::string { throw std::runtime_error("no key"); };
  const std::string no_self = answer(unsigned_node, root);
  EXPECT_TRUE(no_self.starts_with("503 ")) << no_self;
  EXPECT_NE(no_self.find("not a fault of the request. (no key)\""), std::string::npos) << no_self;
  EXPECT_NE(no_self.find("auth.owner_gate.no_self_identity"), std::string::npos);

  // A node nobody claimed refuses a valid owner-role session with 403, never 401.
  directory_->rows.clear();
  const std::string unowned = answer(node_, root);
  EXPECT_TRUE(unowned.starts_with("403 ")) << unowned;
  EXPECT_NE(unowned.find("auth.owner_gate.node_unowned"), std::string::npos);
  EXPECT_NE(unowned.find("Claim ownership first via POST /v1/setup/root."), std::string::npos);
}

TEST(EffectiveRoster, AnswersTheActiveMembersOrNamesTheCommunity) {
  RoomDirectory directory;
  auto roster = effective_roster(directory, "chat:pair:v1:aa");
  ASSERT_TRUE(std::holds_alternative<std::vector<records::RosterMember>>(roster));
  const auto& members = std::get<std::vector<records::RosterMember>>(roster);
  ASSERT_EQ(members.size(), 2u);
  EXPECT_EQ(members[0].key_id, "ada");
  EXPECT_EQ(members[0].role, std::optional<std::string>("founder"));
  auto unknown = effective_roster(directory, "chat:pair:v1:bb");
  EXPECT_EQ(std::get<std::string>(unknown),
            "effective_roster(chat:pair:v1:bb): active_community_members names unknown "
            "community_key_id chat:pair:v1:bb");
}

TEST(HandshakeProblem, ThisNodeUnannouncedComesBeforeAPeerWithoutNodes) {
  PairReachability reach{"peer-k", {}, false};
  const std::string mine = handshake_problem(reach);
  EXPECT_TRUE(mine.starts_with("THIS node has not announced")) << mine;
  EXPECT_EQ(mine.size(), 377u);
  reach.self_announced = true;
  EXPECT_TRUE(handshake_problem(reach).starts_with("peer-k resolves to no node in this directory"));
  reach.node_key_ids = {"peer-node"};
  EXPECT_EQ(handshake_problem(reach), "");
}

class AddContact : public ContactsOwnerGate {
 protected:
  AddContact() {
    contacts_.node = node_;
    contacts_.ensure_consent = [this](const std::string& self, const std::string& peer,
                                      const std::vector<std::string>& prefixes)
        -> std::variant<ContactsContext::Coverage, std::string> {
      asked_.push_back(self + " -> " + peer);
      return ContactsContext::Coverage{"grant-1", true, std::nullopt, prefixes};
    };
    contacts_.replication_running = [this] { return running_; };
    contacts_.kick = [this](std::string_view) { return kick_queues_; };
  }

  struct Person {
    std::string key_id;
    std::string pubkey;
  };
  static Person person(std::string_view label, std::uint8_t fill) {
    std::array<std::uint8_t, 32> seed{};
    seed.fill(fill);
    const auto key = crypto::ed25519_keypair_from_seed(seed).public_key();
    return {records::format_key_id(label, key), base::base64_encode(key)};
  }
  static std::string code_of(const Person& who, verify::FedcodeKind kind,
                             std::optional<std::vector<std::uint8_t>> committed_pq) {
    verify::Fedcode code;
    code.key_id = who.key_id;
    code.pubkey = who.pubkey;
    code.kind = kind;
    if (committed_pq) code.ml_dsa_65_pubkey_sha256 = base::hex_encode(crypto::sha256(*committed_pq));
    return verify::encode_fedcode(code);
  }
  void hold_key(const Person& who, const std::vector<std::uint8_t>& pq) {
    records::KeyRecord record;
    record.key_id = who.key_id;
    record.identity_type = "user";
    record.pubkey_ml_dsa_65_base64 = base::base64_encode(pq);
    directory_->records_held[who.key_id] = record;
  }

  // "<status> <reason id or key_id/source>".
  std::string post(std::string_view key_id) {
    http::Request request = with("Bearer " + node::sign_in::mint_session_token("root-1"));
    request.path = "/v1/contacts";
    request.body = "{\"key_id\": " + routes::families::quoted(key_id) + "}";
    reply_ = add_contact(contacts_, request);
    const auto body = base::json::parse(reply_.body);
    if (const auto* reason = body.find("reason_id")) {
      return std::to_string(reply_.status) + " " + reason->as_string();
    }
    return std::to_string(reply_.status) + " " + body.find("key_id")->as_string() + "/" +
           body.find("source")->as_string();
  }

  ContactsContext contacts_;
  std::vector<std::string> asked_;
  bool running_ = true;
  bool kick_queues_ = true;
  http::Response reply_;
};

TEST_F(AddContact, EachKindOfCodeGetsItsAnswerAndOnlyABoundKeyIsGranted) {
  const std::vector<std::uint8_t> pq(1952, 0x5A);
  std::vector<std::uint8_t> other = pq;
  other[0] ^= 1;
  const Person pat = person("pat", 7);

  // Unknown to the directory: the key body is on its way, nothing granted yet.
  const std::string code = code_of(pat, verify::FedcodeKind::User, pq);
  EXPECT_EQ(post("  " + code + "\n"), "202 contacts.awaiting_key_body");
  const auto waiting = base::json::parse(reply_.body);
  EXPECT_EQ(waiting.find("fed_id")->as_string(), pat.key_id);
  EXPECT_EQ(waiting.find("ml_dsa_65_pubkey_sha256")->as_string(),
            base::hex_encode(crypto::sha256(pq)));
  EXPECT_TRUE(waiting.find("converges_on_its_own")->as_bool());
  kick_queues_ = false;
  EXPECT_EQ(post(code), "503 contacts.key_pull_unavailable");
  EXPECT_NE(reply_.body.find("could not queue a Key Pull for " + pat.key_id), std::string::npos);
  running_ = false;
  EXPECT_EQ(post(code), "503 contacts.key_pull_unavailable");
  EXPECT_NE(reply_.body.find("which this process is not running"), std::string::npos);

  // A code without a commitment binds no post-quantum key; a group is not a person.
  EXPECT_EQ(post(code_of(pat, verify::FedcodeKind::User, std::nullopt)),
            "400 contacts.code_without_pqc_commitment");
  EXPECT_EQ(post(code_of(person("kin", 8), verify::FedcodeKind::Family, pq)),
            "400 contacts.unresolvable");
  EXPECT_NE(reply_.body.find("NotContactable { key_id: \\\""), std::string::npos) << reply_.body;
  EXPECT_NE(reply_.body.find("identity_type: \\\"family\\\" }"), std::string::npos);

  // The key that arrives must be the one the code commits to.
  hold_key(pat, other);
  EXPECT_EQ(post(code), "409 contacts.code_commitment_mismatch");
  directory_->keys_down = true;
  // A directory that cannot be read resolves nobody.
  EXPECT_EQ(post(code), "400 contacts.unresolvable");
  EXPECT_NE(reply_.body.find("DirectoryUnreadable { detail: "), std::string::npos) << reply_.body;
  directory_->keys_down = false;
  EXPECT_TRUE(asked_.empty());

  hold_key(pat, pq);
  EXPECT_EQ(post(code), "200 " + pat.key_id + "/direct");
  ASSERT_EQ(asked_.size(), 1u);
  EXPECT_EQ(asked_[0], std::string(kNode) + " -> " + pat.key_id);
  const auto added = base::json::parse(reply_.body);
  EXPECT_EQ(added.find("chat_community_id")->as_string(),
            edge::chat::pair_room_id(pat.key_id, kOwner));
  EXPECT_FALSE(added.find("reachable")->as_bool());
  EXPECT_EQ(added.find("consent_prefixes")->as_array().size(), 5u);

  // A person the directory holds with no node yet is added by key id, as a known person.
  EXPECT_EQ(post(pat.key_id), "200 " + pat.key_id + "/federation");
  EXPECT_EQ(post("stranger"), "404 contacts.unknown_fed_id");
}

}  // namespace
}  // namespace fenra::server::routes::chat

namespace fenra::server::routes::chat {
namespace {

// A store that cannot say whether the room is held answers the owner's send and read with 503
// chat.store_unavailable naming the failed read, before anything is sealed or placed.
TEST_F(ContactsOwnerGate, AStoreThatCannotReadTheRoomAnswers503OnSendAndRead) {
  directory_->communities_down = true;
  ChatContext context;
  context.node = node_;
  const std::size_t rows_before = directory_->rows.size();
  for (const bool send : {true, false}) {
    http::Request request = with("Bearer " + node::sign_in::mint_session_token("root-1"));
    request.method = send ? "POST" : "GET";
    request.path = "/v1/chat/chat:room:v1:aa/messages";
    if (send) request.body = R"({"body":"hello"})";
    const http::Response reply = send ? send_chat_message(context, request, "chat:room:v1:aa")
                                      : read_chat_messages(context, request, "chat:room:v1:aa");
    EXPECT_EQ(reply.status, 503) << reply.body;
    EXPECT_EQ(reply.body,
              R"({"error":"lookup_community: backend: communities unreadable","reason_id":"chat.store_unavailable"})");
  }
  EXPECT_EQ(directory_->rows.size(), rows_before);
}

}  // namespace
}  // namespace fenra::server::routes::chat

namespace fenra::server::routes::chat {
namespace {

// The code's person is unknown to the directory when resolved, and the directory fails when the
// route then looks their key up to hold it against the commitment: 503, no grant asked for.
TEST_F(AddContact, AKeyLookupThatFailsAfterResolutionAnswers503NamingTheKey) {
  const Person pat = person("pat", 7);
  const std::string code =
      code_of(pat, verify::FedcodeKind::User, std::vector<std::uint8_t>(1952, 1));
  // Resolution reads the key once and finds nothing; the route's own read then fails.
  directory_->failing_key = pat.key_id;
  directory_->reads_left_of_failing_key = 1;
  EXPECT_EQ(post(code), "503 contacts.store_unavailable");
  EXPECT_EQ(reply_.body,
            "{\"error\":\"look up " + pat.key_id +
                ": backend: keys unreadable\",\"reason_id\":\"contacts.store_unavailable\"}");
  EXPECT_TRUE(asked_.empty());
  // Readable again, the same code waits for the key as before.
  directory_->failing_key.clear();
  EXPECT_EQ(post(code), "202 contacts.awaiting_key_body");
}

// The room routes that read the room first answer 503 community.store_unavailable, never 404,
// when the directory cannot read it, and write nothing.
TEST_F(ContactsOwnerGate, RoomRoutesAnswer503WhenTheRoomCannotBeRead) {
  directory_->communities_down = true;
  auto context = std::make_shared<const routes::communities::RoomsContext>(routes::communities::RoomsContext{
      node_, [](std::string_view) { return std::optional<base::json::Value>(); }});
  http::Router router;
  routes::communities::add_room_invite_routes(router, context);
  routes::communities::add_room_roster_routes(router, context);
  routes::communities::add_room_change_routes(router, context);
  const std::size_t rows_before = directory_->rows.size();
  const struct {
    const char* method;
    const char* path;
    const char* body;
  } cases[] = {
      {"GET", "/v1/communities/chat:room:v1:aa/invites", ""},
      {"POST", "/v1/communities/chat:room:v1:aa/invites", R"({"key_id":"bob"})"},
      {"POST", "/v1/communities/chat:room:v1:aa/leave", ""},
      {"POST", "/v1/communities/chat:room:v1:aa/members/bob/role", R"({"role":"moderator"})"},
      {"DELETE", "/v1/communities/chat:room:v1:aa/members/bob", ""},
      {"POST", "/v1/communities/chat:room:v1:aa/changes/envelope",
       R"({"op":"remove","key_id":"bob"})"},
  };
  for (const auto& c : cases) {
    http::Request request = with("Bearer " + node::sign_in::mint_session_token("root-1"));
    request.method = c.method;
    request.path = c.path;
    request.body = c.body;
    request.headers.emplace_back("content-type", "application/json");
    const http::Response reply = router.handle(request);
    EXPECT_EQ(reply.status, 503) << c.method << " " << c.path << " " << reply.body;
    EXPECT_EQ(reply.body,
              R"({"error":"the directory could not be read or written: lookup_community: )"
              R"(backend: communities unreadable","reason_id":"community.store_unavailable"})")
        << c.method << " " << c.path;
  }
  EXPECT_EQ(directory_->rows.size(), rows_before);
}

}  // namespace
}  // namespace fenra::server::routes::chat
