// The OAuth sign-in pieces that need no provider: return-target rules, the refusal page and
// its JSON form, redirect URIs, masked subjects, authorization URLs with their PKCE challenge,
// and the hand-off and exchange stores over a clock the test moves.

#include <gtest/gtest.h>

#include "routes/auth/oauth.hpp"
#include "node/sign_in/oauth_client.hpp"
#include "routes/auth/oauth_link.hpp"
#include "routes/auth/oauth_state.hpp"
#include "fenra/base/json/reader.hpp"
#include "fenra/base/log.hpp"

namespace fenra::server::routes::auth {
namespace {

TEST(RedirectTarget, SameOriginPathsAndLoopbackUrlsOnly) {
  const std::pair<const char*, const char*> cases[] = {
      {"/", nullptr},
      {"/app?tab=1", nullptr},
      {"http://127.0.0.1:5173/done", nullptr},
      {"http://LOCALHOST/x", nullptr},
      {"https://[::1]:8443/", nullptr},
      {"/\\evil.example", "a backslash is read as a slash by browsers"},
      {"//evil.example/", "a protocol-relative URL leaves this origin"},
      {"/a\tb", "whitespace or control characters are not allowed"},
      {"/a\u00a0b", "whitespace or control characters are not allowed"},
      {"http://192.168.1.4/", "the host is not this origin or loopback"},
      {"https://user@127.0.0.1/", "userinfo is not allowed in a redirect"},
      {"ftp://localhost/", "only a same-origin path or a loopback http(s) URL is allowed"},
      {"javascript:alert(1)", "only a same-origin path or a loopback http(s) URL is allowed"},
      {"relative/path", "only a same-origin path or a loopback http(s) URL is allowed"},
      {"http:/127.0.0.1", "an absolute URL must name a host"},
  };
  for (const auto& [target, reason] : cases) {
    // The result is the reason for refusal, so an empty result means the target is accepted.
    const auto got = validate_redirect_uri(target);
    if (reason == nullptr) {
      EXPECT_FALSE(got) << target << ": " << got.value_or("");
    } else {
      EXPECT_EQ(got.value_or("(accepted)"), reason) << target;
    }
  }
}

TEST(SignInRefusal, JsonForProgramsAndAnEscapedPageForBrowsers) {
  base::log::Capture quiet;
  // The message holds tags and an apostrophe, so the JSON form can be checked for leaving them
  // alone and the page for escaping them.
  const SignInRefusal refusal{404, "auth.oauth.provider_unavailable", "<script>it's</script>",
                              "No such sign-in provider", std::nullopt};
  // Without a value the header is left out altogether, which is a different case from an empty
  // one.
  const auto with_accept = [](std::optional<std::string> accept) {
    http::Request request;
    if (accept) request.headers.emplace_back("accept", *accept);
    return request;
  };
  // Naming application/json anywhere in the header is enough, even after text/html and with a
  // lower quality value.
  for (const char* json : {"application/json", "text/html, application/json;q=0.9"}) {
    const auto answer = refuse_signin(with_accept(json), refusal);
    EXPECT_EQ(answer.status, 404);
    EXPECT_EQ(answer.body,
              R"({"error":"<script>it's</script>","reason_id":"auth.oauth.provider_unavailable"})");
  }
  for (const std::optional<std::string>& accept :
       {std::optional<std::string>("Application/JSON"), std::optional<std::string>("*/*"),
        std::optional<std::string>()}) {
    // "Application/JSON" gets the page because the match is case-sensitive. A wildcard or a
    // missing header gets it too, so JSON is sent only to a client that names it.
    const auto page = refuse_signin(with_accept(accept), refusal);
    EXPECT_EQ(page.headers.at(0).second, "text/html; charset=utf-8");
    EXPECT_NE(page.body.find("<title>No such sign-in provider</title>"), std::string::npos);
    EXPECT_NE(page.body.find("<h2>No such sign-in provider</h2>"), std::string::npos);
    EXPECT_NE(page.body.find("&lt;script&gt;it&#39;s&lt;/script&gt;"), std::string::npos);
    // The refusal has no target to return to, so the page must not offer a link.
    EXPECT_EQ(page.body.find("Go back"), std::string::npos);
  }
  // A quote inside the target must be escaped, or it would end the href attribute early.
  EXPECT_NE(refusal_page("t", "m", "r", std::string("/x\"y")).find("href=\"/x&quot;y\""),
            std::string::npos);
  // For an unavailable provider the status is 501, and the body names the provider in a key of its
  // own between error and reason_id.
  const auto discord = oauth_signin_refused(
      {OAuthSignInErrorKind::ProviderUnavailable, "discord"}, "discord");
  EXPECT_EQ(discord.status, 501);
  EXPECT_EQ(discord.body,
            R"({"error":"This node cannot sign you in with discord — this build has no discord sign-in configured. Sign in with a username and password instead.","provider":"discord","reason_id":"auth.oauth.provider_unavailable"})");
}

TEST(CallbackUrl, StoredUrlTrimmedElseTheBaseRule) {
  // All trailing slashes of the base are dropped before the path is added, so two of them do not
  // leave an empty segment.
  EXPECT_EQ(callback_url_for(std::nullopt, "https://node.example//", "github"),
            "https://node.example/v1/auth/oauth/github/callback");
  // A stored URL is used as it is after trimming, and the base "b" plays no part. One made only of
  // spaces counts as not set, as the next check shows.
  EXPECT_EQ(callback_url_for(std::string("  https://cb.example/x "), "b", "google"),
            "https://cb.example/x");
  EXPECT_EQ(callback_url_for(std::string("   "), "http://h", "google"),
            "http://h/v1/auth/oauth/google/callback");
  // Only the last four characters are shown, and a shorter subject appears whole. The count is of
  // characters and not bytes: four "é" take eight bytes in UTF-8, and a cut by bytes would keep
  // only two of them.
  EXPECT_EQ(mask_subject("123456789012345678901"), "…8901");
  EXPECT_EQ(mask_subject("ab"), "…ab");
  EXPECT_EQ(mask_subject("xéééé"), "…éééé");
}

TEST(AuthorizeUrl, QueryKeysInOrderWithTheS256Challenge) {
  const OAuthProviderClient client({{"google", {"https://a.test", "https://t.test", "https://u.test"}},
                                    {"github", {"https://g.test", "https://g.test", "https://api.g.test"}}});
  // RFC 7636 appendix B.
  const std::string verifier = "dBjftJeZ4CVP-mB92K27uhbUJU1p1r_wW1gFWFOEjXk";
  // S256 is the SHA-256 of the verifier in base64url without padding, so the 32-byte digest always
  // gives 43 characters.
  EXPECT_EQ(pkce_challenge(verifier), "E9Melhoa2OwvFrEMTJguCHaoeK1t8URWbuGJSstw-cM");
  // The URL is compared as a whole, so the order of the keys counts, and so does the encoding: a
  // space becomes %20 and not a plus sign, and the colon and slashes of the redirect are escaped.
  EXPECT_EQ(client.authorize_url("google", "my client", "st", "http://127.0.0.1/cb", "ch"),
            "https://a.test/o/oauth2/v2/auth?client_id=my%20client&redirect_uri=http%3A%2F%2F127.0.0.1%2Fcb"
            "&response_type=code&scope=openid%20email%20profile&state=st&access_type=offline"
            "&prompt=consent&code_challenge=ch&code_challenge_method=S256");
  EXPECT_EQ(client.authorize_url("github", "id", "st", "r", "ch"),
            "https://g.test/login/oauth/authorize?client_id=id&redirect_uri=r"
            "&scope=read%3Auser%20user%3Aemail&state=st&code_challenge=ch&code_challenge_method=S256");
  // An unknown provider yields a URL under the reserved .invalid domain, which never resolves, and
  // it carries nothing but the state.
  EXPECT_EQ(client.authorize_url("other", "id", "s t", "r", "ch"),
            "https://oauth.provider.invalid/authorize?state=s%20t");
  // exchange_code reports a failure through the string alternative of its result, so the caller
  // must check which alternative it holds.
  const auto apple = client.exchange_code("apple", "id", "secret", "code", "r", "v");
  EXPECT_EQ(std::get<std::string>(apple), "unsupported OAuth provider: apple");
}

TEST(SignInStores, OutcomesAreHandedOutOnceAndExpire) {
  using namespace std::chrono_literals;
  // Each store call is given its time as an argument, so expiry can be tested to the second
  // without waiting.
  const auto t0 = std::chrono::steady_clock::time_point{} + 1000h;
  HandoffStore handoffs;
  SignInOutcome done;
  done.session = base::json::parse(R"({"access_token":"a"})");
  done.provider = "github";
  // The mark lasts for less than 300 s: it holds at 299 s and, for "n3" below, is gone at exactly
  // 300 s. Recording an outcome ends it sooner.
  handoffs.mark_in_flight("n1", t0);
  EXPECT_TRUE(handoffs.in_flight("n1", t0 + 299s));
  handoffs.record(std::string("n1"), done, t0 + 1s);
  EXPECT_FALSE(handoffs.in_flight("n1", t0 + 2s));
  // The first claim takes the outcome out of the store, so a second one with the same nonce finds
  // nothing.
  ASSERT_TRUE(handoffs.claim_by_nonce("n1", t0 + 2s));
  EXPECT_FALSE(handoffs.claim_by_nonce("n1", t0 + 3s));
  EXPECT_FALSE(handoffs.claim_recent(t0 + 3s));  // the nonce claim emptied RECENT too

  // Without a nonce the outcome can be fetched only through claim_recent. Recorded at 10 s, it is
  // gone at 310 s, and the one recorded under "n2" at 400 s is gone at 700 s.
  handoffs.record(std::nullopt, done, t0 + 10s);
  EXPECT_FALSE(handoffs.claim_recent(t0 + 310s));  // deadline reached
  handoffs.record(std::string("n2"), done, t0 + 400s);
  EXPECT_FALSE(handoffs.claim_by_nonce("n2", t0 + 700s));
  handoffs.mark_in_flight("n3", t0);
  EXPECT_FALSE(handoffs.in_flight("n3", t0 + 300s));

  WebExchangeStore codes;
  const std::string code = codes.mint(done, t0);
  EXPECT_EQ(code.size(), 43u);
  // A code works once and for less than 60 s. The second try at the same instant fails because the
  // code is used up, and the later code fails because its time has run out.
  EXPECT_TRUE(codes.redeem(code, t0 + 59s));
  EXPECT_FALSE(codes.redeem(code, t0 + 59s));
  const std::string late = codes.mint(done, t0);
  EXPECT_FALSE(codes.redeem(late, t0 + 60s));

  SignInFlowStore flows;
  flows.insert("s1", {"v", std::string("app"), std::nullopt, t0 + 600s}, t0);
  // Looking up a flow by its nonce does not remove it. At 600 s, its deadline, take must refuse
  // it.
  EXPECT_TRUE(flows.pending_for_nonce("app", t0 + 599s));
  EXPECT_FALSE(flows.take("s1", t0 + 600s));
}

}  // namespace
}  // namespace fenra::server::routes::auth
