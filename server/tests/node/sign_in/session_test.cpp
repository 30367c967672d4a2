// Session tokens, the revocation set and its rotation, delegated grants, and the resolution of
// a bearer to the acting caller over a real certificate store.

#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <thread>

#include "node/sign_in/session.hpp"
#include "node/sign_in/store.hpp"
#include "node/sign_in/verify.hpp"
#include "server/tests/auth_backends.hpp"
#include "server/tests/auth_directory_double.hpp"
#include "fenra/base/instant.hpp"
#include "fenra/base/json/reader.hpp"
#include "fenra/base/log.hpp"
#include "fenra/store/postgres/area_stores.hpp"
#include "fenra/store/sqlite/area_stores.hpp"

namespace fenra::server::node::sign_in {
namespace {

using test::make_cert;

// Whole seconds, unsigned like the expires_at of a grant, so the expiry tests can compare and add
// directly.
std::uint64_t now_seconds() { return static_cast<std::uint64_t>(base::Instant::now().seconds); }

// The wa_id itself holds colons and dots, so the token can be split correctly only from its right
// end. Beyond the wa_id there are 82 characters: 5 for "sess:", one colon, one dot and 75 for
// nonce and tag together. This 23-character id gives a token of 105.
TEST(SessionToken, ShapeRoundTripAndTampering) {
  const std::string wa_id = "wa:with.dots:and:colons";
  const std::string token = mint_session_token(wa_id);
  EXPECT_EQ(token.size(), wa_id.size() + 82);
  ASSERT_TRUE(verify_session_token(token));
  EXPECT_EQ(parse_session_token(token)->wa_id, wa_id);
  // The nonce makes two tokens for one wa_id differ, which is what lets one session be revoked
  // without the other.
  EXPECT_NE(mint_session_token(wa_id), token);

  const std::string nonce(parse_session_token(token)->nonce);
  const std::string tag(parse_session_token(token)->tag);
  // Ends in the dot, so cutting two characters below removes the dot and the last nonce character,
  // and both are then put back with that character changed.
  const std::string base = "sess:" + wa_id + ":" + nonce + ".";
  // The first rows break the shape, the later ones keep it and change one part. A replaced
  // character becomes A, or B where it already was A, so the text is certain to differ from the
  // minted one.
  const std::string rejected[] = {
      "",
      "sess",
      "sess:",
      "sess:no-colon-here",
      "sess:wa:nodot",
      "Sess:" + token.substr(5),
      "sess:" + wa_id + "x:" + nonce + "." + tag,                                   // wa_id changed
      base.substr(0, base.size() - 2) + (nonce.back() == 'A' ? "B." : "A.") + tag,  // nonce changed
      base + tag.substr(0, tag.size() - 1) + (tag.back() == 'A' ? "B" : "A"),       // tag changed
      base + tag + "A",                      // one character longer
      base + tag.substr(0, tag.size() - 1),  // one character shorter
  };
  for (const auto& text : rejected) {
    EXPECT_FALSE(verify_session_token(text)) << text;
    EXPECT_FALSE(is_live_session(text)) << text;
  }
}

// Verification checks the token itself, while liveness also consults the revocation set; that is
// why a revoked token still verifies. The counting here needs a set that is empty at the start:
// one earlier revocation in the same process would bring the rotation forward into the fill loop.
TEST(SessionToken, RevocationEndsOneSessionAndTheCapRotatesTheSecret) {
  const std::string first = mint_session_token("wa-1");
  const std::string second = mint_session_token("wa-1");
  revoke_session(first);
  EXPECT_TRUE(verify_session_token(first));
  EXPECT_FALSE(is_live_session(first));
  EXPECT_TRUE(is_live_session(second));

  // Fill the set to its cap; the next logout rotates instead of adding.
  for (std::size_t i = 1; i < kSessionRevocationCap; ++i) revoke_session(mint_session_token("f"));
  // The loop starts at 1 because the first token already holds a place: 1 + 4095 makes 4096.
  // Reaching the cap alone rotates nothing, so the second session is still live.
  EXPECT_TRUE(is_live_session(second));
  // Opened after the fill, so the one event expected below is the rotation's.
  base::log::Capture capture;
  // This token is already in the set, yet with the set full the call rotates all the same.
  revoke_session(first);
  const auto events = capture.events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].level, base::log::Level::kWarn);
  EXPECT_TRUE(events[0].message.starts_with("session revocation set reached its cap — ROTATED"));
  EXPECT_EQ(events[0].fields.at(0).name, "cap");
  EXPECT_EQ(events[0].fields.at(0).value, "4096");
  // Rotation ends sessions that were never logged out too: the second token now fails
  // verification, not just the liveness check.
  EXPECT_FALSE(verify_session_token(second));
  // The set is empty again: a new session lives, and its logout is recorded, not rotated.
  const std::string fresh = mint_session_token("wa-1");
  EXPECT_TRUE(is_live_session(fresh));
  revoke_session(fresh);
  EXPECT_FALSE(is_live_session(fresh));
  // Still one event, so the logout just above was stored without another rotation.
  EXPECT_EQ(capture.events().size(), 1u);
}

TEST(SessionToken, TokenResponseMembersInOrder) {
  const auto body = base::json::parse(token_response("wa-9", UserRole::AUTHORITY, 86400));
  const auto& members = body.as_object().members();
  // Must be an ASSERT, since the lines below index up to members[4].
  ASSERT_EQ(members.size(), 5u);
  const char* names[] = {"access_token", "token_type", "expires_in", "role", "user_id"};
  for (std::size_t i = 0; i < 5; ++i) EXPECT_EQ(members[i].first, names[i]);
  // The access token is a working session as soon as the response is built.
  EXPECT_TRUE(is_live_session(members[0].second.as_string()));
  EXPECT_EQ(members[1].second.as_string(), "Bearer");
  // Compared as the number's source text, so 86400.0 or a quoted value would not pass.
  EXPECT_EQ(members[2].second.as_number().text, "86400");
  EXPECT_EQ(members[3].second.as_string(), "AUTHORITY");
  EXPECT_EQ(members[4].second.as_string(), "wa-9");
}

TEST(DelegatedGrant, LiveUntilTheSecondBeforeExpiryAndRemovable) {
  DelegatedGrant grant;
  grant.actor = "device-1";
  // Far enough ahead that the grant cannot expire while the test runs.
  grant.expires_at = now_seconds() + 100;
  const std::string live = mint_delegated_grant_token(grant);
  // 7 characters of "dgrant:" and 32 after it.
  EXPECT_EQ(live.size(), 39u);
  EXPECT_TRUE(live.starts_with("dgrant:"));
  EXPECT_EQ(lookup_delegated_grant(live)->actor, "device-1");

  // A grant is live only while the current second is below expires_at, so one that expires now is
  // already dead.
  grant.expires_at = now_seconds();
  const std::string expired = mint_delegated_grant_token(grant);
  EXPECT_FALSE(lookup_delegated_grant(expired));

  // Removing an unknown token does nothing and raises no error; the live grant goes only with the
  // next call, which finds it by its actor.
  remove_delegated_grant("dgrant:never-minted");
  remove_grants_of_actor("device-1");
  EXPECT_FALSE(lookup_delegated_grant(live));
  // A grant token is not a session token, whatever the state of its grant.
  EXPECT_FALSE(is_live_session(live));
}

// The checks on back() and on the whole service list depend on order as well as content, so
// reordering a role's permissions breaks them.
TEST(Permissions, RoleDefaults) {
  EXPECT_EQ(permissions_for_role(UserRole::OBSERVER).size(), 9u);
  EXPECT_EQ(permissions_for_role(UserRole::ADMIN).back(), Permission::trigger_analysis);
  EXPECT_EQ(permissions_for_role(UserRole::AUTHORITY).back(), Permission::manage_user_permissions);
  EXPECT_EQ(permissions_for_role(UserRole::SYSTEM_ADMIN).size(), kPermissionCount);
  const std::vector<Permission> service = {Permission::view_telemetry,  Permission::view_config,
                                           Permission::runtime_control, Permission::view_tools,
                                           Permission::view_logs,       Permission::send_messages};
  EXPECT_EQ(permissions_for_role(UserRole::SERVICE_ACCOUNT), service);
  EXPECT_EQ(permission_word(Permission::manage_sensitive_config), "manage_sensitive_config");
  EXPECT_EQ(user_role_word(UserRole::SYSTEM_ADMIN), "SYSTEM_ADMIN");
}

// The branch word of the one session-target event a resolution logged, or the message when
// the event carries no branch.
std::string logged_branch(const base::log::Capture& capture) {
  // Looks only at the first event of the session target; events of other targets are passed over.
  for (const auto& event : capture.events()) {
    if (event.target != "fenra_server::auth::session") continue;
    for (const auto& field : event.fields) {
      if (field.name == "branch") return *field.value;
    }
    return event.message;
  }
  // Tells "nothing was logged" apart from an event that has no branch.
  return "<none>";
}

// Builds its own WaCertStore over the backend's certificates and a directory double, so that a
// test can take the directory down or withdraw an edge between two resolutions.
class BearerResolution : public test::BackendTest {
 protected:
  void SetUp() override {
    BackendTest::SetUp();
    // Without an opened backend, certs_of has no database to build on, so the stores stay unset.
    if (IsSkipped() || HasFailure()) return;
    directory_ = std::make_shared<test::GateDirectory>();
    store_ = std::make_unique<WaCertStore>(certs_of(backend_), directory_);
  }
  static std::shared_ptr<engine::lens::WaCertStore> certs_of(const test::OpenedBackend& b) {
    // The postgres handle is null for the other backends, which makes it the selector.
    if (b.postgres()) return store::postgres::make_wa_cert_store(b.postgres());
    return store::sqlite::make_wa_cert_store(b.sqlite());
  }
  // The store holds the same object, so changes a test makes here show in the next
  // authenticate_bearer.
  std::shared_ptr<test::GateDirectory> directory_;
  std::unique_ptr<WaCertStore> store_;
};

TEST_P(BearerResolution, SessionsResolveToTheirCertificatesRole) {
  store_->upsert_wa_cert(make_cert("root-1", "Owner", WaRole::root));
  store_->upsert_wa_cert(make_cert("obs-1", "Viewer", WaRole::observer));

  // May be empty or already set, depending on which tests ran earlier in this process, so the
  // later comparison is made only when there is a value.
  const auto before = owner_last_seen();
  const std::string bearer = mint_session_token("root-1");
  base::log::Capture capture;
  const auto root = authenticate_bearer(bearer, *store_);
  ASSERT_TRUE(root);
  EXPECT_EQ(root->wa_id, "root-1");
  EXPECT_EQ(root->name, "Owner");
  EXPECT_EQ(root->role, UserRole::SYSTEM_ADMIN);
  EXPECT_EQ(root->permissions.size(), kPermissionCount);
  EXPECT_FALSE(root->actor);
  EXPECT_FALSE(root->delegation);
  // Resolving the root caller records the sighting, and it never moves backwards.
  ASSERT_TRUE(owner_last_seen());
  if (before) EXPECT_GE(*owner_last_seen(), *before);
  // No success event for a session, and never the bearer in any line.
  for (const auto& line : capture.lines()) EXPECT_EQ(line.find(bearer), std::string::npos);
  EXPECT_EQ(logged_branch(capture), "<none>");

  const auto observer = authenticate_bearer(mint_session_token("obs-1"), *store_);
  ASSERT_TRUE(observer);
  EXPECT_EQ(observer->role, UserRole::OBSERVER);
  EXPECT_EQ(observer->permissions, permissions_for_role(UserRole::OBSERVER));
}

// The certificate is deactivated and one of its two tokens revoked. The revoked one reports
// not_a_token, not cert_inactive, which shows that liveness is checked before the certificate is
// read.
TEST_P(BearerResolution, RefusedBearersNameTheirBranch) {
  store_->upsert_wa_cert(make_cert("gone-later", "X", WaRole::authority));
  store_->set_active("gone-later", false);
  const std::string logged_out = mint_session_token("gone-later");
  revoke_session(logged_out);
  struct Case {
    std::string bearer;
    std::string branch;
  };
  // The colon decides the path: "dgrant" is no token at all, while "dgrant:" is looked up as a
  // grant and not found.
  const Case cases[] = {
      {"", "not_a_token"},
      {"dgrant", "not_a_token"},
      {"dgrant:", "token_unrecognized"},
      {"dgrant:never-minted", "token_unrecognized"},
      {"some-api-key", "not_a_token"},
      {logged_out, "not_a_token"},
      {mint_session_token("no-such-cert"), "cert_absent"},
      {mint_session_token("gone-later"), "cert_inactive"},
  };
  for (const auto& c : cases) {
    base::log::Capture capture;
    EXPECT_FALSE(authenticate_bearer(c.bearer, *store_)) << c.bearer;
    EXPECT_EQ(logged_branch(capture), c.branch) << c.bearer;
  }
}

TEST_P(BearerResolution, DelegatedCallerIsRecheckedAgainstTheDirectory) {
  // Owner, device and scope here must match the grant below, since resolution looks for this edge
  // each time the bearer is used.
  auto& edge = directory_->delegate("owner-key", "device-key", "chat");
  DelegatedGrant grant;
  grant.actor = "device-key";
  grant.on_behalf_of = "root-1";
  grant.owner_key_id = "owner-key";
  grant.scope = "chat";
  grant.role = UserRole::AUTHORITY;
  grant.actions_deny = {"delete"};
  grant.purpose = "phone";
  grant.expires_at = now_seconds() + 600;
  const std::string bearer = mint_delegated_grant_token(grant);

  const auto caller = authenticate_bearer(bearer, *store_);
  ASSERT_TRUE(caller);
  // No certificate is stored in this test: the wa_id comes from on_behalf_of, the name and actor
  // from the grant's actor, and the role from the grant.
  EXPECT_EQ(caller->wa_id, "root-1");
  EXPECT_EQ(caller->name, "device-key");
  EXPECT_EQ(caller->actor, "device-key");
  EXPECT_EQ(caller->role, UserRole::AUTHORITY);
  EXPECT_EQ(caller->permissions, permissions_for_role(UserRole::AUTHORITY));
  ASSERT_TRUE(caller->delegation);
  EXPECT_EQ(caller->delegation->actions_deny, std::vector<std::string>{"delete"});
  EXPECT_EQ(caller->delegation->purpose, "phone");

  // An unreadable directory refuses (fail closed) with a WARN.
  directory_->down = true;
  {
    // The block ends the capture, so each refusal is judged by its own events.
    base::log::Capture capture;
    EXPECT_FALSE(authenticate_bearer(bearer, *store_));
    ASSERT_EQ(capture.events().size(), 1u);
    EXPECT_EQ(capture.events()[0].level, base::log::Level::kWarn);
  }
  // Restored so that the next refusal can come only from the withdrawn edge.
  directory_->down = false;

  // A withdrawn edge refuses although the grant is still in memory.
  directory_->withdraw(edge);
  {
    base::log::Capture capture;
    EXPECT_FALSE(authenticate_bearer(bearer, *store_));
    // This event has no branch field, so logged_branch returns its message.
    EXPECT_TRUE(logged_branch(capture).starts_with("delegated device-grant edge no longer"));
  }
  EXPECT_TRUE(lookup_delegated_grant(bearer));

  // An expired grant is refused as unrecognised and leaves the table.
  directory_->delegate("owner-key", "device-key", "chat");
  // With the edge granted again, expiry is the only reason left to refuse.
  grant.expires_at = now_seconds();
  const std::string expired = mint_delegated_grant_token(grant);
  base::log::Capture capture;
  EXPECT_FALSE(authenticate_bearer(expired, *store_));
  EXPECT_EQ(logged_branch(capture), "token_unrecognized");
  EXPECT_FALSE(lookup_delegated_grant(expired));
}

TEST(BearerResolutionStore, AStoreFailureIsPassedThrough) {
  // Has neither certificates nor a directory, so any read of it throws.
  const WaCertStore broken(nullptr, nullptr);
  // A store failure must not look like a refused bearer; the permission gate turns this exception
  // into its 503.
  EXPECT_THROW(authenticate_bearer(mint_session_token("wa-1"), broken), AuthStoreError);
  // Only a session's certificate read reaches the store.
  EXPECT_FALSE(authenticate_bearer("not-a-token", broken));
}

// Set only in the second process that the test below starts: the token the first one minted.
constexpr const char* kEarlierTokenVariable = "FENRA_TEST_SESSION_TOKEN_FROM_BEFORE";

// The session secret lives as long as the process: a token minted before a restart verifies in
// no later process, which resolves it as not_a_token and still resolves its own tokens for the
// same certificate.
TEST(SessionSecretLifetime, ATokenFromBeforeARestartIsNotAToken) {
  // Both processes run this body, each with its own in-memory database, so each has to store the
  // certificate for itself.
  test::OpenedBackend backend("sqlite_memory");
  backend.store().upsert_wa_cert(make_cert("wa-ada", "Ada", WaRole::root));
  // Taken only in the second process. The certificate exists there, so the refusal is due to the
  // token alone, and the return keeps that process from starting a third.
  if (const char* earlier = std::getenv(kEarlierTokenVariable)) {
    base::log::Capture capture;
    EXPECT_FALSE(authenticate_bearer(earlier, backend.store()));
    EXPECT_EQ(logged_branch(capture), "not_a_token");
    EXPECT_TRUE(authenticate_bearer(mint_session_token("wa-ada"), backend.store()));
    return;
  }
  const std::string token = mint_session_token("wa-ada");
  // Proves the token good before the restart; otherwise its refusal afterwards would mean nothing.
  ASSERT_TRUE(authenticate_bearer(token, backend.store()));

  // The restart: this test binary again, in a process of its own, running this test alone.
  std::string filter = "--gtest_filter=SessionSecretLifetime.ATokenFromBeforeARestartIsNotAToken";
  // Linux's link to the running binary. The filter above must follow any renaming of this test:
  // one that matches nothing runs no test and by default exits with 0, which would pass here.
  std::string exe = "/proc/self/exe";
  char* argv[] = {exe.data(), filter.data(), nullptr};
  // The token goes in ahead of the inherited environment, which the second process needs for the
  // rest of its settings.
  std::vector<std::string> env_text{std::string(kEarlierTokenVariable) + "=" + token};
  for (char** e = environ; *e != nullptr; ++e) env_text.emplace_back(*e);
  std::vector<char*> envp;
  // The pointers are taken only once env_text is complete, because growing the vector could move
  // its strings and leave them dangling.
  for (auto& text : env_text) envp.push_back(text.data());
  envp.push_back(nullptr);
  pid_t child = 0;
  ASSERT_EQ(::posix_spawn(&child, exe.c_str(), nullptr, nullptr, argv, envp.data()), 0);
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  // The exit code means something only after a normal exit; a process ended by a signal stops the
  // test here.
  ASSERT_TRUE(WIFEXITED(status));
  // GoogleTest's run result becomes the exit code, so a failed expectation in the second process
  // arrives as a non-zero status.
  EXPECT_EQ(WEXITSTATUS(status), 0) << "the restarted process failed (its output is above)";
  // This process still honours its own token.
  EXPECT_TRUE(authenticate_bearer(token, backend.store()));
}

// Runs each BearerResolution test once per backend, with the backend's name as the test's suffix.
INSTANTIATE_TEST_SUITE_P(Backends, BearerResolution, ::testing::ValuesIn(test::backend_names()),
                         [](const auto& info) { return info.param; });

}  // namespace
}  // namespace fenra::server::node::sign_in
