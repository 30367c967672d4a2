// Password login over each backend: the identifier's three lookups and their order, the
// refusals with their exact bodies, the stored verifier's form, and that neither the password
// nor the token ever reaches the log.

#include <gtest/gtest.h>

#include "auth/login.hpp"
#include "auth/session.hpp"
#include "auth/store.hpp"
#include "auth/verify.hpp"
#include "auth_backends.hpp"
#include "fenra/base/json/reader.hpp"
#include "fenra/base/json/writer.hpp"
#include "fenra/base/log.hpp"

namespace fenra::server::auth {
namespace {

using test::make_cert;

// base64(bytes 0..31 || PBKDF2-HMAC-SHA256("correct horse ✓", bytes 0..31, 100000, 32)),
// computed with Python's hashlib.
constexpr std::string_view kPassword = "correct horse \xe2\x9c\x93";
// The encoded value is 64 bytes, 32 of salt followed by 32 of derived key, so one string carries
// what a check needs. The password ends in a three-byte UTF-8 character, which makes a match
// depend on the raw bytes being hashed unchanged.
constexpr std::string_view kStoredVerifier =
    "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh+ijMYZA5pQYsxPi5ngycq46x3eccSiQWKW6iWEQ1hJaw==";

// Tests hand this request straight to handle_login, with no HTTP server between. The body is taken
// by value and moved, so malformed text can be passed as easily as the output of body_of.
http::Request login_request(std::string body) {
  http::Request request;
  request.method = "POST";
  request.path = "/v1/auth/login";
  request.target = request.path;
  request.body = std::move(body);
  return request;
}

// Going through the JSON writer gets names and passwords quoted and escaped correctly, including
// the non-ASCII end of kPassword.
std::string body_of(std::string_view username, std::string_view password) {
  base::json::Object o;
  o.push_back("username", base::json::Value(username));
  o.push_back("password", base::json::Value(password));
  return base::json::write_compact(base::json::Value(std::move(o)));
}

// Tests compare refusals as whole strings, so the order of the two push_back calls matters: error
// first, then reason_id, with no whitespace from the compact writer.
std::string refusal(std::string_view message, std::string_view reason_id) {
  base::json::Object o;
  o.push_back("error", base::json::Value(message));
  o.push_back("reason_id", base::json::Value(reason_id));
  return base::json::write_compact(base::json::Value(std::move(o)));
}

// One shared value for the 401 cases. Comparing different causes with the same string proves that
// a caller cannot tell an unknown name from a wrong password.
const std::string kInvalid = refusal("invalid credentials", "auth.login.invalid_credentials");

TEST(PasswordVerifier, StoredFormAndMalformedVerifiers) {
  EXPECT_TRUE(verify_password(kStoredVerifier, kPassword));
  // A true prefix of the password, missing just the space and the last character, must not match.
  EXPECT_FALSE(verify_password(kStoredVerifier, "correct horse"));
  const std::string fresh = password_hash_for(kPassword);
  // 64 bytes make 21 full base64 groups, or 84 characters, and the one byte left over adds two
  // characters and "==", giving 88.
  EXPECT_EQ(fresh.size(), 88u);
  EXPECT_NE(fresh, password_hash_for(kPassword));  // a fresh salt each time
  // The salt here is not the fixed one above, so this passes only if verification reads the salt
  // back out of the stored string.
  EXPECT_TRUE(verify_password(fresh, kPassword));

  const std::string good(kStoredVerifier);
  // The two long literals have the wrong decoded length: the first drops the last group and gives
  // 63 bytes, the second ends in "awA=" and gives 65. The "x==" entry turns the final "aw==" into
  // "ax==", which a lenient decoder would read as the same 64 bytes, so it fails only under strict
  // decoding.
  const std::string malformed[] = {
      "",
      "not base64 at all",
      good.substr(0, good.size() - 2),  // padding missing
      "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh+ijMYZA5pQYsxPi5ngycq46x3eccSiQWKW6iWEQ1hJ",
      "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh+ijMYZA5pQYsxPi5ngycq46x3eccSiQWKW6iWEQ1hJawA=",
      good.substr(0, good.size() - 3) + "x==",  // non-canonical trailing bits
      "-" + good.substr(1),                     // URL-safe alphabet
  };
  for (const auto& stored : malformed) EXPECT_FALSE(verify_password(stored, kPassword)) << stored;
}

// Runs each test once per backend. Tests seed accounts with add, then sign in with login, and both
// go through the same store.
class PasswordLogin : public test::BackendTest {
 protected:
  const WaCertStore& store() const { return backend_.store(); }
  // The certificate is a copy, so callers keep theirs unchanged. With with_password set, any hash
  // already on it is overwritten by kStoredVerifier; an account that needs its own hash has to be
  // written with upsert_wa_cert directly.
  void add(WaCert cert, bool with_password = true) {
    if (with_password) cert.password_hash = std::string(kStoredVerifier);
    store().upsert_wa_cert(cert);
  }
  // The password defaults to the right one, so a test that passes just a name is testing the
  // lookup and not the password check.
  http::Response login(std::string_view username, std::string_view password = kPassword) {
    return handle_login(login_request(body_of(username, password)), store());
  }
};

TEST_P(PasswordLogin, ASignedInSessionResolvesAndNoSecretIsLogged) {
  add(make_cert("root-1", "Ada Lovelace", WaRole::root));
  // Lowered before the capture starts, so that debug lines are searched for secrets as well.
  base::log::set_level(base::log::Level::kDebug);
  base::log::Capture capture;
  const http::Response response = login("root-1");
  // An assertion that stops the test, because the lines below dereference fields that a refusal
  // body does not have.
  ASSERT_EQ(response.status, 200) << response.body;
  EXPECT_EQ(response.headers.at(0).second, "application/json");
  const auto body = base::json::parse(response.body);
  const std::string token = body.find("access_token")->as_string();
  EXPECT_EQ(body.find("role")->as_string(), "SYSTEM_ADMIN");
  EXPECT_EQ(body.find("user_id")->as_string(), "root-1");
  // Compared as the number's own text, so a value written as 86400.0 would fail.
  EXPECT_EQ(body.find("expires_in")->as_number().text, "86400");

  // The token goes back in through the bearer check on the same store, which shows that the login
  // issued a usable session and not just a well-formed reply.
  const auto caller = authenticate_bearer(token, store());
  ASSERT_TRUE(caller);
  EXPECT_EQ(caller->wa_id, "root-1");
  EXPECT_EQ(caller->permissions.size(), kPermissionCount);
  EXPECT_TRUE(store().get_wa_cert("root-1")->last_login);

  // Every failing path too: wrong password, unknown name, empty store scan.
  login("root-1", "wrong horse");
  login("nobody", "wrong horse");
  // Read after all three attempts, so the search covers the successful login and both failures.
  const auto lines = capture.lines();
  bool ok_logged = false;
  for (const auto& line : lines) {
    EXPECT_EQ(line.find("correct horse"), std::string::npos) << line;
    EXPECT_EQ(line.find("wrong horse"), std::string::npos) << line;
    EXPECT_EQ(line.find(token), std::string::npos) << line;
    // Twenty base64 characters cover the first 15 bytes, all within the salt, so even a truncated
    // verifier in a log line is caught.
    EXPECT_EQ(line.find(std::string(kStoredVerifier).substr(0, 20)), std::string::npos) << line;
    ok_logged |= line ==
                 "INFO fenra_server::auth::session: login ok wa_id=root-1 "
                 "role=SYSTEM_ADMIN matched_on=wa_id";
  }
  EXPECT_TRUE(ok_logged);
  base::log::set_level(base::log::Level::kInfo);
}

TEST_P(PasswordLogin, IdentifierLookupsInOrder) {
  // This one account can be reached in three ways: by its wa_id, by its provider pair and by its
  // name.
  WaCert by_pair = make_cert("oauth-1", "Grace", WaRole::authority);
  by_pair.oauth_provider = "google";
  by_pair.oauth_external_id = "1234";
  add(by_pair);
  add(make_cert("observer-1", "root-2", WaRole::observer));  // a name equal to another's wa_id
  add(make_cert("root-2", "Owner", WaRole::root));
  add(make_cert("colon-1", "google:", WaRole::observer));
  add(make_cert("colon-2", ":abc", WaRole::observer));

  struct Case {
    std::string identifier;
    std::string user_id;
    std::string role;
    std::string matched_on;
  };
  // Each row names the lookup expected to match. For "google:1234" the text splits at the colon
  // into provider and external id. For "root-2" a name lookup tried first would have returned
  // observer-1 with the role OBSERVER.
  const Case cases[] = {
      {"oauth-1", "oauth-1", "AUTHORITY", "wa_id"},
      {"google:1234", "oauth-1", "AUTHORITY", "oauth_pair"},
      {"Grace", "oauth-1", "AUTHORITY", "name"},
      {"root-2", "root-2", "SYSTEM_ADMIN", "wa_id"},  // the wa_id wins over the name
      {"google:", "colon-1", "OBSERVER", "name"},     // empty external id: no OAuth lookup
      {":abc", "colon-2", "OBSERVER", "name"},        // empty provider: no OAuth lookup
  };
  for (const auto& c : cases) {
    // A new capture for each case makes the last event belong to this login alone.
    base::log::Capture capture;
    const http::Response response = login(c.identifier);
    ASSERT_EQ(response.status, 200) << c.identifier << " " << response.body;
    const auto body = base::json::parse(response.body);
    EXPECT_EQ(body.find("user_id")->as_string(), c.user_id) << c.identifier;
    EXPECT_EQ(body.find("role")->as_string(), c.role) << c.identifier;
    // The success event carries wa_id, role and matched_on in that order, so index 2 is the lookup
    // that matched.
    EXPECT_EQ(capture.events().back().fields.at(2).value, c.matched_on) << c.identifier;
  }
}

TEST_P(PasswordLogin, RefusalsCarryTheirExactBodies) {
  add(make_cert("active-1", "Ada", WaRole::authority));
  WaCert inactive = make_cert("inactive-1", "Old", WaRole::authority);
  inactive.active = false;
  // The provider pair is what lets "github:77" find this account and reach the inactive refusal.
  inactive.oauth_provider = "github";
  inactive.oauth_external_id = "77";
  add(inactive);
  add(make_cert("oauth-only", "Grace", WaRole::observer), false);
  WaCert broken = make_cert("broken-1", "Broken", WaRole::observer);
  // Decodes to 3 bytes instead of 64. It is stored directly because add would replace it with the
  // valid verifier.
  broken.password_hash = "AAAA";
  store().upsert_wa_cert(broken);

  struct Case {
    std::string identifier;
    std::string password;
    int status;
    std::string body;
  };
  const Case cases[] = {
      {"active-1", "wrong", 401, kInvalid},
      {"Ada", "wrong", 401, kInvalid},
      {"ada", std::string(kPassword), 401, kInvalid},  // names match exactly
      {"unknown", std::string(kPassword), 401, kInvalid},
      {"", std::string(kPassword), 401, kInvalid},
      {"broken-1", std::string(kPassword), 401, kInvalid},
      {"inactive-1", "wrong", 401, kInvalid},  // no account fact before the password matches
      {"github:77", std::string(kPassword), 403,
       refusal("account is inactive", "auth.login.account_inactive")},
      {"Old", std::string(kPassword), 401, kInvalid},  // the name lookup sees active rows only
      {"oauth-only", std::string(kPassword), 401, kInvalid},
  };
  for (const auto& c : cases) {
    const http::Response response = login(c.identifier, c.password);
    EXPECT_EQ(response.status, c.status) << c.identifier;
    EXPECT_EQ(response.body, c.body) << c.identifier;
  }
  // The first two cases both resolve to this account with a wrong password, and neither may count
  // as a login.
  EXPECT_FALSE(store().get_wa_cert("active-1")->last_login);
}

TEST_P(PasswordLogin, AmbiguousNameIsRefusedAsInvalidCredentials) {
  // Three holders of one name, two sharing an instant and one observer 900 seconds later. The
  // expected log order puts the root first, then the later observer, then the earlier one.
  add(make_cert("obs-a", "Ada Lovelace", WaRole::observer, base::Instant{1'700'000'000, 0}));
  add(make_cert("root-a", "Ada Lovelace", WaRole::root, base::Instant{1'700'000'000, 0}));
  add(make_cert("obs-b", "Ada Lovelace", WaRole::observer, base::Instant{1'700'000'900, 0}));
  base::log::Capture capture;
  // The password is correct for all three accounts, so the refusal can come only from the shared
  // name.
  const http::Response response = login("Ada Lovelace");
  EXPECT_EQ(response.status, 401);
  EXPECT_EQ(response.body, kInvalid);
  // The holders are named to the operator, never to the caller.
  bool logged = false;
  for (const auto& event : capture.events()) {
    for (const auto& field : event.fields) {
      logged = logged || (field.name == "error" &&
                          field.value && field.value->find("(root-a, obs-b, obs-a)") != std::string::npos);
    }
  }
  EXPECT_TRUE(logged);
  // A leading part of the name matches nobody and gets the same body.
  EXPECT_EQ(login("Ada").body, kInvalid);
  // The wa_id is unique, so a holder of the shared name can still sign in with it.
  EXPECT_EQ(login("obs-a").status, 200);
}

TEST_P(PasswordLogin, EmptyStoreSaysSoInTheLog) {
  base::log::Capture capture;
  // The caller gets the ordinary refusal, and the empty store shows up in the log alone.
  EXPECT_EQ(login("anyone").body, kInvalid);
  bool said = false;
  for (const auto& line : capture.lines()) {
    said |= line ==
            "INFO fenra_server::auth::session: login failed: the wa_cert store holds NO "
            "certs at all — this node is not reading the database the account was "
            "created in";
  }
  EXPECT_TRUE(said);
}

// The backend name becomes part of the test name, so it must be unique and made of letters, digits
// or underscores.
INSTANTIATE_TEST_SUITE_P(Backends, PasswordLogin, ::testing::ValuesIn(test::backend_names()),
                         [](const auto& info) { return info.param; });

TEST(PasswordLoginRequest, BadBodiesAndAStoreFailure) {
  // Without a backend, reaching the store ends in 503. A 400 from the same store therefore shows
  // that the body was rejected first.
  const WaCertStore broken(nullptr, nullptr);
  struct Case {
    std::string body;
    int status;
    std::string prefix;
  };
  // The last row has an unknown field holding an array and still gets as far as the store, so
  // extra fields are ignored. Prefixes are compared because the parser's detail that follows is
  // not fixed here.
  const Case cases[] = {
      {R"({"username":"a"})", 400, R"({"error":"bad request: missing field `password`)"},
      {"not json", 400, R"({"error":"bad request: )"},
      {R"({"username":1,"password":"x"})", 400, R"({"error":"bad request: )"},
      {R"({"username":"a","password":"x","extra":[1]})", 503,
       R"({"error":"store: this node's engine has no auth-capable backend)"},
  };
  for (const auto& c : cases) {
    const http::Response response = handle_login(login_request(c.body), broken);
    EXPECT_EQ(response.status, c.status) << c.body;
    EXPECT_TRUE(response.body.starts_with(c.prefix)) << response.body;
  }
  // The reason_id comes after the error text, beyond what the prefix comparison above covers, so
  // it is searched for separately.
  const http::Response unavailable =
      handle_login(login_request(R"({"username":"a","password":"x"})"), broken);
  EXPECT_NE(unavailable.body.find(R"("reason_id":"auth.login.store_unavailable")"),
            std::string::npos);
}

}  // namespace
}  // namespace fenra::server::auth
