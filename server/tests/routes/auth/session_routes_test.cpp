// The session routes over each store: logout of sessions and grants, me, refresh per role and
// for a deactivated identity, the owner hint; the delegated-grant view; the refusal pieces.

#include <gtest/gtest.h>

#include "node/replies/loopback.hpp"
#include "node/sign_in/session.hpp"
#include "routes/auth/session_routes.hpp"
#include "node/sign_in/store.hpp"
#include "node/sign_in/verify.hpp"
#include "server/tests/auth_backends.hpp"
#include "fenra/base/instant.hpp"
#include "fenra/base/json/reader.hpp"
#include "fenra/base/log.hpp"

namespace fenra::server::routes::auth {
namespace {

using node::sign_in::test::make_cert;

// Takes the whole header value, not just the token, so that tests can spoil the scheme or the
// spacing. An unset argument sends no header at all, which differs from an empty one. The handlers
// are called directly, so the method chooses no route.
http::Request with_bearer(std::optional<std::string> authorization) {
  http::Request request;
  request.method = "POST";
  if (authorization) request.headers.emplace_back("authorization", *authorization);
  return request;
}

// The parsed value is returned by value, so what `find` points to lasts only to the end of the
// full expression. Keep the value in a variable, as `me_body` does, to read it more than once.
base::json::Value body_of(const http::Response& response) {
  return base::json::parse(response.body);
}

// Each test starts with one active root and one active observer in the backend named by its
// parameter.
class SessionRoutes : public node::sign_in::test::BackendTest {
 protected:
  void SetUp() override {
    BackendTest::SetUp();
    // A skip or fatal failure in the base set-up ends only that function, so it has to be checked
    // here before the backend is touched.
    if (IsSkipped() || HasFailure()) return;
    // The doubled space in the name is deliberate: the me route must hand it back unchanged.
    backend_.store().upsert_wa_cert(make_cert("root-1", "Ada  Lovelace", node::sign_in::WaRole::root));
    backend_.store().upsert_wa_cert(make_cert("obs-1", "Viewer", node::sign_in::WaRole::observer));
  }
};

TEST_P(SessionRoutes, LogoutMeAndRefresh) {
  base::log::Capture quiet;
  const node::sign_in::WaCertStore& store = backend_.store();
  const std::string root = node::sign_in::mint_session_token("root-1");
  // A second session of the same identity, so that ending one session can be told from ending them
  // all.
  const std::string other = node::sign_in::mint_session_token("root-1");

  // Unusable headers: logout's missing-bearer refusal, me and refresh the plain 401.
  for (const std::optional<std::string>& header :
       {std::optional<std::string>(), std::optional<std::string>("bearer " + root),
        std::optional<std::string>("Bearer" + root),
        std::optional<std::string>("Bearer " + root + "\x7f")}) {
    // Where a token is present it is live, so the refusal comes from the header's form: no header,
    // a lower-case scheme, no space after the scheme, and a trailing DEL byte.
    const auto logout = handle_logout(with_bearer(header));
    EXPECT_EQ(logout.status, 401);
    EXPECT_EQ(body_of(logout).find("reason_id")->as_string(), "auth.session.missing_bearer");
    EXPECT_EQ(handle_me(with_bearer(header), store).body,
              R"({"error":"missing or malformed bearer token"})");
    EXPECT_EQ(handle_refresh(with_bearer(header), store).body,
              R"({"error":"missing or malformed bearer token"})");
  }
  // The scheme is right here and the token is empty, so the refusal is about the token and carries
  // a different reason id.
  EXPECT_EQ(body_of(handle_logout(with_bearer("Bearer "))).find("reason_id")->as_string(),
            "auth.session.invalid_token");
  // Logout does not reveal whether a grant existed: an unknown one is answered like a successful
  // logout.
  EXPECT_EQ(handle_logout(with_bearer("Bearer dgrant:never-minted")).status, 204);

  const auto me = handle_me(with_bearer("Bearer " + root), store);
  ASSERT_EQ(me.status, 200);
  const auto me_body = body_of(me);
  // The raw text is compared because parsing would lose the member order. The 53 characters run up
  // to and including the quoted `role` key.
  EXPECT_EQ(me.body.substr(0, 53), R"({"user_id":"root-1","username":"Ada  Lovelace","role")");
  EXPECT_EQ(me_body.find("permissions")->as_array().size(), 22u);
  EXPECT_TRUE(me_body.find("active")->as_bool());

  // Refresh adds a session per role's lifetime and ends none.
  const auto refreshed = body_of(handle_refresh(with_bearer("Bearer " + root), store));
  EXPECT_EQ(refreshed.find("role")->as_string(), "SYSTEM_ADMIN");
  // One day, 24 × 3600 seconds. The number is compared as written, so `86400.0` would not match.
  EXPECT_EQ(refreshed.find("expires_in")->as_number().text, "86400");
  EXPECT_NE(refreshed.find("access_token")->as_string(), root);
  const auto observer =
      body_of(handle_refresh(with_bearer("Bearer " + node::sign_in::mint_session_token("obs-1")), store));
  EXPECT_EQ(observer.find("role")->as_string(), "OBSERVER");
  // Thirty days, 30 × 86400 seconds: an observer's session outlasts a root's.
  EXPECT_EQ(observer.find("expires_in")->as_number().text, "2592000");

  // Logging out twice answers 204 both times; the other session of the same identity lives.
  EXPECT_EQ(handle_logout(with_bearer("Bearer " + root)).status, 204);
  EXPECT_EQ(handle_logout(with_bearer("Bearer " + root)).status, 204);
  // For an ended session the two routes differ: me calls it unknown or inactive, while refresh
  // gives the same body as for a malformed header.
  EXPECT_EQ(handle_me(with_bearer("Bearer " + root), store).body,
            R"({"error":"unknown or inactive session"})");
  EXPECT_EQ(handle_refresh(with_bearer("Bearer " + root), store).body,
            R"({"error":"missing or malformed bearer token"})");
  EXPECT_EQ(handle_me(with_bearer("Bearer " + other), store).status, 200);

  // A deactivated identity's live session cannot refresh; it can still log out.
  store.set_active("root-1", false);
  // The session is still live, so this refusal comes from the certificate's active flag and has
  // its own text, unlike the ended session above.
  EXPECT_EQ(handle_refresh(with_bearer("Bearer " + other), store).body,
            R"({"error":"session not active"})");
  // Logout is given no certificate store, so the deactivation cannot affect it.
  EXPECT_EQ(handle_logout(with_bearer("Bearer " + other)).status, 204);
}

TEST_P(SessionRoutes, OwnerHintNamesTheEarliestRoot) {
  const node::sign_in::WaCertStore& store = backend_.store();
  // The later root is stored before the earlier one, so insertion order cannot produce the
  // expected answer. `root-1` from the set-up keeps the default creation time of `make_cert`,
  // which has to be later than that of `root-0`.
  node::sign_in::WaCert later = make_cert("root-2", "Later Owner", node::sign_in::WaRole::root, base::Instant{1'800'000'000, 0});
  later.oauth_links = base::json::parse(R"({"email":"zed@example.org"})");
  store.upsert_wa_cert(later);
  node::sign_in::WaCert earlier = make_cert("root-0", "  Émile Zola ", node::sign_in::WaRole::root, base::Instant{1'600'000'000, 0});
  earlier.oauth_links = base::json::parse(R"({"email":"émile@zola.fr"})");
  earlier.oauth_provider = "google";
  earlier.token_type = engine::lens::WaTokenType::oauth;
  store.upsert_wa_cert(earlier);
  // The name is trimmed and cut to its first word, and the mask keeps the two-byte first letter of
  // the address whole.
  EXPECT_EQ(handle_owner_hint(store).body,
            R"({"owner_hint":{"masked_email":"é***@z***","first_name":"Émile","auth_type":"oauth","oauth_provider":"google"}})");
  store.set_active("root-0", false);
  // `root-1` has to go as well, so that `root-2` is the one active root left.
  store.set_active("root-1", false);
  // A missing provider is written as null, so the member is present in both forms of the hint.
  EXPECT_EQ(handle_owner_hint(store).body,
            R"({"owner_hint":{"masked_email":"z***@e***","first_name":"Later","auth_type":"standard","oauth_provider":null}})");
  store.set_active("root-2", false);
  // `obs-1` is still active, which shows that an observer never counts as an owner.
  EXPECT_EQ(handle_owner_hint(store).body, R"({"owner_hint":null})");
}

INSTANTIATE_TEST_SUITE_P(Backends, SessionRoutes, ::testing::ValuesIn(node::sign_in::test::backend_names()),
                         [](const auto& info) { return info.param; });

TEST(OwnerHint, MaskedEmailKeepsOneWholeCharacterEachSide) {
  // A side keeps its first character and gets three asterisks whatever its length, so an empty
  // side is just the asterisks. Text without an at sign is not split and shows nothing of itself.
  const std::pair<const char*, const char*> cases[] = {
      {"ada@example.org", "a***@e***"}, {"@example.org", "***@e***"}, {"ada@", "a***@***"},
      {"no-at-sign-at-all", "***"},     {"", "***"},                 {"ñu@x", "ñ***@x***"},
  };
  for (const auto& [address, masked] : cases) EXPECT_EQ(masked_email(address), masked) << address;
}

TEST(DelegatedGrantView, MembersInOrderAndOnlyForLiveGrants) {
  const auto now = static_cast<std::uint64_t>(base::Instant::now().seconds);
  node::sign_in::DelegatedGrant grant;
  grant.actor = "agent-1";
  grant.on_behalf_of = "root-1";
  grant.owner_key_id = "owner-k";
  grant.role = node::sign_in::UserRole::SYSTEM_ADMIN;
  grant.scope = "act_on_behalf";
  grant.actions_deny = {"wipe"};
  grant.purpose_fallback = "delegated agent";
  grant.issued_at = now;
  grant.expires_at = now + 100;
  const std::string token = node::sign_in::mint_delegated_grant_token(grant);
  // The 7 characters of `dgrant:` and 32 more.
  ASSERT_EQ(token.size(), 39u);
  const auto view = node::sign_in::resolve_delegated_grant(token);
  ASSERT_TRUE(view);
  // Raw text again, to pin the member order. It stops at `issued_at` because the value after it
  // changes from run to run. The single scope string comes out as an array, and the fallback
  // purpose fills `purpose`.
  const std::string expected_head =
      R"({"actor":"agent-1","on_behalf_of":"root-1","owner_key_id":"owner-k","role":"SYSTEM_ADMIN","scope":["act_on_behalf"],"purpose":"delegated agent","sub_delegation":false,"issued_at":)";
  EXPECT_EQ(view->substr(0, expected_head.size()), expected_head);
  // The closing brace in the pattern shows that these members come last. An unset allow-list is
  // null, which is not the same as an empty list.
  EXPECT_NE(view->find(R"("attestation_id":null,"actions_allow":null,"actions_deny":["wipe"]})"),
            std::string::npos);
  const auto in = base::json::parse(*view).find("expires_in")->as_number().text;
  // The remaining time is taken when the view is built, so it is 99 if the clock passed a second
  // after `now` was read.
  EXPECT_TRUE(in == "100" || in == "99") << in;

  EXPECT_FALSE(node::sign_in::resolve_delegated_grant("dgrant:"));
  // The two kinds of token do not stand in for each other: a session resolves to no grant, and
  // below, a grant is no live session.
  EXPECT_FALSE(node::sign_in::resolve_delegated_grant(node::sign_in::mint_session_token("root-1")));
  EXPECT_FALSE(node::sign_in::is_live_session(token));
  node::sign_in::remove_delegated_grant(token);
  EXPECT_FALSE(node::sign_in::resolve_delegated_grant(token));
}

TEST(Refusals, DelegationVerbsClaimCohortAndOwnerSignature) {
  base::log::Capture quiet;
  node::sign_in::AuthenticatedCaller owner;
  // A caller without delegation constraints is acting for itself, so even a verb that no delegate
  // may use goes through.
  EXPECT_FALSE(refuse_delegated_action(owner, "wipe", "x.never"));
  node::sign_in::AuthenticatedCaller delegate;
  // The deny-list holds `peer` and the allow-list holds `announce` and `peer`. With `peer` on
  // both, its expected refusal proves that denial wins.
  delegate.delegation = node::sign_in::DelegationConstraints{{"peer"}, std::vector<std::string>{"announce", "peer"}, {}};
  // `wipe` is on neither list, yet its message is the fixed one, so that rule is tested before the
  // allow-list. `chat_read` falls through to the allow-list check and fails there. A null message
  // marks a verb that must pass.
  const std::pair<const char*, const char*> verbs[] = {
      {"wipe", "'wipe' can never be performed by a delegate — it stays the owner's alone"},
      {"peer", "'peer' is on this delegation's deny-list"},
      {"chat_read", "'chat_read' is not in this delegation's allowed actions"},
      {"announce", nullptr},
  };
  for (const auto& [verb, message] : verbs) {
    const auto refusal = refuse_delegated_action(delegate, verb, "community.delegation_denied");
    // No refusal exists for an allowed verb, so the loop moves on before the checks that
    // dereference one.
    if (message == nullptr) {
      EXPECT_FALSE(refusal) << verb;
      continue;
    }
    ASSERT_TRUE(refusal) << verb;
    EXPECT_EQ(refusal->status, 403);
    EXPECT_EQ(body_of(*refusal).find("error")->as_string(), message);
    // The reason id is the one the caller passed in, handed through unchanged.
    EXPECT_EQ(body_of(*refusal).find("reason_id")->as_string(), "community.delegation_denied");
  }

  // Gives the literals and `nullopt` below one parameter type. The result holds either the
  // accepted cohort or the refusal, and `std::get` throws if it is the other one, which fails the
  // test.
  const auto cohort = [](std::optional<std::string> value) { return require_claim_cohort(value); };
  EXPECT_EQ(std::get<std::string>(cohort(" family\t")), "family");
  EXPECT_EQ(std::get<std::string>(cohort("self")), "self");
  const auto missing = std::get<http::Response>(cohort(std::nullopt));
  EXPECT_EQ(missing.status, 400);
  EXPECT_EQ(body_of(missing).find("reason_id")->as_string(), "auth.claim.cohort_missing");
  // Matching is case-sensitive, and an empty value counts as invalid, not missing. Only an absent
  // one gets the missing reason.
  for (const char* bad : {"Family", "federation", "", "a\"b"}) {
    const auto refused = std::get<http::Response>(cohort(std::string(bad)));
    EXPECT_EQ(body_of(refused).find("reason_id")->as_string(), "auth.claim.cohort_invalid");
  }
  // The message shows the value after trimming, with its inner quote escaped. That backslash is
  // part of the message itself and so survives the JSON parsing.
  EXPECT_EQ(body_of(std::get<http::Response>(cohort(std::string(" a\"b "))))
                .find("error")
                ->as_string(),
            "invalid cohort_scope \"a\\\"b\" — must be one of self|family|community");
  EXPECT_EQ(owner_signature_refusal({OwnerSignatureRefusalKind::IdentityStoreUnavailable, "gone"}),
            "identity store unavailable: gone");
  EXPECT_NE(owner_signature_refusal({OwnerSignatureRefusalKind::Delegated, {}}).find("DELEGATED"),
            std::string::npos);
}

}  // namespace
}  // namespace fenra::server::routes::auth
